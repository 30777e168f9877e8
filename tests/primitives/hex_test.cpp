/*
 * Holds hexEncode to two uppercase digits per byte and hexDecode to a lenient reading in pieces of
 * two characters, where a bad piece is dropped and not reported. The last test runs one into the
 * other over all 256 byte values.
 */
#include "primitives/hex.h"

#include <string>

#include <gtest/gtest.h>

namespace appcheck {
namespace {

TEST(HexEncodeTest, TwoUppercaseDigitsPerByte) {
    const struct {
        // A std::string with its length given, since a C string that starts with NUL would read as
        // empty.
        std::string data;
        const char* hex;
    } cases[] = {
        {"", ""},
        {std::string("\x00\x7f\x80\xff", 4), "007F80FF"},  // high bytes taken unsigned
        {"Hi!", "486921"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hex, hexEncode(c.data)) << c.hex;
}

// "aBc" splits into "aB" and "c", giving 0xAB and 0x0C.
TEST(HexDecodeTest, DecodesPiecesOfTwoDigits) {
    const struct {
        const char* text;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"", "", "empty"},
        {"007f80ff", std::string("\x00\x7f\x80\xff", 4), "lower case"},
        {"007F80FF", std::string("\x00\x7f\x80\xff", 4), "upper case reads alike"},
        {"aBc", "\xab\x0c", "odd length: last single digit is one byte"},
        {"4", "\x04", "single digit"},
        {"zz", "", "a piece with no hex digit appends nothing"},
        {"12zz34", "\x12\x34", "a bad piece in the middle is dropped, the rest kept"},
        {"4g", "\x04", "a piece's leading digit is read, as the scan reads it"},
        {"g4", "", "a piece that starts with a non-digit yields no value"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, hexDecode(c.text)) << c.why << ": \"" << c.text << "\"";
}

TEST(HexDecodeTest, InvertsHexEncodeForEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(all, hexDecode(hexEncode(all)));
}

}  // namespace
}  // namespace appcheck
