/*
 * Checks that now() gives whole seconds as a 64-bit integer lying between two std::time readings,
 * one taken just before the call and one just after.
 */
#include "primitives/clock.h"

#include <cstdint>
#include <ctime>
#include <type_traits>

#include <gtest/gtest.h>

namespace appcheck {
namespace {

TEST(NowTest, IsTheSystemClockInSixtyFourBits) {
    static_assert(std::is_same_v<decltype(now()), std::int64_t>, "no wrap in 2038");
    const std::int64_t before = std::time(nullptr);
    const std::int64_t value = now();
    const std::int64_t after = std::time(nullptr);
    EXPECT_LE(before, value);
    EXPECT_LE(value, after);
}

}  // namespace
}  // namespace appcheck
