#pragma once

// How often a client may contact the service: the pause a 429 or 503 asks
// for (Retry-After), exponential backoff with full random jitter after
// failures on the way, and a minimum interval after a success. A pure
// policy: the state, the time and the random source are passed in, so the
// same code runs in the client, under a simulated clock in the tests and for
// a whole simulated fleet (bench/fleet_sim.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace appcheck::pacing {

// Milliseconds since the Unix epoch: a time that means the same in every
// process sharing a kept state.
using Millis = std::int64_t;

// The longest pause a Retry-After can impose: an answer asking for more (by
// mistake, or forged over plain HTTP) silences the client for this long.
inline constexpr Millis kMaxRetryAfter = Millis{60 * 60} * 1000;

struct Settings {
    Millis backoffBase = 60 * 1000;              // the window after the first failure
    Millis backoffCap = Millis{10 * 60} * 1000;  // no window is longer
    // After a success, answers are taken from the kept ones for this long
    // without contacting the service. 0: every call contacts it.
    Millis minInterval = 0;
    // Off only for the fleet simulation's comparison: every wait is then its
    // whole window, as a client without randomness would wait.
    bool jitter = true;
};

// What the policy remembers between calls (and, with a kept answers
// directory, between processes).
struct State {
    Millis notBefore = 0;            // no contact before this time
    std::uint32_t failures = 0;      // consecutive failures on the way
    bool serviceAskedPause = false;  // notBefore came from a Retry-After

    bool operator==(const State& other) const {
        return notBefore == other.notBefore && failures == other.failures &&
               serviceAskedPause == other.serviceAskedPause;
    }
};

// Uniform 64-bit values.
using Random = std::function<std::uint64_t()>;

enum class Verdict {
    Contact,    // go ahead
    UseKept,    // within the minimum interval after a success: no contact
    Throttled,  // wait: the service asked for a pause, or the backoff runs
};

struct Decision {
    Verdict verdict = Verdict::Contact;
    Millis wait = 0;            // Throttled: the time left
    bool serviceAsked = false;  // Throttled by a Retry-After (else by backoff)
};

// Whether a contact at now is allowed. lastSuccess: when the answer at hand
// was made (the kept answer's signed time), if there is one.
Decision decide(const State& state, const Settings& settings, Millis now, std::optional<Millis> lastSuccess);

// The backoff window after the given number of consecutive failures (1 for
// the first): base * 2^(failures - 1), at most cap. 0 with no failure.
Millis backoffWindow(const Settings& settings, std::uint32_t failures);

// A verified answer: the failures are forgotten and any pause ends.
void recordSuccess(State& state);

// A failure that is the network's or the service's fault: the next contact
// moves to a uniformly random point in the backoff window (its end, without
// jitter). retryAfter: the pause the service asked for, already parsed; the
// jittered wait then comes on top of it, so that clients told the same pause
// do not all come back in the same second.
void recordFailure(State& state, const Settings& settings, Millis now, const Random& random,
                   std::optional<Millis> retryAfter = std::nullopt);

// A genuine answer that asks for a pause (a 429 or 503 with Retry-After
// whose sealed answer passed every check): the failures are forgotten, and
// the next contact moves past the pause, with the first backoff window's
// jitter on top, as after a first failure, so that clients told the same
// pause do not all come back in the same second.
void recordServicePause(State& state, const Settings& settings, Millis now, const Random& random, Millis retryAfter);

// The latest end a pause set at now can have: the longest Retry-After and
// the backoff cap (the jitter lies within the backoff window).
Millis longestPause(const Settings& settings);

// A kept pause that ends later than now + longestPause was set under a clock
// that has since gone back (or forward, then corrected): no pause of this
// policy is that long. It is cut back to end at now + longestPause. True
// when it was cut.
bool cutBack(State& state, const Settings& settings, Millis now);

// A Retry-After field value (RFC 9110, 10.2.3): delay-seconds, or an
// HTTP-date (IMF-fixdate, and the obsolete RFC 850 and asctime forms a
// recipient must accept). The pause from now, at most kMaxRetryAfter; 0 for
// a date in the past. nullopt for a value that is neither.
std::optional<Millis> parseRetryAfter(std::string_view value, Millis now);

}  // namespace appcheck::pacing
