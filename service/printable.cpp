#include "service/printable.h"

#include <cstring>

#include "appcheck/appcheck.h"
#include "appcheck/printable.h"

namespace appcheck {
namespace {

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

PrintablePiece nextPrintablePiece(std::string_view text, std::size_t& at) {
    static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
    static constexpr char kHexDigits[] = "0123456789abcdef";
    PrintablePiece piece;
    const auto escaped = [&piece](std::string_view prefix, unsigned char value) {
        std::memcpy(piece.escape, prefix.data(), prefix.size());
        piece.escape[prefix.size()] = kHexDigits[value >> 4];
        piece.escape[prefix.size() + 1] = kHexDigits[value & 0x0f];
        piece.escapeLength = prefix.size() + 2;
    };

    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        if ((lead >= 0x20 && lead != 0x7F) || lead == '\n' || lead == '\t') {
            piece.passed = text.substr(at, 1);
        } else {
            escaped("\\x", lead);
        }
        ++at;
        return piece;
    }

    const SequenceShape shape = shapeOf(lead);
    // The longest prefix of a well-formed sequence starting here.
    std::size_t valid = shape.length == 0 ? 0 : 1;
    while (valid > 0 && valid < shape.length && at + valid < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + valid]);
        const unsigned char low = valid == 1 ? shape.secondLow : 0x80;
        const unsigned char high = valid == 1 ? shape.secondHigh : 0xBF;
        if (next < low || next > high) break;
        ++valid;
    }
    if (shape.length == 0 || valid < shape.length) {
        // A byte that starts nothing is one subpart; a cut-short sequence
        // is one with the bytes it did have.
        piece.passed = kReplacementCharacter;
        at += valid == 0 ? 1 : valid;
        return piece;
    }
    if (lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
        escaped("\\u00", static_cast<unsigned char>(text[at + 1]));
    } else {
        piece.passed = text.substr(at, shape.length);
    }
    at += shape.length;
    return piece;
}

std::string printableServiceText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) out.append(nextPrintablePiece(text, at).text());
    return out;
}

}  // namespace appcheck

extern "C" size_t appcheck_printable_text(const char* text, size_t length, char* buffer, size_t buffer_size) {
    const std::string_view from = text != nullptr ? std::string_view(text, length) : std::string_view();
    std::size_t total = 0;
    // Whole pieces only, so that a short buffer never ends inside a
    // character or an escape.
    bool fits = buffer != nullptr && buffer_size > 0;
    std::size_t at = 0;
    while (at < from.size()) {
        const appcheck::PrintablePiece piece = appcheck::nextPrintablePiece(from, at);
        const std::string_view shown = piece.text();
        if (fits && total + shown.size() < buffer_size) {
            std::memcpy(buffer + total, shown.data(), shown.size());
        } else {
            if (fits) buffer[total] = '\0';
            fits = false;
        }
        total += shown.size();
    }
    if (fits) buffer[total] = '\0';
    return total;
}
