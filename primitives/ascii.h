#pragma once

// ASCII-only text helpers for protocol words (schemes, header names, URLs):
// the locale never changes what they do. Header-only, so that every layer
// can use them without linking another library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace appcheck {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = lowerAscii(c);
    return lowered;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The one reader of decimal numbers: one or more digits and nothing else (no
// sign, no blank; leading zeros allowed). nullopt for any other text, and for
// a value above max however many digits it has.
constexpr std::optional<std::uint64_t> readDecimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A hexadecimal digit's value, either case; -1 for any other byte.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// tchar (RFC 9110 section 5.6.2): the bytes of a token, such as a field
// name or an authentication scheme.
constexpr bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return kSymbols.find(c) != std::string_view::npos;
}

// A blank of OWS (RFC 9110 section 5.6.3): a space or a tab.
constexpr bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// text without the spaces and tabs around it.
constexpr std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
    return text;
}

// ASCII letters compared without case; every other byte exactly.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// A space or a control byte: in a URL it would break the request line or
// smuggle header lines into the message, and a NUL would cut a host name
// short at the resolver.
constexpr bool hasSpaceOrControlByte(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return true;
    }
    return false;
}

}  // namespace appcheck
