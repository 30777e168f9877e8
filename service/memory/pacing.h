#pragma once

// How often a client may contact the service: the pause a 429 or 503 asks
// for (Retry-After) with a spread on top, backoff after the service's or the
// network's failures, a quick second chance after a blip, a refresh the
// user asked for, a minimum interval after a success; every window sized by
// the interval at which the app checks in. And, from what came of a call,
// what the next one does (consequenceOf, apply), and when the app's next
// check-in is due (nextCheckIn). Pure: the state, the time and the random
// source are passed in, so the same code runs in the client, under a
// simulated clock in the tests and for a whole simulated fleet
// (bench/fleet_sim.cpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "appcheck/outcome.h"

namespace appcheck::pacing {

// Milliseconds since the Unix epoch: a time that means the same in every
// process sharing a kept state.
using Millis = std::int64_t;

inline constexpr Millis kSecond = 1000;
inline constexpr Millis kMinute = 60 * kSecond;

// The longest pause a Retry-After can impose: an answer asking for more (by
// mistake, or forged over plain HTTP) silences the client for this long.
inline constexpr Millis kMaxRetryAfter = 60 * kMinute;

// The app's check-in interval when it says nothing, and the range one may
// have (a shorter one is the shortest, a longer one the longest).
inline constexpr Millis kDefaultAppInterval = 5 * kMinute;
inline constexpr Millis kShortestAppInterval = 10 * kSecond;
inline constexpr Millis kLongestAppInterval = 24 * 60 * kMinute;

// The quick second chance after the first failure on the way that follows
// a success: a network blip costs seconds, not a backoff window.
inline constexpr Millis kSecondChanceFrom = 5 * kSecond;
inline constexpr Millis kSecondChanceTo = 15 * kSecond;

// How often a call held back by another's probe (claimProbe) is told to
// look again for its answer: a local read, never a contact.
inline constexpr Millis kProbePoll = 500;

// The backoff windows for an app that checks in every interval: the first
// three quarters of it, the widest the interval itself (policyFor says why).
constexpr Millis firstWindowFor(Millis appInterval) { return appInterval * 3 / 4; }
constexpr Millis widestWindowFor(Millis appInterval) { return appInterval; }

// How the pace is set. policyFor gives the one set of defaults, from the
// app's interval.
struct Policy {
    Millis appInterval = kDefaultAppInterval;                  // how often the app checks in
    Millis backoffBase = firstWindowFor(kDefaultAppInterval);  // the first backoff window, and a first pause's spread
    Millis backoffCap = widestWindowFor(kDefaultAppInterval);  // no wait after failures is longer
    // After a success, answers are taken from the kept ones for this long
    // without contacting the service. 0: every call contacts it.
    Millis minInterval = 0;
    // Off only for the fleet simulation's comparison: every wait is then its
    // whole window, and every spread its whole width, as a client without
    // randomness would wait.
    bool jitter = true;
};

// The defaults for an app that checks in every appInterval (clamped to
// kShortestAppInterval..kLongestAppInterval): the first window three
// quarters of the interval, the cap the interval. A client that had its
// answers then waits one interval after a failure, to its usual next
// check-in: a fleet comes back from an outage on its own schedule, every
// client within one interval, and while the service is down each asks once
// an interval, half its steady rate (two queries a check-in). One that had
// none (a first start) comes back at a random point of the last three
// quarters of an interval. For 5 minutes: 225 s and 300 s.
constexpr Policy policyFor(Millis appInterval) {
    const Millis interval = appInterval < kShortestAppInterval  ? kShortestAppInterval
                            : appInterval > kLongestAppInterval ? kLongestAppInterval
                                                                : appInterval;
    Policy policy;
    policy.appInterval = interval;
    policy.backoffBase = firstWindowFor(interval);
    policy.backoffCap = widestWindowFor(interval);
    return policy;
}

// What the policy remembers between calls (and, with a kept answers
// directory, between processes).
struct State {
    Millis notBefore = 0;            // no contact before this time
    std::uint32_t failures = 0;      // consecutive failures on the way that count
    bool serviceAskedPause = false;  // notBefore came from a Retry-After
    // The quick second chance after a success is spent: the next failure
    // backs off.
    bool secondChance = false;
    Millis refreshedAt = 0;  // the last contact a refresh allowed past the pace; 0: none
    // The last verified answer, on this device's clock; 0: none seen. Its
    // time is this client's phase: a backoff brings it back on it.
    Millis succeededAt = 0;
    // notBefore is a probe's lease: a call is asking after a pause.
    bool probing = false;

    bool operator==(const State& other) const {
        return notBefore == other.notBefore && failures == other.failures &&
               serviceAskedPause == other.serviceAskedPause && secondChance == other.secondChance &&
               refreshedAt == other.refreshedAt && succeededAt == other.succeededAt && probing == other.probing;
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
    // Throttled while another call asks after a pause (claimProbe): wait is
    // when to look again for its answer, kProbePoll at most.
    bool probing = false;
    // Contact that only a refresh allowed: the caller records it
    // (recordRefresh), which bounds the next one.
    bool refreshed = false;
};

// Whether a contact at now is allowed. lastSuccess: when the answer at hand
// was made (the kept answer's signed time), if there is one. refresh: the
// app's user asked for this call; it goes past the minimum interval and the
// backoff, never past a pause the service asked for, and at most once per
// refreshGap.
Decision decide(const State& state, const Policy& policy, Millis now, std::optional<Millis> lastSuccess,
                bool refresh = false);

// The least time between two contacts that a refresh allows past the pace:
// the app's interval. A fleet whose every user keeps pressing refresh while
// the service is down then asks once an interval, half its steady rate, and
// its refreshes keep the phases of its check-ins: after the outage it comes
// back spread as it was (once per half interval measured 2.1 x the steady
// rate after a 10-minute outage of a 2-minute app).
Millis refreshGap(const Policy& policy);

// How soon after a verified answer a failure on the way is a blip, given its
// quick second chance: half the app's interval. A failure at the periodic
// check-in, an interval on, counts at once (a second chance there would
// double a failing fleet's requests).
Millis blipWindow(const Policy& policy);

// A contact a refresh allowed (Decision::refreshed), at now.
void recordRefresh(State& state, Millis now);

// The backoff window after the given number of consecutive failures (1 for
// the first): base * 2^(failures - 1), at most cap. 0 with no failure.
Millis backoffWindow(const Policy& policy, std::uint32_t failures);

// A verified answer at now: the failures are forgotten and any pause ends (a
// refresh's time stays: it bounds the next refresh).
void recordSuccess(State& state, Millis now);

// A failure that counts (the network's or the service's fault, or a Stale
// answer) of a call made at now. Without a Retry-After: the first failure on
// the way (transport true) within blipWindow of a success (a blip) is given
// a quick second chance, a point of kSecondChanceFrom..kSecondChanceTo, and
// counts no failure. Otherwise the first counted failure of a client that
// had a verified answer moves the next contact one app interval on (the cap
// at most): its usual next check-in, so that a fleet keeps the spread it had
// and comes back on its own schedule. A client that never had one (a fleet
// started together) takes a uniformly random point of a span as wide as the
// first window, ending at one and a half windows or the cap, whichever is
// sooner (its end without jitter). Each later failure waits its window
// whole, which keeps the phase. retryAfter: the pause the answer asked for,
// already parsed; the next contact comes after it, with a random spread on
// top (pauseSpread).
void recordFailure(State& state, const Policy& policy, Millis now, const Random& random,
                   std::optional<Millis> retryAfter = std::nullopt, bool transport = false);

// A genuine answer that asks for a pause (a 429 or 503 with Retry-After
// whose sealed answer passed every check): the failures are forgotten, and
// the next contact moves past the pause, with the first spread on top.
void recordServicePause(State& state, const Policy& policy, Millis now, const Random& random, Millis retryAfter);

// The widest spread on top of a pause the service asked for, after the
// given number of consecutive failures (0 or 1: a first refusal). The first
// refusal may have turned away a whole fleet in the same second: a
// uniformly random point of the first window spreads it. A refusal after
// other failures meets a client those draws already spread: between 3/16
// and 3/8 of the first window. A Retry-After of N s so ends between N s and
// N s plus this.
Millis pauseSpreadWidth(const Policy& policy, std::uint32_t failures);

// The shortest wait after the given number of counted failures on the way
// without a Retry-After: how often a client that keeps failing can contact
// the service at most.
Millis shortestBackoff(const Policy& policy, std::uint32_t failures);

// The longest wait after the first counted failure (the cap at most).
Millis longestFirstWait(const Policy& policy);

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
    // The device's own fault: it ran out of descriptors or memory on the way.
    bool deviceFault = false;
    // The call lost part of its time waiting for its turn behind other calls
    // on the same client: a timeout then says nothing of the service.
    bool lostTimeInLine = false;
};

// How a call moves the pace.
enum class Change {
    None,     // not at all: an answer that is no one's fault, a cancel, the device's own fault or configuration
    Success,  // a verified answer: the failures are forgotten, any pause ends
    Pause,    // a verified answer that asks for a pause (recordServicePause)
    Failure,  // the network's or the service's fault, or the local clock's (recordFailure)
};

struct Consequence {
    Change change = Change::None;
    // The pause a 429 or 503 asked for (Retry-After read at now), reported
    // whether obeyed or not.
    std::optional<Millis> asked;
    // The call failed without the service's own verdict (no answer, an
    // answer that is not the service's, or one that failed its checks): the
    // kept answer goes beside the result.
    bool keptBeside = false;
    // A failure on the way with no answer at all: the kind a second chance
    // is for.
    bool transport = false;
    // A backoff after a failure counts from here (the call's start); nullopt:
    // from the time passed to apply.
    std::optional<Millis> from;
    // Why the pace did not move for a failure (the device's own fault or
    // configuration); empty otherwise. For the trace.
    std::string_view unchangedBecause;
};

// What a call means for the next one.
//  - Verified: a success, or a pause when a 429 or 503 asked for one.
//  - The service's or the network's fault counts: no answer (refused,
//    timed out, reset, TLS handshake, the proxy unreachable or refusing),
//    a 429 or a 5xx, another non-2xx answer that is not the service's, and
//    an answer that came and failed its checks (Malformed, Tampered).
//  - A Stale answer counts: this device's clock is off, and asking again at
//    once would meet the same clock.
//  - The device's own configuration or fault counts for nothing: a proxy's
//    407, a trust failure the user can act on (no trust anchors, a
//    certificate or pin that does not verify: an intercepting network, a
//    captive portal, a clock that makes a good certificate look expired), a
//    URL refused before sending, descriptors or memory running out, a
//    timeout after time lost waiting in line, a cancel. Nor does a business
//    failure: the service's own verdict.
Consequence consequenceOf(const CallReport& call, Millis now);

// The next call's state after a call with that consequence.
void apply(State& state, const Policy& policy, const Consequence& consequence, Millis now, const Random& random);

// A contact at now after a pause (a backoff, a second chance or a pause the
// service asked for) that has ended: the first call to get here (and, with
// processes sharing the state, the first process) asks for every one; the
// pause is extended by lease, which the call's answer ends (a success
// clears the pause, a failure sets the next one). The others wait for it,
// or for the lease to end: processes that a pause held back together
// would otherwise all ask at its end, and stay in step from then on. True
// when this call is the probe (state changed). A contact with no pause
// behind it claims nothing.
bool claimProbe(State& state, Millis now, Millis lease);

// The probe claimed with lease end probeEnd came to nothing that moves the
// pace (a cancel, the device's own fault): its lease ends at now, unless
// another call has since set the pace.
void releaseProbe(State& state, Millis probeEnd, Millis now);

// The latest end a pause of its kind set at now can have: a pause the
// service asked for, the longest Retry-After with the widest spread on top;
// a backoff, the cap (or the second chance's end, when longer).
Millis longestPause(const Policy& policy, bool serviceAsked);

// A kept pause that ends later than now + longestPause of its kind was set
// under a clock that has since gone back (or forward, then corrected): no
// pause of this policy is that long. It is cut back to end at now +
// longestPause. A refresh time in the future is brought back to now. True
// when anything was cut.
bool cutBack(State& state, const Policy& policy, Millis now);

// The scheduling aid's own memory, per process: a random offset drawn once
// per start and again when a run of failures ends, and the success it
// delays the next check-in after.
struct Schedule {
    Millis offset = 0;
    std::optional<Millis> anchor;  // the success the offset is for; unset: the next one seen
};

// A new offset: a uniformly random point of [0, appInterval) (0 without
// jitter). For the next success seen.
void drawOffset(Schedule& schedule, const Policy& policy, const Random& random);

// After a call: a success that ends a run of failures (stateBefore had
// some) draws the offset again, so that a fleet that recovered together
// does not check in together from then on.
void noteCall(Schedule& schedule, const State& stateBefore, const Consequence& consequence, const Policy& policy,
              const Random& random);

// When the app's next check-in is due: never before the pace allows; with a
// verified answer at hand (lastSuccess, the service's time of the older of
// the app's answers), one interval after it, plus the offset for the first
// check-in after a start or a run of failures; now when nothing is at hand
// or the time has passed.
Millis nextCheckIn(Schedule& schedule, const State& state, const Policy& policy, Millis now,
                   std::optional<Millis> lastSuccess);

// A Retry-After field value (RFC 9110, 10.2.3): delay-seconds, or an
// HTTP-date (http/http_date.h). The pause from now, at most kMaxRetryAfter;
// 0 for a date in the past. nullopt for a value that is neither.
std::optional<Millis> parseRetryAfter(std::string_view value, Millis now);

}  // namespace appcheck::pacing
