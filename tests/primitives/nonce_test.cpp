#include "primitives/nonce.h"

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/primitives/scripted_environment.h"

namespace appcheck {
namespace {

const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";

TEST(RandomStringTest, DefaultNonceIs32LowercaseLetters) {
    for (int i = 0; i < 100; ++i) {
        const std::string nonce = randomString("", 32, Environment::real());
        ASSERT_EQ(32u, nonce.size());
        EXPECT_EQ(std::string::npos, nonce.find_first_not_of(kLetters)) << nonce;
    }
}

// A clock-seeded generator repeats within one second; these are all drawn
// well inside one.
TEST(RandomStringTest, NoncesDrawnInQuickSuccessionAreAllDifferent) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i)
        EXPECT_TRUE(seen.insert(randomString("", 32, Environment::real())).second) << "repeat at draw " << i;
}

// Catches a missing letter (the old alphabet had no "j") and a doubled one
// (it had "g" twice), and gross bias.
TEST(RandomStringTest, EveryLetterAppearsAboutEquallyOften) {
    std::map<char, int> counts;
    constexpr int kDraws = 2000;
    for (int i = 0; i < kDraws; ++i) {
        for (const char c : randomString("", 32, Environment::real())) ++counts[c];
    }
    const double expected = kDraws * 32.0 / 26.0;  // about 2462, standard deviation about 49
    ASSERT_EQ(26u, counts.size());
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
        {"x", 5}, {"01", 200}, {"ACGT", 200}, {std::string("\0\x80\xff", 3), 200},  // any bytes, NUL included
    };
    for (const auto& c : cases) {
        const std::string result = randomString(c.alphabet, c.length, Environment::real());
        ASSERT_EQ(static_cast<std::size_t>(c.length), result.size());
        EXPECT_EQ(std::string::npos, result.find_first_not_of(c.alphabet)) << result;
        for (const char letter : c.alphabet) EXPECT_NE(std::string::npos, result.find(letter));
    }
    EXPECT_EQ("xxxxx", randomString("x", 5, Environment::real()));
}

TEST(RandomStringTest, LengthZeroIsEmptyAndNegativeIsRejected) {
    EXPECT_EQ("", randomString("", 0, Environment::real()));
    EXPECT_EQ("", randomString("abc", 0, Environment::real()));
    EXPECT_THROW(randomString("", -1, Environment::real()), std::invalid_argument);
}

TEST(RandomStringTest, LongResultsSpanSeveralGeneratorCalls) {
    const std::string result = randomString("", 100000, Environment::real());
    ASSERT_EQ(100000u, result.size());
    EXPECT_EQ(std::string::npos, result.find_first_not_of(kLetters));
}

// The draws come from the environment given, and only a draw below the
// largest multiple of the alphabet's size counts: every letter stays
// equally likely.
TEST(RandomStringTest, DrawsFromTheEnvironmentAndRejectsTheBiasedTop) {
    test::ScriptedEnvironment environment;
    // 2^32 % 3 == 1: 0xffffffff is the one draw refused.
    environment.addDraws({0xffffffffu, 0, 1, 2, 5, 0xfffffffeu});
    EXPECT_EQ(randomString("abc", 5, environment), "abccc");
    EXPECT_EQ(environment.used(), 6 * sizeof(std::uint32_t));
}

TEST(RandomStringTest, AFailingGeneratorIsAnErrorNeverAShortString) {
    test::ScriptedEnvironment environment;
    environment.fails = true;
    EXPECT_THROW(randomString("", 32, environment), std::runtime_error);
    // Fewer draws than asked for: the generator ran dry midway.
    test::ScriptedEnvironment dry;
    dry.addDraws({0, 1, 2});
    EXPECT_THROW(randomString("", 32, dry), std::runtime_error);
}

}  // namespace
}  // namespace appcheck
