/*
 * Computes MD5 digests, either piece by piece or in one call. A context goes through init, then
 * updates, then final. Updates compress whole 64-byte blocks straight from the caller's memory and
 * keep just an incomplete tail in the context's buffer. The fill level of that buffer is not
 * stored but derived from the bit count, so count and buffer must change together. Final pads
 * through the same update path, writes the digest and zeroes the context, which then needs a new
 * init before reuse.
 */
#include "primitives/md5.h"

#include <cstring>

namespace appcheck {
namespace {

// Must stay a power of two: the buffer index is taken with the mask kBlockSize - 1.
constexpr std::size_t kBlockSize = 64;

// bits must be 1 to 31, since a shift by 32 is undefined; the rounds pass 4 to 23.
inline std::uint32_t rotateLeft(std::uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// One step of each round. F and G are written so that their terms can be
// added independently of each other, which shortens the dependency chain.
inline void stepF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                  std::uint32_t constant, int shift) {
    // Takes the bits of c where b is 1 and those of d where b is 0. With b=1100, c=1010, d=0110:
    // c^d is 1100, masked by b still 1100, and ^d gives 1010.
    a += word + constant + (d ^ (b & (c ^ d)));
    a = rotateLeft(a, shift) + b;
}

inline void stepG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                  std::uint32_t constant, int shift) {
    // The terms ~d & c and d & b never share a set bit, so adding them separately equals adding
    // their OR.
    a += word + constant + (~d & c);
    a += d & b;
    a = rotateLeft(a, shift) + b;
}

inline void stepH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                  std::uint32_t constant, int shift) {
    a += word + constant + (b ^ c ^ d);
    a = rotateLeft(a, shift) + b;
}

inline void stepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t word,
                  std::uint32_t constant, int shift) {
    a += word + constant + (c ^ (b | ~d));
    a = rotateLeft(a, shift) + b;
}

inline std::uint32_t loadLittleEndian(const unsigned char* bytes) {
    std::uint32_t value;
    // Copied rather than cast, because data may point anywhere in the caller's memory and need not
    // be aligned.
    std::memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

// Shifts make the byte order independent of the host: 0x67452301 is stored as 01 23 45 67.
inline void storeLittleEndian(std::uint32_t value, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
}

// Compresses blockCount consecutive 64-byte blocks, keeping the state in
// registers between blocks.
void transformBlocks(std::uint32_t state[4], const unsigned char* data, std::size_t blockCount) {
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];

    for (; blockCount > 0; --blockCount, data += kBlockSize) {
        std::uint32_t x[16];
        for (std::size_t i = 0; i < 16; ++i) x[i] = loadLittleEndian(data + 4 * i);

        // The state before this block, added back after the four rounds. Without that addition the
        // steps could be run backwards from the result.
        const std::uint32_t aa = a;
        const std::uint32_t bb = b;
        const std::uint32_t cc = c;
        const std::uint32_t dd = d;

        // A step changes only its first argument, so the arguments rotate instead of the values
        // being moved; after four steps the roles are back in place. This round takes the words in
        // order.
        stepF(a, b, c, d, x[0], 0xd76aa478, 7);
        stepF(d, a, b, c, x[1], 0xe8c7b756, 12);
        stepF(c, d, a, b, x[2], 0x242070db, 17);
        stepF(b, c, d, a, x[3], 0xc1bdceee, 22);
        stepF(a, b, c, d, x[4], 0xf57c0faf, 7);
        stepF(d, a, b, c, x[5], 0x4787c62a, 12);
        stepF(c, d, a, b, x[6], 0xa8304613, 17);
        stepF(b, c, d, a, x[7], 0xfd469501, 22);
        stepF(a, b, c, d, x[8], 0x698098d8, 7);
        stepF(d, a, b, c, x[9], 0x8b44f7af, 12);
        stepF(c, d, a, b, x[10], 0xffff5bb1, 17);
        stepF(b, c, d, a, x[11], 0x895cd7be, 22);
        stepF(a, b, c, d, x[12], 0x6b901122, 7);
        stepF(d, a, b, c, x[13], 0xfd987193, 12);
        stepF(c, d, a, b, x[14], 0xa679438e, 17);
        stepF(b, c, d, a, x[15], 0x49b40821, 22);

        // Step i of this round, from 0, takes word (1 + 5i) mod 16.
        stepG(a, b, c, d, x[1], 0xf61e2562, 5);
        stepG(d, a, b, c, x[6], 0xc040b340, 9);
        stepG(c, d, a, b, x[11], 0x265e5a51, 14);
        stepG(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        stepG(a, b, c, d, x[5], 0xd62f105d, 5);
        stepG(d, a, b, c, x[10], 0x02441453, 9);
        stepG(c, d, a, b, x[15], 0xd8a1e681, 14);
        stepG(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        stepG(a, b, c, d, x[9], 0x21e1cde6, 5);
        stepG(d, a, b, c, x[14], 0xc33707d6, 9);
        stepG(c, d, a, b, x[3], 0xf4d50d87, 14);
        stepG(b, c, d, a, x[8], 0x455a14ed, 20);
        stepG(a, b, c, d, x[13], 0xa9e3e905, 5);
        stepG(d, a, b, c, x[2], 0xfcefa3f8, 9);
        stepG(c, d, a, b, x[7], 0x676f02d9, 14);
        stepG(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Word (5 + 3i) mod 16.
        stepH(a, b, c, d, x[5], 0xfffa3942, 4);
        stepH(d, a, b, c, x[8], 0x8771f681, 11);
        stepH(c, d, a, b, x[11], 0x6d9d6122, 16);
        stepH(b, c, d, a, x[14], 0xfde5380c, 23);
        stepH(a, b, c, d, x[1], 0xa4beea44, 4);
        stepH(d, a, b, c, x[4], 0x4bdecfa9, 11);
        stepH(c, d, a, b, x[7], 0xf6bb4b60, 16);
        stepH(b, c, d, a, x[10], 0xbebfbc70, 23);
        stepH(a, b, c, d, x[13], 0x289b7ec6, 4);
        stepH(d, a, b, c, x[0], 0xeaa127fa, 11);
        stepH(c, d, a, b, x[3], 0xd4ef3085, 16);
        stepH(b, c, d, a, x[6], 0x04881d05, 23);
        stepH(a, b, c, d, x[9], 0xd9d4d039, 4);
        stepH(d, a, b, c, x[12], 0xe6db99e5, 11);
        stepH(c, d, a, b, x[15], 0x1fa27cf8, 16);
        stepH(b, c, d, a, x[2], 0xc4ac5665, 23);

        // Word 7i mod 16.
        stepI(a, b, c, d, x[0], 0xf4292244, 6);
        stepI(d, a, b, c, x[7], 0x432aff97, 10);
        stepI(c, d, a, b, x[14], 0xab9423a7, 15);
        stepI(b, c, d, a, x[5], 0xfc93a039, 21);
        stepI(a, b, c, d, x[12], 0x655b59c3, 6);
        stepI(d, a, b, c, x[3], 0x8f0ccc92, 10);
        stepI(c, d, a, b, x[10], 0xffeff47d, 15);
        stepI(b, c, d, a, x[1], 0x85845dd1, 21);
        stepI(a, b, c, d, x[8], 0x6fa87e4f, 6);
        stepI(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        stepI(c, d, a, b, x[6], 0xa3014314, 15);
        stepI(b, c, d, a, x[13], 0x4e0811a1, 21);
        stepI(a, b, c, d, x[4], 0xf7537e82, 6);
        stepI(d, a, b, c, x[11], 0xbd3af235, 10);
        stepI(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        stepI(b, c, d, a, x[9], 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

}  // namespace

// Must run before the first update: a zero count is also what marks the buffer as empty.
void md5Init(Md5Context& context) {
    context.count[0] = 0;
    context.count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

// Works on the state alone; a context's count and buffer are not advanced.
void md5Transform(std::uint32_t state[4], const unsigned char block[64]) { transformBlocks(state, block, 1); }

void md5Update(Md5Context& context, const unsigned char* data, std::size_t length) {
    // An empty view may carry a null pointer, which must not reach memcpy.
    if (length == 0) return;
    // Bytes already buffered, read before the count moves on. After 70 bytes the count is 560
    // bits, and 70 & 63 gives 6. The high word can be ignored because 2^32 bits are whole blocks.
    std::size_t index = (context.count[0] >> 3) & (kBlockSize - 1);

    // The bit count is kept modulo 2^64, as the finish encodes it.
    const std::uint64_t bits = static_cast<std::uint64_t>(length) << 3;
    const std::uint32_t lowBits = static_cast<std::uint32_t>(bits);
    context.count[0] += lowBits;
    // An unsigned sum smaller than its addend has wrapped: 0xfffffff8 + 16 gives 8, so 1 is
    // carried.
    context.count[1] += static_cast<std::uint32_t>(bits >> 32) + (context.count[0] < lowBits ? 1u : 0u);

    if (index != 0) {
        const std::size_t room = kBlockSize - index;
        // Input that exactly fills the room is compressed at once, so a full block never waits in
        // the buffer between calls.
        if (length < room) {
            std::memcpy(context.buffer + index, data, length);
            return;
        }
        std::memcpy(context.buffer + index, data, room);
        transformBlocks(context.state, context.buffer, 1);
        data += room;
        length -= room;
    }

    // The buffer holds nothing pending here, so blocks can be read directly from data without
    // copying.
    const std::size_t wholeBlocks = length / kBlockSize;
    if (wholeBlocks > 0) {
        transformBlocks(context.state, data, wholeBlocks);
        data += wholeBlocks * kBlockSize;
        length -= wholeBlocks * kBlockSize;
    }
    // Fewer than 64 bytes remain; they start at offset 0, matching the index the next call derives
    // from the count.
    if (length > 0) std::memcpy(context.buffer, data, length);
}

void md5Final(Md5Context& context, unsigned char digest[16]) {
    unsigned char lengthBytes[8];
    // Encoded before padding, because the updates below advance the count too.
    storeLittleEndian(context.count[0], lengthBytes);
    storeLittleEndian(context.count[1], lengthBytes + 4);

    static const unsigned char kPadding[kBlockSize] = {0x80};
    const std::size_t index = (context.count[0] >> 3) & (kBlockSize - 1);
    // Pads to 56 bytes modulo 64, leaving 8 for the length. Index 3 needs 53 bytes; index 60 needs
    // 60, spilling into a second block (60 + 60 + 8 = 128). At least one byte is always added, and
    // at most 64, the size of kPadding.
    const std::size_t paddingLength = index < 56 ? 56 - index : 120 - index;
    md5Update(context, kPadding, paddingLength);
    // Completes the last block exactly, so the state is final before the digest is read.
    md5Update(context, lengthBytes, sizeof lengthBytes);

    for (std::size_t i = 0; i < 4; ++i) storeLittleEndian(context.state[i], digest + 4 * i);
    // The context held message bytes; leave nothing of them behind.
    std::memset(&context, 0, sizeof context);
}

std::string md5Hex(std::string_view text) {
    Md5Context context;
    md5Init(context);
    md5Update(context, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char digest[16];
    md5Final(context, digest);

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(32, '\0');
    for (std::size_t i = 0; i < 16; ++i) {
        // High nibble first, so byte 0xd4 becomes "d4".
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace appcheck
