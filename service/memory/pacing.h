#pragma once

// How often a client may contact the service: the pause a 429 or 503 asks
// for (Retry-After) with a spread on top, backoff after failures, and a
// minimum interval after a success; and, from what came of a call, what the
// next one does (consequenceOf, apply). Pure: the state, the time and the
// random source are passed in, so the same code runs in the client, under a
// simulated clock in the tests and for a whole simulated fleet
// (bench/fleet_sim.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "appcheck/outcome.h"

namespace appcheck::pacing {

// Milliseconds since the Unix epoch: a time that means the same in every
// process sharing a kept state.
using Millis = std::int64_t;

// The longest pause a Retry-After can impose: an answer asking for more (by
// mistake, or forged over plain HTTP) silences the client for this long.
inline constexpr Millis kMaxRetryAfter = Millis{60 * 60} * 1000;

struct Settings {
    Millis backoffBase = 200 * 1000;  // the window after the first failure, and a pause's spread
    Millis backoffCap = 224 * 1000;   // no window is longer
    // After a success, answers are taken from the kept ones for this long
    // without contacting the service. 0: every call contacts it.
    Millis minInterval = 0;
    // Off only for the fleet simulation's comparison: every wait is then its
    // whole window, and every spread its whole width, as a client without
    // randomness would wait.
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

// A failure that is the network's or the service's fault (or a Stale
// answer's). Without a Retry-After, the first failure moves the next contact
// to a uniformly random point from half the first window to one and a half
// (its end without jitter), each later one by its window whole: every client
// so takes a random phase and keeps it, and a fleet that failed comes back
// evenly over one window, the last by the window's end, never in step.
// retryAfter: the pause the answer asked for, already parsed; the next
// contact comes after it, with a random spread on top: the first time a
// point of the first window (clients a service refused in the same second
// spread over it), after other failures 3/16 to 3/8 of it.
void recordFailure(State& state, const Settings& settings, Millis now, const Random& random,
                   std::optional<Millis> retryAfter = std::nullopt);

// A genuine answer that asks for a pause (a 429 or 503 with Retry-After
// whose sealed answer passed every check): the failures are forgotten, and
// the next contact moves past the pause, with a uniformly random point of the
// first backoff window on top, as after a first refusal with a pause.
void recordServicePause(State& state, const Settings& settings, Millis now, const Random& random, Millis retryAfter);

// The shortest wait after the given number of consecutive failures on the
// way without a Retry-After: how often a client that keeps failing can
// contact the service at most.
Millis shortestBackoff(const Settings& settings, std::uint32_t failures);

// What came of one call, as the client saw it.
struct CallReport {
    Outcome outcome = Outcome::NotChecked;
    Step reached = Step::None;  // how far the answer's checks went
    // An answer came (its status below); false: the exchange failed
    // (failure says how) or never ran (failure None).
    bool answered = false;
    TransportKind failure = TransportKind::None;  // Cancelled: the caller's cancel
    int status = 0;                               // the answer's HTTP status
    std::optional<std::string_view> retryAfter;   // the answer's Retry-After field, as sent
    std::optional<Millis> started;                // when the call began, when known
};

// How a call moves the pace.
enum class Change {
    None,     // not at all: an answer that is no one's fault, or a cancel
    Success,  // a verified answer: the failures are forgotten, any pause ends
    Pause,    // a verified answer that asks for a pause (recordServicePause)
    Failure,  // the network's or the service's fault, or the local clock's (recordFailure)
};

struct Consequence {
    Change change = Change::None;
    // The pause a 429 or 503 asked for (Retry-After read at now), reported
    // whether obeyed or not.
    std::optional<Millis> asked;
    // A failure on the way (no answer, or a non-2xx one that is no answer of
    // the service's): the kept answer goes beside the result. An answer that
    // does not pass its checks is an answer, and nothing stands in for it.
    bool keptBeside = false;
    // A backoff after a failure counts from here (the call's start); nullopt:
    // from the time passed to apply.
    std::optional<Millis> from;
};

// What a call means for the next one. A Stale answer (the two clocks more
// than 30 s apart) counts as a failure: asking again at once would meet the
// same clock.
Consequence consequenceOf(const CallReport& call, Millis now);

// The next call's state after a call with that consequence.
void apply(State& state, const Settings& settings, const Consequence& consequence, Millis now, const Random& random);

// The latest end a pause set at now can have: the longest Retry-After with
// the widest spread on top (the first window), or the longest backoff (the
// cap, or one and a half first windows).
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
