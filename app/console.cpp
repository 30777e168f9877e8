#include "app/console.h"

#include <cstddef>

namespace appcheck {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, const char* prefix, unsigned char value) {
    out += prefix;
    out.push_back(kHexDigits[value >> 4]);
    out.push_back(kHexDigits[value & 0x0f]);
}

// The bytes a well-formed sequence may continue with after lead, as in the
// Unicode table of well-formed UTF-8: the second byte's range excludes
// overlong forms, surrogates and code points above U+10FFFF.
struct SequenceShape {
    std::size_t length;  // 0: lead is not the start of any sequence
    unsigned char secondLow;
    unsigned char secondHigh;
};

SequenceShape shapeOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

void writeLine(std::ostream& out, std::string_view message, std::string_view value) {
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
    out.write(value.data(), static_cast<std::streamsize>(value.size()));
    out << std::endl;
}

std::string printableServiceText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if ((lead >= 0x20 && lead != 0x7F) || lead == '\n' || lead == '\t') {
                out.push_back(static_cast<char>(lead));
            } else {
                appendEscaped(out, "\\x", lead);
            }
            ++i;
            continue;
        }

        const SequenceShape shape = shapeOf(lead);
        // The longest prefix of a well-formed sequence starting here.
        std::size_t valid = shape.length == 0 ? 0 : 1;
        while (valid > 0 && valid < shape.length && i + valid < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + valid]);
            const unsigned char low = valid == 1 ? shape.secondLow : 0x80;
            const unsigned char high = valid == 1 ? shape.secondHigh : 0xBF;
            if (next < low || next > high) break;
            ++valid;
        }
        if (shape.length == 0 || valid < shape.length) {
            // A byte that starts nothing is one subpart; a cut-short sequence
            // is one with the bytes it did have.
            out += kReplacementCharacter;
            i += valid == 0 ? 1 : valid;
            continue;
        }
        if (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            appendEscaped(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text.substr(i, shape.length));
        }
        i += shape.length;
    }
    return out;
}

}  // namespace appcheck
