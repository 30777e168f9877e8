#include "primitives/json.h"

#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

namespace appcheck {
namespace {

TEST(ParseJsonTest, ParsesDocumentsAndMembers) {
    const Json::Value value = parseJson(R"({"code":200,"msg":"ok","time":1700000000})");
    ASSERT_TRUE(value.isObject());
    EXPECT_EQ(200, value["code"].asInt());
    EXPECT_EQ("ok", value["msg"].asString());
}

TEST(ParseJsonTest, FailureGivesNull) {
    for (const char* text : {"", "not json", "{", "{\"a\":}", "{'a':1}", "[1 2]"}) {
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
    for (const char* text : {"42", "\"text\"", "null", "[1, 2.5, true]", R"({"a": {"b": [null]}})", "{} trailing",
                             "  {\"a\":1}  ", "{\"a\":1,\"a\":2}", "// only a comment", "[1,,2]", "{1:2}", "NaN",
                             "\"\\u00e9\"", "[1,]", "{\"a\":1,}", "\xef\xbb\xbf{}", "[1e400]", "-0", "\"\\ud800\""}) {
        Json::Reader classic;
        Json::Value expected;
        const bool classicParsed = classic.parse(text, expected);
        const Json::Value actual = parseJson(text);
        if (classicParsed) {
            EXPECT_EQ(expected, actual) << text;
        } else {
            EXPECT_TRUE(actual.isNull()) << text;
        }
    }
#pragma GCC diagnostic pop
}

// Strict text takes every number JSON writes, wherever it stands, and none
// it does not write, though the JSON library reads those; what looks like a
// number inside a text or a name is no number.
TEST(ParseStrictJsonTest, NumbersAreJsonNumbers) {
    for (const char* text :
         {"0", "-0", "7", "-0.0", "200", "200.0", "2e2", "2E+2", "2.5e-3", "10e0", "[0,-1,2.0e10]",
          R"({"a":[{"b":-0.5}],"c":1})", R"({"0200":"+1 1. 01 -"})", "[true,false,null,1e5]", " 1 "}) {
        Json::Value root;
        EXPECT_TRUE(parseStrictJson(text, root)) << text;
    }
    for (const char* text : {"0200",  "-0200",   "00",      "-00", "01.5", "+1",   "1.",     ".5",
                             "-",     "-.5",     "1e",      "1e+", "1.e2", "0x10", "[1,01]", R"({"a":{"b":007}})",
                             "[1-2]", "[1e2e2]", "[1.2.3]", "--1"}) {
        Json::Value root;
        EXPECT_FALSE(parseStrictJson(text, root)) << text;
        EXPECT_TRUE(root.isNull()) << text;
    }
}

}  // namespace
}  // namespace appcheck
