/*
 * Checks the values Environment derives from its clock and random bytes, then the real environment
 * shared by the process. Two tests set a ScriptedEnvironment by hand, so rounding and byte order
 * have exact answers. The last one reads live sources, so it can only hold each reading between
 * neighbouring clock calls and compare random draws with each other.
 */
#include "primitives/environment.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/primitives/scripted_environment.h"

namespace appcheck {
namespace {

using test::ScriptedEnvironment;

// Plain integer division truncates toward zero and would turn -1 ms into 0 and -1001 ms into -1;
// rounding down gives -1 and -2.
TEST(Environment, WallSecondsAreTheMillisecondsRoundedDownBeforeTheEpochToo) {
    const struct {
        std::int64_t millis, seconds;
    } cases[] = {
        {0, 0}, {999, 0}, {1000, 1}, {1700000000999, 1700000000}, {-1, -1}, {-999, -1}, {-1000, -1}, {-1001, -2},
    };
    for (const auto& c : cases) {
        ScriptedEnvironment environment;
        environment.millis = c.millis;
        EXPECT_EQ(environment.wallSeconds(), c.seconds) << c.millis << " ms";
    }
}

TEST(Environment, ARandomUint64TakesEightBytesFirstByteHighest) {
    ScriptedEnvironment environment;
    // The ninth byte must stay out of the first value; it is what leaves the second draw short.
    environment.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(environment.randomUint64(), 0x0123456789abcdefu);
    EXPECT_EQ(environment.used(), 8u);
    // One byte left is no draw: the failure is said, never a short value.
    EXPECT_THROW(environment.randomUint64(), std::runtime_error);
}

TEST(Environment, TheRealOneReadsTheSystemsClocksAndGenerator) {
    Environment& real(Environment::real());
    EXPECT_EQ(&real, &Environment::real()) << "one for the whole process";

    const std::int64_t before = std::time(nullptr);
    const std::int64_t seconds = real.wallSeconds();
    static_assert(std::is_same_v<decltype(real.wallSeconds()), std::int64_t>, "no wrap in 2038");
    const std::int64_t after = std::time(nullptr);
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, after);

    const auto sinceEpoch = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The upper bound is read only after wallMillis() has returned, so the comparison needs no
    // tolerance.
    const std::int64_t earliest = sinceEpoch();
    const std::int64_t millis = real.wallMillis();
    EXPECT_LE(earliest, millis);
    EXPECT_LE(millis, sinceEpoch());

    const auto first = real.steadyNow();
    EXPECT_LE(first, real.steadyNow());
    EXPECT_LE(first, std::chrono::steady_clock::now());

    // Two draws of 256 bits that agree (or are all zero) are no generator.
    unsigned char one[32] = {};
    unsigned char two[32] = {};
    ASSERT_TRUE(real.randomBytes(one, sizeof one));
    ASSERT_TRUE(real.randomBytes(two, sizeof two));
    EXPECT_NE(std::string(one, one + sizeof one), std::string(two, two + sizeof two));
    EXPECT_NE(std::string(one, one + sizeof one), std::string(sizeof one, '\0'));
    // Asking for no bytes counts as success, not as a failed draw.
    EXPECT_TRUE(real.randomBytes(one, 0));
}

}  // namespace
}  // namespace appcheck
