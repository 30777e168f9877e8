#include "primitives/json.h"

#include <string>

#include <gtest/gtest.h>

namespace appcheck {
namespace {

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
