#include "service/memory/pacing.h"

#include <algorithm>
#include <limits>

#include "http/http_date.h"
#include "primitives/ascii.h"

namespace appcheck::pacing {
namespace {

// a + b for non-negative values, saturating.
Millis add(Millis a, Millis b) {
    Millis sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<Millis>::max();
    return sum;
}

// A uniformly random point of [0, width]; width itself without jitter.
Millis spreadOver(const Policy& policy, Millis width, const Random& random) {
    if (!policy.jitter || width <= 0) return width;
    return static_cast<Millis>(random() % (static_cast<std::uint64_t>(width) + 1));
}

// The first counted wait's span: as wide as the first window, ending at one
// and a half windows or at the cap, whichever is sooner.
struct Span {
    Millis from = 0;
    Millis to = 0;
};
Span firstWaitSpan(const Policy& policy) {
    const Millis window = backoffWindow(policy, 1);
    const Millis to = std::min(add(window, window / 2), std::max(policy.backoffCap, window));
    return Span{std::max<Millis>(to - window, 0), to};
}

// The wait after the given number of counted failures on the way: the first
// a random point of its span (its end without jitter), which leaves each
// client at a random phase of the windows that follow; each later one its
// window whole, which keeps that phase.
Millis waitAfter(const Policy& policy, std::uint32_t failures, const Random& random) {
    if (failures > 1) return backoffWindow(policy, failures);
    const Span span = firstWaitSpan(policy);
    if (!policy.jitter) return span.to;
    return span.from + spreadOver(policy, span.to - span.from, random);
}

// The first wait of a client that had its answers: one app interval from the
// failed call, its usual next check-in (the cap at most). Exactly that: a
// fleet whose part failed comes back on the phases it had; sooner or later
// would move that part onto others' phases.
Millis onSchedule(const Policy& policy) { return std::min(policy.appInterval, std::max(policy.backoffCap, Millis{0})); }

Millis pauseSpread(const Policy& policy, std::uint32_t failures, const Random& random) {
    const Millis width = pauseSpreadWidth(policy, failures);
    if (failures <= 1) return spreadOver(policy, width, random);
    const Millis low = backoffWindow(policy, 1) * 3 / 16;
    return low + spreadOver(policy, width - low, random);
}

// A failure with no answer that is the device's own configuration or
// fault: why, or empty when it is the network's or the service's.
std::string_view deviceCause(const CallReport& call) {
    if (call.deviceFault) return "the device ran out of descriptors or memory";
    switch (call.failure) {
        case TransportKind::ProxyAuthentication: return "the proxy refused this device's credentials (407)";
        case TransportKind::TlsTrustStore: return "no trust anchors could be loaded on this device";
        case TransportKind::TlsVerification:
            return "the certificate did not verify on this device (its network or clock can be put right)";
        case TransportKind::TlsPinMismatch:
            return "the key did not match the pins on this device (an intercepting network)";
        case TransportKind::BadUrl: return "the URL was refused before anything was sent";
        case TransportKind::Timeout:
            if (call.lostTimeInLine) return "the call lost its time waiting for other calls on this client";
            return {};
        default: return {};
    }
}

}  // namespace

Millis refreshGap(const Policy& policy) { return std::max<Millis>(policy.appInterval, kSecond); }

Millis blipWindow(const Policy& policy) { return std::max<Millis>(policy.appInterval / 2, kSecond); }

Decision decide(const State& state, const Policy& policy, Millis now, std::optional<Millis> lastSuccess, bool refresh) {
    const bool refreshAllowed =
        refresh && (state.refreshedAt == 0 || now - state.refreshedAt >= refreshGap(policy) || now < state.refreshedAt);
    const bool servicePause = now < state.notBefore && state.serviceAskedPause;
    if (refreshAllowed && !servicePause) return Decision{Verdict::Contact, 0, false, false, true};
    // A kept answer younger than the minimum interval is the answer: the
    // service is not asked again so soon, pause or not.
    if (lastSuccess && policy.minInterval > 0 && now >= *lastSuccess - kSecond * 30 &&
        now - *lastSuccess < policy.minInterval) {
        return Decision{Verdict::UseKept, 0, false, false, false};
    }
    if (now < state.notBefore) {
        if (state.probing) {
            return Decision{Verdict::Throttled, std::min(state.notBefore - now, kProbePoll), false, true, false};
        }
        return Decision{Verdict::Throttled, state.notBefore - now, state.serviceAskedPause, false, false};
    }
    return Decision{Verdict::Contact, 0, false, false, false};
}

void recordRefresh(State& state, Millis now) { state.refreshedAt = std::max<Millis>(now, 1); }

Millis backoffWindow(const Policy& policy, std::uint32_t failures) {
    if (failures == 0 || policy.backoffBase <= 0) return 0;
    const Millis cap = std::max(policy.backoffCap, Millis{0});
    Millis window = policy.backoffBase;
    for (std::uint32_t i = 1; i < failures && window < cap; ++i) window = add(window, window);
    return std::min(window, cap);
}

void recordSuccess(State& state, Millis now) {
    const Millis refreshedAt = state.refreshedAt;
    state = State();
    state.refreshedAt = refreshedAt;
    state.succeededAt = std::max<Millis>(now, 1);
}

void recordFailure(State& state, const Policy& policy, Millis now, const Random& random,
                   std::optional<Millis> retryAfter, bool transport) {
    Millis notBefore = 0;
    const bool rightAfterSuccess =
        state.succeededAt > 0 && now >= state.succeededAt && now - state.succeededAt <= blipWindow(policy);
    if (!retryAfter && transport && rightAfterSuccess && state.failures == 0 && !state.secondChance &&
        state.notBefore <= now) {
        // The first blip after a success: one quick retry.
        state.secondChance = true;
        const Millis wait = policy.jitter
                                ? kSecondChanceFrom + spreadOver(policy, kSecondChanceTo - kSecondChanceFrom, random)
                                : kSecondChanceTo;
        state.notBefore = add(now, wait);
        state.serviceAskedPause = false;
        state.probing = false;
        return;
    }
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
    state.secondChance = true;
    if (retryAfter) {
        const Millis pause = std::clamp(*retryAfter, Millis{0}, kMaxRetryAfter);
        notBefore = add(now, add(pause, pauseSpread(policy, state.failures, random)));
    } else if (state.failures == 1 && state.succeededAt > 0 && now >= state.succeededAt) {
        notBefore = add(now, onSchedule(policy));
    } else {
        notBefore = add(now, waitAfter(policy, state.failures, random));
    }
    // A later failure never shortens a pause already granted to the service.
    if (notBefore >= state.notBefore || !state.serviceAskedPause) {
        state.notBefore = notBefore;
        state.serviceAskedPause = retryAfter.has_value();
    }
    state.probing = false;
}

void recordServicePause(State& state, const Policy& policy, Millis now, const Random& random, Millis retryAfter) {
    const Millis pause = std::clamp(retryAfter, Millis{0}, kMaxRetryAfter);
    state.failures = 0;
    state.secondChance = false;
    state.notBefore = add(now, add(pause, pauseSpread(policy, 1, random)));
    state.serviceAskedPause = true;
    state.probing = false;
}

Millis pauseSpreadWidth(const Policy& policy, std::uint32_t failures) {
    const Millis first = backoffWindow(policy, 1);
    return failures <= 1 ? first : first * 3 / 8;
}

Millis shortestBackoff(const Policy& policy, std::uint32_t failures) {
    if (failures > 1) return backoffWindow(policy, failures);
    const Span span = firstWaitSpan(policy);
    return std::min(policy.jitter ? span.from : span.to, onSchedule(policy));
}

Millis longestFirstWait(const Policy& policy) { return std::max(firstWaitSpan(policy).to, onSchedule(policy)); }

Consequence consequenceOf(const CallReport& call, Millis now) {
    Consequence consequence;
    const int status = call.answered ? call.status : 0;
    if ((status == 429 || status == 503) && call.retryAfter) {
        consequence.asked = parseRetryAfter(*call.retryAfter, now);
    }
    if (call.outcome == Outcome::Verified) {
        // A genuine answer that asks for a pause: the service is
        // overloaded, however well it answered this time.
        consequence.change = consequence.asked ? Change::Pause : Change::Success;
        return consequence;
    }
    bool failure = false;
    if (!call.answered) {
        // Never ran (no failure) or a cancel: the caller's, no one's fault.
        if (call.failure == TransportKind::None || call.failure == TransportKind::Cancelled) return consequence;
        consequence.keptBeside = true;
        consequence.unchangedBecause = deviceCause(call);
        failure = consequence.unchangedBecause.empty();
        consequence.transport = failure;
    } else if (status == 407) {
        // A proxy in front of a plain-HTTP service refused this device's
        // credentials.
        consequence.keptBeside = true;
        consequence.unchangedBecause = "the proxy refused this device's credentials (407)";
    } else {
        // Not the service's own verdict: an answer that is not its answer
        // (a front end's page, an error of any status), or one that failed
        // its checks. The service (or what stands in front of it) is at
        // fault however often it is asked: it backs off, and the last
        // verified answer is the best there is.
        const bool notItsAnswer = call.reached == Step::None &&
                                  (call.outcome == Outcome::Malformed || call.outcome == Outcome::RequestFailed);
        const bool failedChecks = call.outcome == Outcome::Malformed || call.outcome == Outcome::Tampered;
        consequence.keptBeside = notItsAnswer || failedChecks;
        // Overloaded or failing, whatever it sent; and a local clock that is
        // off makes every answer Stale until it is put right: asking again
        // at once only loads the service.
        failure = consequence.keptBeside || status == 429 || status >= 500 || call.outcome == Outcome::Stale;
    }
    consequence.change = failure ? Change::Failure : Change::None;
    // A backoff counts from the attempt, however long it took to fail: a
    // call that ran into its timeout comes back no later than one refused
    // at once. A pause counts from the answer that asked for it.
    if (failure && !consequence.asked && call.started) consequence.from = std::min(*call.started, now);
    return consequence;
}

void apply(State& state, const Policy& policy, const Consequence& consequence, Millis now, const Random& random) {
    switch (consequence.change) {
        case Change::None: break;
        case Change::Success: recordSuccess(state, now); break;
        case Change::Pause: recordServicePause(state, policy, now, random, *consequence.asked); break;
        case Change::Failure:
            recordFailure(state, policy, consequence.from.value_or(now), random, consequence.asked,
                          consequence.transport);
            break;
    }
}

bool claimProbe(State& state, Millis now, Millis lease) {
    if (state.notBefore <= 0 || now < state.notBefore || lease <= 0) return false;
    state.notBefore = add(now, lease);
    state.serviceAskedPause = false;
    state.probing = true;
    return true;
}

void releaseProbe(State& state, Millis probeEnd, Millis now) {
    if (state.probing && state.notBefore == probeEnd) {
        state.notBefore = std::min(now, probeEnd);
        state.probing = false;
    }
}

Millis longestPause(const Policy& policy, bool serviceAsked) {
    if (serviceAsked) return add(kMaxRetryAfter, pauseSpreadWidth(policy, 1));
    return std::max(
        {longestFirstWait(policy), backoffWindow(policy, std::numeric_limits<std::uint32_t>::max()), kSecondChanceTo});
}

bool cutBack(State& state, const Policy& policy, Millis now) {
    bool cut = false;
    const Millis latest = add(std::max(now, Millis{0}), longestPause(policy, state.serviceAskedPause));
    if (state.notBefore > latest) {
        state.notBefore = latest;
        cut = true;
    }
    if (state.refreshedAt > now) {
        state.refreshedAt = std::max<Millis>(now, 1);
        cut = true;
    }
    if (state.succeededAt > now) {
        state.succeededAt = std::max<Millis>(now, 1);
        cut = true;
    }
    return cut;
}

void drawOffset(Schedule& schedule, const Policy& policy, const Random& random) {
    schedule.offset =
        policy.jitter && policy.appInterval > 1 ? spreadOver(policy, policy.appInterval - 1, random) : Millis{0};
    schedule.anchor.reset();
}

void noteCall(Schedule& schedule, const State& stateBefore, const Consequence& consequence, const Policy& policy,
              const Random& random) {
    const bool success = consequence.change == Change::Success || consequence.change == Change::Pause;
    if (success && stateBefore.failures > 0 && stateBefore.succeededAt == 0) drawOffset(schedule, policy, random);
}

Millis nextCheckIn(Schedule& schedule, const State& state, const Policy& policy, Millis now,
                   std::optional<Millis> lastSuccess) {
    Millis due = now;
    if (lastSuccess) {
        if (!schedule.anchor) schedule.anchor = *lastSuccess;
        const Millis offset = *schedule.anchor == *lastSuccess ? schedule.offset : 0;
        due = std::max(now, add(std::max<Millis>(*lastSuccess, 0), add(policy.appInterval, offset)));
    }
    // Held back by another's probe: look again soon for its answer.
    return std::max(due, state.probing ? std::min(state.notBefore, add(now, kProbePoll)) : state.notBefore);
}

std::optional<Millis> parseRetryAfter(std::string_view value, Millis now) {
    // Optional whitespace around a field value is not part of it.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;

    if (std::all_of(value.begin(), value.end(), [](char c) { return isDigit(c); })) {
        // Any number of digits: a huge one is simply the longest pause.
        const std::optional<std::uint64_t> seconds = readDecimal(value, kMaxRetryAfter / kSecond);
        if (!seconds) return kMaxRetryAfter;
        return static_cast<Millis>(*seconds) * kSecond;
    }
    const std::optional<Millis> when = parseHttpDate(value, now);
    if (!when) return std::nullopt;
    if (*when <= now) return 0;
    return std::min(*when - now, kMaxRetryAfter);
}

}  // namespace appcheck::pacing
