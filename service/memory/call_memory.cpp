#include "service/memory/call_memory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "primitives/ascii.h"
#include "primitives/bounded_text.h"
#include "service/memory/kept_answer.h"

namespace appcheck {
namespace {

pacing::Settings policyOf(const Settings& settings) {
    pacing::Settings policy;
    policy.backoffBase = settings.backoffBase.count();
    policy.backoffCap = settings.backoffCap.count();
    policy.minInterval = std::chrono::duration_cast<std::chrono::milliseconds>(settings.minInterval).count();
    return policy;
}

const std::string* headerValue(const HttpResponse& response, std::string_view name) {
    for (const auto& [field, value] : response.headers) {
        if (equalsIgnoringAsciiCase(field, name)) return &value;
    }
    return nullptr;
}

const char* queryOf(const VersionResult&) { return kVersionQuery; }
const char* queryOf(const AnnouncementResult&) { return kAnnouncementQuery; }
const char* whatOf(const VersionResult&) { return "version check"; }
const char* whatOf(const AnnouncementResult&) { return "announcement"; }

Result<KeptVersion> reopen(const KeptRecord& record, const Settings& settings, const RsaPublicKey& serviceKey,
                           Environment& environment, const VersionResult&) {
    return reopenKeptVersion(record, settings, serviceKey, settings.keptAnswerMaxAge.count(), environment);
}
Result<KeptAnnouncement> reopen(const KeptRecord& record, const Settings& settings, const RsaPublicKey& serviceKey,
                                Environment& environment, const AnnouncementResult&) {
    return reopenKeptAnnouncement(record, settings, serviceKey, settings.keptAnswerMaxAge.count(), environment);
}

void copyValues(const VersionResult& from, VersionResult& to) {
    to.latestVersion = from.latestVersion;
    to.tooLow = from.tooLow;
}
void copyValues(const AnnouncementResult& from, AnnouncementResult& to) { to.text = from.text; }

std::string millisText(pacing::Millis millis) { return std::to_string(millis) + " ms"; }

// The store of settings' directory; throws InvalidSettings when it exists
// but is unfit, so that a client is not made to fail quietly on every call.
KeptStore openStore(const Settings& settings, Environment& environment) {
    KeptStore store(settings.keptAnswersDirectory, environment);
    if (store.unfit()) {
        throw InvalidSettings("keptAnswersDirectory", boundedText(quoted(settings.keptAnswersDirectory) +
                                                                  " cannot be used: " + store.problem()));
    }
    return store;
}

// When the call that begins now must be over: its exchange's deadline.
std::chrono::steady_clock::time_point callDeadline(const Settings& settings, Environment& environment) {
    const std::chrono::milliseconds timeout = settings.timeout.count() == 0 ? kDefaultTimeout : settings.timeout;
    const auto now = environment.steadyNow();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + timeout;
}

}  // namespace

CallMemory::CallMemory(const Settings& settings, const RsaPublicKey& serviceKey, const CancelSignal* cancel,
                       Environment& environment)
    : settings_(settings),
      serviceKey_(serviceKey),
      cancel_(cancel),
      environment_(environment),
      policy_(policyOf(settings)),
      enabled_(settings.pacing || !settings.keptAnswersDirectory.empty()),
      store_(openStore(settings, environment)),
      random_([&environment]() -> std::uint64_t {
          try {
              return environment.randomUint64();
          } catch (const std::runtime_error&) {
              // A generator that fails costs the spread, never the call:
              // each wait then falls at one fixed point of its window.
              return std::numeric_limits<std::uint64_t>::max();
          }
      }) {}

void CallMemory::trouble(const char* what, const std::string& text, const Note& note) {
    // The same file may be looked at twice in a call (the minimum interval,
    // then beside a pause): once is enough.
    if (std::find(troubles_.begin(), troubles_.end(), text) != troubles_.end()) return;
    note(std::string(what) + ": " + text);
    troubles_.push_back(text);
}

std::string CallMemory::problems() const {
    std::string joined;
    for (const std::string& text : troubles_) joined += (joined.empty() ? "" : "; ") + text;
    return joined;
}

pacing::State CallMemory::currentState(const char* what, pacing::Millis now, const Note& note) {
    pacing::State state = memory_;
    if (store_.usable()) {
        std::string why;
        state = store_.loadPace(&why).value_or(pacing::State());
        if (!why.empty()) trouble(what, "kept pause refused: " + why, note);
    }
    const pacing::Millis left = state.notBefore - now;
    if (pacing::cutBack(state, policy_, now)) {
        note(std::string(what) + ": the kept pause ends " + millisText(left) + " from now, later than any pause can (" +
             millisText(pacing::longestPause(policy_)) + "): the clock was changed since it was set; cut back to " +
             millisText(state.notBefore - now));
        // Kept so, or every later call would cut it back to a new "now".
        memory_ = state;
        state = updateState(what, now, note, [](pacing::State&) {});
    }
    return state;
}

template <typename Update>
pacing::State CallMemory::updateState(const char* what, pacing::Millis now, const Note& note, Update update) {
    // A pause kept under another clock is cut back before it counts: a
    // failure never shortens a pause the service asked for.
    const auto apply = [&](pacing::State& state) {
        pacing::cutBack(state, policy_, now);
        update(state);
    };
    if (!store_.usable()) {
        apply(memory_);
        return memory_;
    }
    std::string why;
    memory_ = store_.updatePace(memory_, apply, cancel_, deadline_, &why);
    if (!why.empty()) trouble(what, "the pause could not be kept: " + why, note);
    return memory_;
}

template <typename ResultType>
bool CallMemory::attachKept(ResultType& result, const Note& note) {
    if (!store_.usable()) return false;
    std::string why;
    const std::optional<KeptRecord> record = store_.load(queryOf(result), &why);
    if (!record) {
        if (!why.empty()) trouble(whatOf(result), "kept answer refused: " + why, note);
        return false;
    }
    const auto kept = reopen(*record, settings_, serviceKey_, environment_, result);
    if (!kept) {
        trouble(whatOf(result), "kept answer refused: " + kept.error(), note);
        return false;
    }
    copyValues(kept->result, result);
    result.kept = true;
    result.keptAgeSeconds = kept->ageSeconds;
    return true;
}

template <typename ResultType>
bool CallMemory::beforeCall(ResultType& result, const Note& note) {
    troubles_.clear();
    deadline_ = callDeadline(settings_, environment_);
    callStart_ = environment_.wallMillis();
    if (!enabled_) return false;
    const char* what = whatOf(result);
    if (!settings_.keptAnswersDirectory.empty()) {
        store_.refresh();
        if (!store_.usable()) trouble(what, "kept answers directory not used: " + store_.problem(), note);
    }
    const pacing::Millis now = callStart_;

    // Within the minimum interval the kept answer is the answer.
    if (policy_.minInterval > 0 && store_.usable()) {
        std::string why;
        if (const std::optional<KeptRecord> record = store_.load(queryOf(result), &why)) {
            const auto kept = reopen(*record, settings_, serviceKey_, environment_, result);
            if (!kept) trouble(what, "kept answer refused: " + kept.error(), note);
            if (kept && pacing::decide(pacing::State(), policy_, now, kept->serviceTime * 1000).verdict ==
                            pacing::Verdict::UseKept) {
                static_cast<CheckResult&>(result) = kept->result;
                copyValues(kept->result, result);
                result.kept = true;
                result.keptAgeSeconds = kept->ageSeconds;
                result.keptProblem = problems();
                note(std::string(what) + ": the kept answer, within the minimum interval");
                return true;
            }
        } else if (!why.empty()) {
            trouble(what, "kept answer refused: " + why, note);
        }
    }

    if (!settings_.pacing) return false;
    const pacing::Decision decision = pacing::decide(currentState(what, now, note), policy_, now, std::nullopt);
    if (decision.verdict != pacing::Verdict::Throttled) return false;
    result = ResultType();
    result.outcome = Outcome::Throttled;
    result.retryAfter = std::chrono::milliseconds(decision.wait);
    result.reason =
        std::string(decision.serviceAsked ? "the service asked for a pause" : "backing off after failures") + ": " +
        millisText(decision.wait) + " left";
    attachKept(result, note);
    result.keptProblem = problems();
    return true;
}

template <typename ResultType>
void CallMemory::afterCall(const ServiceRequest& request, const SendResult& sent, ResultType& result,
                           const Note& note) {
    const pacing::Millis now = environment_.wallMillis();
    pacing::CallReport call;
    call.outcome = result.outcome;
    call.reached = result.reached;
    call.answered = static_cast<bool>(sent);
    // An answer in a coding this client does not read failed no exchange:
    // it counts as a call that never ran.
    call.failure = sent || sent.failure.error == HttpError::ContentEncoding ? TransportKind::None
                                                                            : transportKindOf(sent.failure.error);
    if (sent) {
        call.status = request.response().status;
        if (const std::string* value = headerValue(request.response(), "Retry-After")) call.retryAfter = *value;
    }
    call.started = callStart_;
    const pacing::Consequence consequence = pacing::consequenceOf(call, now);
    // Reported whether obeyed or not.
    if (consequence.asked) result.retryAfter = std::chrono::milliseconds(*consequence.asked);
    if (!enabled_) return;
    const char* what = whatOf(result);

    if (result.verified()) {
        std::string why;
        if (store_.usable() &&
            !store_.save(KeptRecord{queryOf(result), request.apiCode(), request.safeCode(), request.responseBody()},
                         &why)) {
            trouble(what, "the answer could not be kept: " + why, note);
        }
    }
    // A success with nothing to forget writes nothing.
    const bool changes =
        consequence.change == pacing::Change::Failure || consequence.change == pacing::Change::Pause ||
        (consequence.change == pacing::Change::Success && !(currentState(what, now, note) == pacing::State()));
    if (settings_.pacing && changes) {
        const pacing::State state = updateState(
            what, now, note, [&](pacing::State& s) { pacing::apply(s, policy_, consequence, now, random_); });
        if (consequence.change != pacing::Change::Success) {
            result.retryAfter = std::chrono::milliseconds(std::max<pacing::Millis>(state.notBefore - now, 0));
        }
    }
    if (consequence.keptBeside) attachKept(result, note);
    result.keptProblem = problems();
}
bool CallMemory::before(VersionResult& result, const Note& note) { return beforeCall(result, note); }
bool CallMemory::before(AnnouncementResult& result, const Note& note) { return beforeCall(result, note); }
void CallMemory::after(const ServiceRequest& request, const SendResult& sent, VersionResult& result, const Note& note) {
    afterCall(request, sent, result, note);
}
void CallMemory::after(const ServiceRequest& request, const SendResult& sent, AnnouncementResult& result,
                       const Note& note) {
    afterCall(request, sent, result, note);
}

}  // namespace appcheck
