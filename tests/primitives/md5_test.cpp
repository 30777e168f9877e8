/*
 * Checks the MD5 code against published digests and against OpenSSL, which serves as the reference
 * for generated data. Input goes through md5Hex in one call, or through md5Init, any number of
 * md5Update calls and md5Final, in that order on one context; both ways must agree. The last test
 * calls md5Transform alone on a block padded by hand, so a fault in the compression can be told
 * from one in the buffering or padding.
 */
#include "primitives/md5.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace appcheck {
namespace {

// If OpenSSL fails, the text returned is no hex digest, so the caller's comparison fails and shows
// the cause.
std::string opensslMd5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return "EVP_Digest failed";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0x0f]);
    }
    return hex;
}

// Bytes that vary in every position and cover all 256 values.
std::string patternBytes(std::size_t length, unsigned seed) {
    std::string data(length, '\0');
    unsigned state = seed;
    for (auto& c : data) {
        state = state * 1103515245u + 12345u;
        // The low bits of this generator repeat quickly, the lowest eight every 256 steps, so the
        // byte is taken from bits 23 to 30.
        c = static_cast<char>(state >> 23);
    }
    return data;
}

// The sizes are used in rotation until the data runs out, so the list must not be empty and must
// hold a size above zero, or the loop would not end. Empty data makes no update at all.
std::string md5HexInUpdates(const std::string& data, const std::vector<std::size_t>& updateSizes) {
    Md5Context context;
    md5Init(context);
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < data.size(); ++i) {
        // The last update is cut to what remains. With {3, 61, 64, 65, 7} the first two fill one
        // 64-byte block exactly, the third is a whole block, and the fourth leaves one byte over.
        const std::size_t size = std::min(updateSizes[i % updateSizes.size()], data.size() - offset);
        md5Update(context, reinterpret_cast<const unsigned char*>(data.data() + offset), size);
        offset += size;
    }
    unsigned char digest[16];
    md5Final(context, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

TEST(Md5Test, MatchesRfc1321TestSuite) {
    const struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.digest, md5Hex(c.input)) << "input: \"" << c.input << "\"";
}

// Every length from 0 to 300 crosses the finish's block boundary (55, 56,
// 63, 64, 65 and their multiples) in each way.
TEST(Md5Test, AgreesWithOpenSslForEveryLengthUpTo300) {
    // At 55 bytes the 0x80 marker and the 8-byte length just fill the block (55 + 1 + 8 = 64); at
    // 56 the padding needs another block.
    for (std::size_t length = 0; length <= 300; ++length) {
        const std::string data = patternBytes(length, static_cast<unsigned>(length));
        EXPECT_EQ(opensslMd5Hex(data), md5Hex(data)) << "length " << length;
    }
}

TEST(Md5Test, HashesNulAndHighBytes) {
    // The explicit length keeps the leading NUL from ending the string.
    const std::string data("\0\x80\xff\0", 4);
    EXPECT_EQ(opensslMd5Hex(data), md5Hex(data));
}

// Updates of odd sizes leave the buffer partly filled at every offset; the
// digest must not depend on how the input was cut.
TEST(Md5Test, AgreesWithOpenSslForLargeInputsInOddUpdates) {
    const std::vector<std::vector<std::size_t>> cuttings = {
        {1}, {3, 61, 64, 65, 7}, {63}, {127, 1, 1000}, {4096}, {16384 + 5},
    };
    // After whole blocks, 1000 bytes leave 40 over, 65537 leave 1 and 2^20 leave none.
    for (const std::size_t length : {std::size_t{1000}, std::size_t{65537}, std::size_t{1} << 20}) {
        const std::string data = patternBytes(length, 7);
        const std::string expected = opensslMd5Hex(data);
        EXPECT_EQ(expected, md5Hex(data)) << "length " << length;
        for (std::size_t i = 0; i < cuttings.size(); ++i) {
            EXPECT_EQ(expected, md5HexInUpdates(data, cuttings[i])) << "length " << length << ", cutting #" << i;
        }
    }
}

// A null pointer is accepted with length zero, both on a fresh context and with three bytes
// already taken in.
TEST(Md5Test, ZeroLengthUpdatesChangeNothing) {
    Md5Context context;
    md5Init(context);
    md5Update(context, nullptr, 0);
    md5Update(context, reinterpret_cast<const unsigned char*>("abc"), 3);
    md5Update(context, nullptr, 0);
    unsigned char digest[16];
    md5Final(context, digest);
    Md5Context plain;
    md5Init(plain);
    md5Update(plain, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char plainDigest[16];
    md5Final(plain, plainDigest);
    EXPECT_EQ(0, std::memcmp(digest, plainDigest, 16));
}

TEST(Md5Test, TransformCompressesOneBlockFromTheInitialState) {
    // The padded one-block message "abc" compresses to the digest of "abc".
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    // Three bytes are 24 bits. The length fills bytes 56 to 63, and the other seven are already
    // zero from the initializer.
    block[56] = 24;  // bit length, little-endian
    // MD5's standard starting words, set by hand because no context is used here; md5Transform
    // updates them in place.
    std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5Transform(state, block);
    EXPECT_EQ(0x98500190u, state[0]);  // 90 01 50 98 read little-endian
    EXPECT_EQ(0xb04fd23cu, state[1]);
    EXPECT_EQ(0x7d3f96d6u, state[2]);
    EXPECT_EQ(0x727fe128u, state[3]);
}

}  // namespace
}  // namespace appcheck
