// The pacing policy on a simulated clock: Retry-After and its cap, the
// windows an app's interval gives, backoff windows, the random first wait
// within the cap and the whole later ones, the quick second chance, the
// refresh and its bound, the spread after a pause, the reset on success, the
// minimum interval after a success, the cut-back by kind of pause, the
// scheduling aid; and what each kind of call means for the next one, through
// the same decision code the client and the fleet simulation run.

#include "service/memory/pacing.h"

#include "appcheck/settings.h"

#include <cstdint>
#include <memory>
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

// A policy with explicit windows.
Policy withWindows(Millis base, Millis cap, Millis minInterval = 0, bool jitter = true) {
    Policy policy;
    policy.backoffBase = base;
    policy.backoffCap = cap;
    policy.minInterval = minInterval;
    policy.jitter = jitter;
    return policy;
}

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

TEST(Backoff, WindowsDoubleFromTheBaseUpToTheCap) {
    const Policy settings = withWindows(10 * kSecond, 75 * kSecond);
    const Millis expected[] = {0, 10 * kSecond, 20 * kSecond, 40 * kSecond, 75 * kSecond, 75 * kSecond};
    for (std::uint32_t failures = 0; failures < 6; ++failures) {
        EXPECT_EQ(backoffWindow(settings, failures), expected[failures]) << failures << " failures";
    }
    EXPECT_EQ(backoffWindow(settings, 4000000000u), 75 * kSecond) << "no overflow after many failures";
    EXPECT_EQ(backoffWindow(withWindows(0, 75 * kSecond), 3), 0) << "no base: no backoff";
}

// A run of calls on a simulated clock: each step either fails, succeeds or
// only asks, and the table says what the policy decides at each time.
TEST(Backoff, ARandomFirstWaitThenWholeWindowsOnASimulatedClock) {
    enum Event { Ask, Fail, Succeed };
    const Policy settings = withWindows(10 * kSecond, 60 * kSecond);
    // The random source picks these points; % (window + 1) keeps them in it.
    const Random random = playing({4000});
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
        {129000, Fail, {}, 0},  // a client that had its answers: one interval, the cap here (60 s); no draw
        {188999, Ask, Verdict::Throttled, 1},
        {189000, Ask, Verdict::Contact, 0},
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
            case Succeed: recordSuccess(state, step.at); break;
        }
    }
}

TEST(Backoff, WithoutJitterTheFirstWaitIsItsSpansEndAndEveryLaterOneItsWindow) {
    const Policy settings = withWindows(10 * kSecond, 30 * kSecond, 0, false);
    State state;
    Millis now = 0;
    for (const Millis window : {15 * kSecond, 20 * kSecond, 30 * kSecond, 30 * kSecond}) {
        recordFailure(state, settings, now, playing({12345}));
        EXPECT_EQ(state.notBefore, now + window);
        now = state.notBefore;
    }
}

// The first wait puts each client at a random phase of the windows that
// follow: spread evenly over a whole window, here (the base is the cap) from
// nothing to the cap. Every later wait is its window whole, so that phase
// holds.
TEST(Backoff, TheFirstWaitSpreadsOverAWholeWindowAndTheLaterOnesKeepThePhase) {
    const Policy settings = withWindows(8000, 8000);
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
        ASSERT_GE(state.notBefore, 0);
        ASSERT_LE(state.notBefore, 8000) << "the cap is a cap";
        ++quarters[std::min<Millis>(state.notBefore / 2000, 3)];
        const Millis first = state.notBefore;
        recordFailure(state, settings, first, xorshift);
        ASSERT_EQ(state.notBefore, first + 8000) << "a later wait draws nothing";
    }
    for (const int count : quarters) {
        EXPECT_GT(count, 800) << "the first waits spread over the whole window";
    }
    EXPECT_EQ(shortestBackoff(settings, 1), 0);
    EXPECT_EQ(shortestBackoff(settings, 2), 8000);
}

TEST(RetryAfterPause, TheServicesPauseComesFirstAndTheJitterOnTop) {
    const Policy settings = withWindows(10 * kSecond, 60 * kSecond);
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
    recordFailure(again2, withWindows(10 * kSecond, 60 * kSecond, 0, false), 200 * kSecond, playing({0}), 30 * kSecond);
    EXPECT_EQ(again2.notBefore, 200 * kSecond + 30 * kSecond + 3750) << "without jitter: the spread's end";

    // A pause longer than the cap is the cap.
    State capped;
    recordFailure(capped, withWindows(0, 0), 0, playing({0}), 10 * kMaxRetryAfter);
    EXPECT_EQ(capped.notBefore, kMaxRetryAfter);
}

TEST(RetryAfterPause, AGenuineAnswerThatAsksForOneForgetsTheFailuresAndKeepsIt) {
    const Policy settings = withWindows(10 * kSecond, 60 * kSecond);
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
    const Policy settings = withWindows(10 * kSecond, 60 * kSecond);
    const Millis now = kNov6;
    EXPECT_EQ(longestPause(settings, true), kMaxRetryAfter + 10 * kSecond);
    // The longest pause this policy sets: the longest Retry-After, the first
    // time, with the widest spread on top.
    State longest;
    recordFailure(longest, settings, now, playing({10000}), 10 * kMaxRetryAfter);
    EXPECT_EQ(longest.notBefore, now + longestPause(settings, true));
    State kept = longest;
    EXPECT_FALSE(cutBack(kept, settings, now));
    EXPECT_EQ(kept, longest);

    State aYearAhead;
    aYearAhead.notBefore = now + Millis{365} * 86400 * kSecond + 11094;
    aYearAhead.failures = 1;
    aYearAhead.serviceAskedPause = true;
    EXPECT_TRUE(cutBack(aYearAhead, settings, now));
    EXPECT_EQ(aYearAhead.notBefore, now + longestPause(settings, true));
    EXPECT_EQ(aYearAhead.failures, 1u) << "only the end moves";
    const Decision decision = decide(aYearAhead, settings, now, std::nullopt);
    EXPECT_EQ(decision.verdict, Verdict::Throttled);
    EXPECT_EQ(decision.wait, longestPause(settings, true));
    // Cut back once, it is an ordinary pause: it ends.
    EXPECT_EQ(decide(aYearAhead, settings, now + longestPause(settings, true), std::nullopt).verdict, Verdict::Contact);
}

// A backoff is never longer than the cap: one kept a year ahead (a device
// that booted with its clock ahead, then put right) is cut back to the cap,
// not to the longest pause the service could ask for.
TEST(ClockChange, EachKindOfPauseIsCutBackToItsOwnBound) {
    const Policy policy = policyFor(kDefaultAppInterval);
    const Millis now = kNov6;
    const Millis aYear = Millis{365} * 86400 * kSecond;
    const struct {
        const char* why;
        bool serviceAsked;
        Millis bound;
    } rows[] = {
        {"a backoff", false, 300 * kSecond},
        {"a pause the service asked for", true, kMaxRetryAfter + 225 * kSecond},
    };
    for (const auto& row : rows) {
        State state;
        state.notBefore = now + aYear;
        state.failures = 3;
        state.serviceAskedPause = row.serviceAsked;
        state.refreshedAt = now + aYear;
        state.succeededAt = now + aYear;
        EXPECT_EQ(longestPause(policy, row.serviceAsked), row.bound) << row.why;
        EXPECT_TRUE(cutBack(state, policy, now)) << row.why;
        EXPECT_EQ(state.notBefore, now + row.bound) << row.why;
        EXPECT_EQ(state.refreshedAt, now) << row.why << ": a refresh from the future is now";
        EXPECT_EQ(state.succeededAt, now) << row.why << ": a success from the future is now";
        EXPECT_FALSE(cutBack(state, policy, now)) << row.why << ": cut once";
    }
}

TEST(MinimumInterval, AKeptAnswerServesInsideItAndOnlyThere) {
    const Policy settings = withWindows(10 * kSecond, 60 * kSecond, 5 * kMinute);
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
    const Policy noInterval = withWindows(10 * kSecond, 60 * kSecond);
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
        {"tampered: a signing-key mix-up or a replay", answered(Outcome::Tampered, Step::Accepted, 200),
         Change::Failure, true, std::nullopt},
        {"a 200 maintenance page", answered(Outcome::Malformed, Step::None, 200), Change::Failure, true, std::nullopt},
        {"a sealed 200 whose fields are wrong", answered(Outcome::Malformed, Step::Opened, 200), Change::Failure, true,
         std::nullopt},
        {"a plain-HTTP proxy's 407", answered(Outcome::RequestFailed, Step::None, 407), Change::None, true,
         std::nullopt},
        {"the CONNECT proxy's 407", failed(TransportKind::ProxyAuthentication), Change::None, true, std::nullopt},
        {"the proxy unreachable", failed(TransportKind::ProxyUnreachable), Change::Failure, true, std::nullopt},
        {"no trust anchors", failed(TransportKind::TlsTrustStore), Change::None, true, std::nullopt},
        {"a certificate that does not verify here", failed(TransportKind::TlsVerification), Change::None, true,
         std::nullopt},
        {"a pin that does not match here", failed(TransportKind::TlsPinMismatch), Change::None, true, std::nullopt},
        {"a handshake that failed", failed(TransportKind::TlsHandshake), Change::Failure, true, std::nullopt},
        {"no name", failed(TransportKind::NameNotResolved), Change::Failure, true, std::nullopt},
        {"stale: the local clock is off", answered(Outcome::Stale, Step::NonceMatched, 200), Change::Failure, false,
         std::nullopt},
    };
    for (const auto& row : rows) {
        const Consequence consequence = consequenceOf(row.call, now);
        EXPECT_EQ(consequence.change, row.change) << row.why;
        EXPECT_EQ(consequence.keptBeside, row.keptBeside) << row.why;
        EXPECT_EQ(consequence.asked, row.asked) << row.why;
        EXPECT_EQ(consequence.transport, !row.call.answered && row.change == Change::Failure) << row.why;
        EXPECT_EQ(consequence.unchangedBecause.empty(), row.change != Change::None || !row.keptBeside) << row.why;
    }
}

// The device's own faults: the same transport kinds that count as the
// network's when they are not.
TEST(Consequence, TheDevicesOwnFaultsFeedNoBackoff) {
    const auto failed = [](TransportKind kind, bool deviceFault, bool lostTimeInLine) {
        CallReport call{Outcome::RequestFailed, Step::None, false, kind, 0, std::nullopt, std::nullopt};
        call.deviceFault = deviceFault;
        call.lostTimeInLine = lostTimeInLine;
        return call;
    };
    const struct {
        const char* why;
        CallReport call;
        Change change;
    } rows[] = {
        {"out of descriptors", failed(TransportKind::ConnectFailed, true, false), Change::None},
        {"connecting failed otherwise", failed(TransportKind::ConnectFailed, false, false), Change::Failure},
        {"a timeout after time lost in line", failed(TransportKind::Timeout, false, true), Change::None},
        {"a timeout with the whole time", failed(TransportKind::Timeout, false, false), Change::Failure},
        {"refused after time lost in line: the service's", failed(TransportKind::Refused, false, true),
         Change::Failure},
    };
    for (const auto& row : rows) {
        const Consequence consequence = consequenceOf(row.call, kNov6);
        EXPECT_EQ(consequence.change, row.change) << row.why;
        EXPECT_TRUE(consequence.keptBeside) << row.why;
    }
}

// A call that runs into its timeout comes back no later than one refused at
// once: the backoff counts from its start. A pause counts from its answer.
TEST(Consequence, ABackoffCountsFromTheCallsStartAPauseFromItsAnswer) {
    const Policy settings = withWindows(10 * kSecond, 60 * kSecond, 0, false);
    CallReport timedOut{Outcome::RequestFailed, Step::None,  false, TransportKind::Timeout, 0,
                        std::nullopt,           30 * kSecond};
    State state;
    recordSuccess(state, 20 * kSecond);
    // The first blip right after a success: the second chance, from the start.
    apply(state, settings, consequenceOf(timedOut, 60 * kSecond), 60 * kSecond, playing({0}));
    EXPECT_EQ(state.notBefore, 30 * kSecond + kSecondChanceTo);
    // The next: a client that had its answers waits one interval (the cap
    // here), from the start.
    timedOut.started = 100 * kSecond;
    apply(state, settings, consequenceOf(timedOut, 130 * kSecond), 130 * kSecond, playing({0}));
    EXPECT_EQ(state.notBefore, 100 * kSecond + 60 * kSecond);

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
    const Policy settings = policyFor(kDefaultAppInterval);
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
    EXPECT_LE(contacts.size(), 1u + (60 * kMinute - shortestBackoff(settings, 1)) / settings.backoffCap + 1);
    for (std::size_t i = 1; i < contacts.size(); ++i) {
        EXPECT_GE(contacts[i] - contacts[i - 1], shortestBackoff(settings, static_cast<std::uint32_t>(i)))
            << "contact " << i;
    }
    const CallReport verified{Outcome::Verified, Step::ClockMatched, true, TransportKind::None, 200,
                              std::nullopt,      std::nullopt};
    apply(state, settings, consequenceOf(verified, contacts.back()), contacts.back(), random);
    EXPECT_EQ(state.failures, 0u);
    EXPECT_EQ(state.notBefore, 0);
    EXPECT_EQ(state.succeededAt, contacts.back());
}

// Each app interval's windows, from the one place the defaults come from;
// the public defaults are the 5-minute app's.
TEST(AppInterval, TheWindowsFollowIt) {
    const struct {
        Millis interval;
        Millis base, cap;
    } rows[] = {
        {2 * kMinute, 90 * kSecond, 2 * kMinute},
        {5 * kMinute, 225 * kSecond, 5 * kMinute},
        {30 * kMinute, 1350 * kSecond, 30 * kMinute},
        {12 * 60 * kMinute, 9 * 60 * kMinute, 12 * 60 * kMinute},
        {kSecond, 7500, 10 * kSecond},                                  // clamped to the shortest, 10 s
        {7 * 24 * 60 * kMinute, 18 * 60 * kMinute, 24 * 60 * kMinute},  // clamped to the longest, a day
    };
    for (const auto& row : rows) {
        const Policy policy = policyFor(row.interval);
        EXPECT_EQ(policy.backoffBase, row.base) << row.interval;
        EXPECT_EQ(policy.backoffCap, row.cap) << row.interval;
        EXPECT_LE(policy.backoffCap, policy.appInterval) << "every failing client comes back within one interval";
        EXPECT_GE(2 * backoffWindow(policy, 1), policy.appInterval)
            << "while down, one request a window is at most the steady two an interval";
    }
    const Settings defaults;
    EXPECT_EQ(defaults.backoffBase.count(), policyFor(kDefaultAppInterval).backoffBase);
    EXPECT_EQ(defaults.backoffCap.count(), policyFor(kDefaultAppInterval).backoffCap);
}

// Whatever the base, the cap and the draw, the first wait after a failure
// never exceeds the cap.
TEST(Backoff, TheFirstWaitNeverExceedsTheCap) {
    const Policy policies[] = {
        policyFor(2 * kMinute),
        policyFor(kDefaultAppInterval),
        policyFor(12 * 60 * kMinute),
        withWindows(3600 * kSecond, 3600 * kSecond),
        withWindows(10 * kSecond, 60 * kSecond),
        withWindows(200 * kSecond, 200 * kSecond, 0, false),
    };
    for (const Policy& policy : policies) {
        for (const std::uint64_t draw : {std::uint64_t{0}, std::uint64_t{1234567}, ~std::uint64_t{0}}) {
            // A client that never had an answer, and one that had.
            for (const Millis succeededAt : {Millis{0}, 1000 * kSecond}) {
                State state;
                state.succeededAt = succeededAt;
                const Millis now = 2000 * kSecond;
                recordFailure(state, policy, now, playing({draw}));
                EXPECT_LE(state.notBefore - now, policy.backoffCap) << policy.backoffBase << "/" << policy.backoffCap;
                EXPECT_GE(state.notBefore - now, shortestBackoff(policy, 1));
                EXPECT_LE(state.notBefore - now, longestFirstWait(policy));
            }
        }
    }
    EXPECT_EQ(shortestBackoff(policyFor(kDefaultAppInterval), 1), 75 * kSecond);
    EXPECT_EQ(longestFirstWait(policyFor(kDefaultAppInterval)), 300 * kSecond);
}

// One user on a simulated clock: a blip right after a success costs
// seconds; a second failure waits until the usual next check-in; a success
// gives the next blip its quick second chance again. A failure at the next
// check-in, an interval on, is not right after a success; a service's
// refusal right after one gets none: it is the service's to lift.
TEST(SecondChance, ABlipRightAfterASuccessCostsSecondsOnce) {
    const Policy policy = policyFor(kDefaultAppInterval);
    const CallReport blip{Outcome::RequestFailed, Step::None,  false, TransportKind::Unreachable, 0,
                          std::nullopt,           std::nullopt};
    const CallReport verified{Outcome::Verified, Step::ClockMatched, true, TransportKind::None, 200,
                              std::nullopt,      std::nullopt};
    const CallReport busy{Outcome::RequestFailed, Step::None,  true, TransportKind::None, 503,
                          std::nullopt,           std::nullopt};
    const Random random = playing({0, ~std::uint64_t{0}, 777});
    State state;
    apply(state, policy, consequenceOf(verified, 0), 0, random);
    apply(state, policy, consequenceOf(blip, kSecond), kSecond, random);
    EXPECT_EQ(state.notBefore, kSecond + kSecondChanceFrom);
    EXPECT_EQ(state.failures, 0u);
    // The network back 5 s later, the app's call 15 s after that contacts.
    EXPECT_EQ(decide(state, policy, 21 * kSecond, std::nullopt).verdict, Verdict::Contact);
    // Failing again: the usual next check-in, one interval on, within the cap.
    apply(state, policy, consequenceOf(blip, 21 * kSecond), 21 * kSecond, random);
    EXPECT_EQ(state.failures, 1u);
    EXPECT_EQ(state.notBefore, 21 * kSecond + policy.appInterval);
    EXPECT_LE(state.notBefore, 21 * kSecond + policy.backoffCap);
    const Millis back = state.notBefore;
    apply(state, policy, consequenceOf(verified, back), back, random);
    EXPECT_EQ(state.failures, 0u);
    EXPECT_EQ(state.notBefore, 0);
    apply(state, policy, consequenceOf(blip, back + 10 * kSecond), back + 10 * kSecond, random);
    EXPECT_EQ(state.failures, 0u) << "a success gives the next blip its second chance";
    EXPECT_LE(state.notBefore, back + 10 * kSecond + kSecondChanceTo);

    State atTheNextCheckIn;
    recordSuccess(atTheNextCheckIn, 0);
    apply(atTheNextCheckIn, policy, consequenceOf(blip, policy.appInterval), policy.appInterval, random);
    EXPECT_EQ(atTheNextCheckIn.failures, 1u) << "an interval after the success: no second chance";
    EXPECT_EQ(atTheNextCheckIn.notBefore, 2 * policy.appInterval);

    State refused;
    recordSuccess(refused, 0);
    apply(refused, policy, consequenceOf(busy, kSecond), kSecond, random);
    EXPECT_EQ(refused.failures, 1u);
    EXPECT_EQ(refused.notBefore, kSecond + policy.appInterval);
}

// A fleet that failed in part: those that had answers come back exactly one
// interval after their failed call, on the phases they had, so the others'
// phases see no more than their own load. Without an answer ever (a fleet
// started together), the first wait is drawn over the last three quarters
// of the interval.
TEST(Backoff, AClientThatHadItsAnswersComesBackOnItsOwnPhase) {
    const Policy policy = policyFor(30 * kMinute);
    for (const Millis failedAt : {kNov6, kNov6 + 7 * kMinute + 13, kNov6 + 29 * kMinute}) {
        State state;
        recordSuccess(state, failedAt - policy.appInterval);
        recordFailure(state, policy, failedAt, playing({~std::uint64_t{0}}));
        EXPECT_EQ(state.notBefore, failedAt + policy.appInterval) << failedAt;
        // Failing again there keeps the phase: the window whole, the cap.
        recordFailure(state, policy, state.notBefore, playing({1}));
        EXPECT_EQ(state.notBefore, failedAt + 2 * policy.appInterval) << failedAt;
    }
    for (const std::uint64_t draw : {std::uint64_t{0}, ~std::uint64_t{0}}) {
        State never;
        recordFailure(never, policy, 0, playing({draw}));
        EXPECT_GE(never.notBefore, policy.appInterval / 4);
        EXPECT_LE(never.notBefore, policy.appInterval);
    }
}

// After a pause, the first call to find it ended asks for all: the others
// (another thread's call, another process on the directory) wait for its
// answer, looking again every kProbePoll, and the answer ends the lease.
TEST(Probe, OneCallAsksAfterAPauseTheOthersWaitForItsAnswer) {
    const Policy policy = policyFor(kDefaultAppInterval);
    const Millis lease = 30 * kSecond;
    const struct {
        const char* why;
        State state;
        bool claims;
    } rows[] = {
        {"no pause behind it: nothing to claim", State(), false},
        {"a backoff that ended",
         [] {
             State s;
             s.notBefore = kNov6 - 1;
             s.failures = 2;
             return s;
         }(),
         true},
        {"a pause the service asked for that ended",
         [] {
             State s;
             s.notBefore = kNov6;
             s.serviceAskedPause = true;
             return s;
         }(),
         true},
        {"a pause still running",
         [] {
             State s;
             s.notBefore = kNov6 + 1;
             s.failures = 1;
             return s;
         }(),
         false},
    };
    for (const auto& row : rows) {
        State state = row.state;
        EXPECT_EQ(claimProbe(state, kNov6, lease), row.claims) << row.why;
        if (!row.claims) {
            EXPECT_EQ(state, row.state) << row.why;
            continue;
        }
        EXPECT_EQ(state.notBefore, kNov6 + lease) << row.why;
        EXPECT_FALSE(state.serviceAskedPause) << row.why;
        // Another call a moment later: held back, told to look again soon.
        const Decision other = decide(state, policy, kNov6 + 100, std::nullopt);
        EXPECT_EQ(other.verdict, Verdict::Throttled) << row.why;
        EXPECT_TRUE(other.probing) << row.why;
        EXPECT_EQ(other.wait, kProbePoll) << row.why;
        EXPECT_FALSE(claimProbe(state, kNov6 + 100, lease)) << row.why << ": one probe at a time";
        Schedule schedule;
        EXPECT_EQ(nextCheckIn(schedule, state, policy, kNov6 + 100, std::nullopt), kNov6 + 100 + kProbePoll);
        // Its answer ends the lease: a success clears it, a failure sets the
        // next pause, nothing that counts gives it back.
        State succeeded = state;
        recordSuccess(succeeded, kNov6 + 400);
        EXPECT_EQ(decide(succeeded, policy, kNov6 + 500, std::nullopt).verdict, Verdict::Contact) << row.why;
        State failed = state;
        recordFailure(failed, policy, kNov6, playing({0}));
        EXPECT_FALSE(failed.probing) << row.why;
        EXPECT_FALSE(decide(failed, policy, kNov6 + 500, std::nullopt).probing) << row.why;
        State cancelled = state;
        releaseProbe(cancelled, kNov6 + lease, kNov6 + 300);
        EXPECT_EQ(decide(cancelled, policy, kNov6 + 300, std::nullopt).verdict, Verdict::Contact) << row.why;
        State overtaken = failed;
        releaseProbe(overtaken, kNov6 + lease, kNov6 + 300);
        EXPECT_EQ(overtaken, failed) << row.why << ": another call's pause stays";
    }
}

// A refresh the user asked for goes past the client's own restraint, never
// past the service's pause, and at most once per interval.
TEST(Refresh, SkipsTheClientsOwnPaceOnlyAndOnlySoOften) {
    const Policy policy = [] {
        Policy p = policyFor(kDefaultAppInterval);
        p.minInterval = 2 * kMinute;
        return p;
    }();
    const Millis now = kNov6;
    State backoff;
    backoff.notBefore = now + 100 * kSecond;
    backoff.failures = 2;
    State servicePause = backoff;
    servicePause.serviceAskedPause = true;
    State refreshedJustNow = backoff;
    refreshedJustNow.refreshedAt = now - refreshGap(policy) + 1;
    State refreshedAWhileAgo = backoff;
    refreshedAWhileAgo.refreshedAt = now - refreshGap(policy);
    const struct {
        const char* why;
        State state;
        std::optional<Millis> lastSuccess;
        Verdict verdict;
        bool refreshed;
    } rows[] = {
        {"during a backoff", backoff, std::nullopt, Verdict::Contact, true},
        {"within the minimum interval", State(), now - kMinute, Verdict::Contact, true},
        {"during a pause the service asked for", servicePause, std::nullopt, Verdict::Throttled, false},
        {"a refresh less than an interval ago", refreshedJustNow, std::nullopt, Verdict::Throttled, false},
        {"a refresh an interval ago", refreshedAWhileAgo, std::nullopt, Verdict::Contact, true},
    };
    EXPECT_EQ(refreshGap(policy), 300 * kSecond);
    EXPECT_EQ(blipWindow(policy), 150 * kSecond);
    for (const auto& row : rows) {
        const Decision decision = decide(row.state, policy, now, row.lastSuccess, true);
        EXPECT_EQ(decision.verdict, row.verdict) << row.why;
        EXPECT_EQ(decision.refreshed, row.refreshed) << row.why;
    }
    State state = backoff;
    recordRefresh(state, now);
    EXPECT_EQ(decide(state, policy, now + kSecond, std::nullopt, true).verdict, Verdict::Throttled);
    recordSuccess(state, now + kSecond);
    EXPECT_EQ(state.refreshedAt, now) << "a success keeps the bound on the next refresh";
}

// What one user sees after a Retry-After of N s: a wait from N s to N s plus
// the spread, the first window (225 s for a 5-minute app).
TEST(RetryAfterPause, EndsBetweenTheAskedPauseAndThePauseAndTheStatedSpread) {
    const Policy policy = policyFor(kDefaultAppInterval);
    EXPECT_EQ(pauseSpreadWidth(policy, 1), 225 * kSecond);
    for (const std::uint64_t draw : {std::uint64_t{0}, std::uint64_t{99}, ~std::uint64_t{0}}) {
        State state;
        const CallReport refused{
            Outcome::RequestFailed, Step::None, true, TransportKind::None, 503, "120", std::nullopt};
        apply(state, policy, consequenceOf(refused, 0), 0, playing({draw}));
        EXPECT_GE(state.notBefore, 120 * kSecond);
        EXPECT_LE(state.notBefore, 120 * kSecond + pauseSpreadWidth(policy, 1));
        EXPECT_TRUE(state.serviceAskedPause);
    }
}

// The scheduling aid: one interval after the older answer, plus an offset
// for the first check-in after a start and after a run of failures; never
// before the pace allows.
TEST(Schedule, TheNextCheckInOnASimulatedClock) {
    const Policy policy = policyFor(kDefaultAppInterval);
    Schedule schedule;
    drawOffset(schedule, policy, playing({1000 * kSecond + 7}));
    EXPECT_EQ(schedule.offset, (1000 * kSecond + 7) % (5 * kMinute));
    const Millis offset = schedule.offset;
    const Millis start = kNov6;
    State state;
    EXPECT_EQ(nextCheckIn(schedule, state, policy, start, std::nullopt), start) << "nothing at hand: now";
    // The kept answer of a process before: the first check-in after a start.
    const Millis kept = start - kMinute;
    EXPECT_EQ(nextCheckIn(schedule, state, policy, start, kept), kept + 5 * kMinute + offset);
    // That check-in verified: from then on, one interval apart.
    const Millis verified = kept + 5 * kMinute + offset;
    EXPECT_EQ(nextCheckIn(schedule, state, policy, verified, verified), verified + 5 * kMinute);
    // Long past: now.
    EXPECT_EQ(nextCheckIn(schedule, state, policy, verified + 60 * kMinute, verified), verified + 60 * kMinute);
    // A pause in force comes first.
    State paused;
    paused.notBefore = verified + 20 * kMinute;
    EXPECT_EQ(nextCheckIn(schedule, paused, policy, verified, verified), paused.notBefore);
    // A run of failures that a success ends, in a client that never had an
    // answer (a fleet that started together): a new offset, for that
    // success. One that had its answers came back on its own phase, which
    // it keeps.
    Consequence success;
    success.change = Change::Success;
    State hadAnswers;
    hadAnswers.failures = 3;
    hadAnswers.succeededAt = start;
    noteCall(schedule, hadAnswers, success, policy, playing({7 * kSecond}));
    EXPECT_EQ(schedule.offset, offset);
    State failing;
    failing.failures = 3;
    noteCall(schedule, failing, success, policy, playing({42 * kSecond}));
    EXPECT_EQ(schedule.offset, 42 * kSecond);
    const Millis recovered = verified + 30 * kMinute;
    EXPECT_EQ(nextCheckIn(schedule, state, policy, recovered, recovered), recovered + 5 * kMinute + 42 * kSecond);
    // A success after successes draws nothing.
    noteCall(schedule, State(), success, policy, playing({1}));
    EXPECT_EQ(schedule.offset, 42 * kSecond);
}

}  // namespace
}  // namespace appcheck::pacing
