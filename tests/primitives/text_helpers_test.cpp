/*
 * Checks the small text primitives: the clock, random strings, hexadecimal in both directions and
 * JSON parsing. Random output has no fixed expected value, so those tests look at length,
 * alphabet, distinctness and letter frequency instead. The hexadecimal tests compare exact bytes
 * from tables and then make a round trip, while the JSON tests hold the parser to a null value on
 * failure and to agreement with Json::Reader. The tests share nothing but a constant alphabet, so
 * they can run in any order.
 */
#include "primitives/text_helpers.h"

#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <json/reader.h>

namespace appcheck {
namespace {

const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";

TEST(NowTest, IsTheSystemClockInSixtyFourBits) {
    // The return type is pinned at compile time, because a 32-bit count of seconds would still
    // pass the comparisons below until it overflowed.
    static_assert(std::is_same_v<decltype(now()), std::int64_t>, "no wrap in 2038");
    // Reading the system clock on both sides of now() gives a range to test against; asserting one
    // exact second would fail whenever the second changed between two calls.
    const std::int64_t before = std::time(nullptr);
    const std::int64_t value = now();
    const std::int64_t after = std::time(nullptr);
    EXPECT_LE(before, value);
    EXPECT_LE(value, after);
}

TEST(RandomStringTest, DefaultNonceIs32LowercaseLetters) {
    for (int i = 0; i < 100; ++i) {
        const std::string nonce = randomString("", 32);
        ASSERT_EQ(32u, nonce.size());
        EXPECT_EQ(std::string::npos, nonce.find_first_not_of(kLetters)) << nonce;
    }
}

// A clock-seeded generator repeats within one second; these are all drawn
// well inside one.
TEST(RandomStringTest, NoncesDrawnInQuickSuccessionAreAllDifferent) {
    std::set<std::string> seen;
    // insert() reports false for a value already in the set. With 26^32 possible strings, a chance
    // repeat among 10000 draws is negligible, so a failure points at the generator.
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(randomString("", 32)).second) << "repeat at draw " << i;
}

// Catches a missing letter (the old alphabet had no "j") and a doubled one
// (it had "g" twice), and gross bias.
TEST(RandomStringTest, EveryLetterAppearsAboutEquallyOften) {
    std::map<char, int> counts;
    constexpr int kDraws = 2000;
    for (int i = 0; i < kDraws; ++i) {
        for (const char c : randomString("", 32)) ++counts[c];
    }
    const double expected = kDraws * 32.0 / 26.0;  // about 2462, standard deviation about 49
    // This has to come before the loop, since counts[letter] adds a zero entry for a letter that
    // was missing. It also rules out a 27th character.
    ASSERT_EQ(26u, counts.size());
    // The bounds are about 1969 and 2954, roughly ten standard deviations from the mean, so chance
    // alone will not trip them. A letter listed twice would come up about 4700 times and break the
    // upper one.
    for (const char letter : kLetters) {
        EXPECT_GT(counts[letter], expected * 0.8) << "letter " << letter;
        EXPECT_LT(counts[letter], expected * 1.2) << "letter " << letter;
    }
}

TEST(RandomStringTest, UsesOnlyAndAllOfAGivenAlphabet) {
    const struct {
        std::string alphabet;
        int length;
    } cases[] = {
        {"x", 5},
        {"01", 200},
        {"ACGT", 200},
        {std::string("\0\x80\xff", 3), 200},  // any bytes, NUL included
    };
    for (const auto& c : cases) {
        const std::string result = randomString(c.alphabet, c.length);
        ASSERT_EQ(static_cast<std::size_t>(c.length), result.size());
        EXPECT_EQ(std::string::npos, result.find_first_not_of(c.alphabet)) << result;
        // Demanding every letter is reasonable at these lengths: with four letters and 200 draws,
        // a given letter is absent with probability 0.75^200, about 1 in 10^25.
        for (const char letter : c.alphabet) EXPECT_NE(std::string::npos, result.find(letter));
    }
    EXPECT_EQ("xxxxx", randomString("x", 5));
}

TEST(RandomStringTest, LengthZeroIsEmptyAndNegativeIsRejected) {
    EXPECT_EQ("", randomString("", 0));
    EXPECT_EQ("", randomString("abc", 0));
    // A negative length must be refused before it is converted to an unsigned size, where -1 would
    // become the largest value.
    EXPECT_THROW(randomString("", -1), std::invalid_argument);
}

TEST(RandomStringTest, LongResultsSpanSeveralGeneratorCalls) {
    const std::string result = randomString("", 100000);
    ASSERT_EQ(100000u, result.size());
    EXPECT_EQ(std::string::npos, result.find_first_not_of(kLetters));
}

TEST(HexEncodeTest, TwoUppercaseDigitsPerByte) {
    // Data with a NUL inside is built with an explicit length, because the plain literal would end
    // at its first zero byte.
    const struct {
        std::string data;
        const char* hex;
    } cases[] = {
        {"", ""},
        {std::string("\x00\x7f\x80\xff", 4), "007F80FF"},  // high bytes taken unsigned
        {"Hi!", "486921"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hex, hexEncode(c.data)) << c.hex;
}

TEST(HexDecodeTest, DecodesPiecesOfTwoDigits) {
    // Pieces are cut from the left, two characters at a time. "aBc" therefore splits into "aB" and
    // "c" and gives AB 0C, not 0A BC, and dropping "zz" from "12zz34" does not shift the pairs
    // after it.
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

TEST(ParseJsonTest, ParsesDocumentsAndMembers) {
    const Json::Value value = parseJson(R"({"code":200,"msg":"ok","time":1700000000})");
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(200, value["code"].asInt());
    EXPECT_EQ("ok", value["msg"].asString());
}

TEST(ParseJsonTest, FailureGivesNull) {
    for (const char* text : {"", "not json", "{", "{\"a\":}", "{'a':1}", "[1 2]"}) {
        // Null is the sign of failure, and the valid document "null" yields the same value, so the
        // result alone does not tell the two apart.
        EXPECT_TRUE(parseJson(text).isNull()) << text;
    }
}

TEST(ParseJsonTest, AcceptsCommentsAndCollectsThem) {
    const Json::Value value = parseJson("// before\n{\"a\": 1 /* inside */}");
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(1, value["a"].asInt());
    EXPECT_NE(std::string::npos, value.getComment(Json::commentBefore).find("before"));
}

TEST(ParseJsonTest, NestingTooDeepGivesNullWithoutThrowing) {
    // JsonCpp reports nesting beyond its stack limit by throwing, not by returning false, so
    // parseJson has to turn that path into null as well.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    Json::Value value;
    EXPECT_NO_THROW(value = parseJson(deep));
    EXPECT_TRUE(value.isNull());
}

// The reader is configured as the classic reader's defaults: the two agree
// on what parses and on the value.
TEST(ParseJsonTest, AgreesWithTheClassicReader) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    for (const char* text : {
             "42", "\"text\"", "null", "[1, 2.5, true]", R"({"a": {"b": [null]}})",
             "{} trailing", "  {\"a\":1}  ", "{\"a\":1,\"a\":2}", "// only a comment",
             "[1,,2]", "{1:2}", "NaN", "\"\\u00e9\"", "[1,]", "{\"a\":1,}", "\xef\xbb\xbf{}", "[1e400]", "-0", "\"\\ud800\"",
         }) {
        Json::Reader classic;
        Json::Value expected;
        const bool classicParsed = classic.parse(text, expected);
        const Json::Value actual = parseJson(text);
        // The classic reader may leave a partly filled value after a refusal, so in that case the
        // test ignores expected and asks for null.
        if (classicParsed) {
            EXPECT_EQ(expected, actual) << text;
        } else {
            EXPECT_TRUE(actual.isNull()) << text;
        }
    }
#pragma GCC diagnostic pop
}

}  // namespace
}  // namespace appcheck
