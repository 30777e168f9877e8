#include "primitives/base64.h"

#include <algorithm>
#include <cstddef>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace appcheck {
namespace {

// OpenSSL counts in int: whole groups (3 bytes in, 4 characters out) per
// call, well below INT_MAX on either side.
constexpr std::size_t kEncodeSlice = std::size_t{3} << 28;
constexpr std::size_t kDecodeSlice = std::size_t{4} << 28;

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The number of "=" at the end of text, or -1 when it is not one line of
// Base64 (EVP_DecodeBlock would skip blanks around it instead of failing).
int paddingOf(std::string_view text) {
    if (text.size() % 4 != 0) return -1;
    int padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    if (padding == 1 && text.size() >= 2 && text[text.size() - 2] == '=') return -1;
    for (std::size_t i = 0; i < text.size() - static_cast<std::size_t>(padding); ++i) {
        if (base64Value(static_cast<unsigned char>(text[i])) < 0) return -1;
    }
    return padding;
}

}  // namespace

std::string base64Encode(std::string_view data) {
    std::string text;
    text.reserve(4 * ((data.size() + 2) / 3));
    while (!data.empty()) {
        const std::size_t slice = std::min(data.size(), kEncodeSlice);
        const std::size_t at = text.size();
        text.resize(at + 4 * ((slice + 2) / 3) + 1);  // and the NUL EVP_EncodeBlock writes
        const int written =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[at]),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(slice));
        text.resize(at + static_cast<std::size_t>(std::max(written, 0)));
        data.remove_prefix(slice);
    }
    return text;
}

std::optional<std::string> base64DecodeStrict(std::string_view text) {
    const int padding = paddingOf(text);
    if (padding < 0) return std::nullopt;
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    while (!text.empty()) {
        const std::size_t slice = std::min(text.size(), kDecodeSlice);
        const std::size_t at = decoded.size();
        decoded.resize(at + slice / 4 * 3);
        const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[at]),
                                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(slice));
        if (got != static_cast<int>(slice / 4 * 3)) {
            ERR_clear_error();
            return std::nullopt;
        }
        text.remove_prefix(slice);
    }
    // EVP_DecodeBlock writes a zero byte for each "=".
    decoded.resize(decoded.size() - static_cast<std::size_t>(padding));
    return decoded;
}

}  // namespace appcheck
