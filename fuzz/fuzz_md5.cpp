// Differential: the project's MD5 against OpenSSL's, for the whole message at
// once and fed in pieces whose sizes the input chooses (block boundaries are
// where an MD5 goes wrong).
//
// Input: byte 0 holds the number n (0..7) of piece-size bytes that follow;
// each gives a piece size 0..255, used in turn; the rest is the message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "fuzz/fuzz_check.h"
#include "primitives/md5.h"

namespace {

std::string hex(const unsigned char* digest, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0f];
    }
    return text;
}

std::string openSslMd5Hex(std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    appcheck::fuzz::require(EVP_Digest(message.data(), message.size(), digest, &size, EVP_md5(), nullptr) == 1,
                            "OpenSSL computes MD5");
    return hex(digest, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t sizeBytes = std::min<std::size_t>(data[0] % 8, size - 1);
    const std::vector<std::size_t> pieceSizes(data + 1, data + 1 + sizeBytes);
    const std::uint8_t* message = data + 1 + sizeBytes;
    const std::size_t messageSize = size - 1 - sizeBytes;
    const std::string_view messageText(reinterpret_cast<const char*>(message), messageSize);

    const std::string expected = openSslMd5Hex(messageText);
    appcheck::fuzz::require(appcheck::md5Hex(messageText) == expected, "md5Hex agrees with OpenSSL");

    appcheck::Md5Context context;
    appcheck::md5Init(context);
    std::size_t offset = 0;
    // Zero-size updates are part of the test; a cycle of only zeros is played
    // once and the rest follows at once.
    std::size_t cycleTotal = 0;
    for (std::size_t piece : pieceSizes) cycleTotal += piece;
    for (std::size_t turn = 0; turn < pieceSizes.size() || (cycleTotal > 0 && offset < messageSize); ++turn) {
        const std::size_t piece = std::min(pieceSizes[turn % pieceSizes.size()], messageSize - offset);
        appcheck::md5Update(context, message + offset, piece);
        offset += piece;
    }
    appcheck::md5Update(context, message + offset, messageSize - offset);
    unsigned char digest[16];
    appcheck::md5Final(context, digest);
    appcheck::fuzz::require(hex(digest, sizeof digest) == expected, "piecewise MD5 agrees with OpenSSL");
    return 0;
}
