// The pacing policy on a simulated clock: Retry-After in its forms and its
// cap, backoff windows, the random first wait and the whole later ones, the
// spread after a pause, the reset on success, the minimum interval after a
// success; and what each kind of call means for the next one, through the
// same decision code the client and the fleet simulation run.

#include "service/memory/pacing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace appcheck::pacing {
namespace {

constexpr Millis kSecond = 1000;
constexpr Millis kMinute = 60 * kSecond;
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr Millis kNov6 = 784111777 * kSecond;

// A random source that plays the given values, then repeats the last.
Random playing(std::vector<std::uint64_t> values) {
    auto index = std::make_shared<std::size_t>(0);
    return [values, index]() {
        const std::uint64_t value = values[std::min(*index, values.size() - 1)];
        ++*index;
        return value;
    };
}

TEST(RetryAfter, EveryFormAndEveryRefusal) {
    const struct {
        const char* value;
        std::optional<Millis> pause;
    } rows[] = {
        {"0", 0},
        {"120", 120 * kSecond},
        {" 7\t", 7 * kSecond},                              // whitespace around a field value is not part of it
        {"3600", kMaxRetryAfter},                           // exactly the cap
        {"3601", kMaxRetryAfter},                           // capped
        {"99999999999999999999999999", kMaxRetryAfter},     // no overflow, just the cap
        {"Sun, 06 Nov 1994 08:51:37 GMT", 2 * kMinute},     // IMF-fixdate
        {"Sunday, 06-Nov-94 08:51:37 GMT", 2 * kMinute},    // RFC 850
        {"Sun Nov  6 08:51:37 1994", 2 * kMinute},          // asctime, one-digit day
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},               // now
        {"Sun, 06 Nov 1994 07:00:00 GMT", 0},               // in the past: no pause
        {"Mon, 07 Nov 1994 08:49:37 GMT", kMaxRetryAfter},  // a day ahead: capped
        {"Thu, 29 Feb 1996 00:00:00 GMT", kMaxRetryAfter},  // a leap day exists
        {"Wed, 29 Feb 1995 00:00:00 GMT", std::nullopt},    // this one does not
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:51:37 UTC", std::nullopt},  // only GMT
        {"Sun, 6 Nov 1994 08:51:37 GMT", std::nullopt},   // IMF-fixdate has two-digit days
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"5 s", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseRetryAfter(row.value, kNov6), row.pause) << "Retry-After: " << row.value;
    }
}

TEST(RetryAfter, TwoDigitYearsLieWithinFiftyYearsAhead) {
    // 2026-01-01 00:00:00 GMT
    const Millis in2026 = 1767225600 * kSecond;
    EXPECT_EQ(parseRetryAfter("Thursday, 01-Jan-26 00:00:30 GMT", in2026), 30 * kSecond);
    // "77" would be 2077, more than 50 years ahead: it is 1977, the past;
    // "76" is 2076, exactly 50 years ahead, a pause (capped).
    EXPECT_EQ(parseRetryAfter("Saturday, 01-Jan-77 00:00:30 GMT", in2026), 0);
    EXPECT_EQ(parseRetryAfter("Thursday, 01-Jan-76 00:00:30 GMT", in2026), kMaxRetryAfter);
}

TEST(Backoff, WindowsDoubleFromTheBaseUpToTheCap) {
    const Settings settings{10 * kSecond, 75 * kSecond, 0, true};
    const Millis expected[] = {0, 10 * kSecond, 20 * kSecond, 40 * kSecond, 75 * kSecond, 75 * kSecond};
    for (std::uint32_t failures = 0; failures < 6; ++failures) {
        EXPECT_EQ(backoffWindow(settings, failures), expected[failures]) << failures << " failures";
    }
    EXPECT_EQ(backoffWindow(settings, 4000000000u), 75 * kSecond) << "no overflow after many failures";
    EXPECT_EQ(backoffWindow(Settings{0, 75 * kSecond, 0, true}, 3), 0) << "no base: no backoff";
}

// A run of calls on a simulated clock: each step either fails, succeeds or
// only asks, and the table says what the policy decides at each time.
TEST(Backoff, ARandomFirstWaitThenWholeWindowsOnASimulatedClock) {
    enum Event { Ask, Fail, Succeed };
    const Settings settings{10 * kSecond, 60 * kSecond, 0, true};
    // The random source picks these points; % (window + 1) keeps them in it.
    const Random random = playing({4000, 25000});
    const struct {
        Millis at;
        Event event;
        Verdict verdict;  // for Ask
        Millis wait;      // for Ask, when Throttled
    } steps[] = {
        {0, Ask, Verdict::Contact, 0},
        {0, Fail, {}, 0},  // window 10 s: half of it, and 4000 % 10001 on top
        {1000, Ask, Verdict::Throttled, 8000},
        {9000, Ask, Verdict::Contact, 0},
        {9000, Fail, {}, 0},  // window 20 s, whole: no draw
        {28999, Ask, Verdict::Throttled, 1},
        {29000, Ask, Verdict::Contact, 0},
        {29000, Fail, {}, 0},  // 40 s
        {68999, Ask, Verdict::Throttled, 1},
        {69000, Ask, Verdict::Contact, 0},
        {69000, Fail, {}, 0},  // 80 s, capped at 60 s
        {128999, Ask, Verdict::Throttled, 1},
        {129000, Succeed, {}, 0},  // one success forgets everything
        {129000, Ask, Verdict::Contact, 0},
        {129000, Fail, {}, 0},  // the first window again: 5000 + 25000 % 10001 = 9998
        {138997, Ask, Verdict::Throttled, 1},
        {138998, Ask, Verdict::Contact, 0},
    };
    State state;
    for (const auto& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at) + " ms");
        switch (step.event) {
            case Ask: {
                const Decision decision = decide(state, settings, step.at, std::nullopt);
                EXPECT_EQ(decision.verdict, step.verdict);
                EXPECT_EQ(decision.wait, step.wait);
                EXPECT_FALSE(decision.serviceAsked);
                break;
            }
            case Fail: recordFailure(state, settings, step.at, random); break;
            case Succeed: recordSuccess(state); break;
        }
    }
}

TEST(Backoff, WithoutJitterEveryWaitIsTheWholeWindow) {
    const Settings settings{10 * kSecond, 30 * kSecond, 0, false};
    State state;
    Millis now = 0;
    for (const Millis window : {10 * kSecond, 20 * kSecond, 30 * kSecond, 30 * kSecond}) {
        recordFailure(state, settings, now, playing({12345}));
        EXPECT_EQ(state.notBefore, now + window);
        now = state.notBefore;
    }
}

// The first wait puts each client at a random phase of the windows that
// follow: spread evenly over a whole window, from half of it to one and a
// half. Every later wait is its window whole, so that phase holds.
TEST(Backoff, TheFirstWaitSpreadsOverAWholeWindowAndTheLaterOnesKeepThePhase) {
    const Settings settings{8000, 8000, 0, true};
    std::uint64_t seed = 88172645463325252ull;
    const Random xorshift = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    int quarters[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4000; ++i) {
        State state;
        recordFailure(state, settings, 0, xorshift);
        ASSERT_GE(state.notBefore, 4000);
        ASSERT_LE(state.notBefore, 12000);
        ++quarters[std::min<Millis>((state.notBefore - 4000) / 2000, 3)];
        const Millis first = state.notBefore;
        recordFailure(state, settings, first, xorshift);
        ASSERT_EQ(state.notBefore, first + 8000) << "a later wait draws nothing";
    }
    for (const int count : quarters) {
        EXPECT_GT(count, 800) << "the first waits spread over the whole window";
    }
    EXPECT_EQ(shortestBackoff(settings, 1), 4000);
    EXPECT_EQ(shortestBackoff(settings, 2), 8000);
}

TEST(RetryAfterPause, TheServicesPauseComesFirstAndTheJitterOnTop) {
    const Settings settings{10 * kSecond, 60 * kSecond, 0, true};
    State state;
    recordFailure(state, settings, 0, playing({3000}), 120 * kSecond);
    EXPECT_EQ(state.notBefore, 123 * kSecond);
    const Decision decision = decide(state, settings, 100 * kSecond, std::nullopt);
    EXPECT_EQ(decision.verdict, Verdict::Throttled);
    EXPECT_EQ(decision.wait, 23 * kSecond);
    EXPECT_TRUE(decision.serviceAsked);

    // A failure on the way during the pause never shortens it.
    recordFailure(state, settings, 100 * kSecond, playing({0}));
    EXPECT_EQ(state.notBefore, 123 * kSecond);
    EXPECT_TRUE(state.serviceAskedPause);

    // A refusal after other failures meets a fleet already spread: the
    // pause, then 3/16 to 3/8 of the first window (1875 + 4000 % 1876 ms).
    State again = state;
    recordFailure(again, settings, 200 * kSecond, playing({4000}), 30 * kSecond);
    EXPECT_EQ(again.notBefore, 200 * kSecond + 30 * kSecond + 1875 + 248);
    State again2 = state;
    recordFailure(again2, Settings{10 * kSecond, 60 * kSecond, 0, false}, 200 * kSecond, playing({0}), 30 * kSecond);
    EXPECT_EQ(again2.notBefore, 200 * kSecond + 30 * kSecond + 3750) << "without jitter: the spread's end";

    // A pause longer than the cap is the cap.
    State capped;
    recordFailure(capped, Settings{0, 0, 0, true}, 0, playing({0}), 10 * kMaxRetryAfter);
    EXPECT_EQ(capped.notBefore, kMaxRetryAfter);
}

TEST(RetryAfterPause, AGenuineAnswerThatAsksForOneForgetsTheFailuresAndKeepsIt) {
    const Settings settings{10 * kSecond, 60 * kSecond, 0, true};
    State state;
    recordFailure(state, settings, 0, playing({0}));
    recordFailure(state, settings, 0, playing({0}));
    recordServicePause(state, settings, 50 * kSecond, playing({4000}), 120 * kSecond);
    EXPECT_EQ(state.failures, 0u);
    EXPECT_TRUE(state.serviceAskedPause);
    EXPECT_EQ(state.notBefore, 174 * kSecond) << "the pause, and the first window's jitter on top";
    const Decision decision = decide(state, settings, 60 * kSecond, std::nullopt);
    EXPECT_EQ(decision.verdict, Verdict::Throttled);
    EXPECT_TRUE(decision.serviceAsked);
}

// A pause is kept in milliseconds of the wall clock: one set while the clock
// ran a year ahead would, read after the clock was put right, silence the
// client for a year.
TEST(ClockChange, APauseLongerThanAnyThePolicySetsIsCutBackAndNoOtherIs) {
    const Settings settings{10 * kSecond, 60 * kSecond, 0, true};
    const Millis now = kNov6;
    EXPECT_EQ(longestPause(settings), kMaxRetryAfter + 10 * kSecond);
    // The longest pause this policy sets: the longest Retry-After, the first
    // time, with the widest spread on top.
    State longest;
    recordFailure(longest, settings, now, playing({10000}), 10 * kMaxRetryAfter);
    EXPECT_EQ(longest.notBefore, now + longestPause(settings));
    State kept = longest;
    EXPECT_FALSE(cutBack(kept, settings, now));
    EXPECT_EQ(kept, longest);

    State aYearAhead;
    aYearAhead.notBefore = now + Millis{365} * 86400 * kSecond + 11094;
    aYearAhead.failures = 1;
    EXPECT_TRUE(cutBack(aYearAhead, settings, now));
    EXPECT_EQ(aYearAhead.notBefore, now + longestPause(settings));
    EXPECT_EQ(aYearAhead.failures, 1u) << "only the end moves";
    const Decision decision = decide(aYearAhead, settings, now, std::nullopt);
    EXPECT_EQ(decision.verdict, Verdict::Throttled);
    EXPECT_EQ(decision.wait, longestPause(settings));
    // Cut back once, it is an ordinary pause: it ends.
    EXPECT_EQ(decide(aYearAhead, settings, now + longestPause(settings), std::nullopt).verdict, Verdict::Contact);
}

TEST(MinimumInterval, AKeptAnswerServesInsideItAndOnlyThere) {
    const Settings settings{10 * kSecond, 60 * kSecond, 5 * kMinute, true};
    State paused;
    paused.notBefore = 10 * kMinute;
    const Millis success = 1000 * kSecond;
    const struct {
        const char* why;
        const State& state;
        Millis now;
        std::optional<Millis> lastSuccess;
        Verdict verdict;
    } rows[] = {
        {"just after the success", State(), success + 1, success, Verdict::UseKept},
        {"at the interval's end", State(), success + 5 * kMinute, success, Verdict::Contact},
        {"inside it, even during a pause", paused, 60 * kSecond, 30 * kSecond, Verdict::UseKept},
        {"after it, during a pause", paused, 9 * kMinute, 30 * kSecond, Verdict::Throttled},
        {"no kept answer", State(), success, std::nullopt, Verdict::Contact},
        {"a kept answer from the future", State(), success, success + 31 * kSecond, Verdict::Contact},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decide(row.state, settings, row.now, row.lastSuccess).verdict, row.verdict) << row.why;
    }
    const Settings noInterval{10 * kSecond, 60 * kSecond, 0, true};
    EXPECT_EQ(decide(State(), noInterval, success + 1, success).verdict, Verdict::Contact) << "0: always contact";
}

// What each kind of call means for the next one: the rules the client and
// the fleet simulation share.
TEST(Consequence, OfEachKindOfCall) {
    const Millis now = kNov6;
    const auto answered = [](Outcome outcome, Step reached, int status,
                             std::optional<std::string_view> retryAfter = std::nullopt) {
        return CallReport{outcome, reached, true, TransportKind::None, status, retryAfter, std::nullopt};
    };
    const auto failed = [](TransportKind kind) {
        return CallReport{Outcome::RequestFailed, Step::None, false, kind, 0, std::nullopt, std::nullopt};
    };
    const struct {
        const char* why;
        CallReport call;
        Change change;
        bool keptBeside;
        std::optional<Millis> asked;
    } rows[] = {
        {"verified", answered(Outcome::Verified, Step::ClockMatched, 200), Change::Success, false, std::nullopt},
        {"verified, a 503 that asks for a pause", answered(Outcome::Verified, Step::ClockMatched, 503, "120"),
         Change::Pause, false, 120 * kSecond},
        {"verified, a 200 with Retry-After: not a pause", answered(Outcome::Verified, Step::ClockMatched, 200, "120"),
         Change::Success, false, std::nullopt},
        {"verified, an unreadable Retry-After", answered(Outcome::Verified, Step::ClockMatched, 429, "soon"),
         Change::Success, false, std::nullopt},
        {"refused", failed(TransportKind::Refused), Change::Failure, true, std::nullopt},
        {"timed out", failed(TransportKind::Timeout), Change::Failure, true, std::nullopt},
        {"cancelled", failed(TransportKind::Cancelled), Change::None, false, std::nullopt},
        {"never ran", failed(TransportKind::None), Change::None, false, std::nullopt},
        {"a load balancer's 503 without Retry-After", answered(Outcome::RequestFailed, Step::None, 503),
         Change::Failure, true, std::nullopt},
        {"a 429 with a date", answered(Outcome::RequestFailed, Step::None, 429, "Sun, 06 Nov 1994 08:51:37 GMT"),
         Change::Failure, true, 2 * kMinute},
        {"a 404 that is no answer", answered(Outcome::Malformed, Step::None, 404), Change::Failure, true, std::nullopt},
        {"the service's business failure in a 500", answered(Outcome::BusinessFailure, Step::Opened, 500),
         Change::Failure, false, std::nullopt},
        {"a business failure", answered(Outcome::BusinessFailure, Step::Opened, 200), Change::None, false,
         std::nullopt},
        {"tampered", answered(Outcome::Tampered, Step::Accepted, 200), Change::None, false, std::nullopt},
        {"stale: the local clock is off", answered(Outcome::Stale, Step::NonceMatched, 200), Change::Failure, false,
         std::nullopt},
    };
    for (const auto& row : rows) {
        const Consequence consequence = consequenceOf(row.call, now);
        EXPECT_EQ(consequence.change, row.change) << row.why;
        EXPECT_EQ(consequence.keptBeside, row.keptBeside) << row.why;
        EXPECT_EQ(consequence.asked, row.asked) << row.why;
    }
}

// A call that runs into its timeout comes back no later than one refused at
// once: the backoff counts from its start. A pause counts from its answer.
TEST(Consequence, ABackoffCountsFromTheCallsStartAPauseFromItsAnswer) {
    const Settings settings{10 * kSecond, 60 * kSecond, 0, false};
    CallReport timedOut{Outcome::RequestFailed, Step::None,  false, TransportKind::Timeout, 0,
                        std::nullopt,           30 * kSecond};
    State state;
    apply(state, settings, consequenceOf(timedOut, 60 * kSecond), 60 * kSecond, playing({0}));
    EXPECT_EQ(state.notBefore, 30 * kSecond + 10 * kSecond);

    CallReport refused{Outcome::RequestFailed, Step::None, true, TransportKind::None, 503, "5", 30 * kSecond};
    State paused;
    apply(paused, settings, consequenceOf(refused, 60 * kSecond), 60 * kSecond, playing({0}));
    EXPECT_EQ(paused.notBefore, 60 * kSecond + 5 * kSecond + 10 * kSecond);
    EXPECT_TRUE(paused.serviceAskedPause);
}

// A device whose clock is an hour off gets a Stale answer on every call. It
// contacts the service no more often than the backoff allows, and a
// verified answer (its clock put right) ends the backoff.
TEST(Consequence, AClientWhoseClockIsOffBacksOffOnASimulatedClock) {
    const Settings settings{200 * kSecond, 224 * kSecond, 0, true};
    std::uint64_t seed = 7;
    const Random random = [&seed]() { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
    const CallReport stale{Outcome::Stale, Step::NonceMatched, true, TransportKind::None, 200,
                           std::nullopt,   std::nullopt};
    State state;
    std::vector<Millis> contacts;
    // The app asks every second, the worst case: only the pace holds it.
    for (Millis now = 0; now < 60 * kMinute; now += kSecond) {
        if (decide(state, settings, now, std::nullopt).verdict != Verdict::Contact) continue;
        contacts.push_back(now);
        apply(state, settings, consequenceOf(stale, now), now, random);
    }
    ASSERT_GE(contacts.size(), 2u);
    EXPECT_LE(contacts.size(), 1u + (60 * kMinute - 100 * kSecond) / (224 * kSecond) + 1);
    for (std::size_t i = 1; i < contacts.size(); ++i) {
        EXPECT_GE(contacts[i] - contacts[i - 1], shortestBackoff(settings, static_cast<std::uint32_t>(i)))
            << "contact " << i;
    }
    const CallReport verified{Outcome::Verified, Step::ClockMatched, true, TransportKind::None, 200,
                              std::nullopt,      std::nullopt};
    apply(state, settings, consequenceOf(verified, contacts.back()), contacts.back(), random);
    EXPECT_EQ(state, State());
}

}  // namespace
}  // namespace appcheck::pacing
