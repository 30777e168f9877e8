/*
 * Both helpers cap text by bytes, but quoted applies its limit before escaping, so 64 input bytes
 * can give 261 (four each, two quotes, three dots), while boundedText's limit covers the whole
 * result.
 */
#include "primitives/bounded_text.h"

namespace appcheck {

std::string quoted(std::string_view input, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string_view shown = input.substr(0, limit);
    std::string out;
    out.reserve(shown.size() + 8);
    out += '"';
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    out += '"';
    if (shown.size() < input.size()) out += "...";
    return out;
}

std::string boundedText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    constexpr std::string_view kEllipsis = "...";
    // Limit 2 gives "..", and the unsigned subtraction below cannot wrap.
    if (limit <= kEllipsis.size()) return std::string(kEllipsis.substr(0, limit));
    // Limit 10 keeps at most 7 bytes; text[keep] is the first byte dropped, in range since text is
    // longer than limit.
    std::size_t keep = limit - kEllipsis.size();
    // Back up over continuation bytes so no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
    std::string out(text.substr(0, keep));
    out += kEllipsis;
    return out;
}

}  // namespace appcheck
