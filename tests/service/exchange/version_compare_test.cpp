// Version ordering: Debian's ordering of the upstream part of a version.

#include <string>

#include <gtest/gtest.h>

#include "service/exchange/version_compare.h"

namespace appcheck {
namespace {

int sign(int value) { return (value > 0) - (value < 0); }

TEST(CompareVersions, OrdersAsDebianDoes) {
    const struct {
        const char* left;
        const char* right;
        int expected;  // sign of compareVersions(left, right)
    } cases[] = {
        // The program at "1000" against the latest published version.
        {"1000", "1001", -1},
        {"1000", "10000", -1},
        {"1000", "1000a", -1},  // a letter after the end is later
        {"1000", "1000", 0},
        {"1000", "999", 1},  // by value, not by first byte
        {"1000", "0999", 1},
        {"1000", "100", 1},
        {"1000", "1000~rc1", 1},  // "~" is earlier than the end
        {"1000", "", 1},
        // Digit runs: by value, any length, leading zeros ignored, absent = 0.
        {"1.9", "1.10", -1},
        {"1.09", "1.9", 0},
        {"", "0", 0},
        {"0", "00", 0},
        {"99999999999999999999", "100000000000000000000", -1},
        {"18446744073709551616", "18446744073709551615", 1},  // past 64 bits
        {"1.0", "1.0.0", -1},
        // Non-digit runs: "~" first, then the end, then letters, then the rest.
        {"1.0~rc1", "1.0", -1},
        {"1.0~~", "1.0~", -1},
        {"1.0~", "1.0~a", -1},
        {"1.0~rc1", "1.0~rc2", -1},
        {"1.0a", "1.0b", -1},
        {"1.0Z", "1.0a", -1},  // upper case before lower case
        {"1.0z", "1.0+", -1},  // any letter before a non-letter
        {"1.0+", "1.0.", -1},
        {"1.0", "1.0+", -1},
        {"1.0-", "1.0+", 1},
        {"a", "b", -1},
        {"1a2", "1a10", -1},
        {"2.0", "10", -1},
        {"1.2.3", "1.2.3", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(compareVersions(c.left, c.right)), c.expected) << c.left << " vs " << c.right;
        EXPECT_EQ(sign(compareVersions(c.right, c.left)), -c.expected) << c.right << " vs " << c.left;
    }
}

}  // namespace
}  // namespace appcheck
