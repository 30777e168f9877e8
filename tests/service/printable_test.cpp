// What service text can do to the terminal it is printed on.

#include "appcheck/printable.h"

#include <iconv.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace appcheck {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct Row {
    const char* why;
    std::string text;
    std::string shown;
};

// A control byte other than line feed and tab, DEL, or a C1 control
// (C2 80..C2 9F): what a terminal would act on rather than show.
bool holdsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

void expectShown(const Row& row) {
    const std::string shown = printableServiceText(row.text);
    EXPECT_EQ(shown, row.shown) << row.why;
    EXPECT_FALSE(holdsControl(shown)) << row.why;
}

TEST(PrintableServiceText, PrintableTextIsUnchanged) {
    const Row rows[] = {
        {"empty", "", ""},
        {"ASCII", "1001", "1001"},
        {"Chinese over lines", "系统维护通知：\n本周六 02:00 至 04:00\n", "系统维护通知：\n本周六 02:00 至 04:00\n"},
        {"tab", "a\tb", "a\tb"},
        {"emoji, four bytes", "🎉 新版本 🚀", "🎉 新版本 🚀"},
        {"backslashes and printable ASCII", "C:\\x1b ~!@#$%^&*()", "C:\\x1b ~!@#$%^&*()"},
        {"first and last code points of each length",
         "\xC2\xA0 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
         "\xC2\xA0 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
        {"the character just below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"a replacement character that was sent as one", kReplacement, kReplacement},
    };
    for (const Row& row : rows) expectShown(row);
}

TEST(PrintableServiceText, ControlBytesAreShownAsEscapes) {
    const Row rows[] = {
        {"clear screen and home", "\x1b[2J\x1b[H公告", "\\x1b[2J\\x1b[H公告"},
        {"OSC 52 sets the clipboard", "\x1b]52;c;cm0gLXJmIH4=\x07", "\\x1b]52;c;cm0gLXJmIH4=\\x07"},
        {"OSC 0 sets the title, ended by ST", "\x1b]0;pwned\x1b\\", "\\x1b]0;pwned\\x1b\\"},
        {"colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"carriage return overwrites the line", "1001\r9999", "1001\\x0d9999"},
        {"backspaces erase", "1001\b\b\b\b9999", "1001\\x08\\x08\\x08\\x089999"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"bell, vertical tab, form feed", "\a\v\f", "\\x07\\x0b\\x0c"},
        {"shift out switches the character set", "\x0e", "\\x0e"},
        {"the last C0 control", "\x1f", "\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI clears the screen",
         "\xC2\x9B"
         "2J",
         "\\u009b2J"},
        {"C1 OSC, ST",
         "\xC2\x9D"
         "0;t\xC2\x9C",
         "\\u009d0;t\\u009c"},
        {"first and last C1 control", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
    };
    for (const Row& row : rows) expectShown(row);
}

// One U+FFFD per maximal invalid subpart: the longest start of a
// well-formed sequence, or else one byte.
TEST(PrintableServiceText, InvalidUtf8BecomesReplacementCharacters) {
    const std::string r = kReplacement;
    const Row rows[] = {
        {"stray continuation byte", "a\x80z", "a" + r + "z"},
        {"two stray continuation bytes", "\xBF\xBF", r + r},
        {"lead bytes that start nothing", "\xC0\xC1\xF5\xFF", r + r + r + r},
        {"overlong NUL", "\xC0\x80", r + r},
        {"overlong ESC cannot smuggle a control", "\xC0\x9B[2J", r + r + "[2J"},
        {"overlong three-byte slash", "\xE0\x80\xAF", r + r + r},
        {"overlong four-byte form", "\xF0\x80\x80\x80", r + r + r + r},
        {"high surrogate", "\xED\xA0\x80", r + r + r},
        {"low surrogate", "\xED\xBF\xBF", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"two-byte sequence cut at the end", "ab\xC3", "ab" + r},
        {"three-byte sequence cut short",
         "\xE4\xB8"
         "x",
         r + "x"},
        {"four-byte sequence cut short, then ESC", "\xF0\x9F\x8E\x1b", r + "\\x1b"},
        {"cut-short sequence before a valid one", "\xE4\xB8\xE4\xB8\xAD", r + "中"},
        {"Latin-1 text", "caf\xE9", "caf" + r},
    };
    for (const Row& row : rows) expectShown(row);
}

// glibc's own UTF-8 decoder as the judge: true when all of text converts.
bool isValidUtf8(const std::string& text) {
    const iconv_t converter = iconv_open("UCS-4LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    std::string input = text;
    std::vector<char> output(text.size() * 4 + 4);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    const std::size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
    iconv_close(converter);
    return result != static_cast<std::size_t>(-1) && inLeft == 0;
}

// Every input of up to two bytes, and random longer ones: what is shown is
// always valid UTF-8 with no control for the terminal to act on.
TEST(PrintableServiceText, AnyBytesGiveValidUtf8WithoutControls) {
    std::vector<std::string> inputs;
    for (int a = 0; a < 256; ++a) {
        inputs.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 20000; ++i) {
        std::string text(8, '\0');
        for (char& c : text) c = static_cast<char>(byte(random));
        inputs.push_back(text);
    }
    for (const std::string& text : inputs) {
        const std::string shown = printableServiceText(text);
        ASSERT_TRUE(isValidUtf8(shown)) << testing::PrintToString(text);
        ASSERT_FALSE(holdsControl(shown)) << testing::PrintToString(text);
        // Valid UTF-8 that holds nothing to escape passes unchanged.
        if (isValidUtf8(text) && !holdsControl(text)) {
            ASSERT_EQ(shown, text) << testing::PrintToString(text);
        }
    }
}

}  // namespace
}  // namespace appcheck
