#include "primitives/hex.h"

#include <cstdio>

namespace appcheck {

std::string hexDecode(std::string_view text) {
    // Each piece of two characters (one for an odd last piece) is scanned as
    // "%2x" scans it; a piece that yields no value appends nothing.
    std::string bytes;
    bytes.reserve(text.size() / 2 + 1);
    for (std::size_t offset = 0; offset < text.size(); offset += 2) {
        const std::string piece(text.substr(offset, 2));
        unsigned int value = 0;
        if (std::sscanf(piece.c_str(), "%2x", &value) == 1) bytes.push_back(static_cast<char>(value & 0xffu));
    }
    return bytes;
}

std::string hexEncode(std::string_view data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

}  // namespace appcheck
