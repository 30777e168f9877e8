#include "service/memory/call_memory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "primitives/ascii.h"
#include "primitives/bounded_text.h"
#include "service/memory/kept_answer.h"

namespace appcheck {
namespace {

// The policy for an app checking in every interval (0: it says nothing).
// backoffBase and backoffCap at their defaults say nothing either: the
// windows then follow the interval.
pacing::Policy policyOf(const Settings& settings, std::int64_t interval) {
    pacing::Policy policy = pacing::policyFor(interval > 0 ? interval : pacing::kDefaultAppInterval);
    const pacing::Policy defaults = pacing::policyFor(pacing::kDefaultAppInterval);
    if (settings.backoffBase.count() != defaults.backoffBase || settings.backoffCap.count() != defaults.backoffCap) {
        policy.backoffBase = settings.backoffBase.count();
        policy.backoffCap = settings.backoffCap.count();
    }
    policy.minInterval = std::chrono::duration_cast<std::chrono::milliseconds>(settings.minInterval).count();
    return policy;
}

// The system's words for running out of descriptors or memory, as the
// transport quotes them in a failure's detail.
bool deviceRanOut(const TransportFailure& failure) {
    if (failure.ok()) return false;
    for (const int code : {EMFILE, ENFILE, ENOMEM, ENOBUFS}) {
        if (failure.detail.find(std::strerror(code)) != std::string::npos) return true;
    }
    return false;
}

// A call that lost less than this waiting for its turn lost nothing that
// matters: the time it takes to be let in.
constexpr std::chrono::milliseconds kLostInLineAtLeast{100};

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
std::size_t indexOf(const VersionResult&) { return 0; }
std::size_t indexOf(const AnnouncementResult&) { return 1; }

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

}  // namespace

pacing::CallReport reportOf(const CheckResult& result, const SendResult& sent, int status,
                            std::optional<std::string_view> retryAfter) {
    pacing::CallReport call;
    call.outcome = result.outcome;
    call.reached = result.reached;
    call.answered = static_cast<bool>(sent);
    // An answer in a coding this client does not read failed no exchange:
    // it counts as a call that never ran.
    call.failure = sent || sent.failure.error == HttpError::ContentEncoding ? TransportKind::None
                                                                            : transportKindOf(sent.failure.error);
    if (sent) {
        call.status = status;
        call.retryAfter = retryAfter;
    }
    call.deviceFault = !sent && deviceRanOut(sent.failure);
    return call;
}

CallMemory::CallMemory(const Settings& settings, const RsaPublicKey& serviceKey, const CancelSignal* cancel,
                       Environment& environment)
    : settings_(settings),
      serviceKey_(serviceKey),
      cancel_(cancel),
      environment_(environment),
      policy_(policyOf(settings, 0)),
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
      }) {
    pacing::drawOffset(schedule_, policy_, random_);
}

void CallMemory::setAppInterval(std::chrono::milliseconds interval) { appInterval_.store(interval.count()); }

void CallMemory::requestRefresh() { refreshRequested_.store(true); }

void CallMemory::takePolicy() {
    const std::int64_t interval = appInterval_.load();
    if (interval == policyInterval_) return;
    policyInterval_ = interval;
    policy_ = policyOf(settings_, interval);
    // An offset drawn for another interval would not spread this one.
    pacing::drawOffset(schedule_, policy_, random_);
}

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
        const Result<std::optional<pacing::State>> kept = store_.loadPace();
        if (!kept) trouble(what, "kept pause refused: " + kept.error(), note);
        state = kept.value_or(std::nullopt).value_or(pacing::State());
    }
    const pacing::Millis left = state.notBefore - now;
    if (pacing::cutBack(state, policy_, now)) {
        if (state.notBefore - now != left) {
            note(std::string(what) + ": the kept pause ends " + millisText(left) +
                 " from now, later than any pause of its kind can (" +
                 millisText(pacing::longestPause(policy_, state.serviceAskedPause)) +
                 "): the clock was changed since it was set; cut back to " + millisText(state.notBefore - now));
        }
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
    const KeptStore::PaceUpdate after = store_.updatePace(memory_, apply, cancel_, deadline_);
    memory_ = after.state;
    if (!after.notKept.empty()) trouble(what, "the pause could not be kept: " + after.notKept, note);
    return memory_;
}

template <typename ResultType>
bool CallMemory::attachKept(ResultType& result, const Note& note) {
    if (!store_.usable()) return false;
    const Result<std::optional<KeptRecord>> record = store_.load(queryOf(result));
    if (!record) trouble(whatOf(result), "kept answer refused: " + record.error(), note);
    if (!record || !*record) return false;
    const auto kept = reopen(**record, settings_, serviceKey_, environment_, result);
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
bool CallMemory::beforeCall(ResultType& result, const Note& note, std::chrono::steady_clock::time_point callDeadline) {
    troubles_.clear();
    takePolicy();
    deadline_ = callDeadline;
    const std::chrono::milliseconds timeout = settings_.timeout.count() == 0 ? kDefaultTimeout : settings_.timeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(callDeadline - environment_.steadyNow());
    lostInLine_ = std::max(timeout - left, std::chrono::milliseconds::zero());
    callStart_ = environment_.wallMillis();
    refreshing_ = refreshRequested_.exchange(false);
    if (!enabled_) return false;
    const char* what = whatOf(result);
    if (!settings_.keptAnswersDirectory.empty()) {
        store_.refresh();
        if (!store_.usable()) trouble(what, "kept answers directory not used: " + store_.problem(), note);
    }
    const pacing::Millis now = callStart_;

    // Within the minimum interval the kept answer is the answer.
    if (policy_.minInterval > 0 && store_.usable() && !refreshing_) {
        const Result<std::optional<KeptRecord>> record = store_.load(queryOf(result));
        if (!record) trouble(what, "kept answer refused: " + record.error(), note);
        if (record && *record) {
            const auto kept = reopen(**record, settings_, serviceKey_, environment_, result);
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
        }
    }

    probeEnd_ = 0;
    if (!settings_.pacing) return false;
    const pacing::State state = currentState(what, now, note);
    pacing::Decision decision = pacing::decide(state, policy_, now, std::nullopt, refreshing_);
    if (decision.refreshed) {
        note(std::string(what) + ": a refresh the user asked for: the service is contacted past the client's own pace");
        updateState(what, now, note, [&](pacing::State& s) { pacing::recordRefresh(s, now); });
    } else if (decision.verdict == pacing::Verdict::Contact && state.notBefore > 0) {
        // A pause has ended: this call asks for every call and process
        // using the pace, unless another got there first.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - environment_.steadyNow()).count();
        bool claimed = false;
        const pacing::State after = updateState(what, now, note, [&](pacing::State& s) {
            claimed = pacing::claimProbe(s, now, std::max<pacing::Millis>(left, 1));
        });
        if (claimed) {
            probeEnd_ = after.notBefore;
        } else {
            decision = pacing::decide(after, policy_, now, std::nullopt, false);
        }
    }
    if (decision.verdict != pacing::Verdict::Throttled) return false;
    result = ResultType();
    result.outcome = Outcome::Throttled;
    result.retryAfter = std::chrono::milliseconds(decision.wait);
    const char* why = decision.probing        ? "another call is asking the service after a pause; look again in"
                      : decision.serviceAsked ? "the service asked for a pause"
                                              : "backing off after failures";
    result.reason = std::string(why) + (decision.probing ? " " : ": ") + millisText(decision.wait) +
                    (decision.probing ? "" : " left");
    attachKept(result, note);
    result.keptProblem = problems();
    return true;
}

template <typename ResultType>
void CallMemory::afterCall(const ServiceRequest& request, const SendResult& sent, ResultType& result,
                           const Note& note) {
    const pacing::Millis now = environment_.wallMillis();
    const std::string* retryAfter = sent ? headerValue(request.response(), "Retry-After") : nullptr;
    pacing::CallReport call = reportOf(
        result, sent, sent ? request.response().status : 0,
        retryAfter != nullptr ? std::optional<std::string_view>(*retryAfter) : std::optional<std::string_view>());
    call.started = callStart_;
    call.lostTimeInLine = lostInLine_ >= kLostInLineAtLeast;
    const pacing::Consequence consequence = pacing::consequenceOf(call, now);
    // Reported whether obeyed or not.
    if (consequence.asked) result.retryAfter = std::chrono::milliseconds(*consequence.asked);
    // The scheduling aid follows every client, paced or not.
    pacing::State run;
    run.failures = failuresInRow_;
    for (const std::optional<pacing::Millis>& verified : lastVerified_) {
        if (verified) run.succeededAt = std::max(run.succeededAt, *verified);
    }
    pacing::noteCall(schedule_, run, consequence, policy_, random_);
    if (consequence.change == pacing::Change::Failure) ++failuresInRow_;
    if (consequence.change == pacing::Change::Success || consequence.change == pacing::Change::Pause) {
        failuresInRow_ = 0;
        // Its time by this clock, within 30 s of the service's (else it would
        // be Stale).
        lastVerified_[indexOf(result)] = now;
    }
    const char* what = whatOf(result);
    if (!consequence.unchangedBecause.empty() && settings_.pacing) {
        note(std::string(what) + ": no backoff: " + std::string(consequence.unchangedBecause));
    }
    if (!enabled_) return;

    if (result.verified() && store_.usable()) {
        const Result<Done> saved =
            store_.save(KeptRecord{queryOf(result), request.apiCode(), request.safeCode(), request.responseBody()});
        if (!saved) trouble(what, "the answer could not be kept: " + saved.error(), note);
    }
    if (consequence.keptBeside) attachKept(result, note);
    // The newest verified answer this device had, this process's or a kept
    // one: a failure soon after it is a blip, and a client that had one
    // comes back on its own schedule.
    // (A kept answer was made before this call began; its age is in whole
    // seconds.)
    pacing::Millis hadAnswerAt = result.kept ? std::min(now - result.keptAgeSeconds * pacing::kSecond, callStart_) : 0;
    for (const std::optional<pacing::Millis>& verified : lastVerified_) {
        if (verified) hadAnswerAt = std::max(hadAnswerAt, *verified);
    }
    // A success with nothing to forget writes nothing.
    const auto forgets = [&] {
        const pacing::State current = currentState(what, now, note);
        pacing::State after = current;
        pacing::recordSuccess(after, now);
        // The success's time alone is not worth a write: this process
        // remembers it, and hands it on with the next change.
        after.succeededAt = current.succeededAt;
        return !(after == current);
    };
    const bool changes = consequence.change == pacing::Change::Failure || consequence.change == pacing::Change::Pause ||
                         (consequence.change == pacing::Change::Success && settings_.pacing && forgets());
    if (settings_.pacing && consequence.change == pacing::Change::Failure) {
        note(std::string(what) + ": counted against the pace (" +
             (consequence.transport ? "a failure on the way" : "the service's answer") + ")");
    }
    if (settings_.pacing && probeEnd_ != 0 && consequence.change == pacing::Change::None) {
        // Nothing came of the probe that moves the pace: the others need
        // not wait for its lease.
        updateState(what, now, note, [&](pacing::State& s) { pacing::releaseProbe(s, probeEnd_, now); });
    }
    probeEnd_ = 0;
    if (settings_.pacing && changes) {
        const pacing::State state = updateState(what, now, note, [&](pacing::State& s) {
            s.succeededAt = std::max(s.succeededAt, hadAnswerAt);
            pacing::apply(s, policy_, consequence, now, random_);
        });
        if (consequence.change != pacing::Change::Success) {
            result.retryAfter = std::chrono::milliseconds(std::max<pacing::Millis>(state.notBefore - now, 0));
        }
    }
    result.keptProblem = problems();
}
bool CallMemory::before(VersionResult& result, const Note& note, std::chrono::steady_clock::time_point callDeadline) {
    return beforeCall(result, note, callDeadline);
}
bool CallMemory::before(AnnouncementResult& result, const Note& note,
                        std::chrono::steady_clock::time_point callDeadline) {
    return beforeCall(result, note, callDeadline);
}
void CallMemory::after(const ServiceRequest& request, const SendResult& sent, VersionResult& result, const Note& note) {
    afterCall(request, sent, result, note);
}
void CallMemory::after(const ServiceRequest& request, const SendResult& sent, AnnouncementResult& result,
                       const Note& note) {
    afterCall(request, sent, result, note);
}

template <typename ResultType>
std::optional<pacing::Millis> CallMemory::keptTime(const ResultType& tag) {
    if (!store_.usable()) return std::nullopt;
    const std::optional<KeptRecord> record = store_.load(queryOf(tag)).value_or(std::nullopt);
    if (!record) return std::nullopt;
    const auto kept = reopen(*record, settings_, serviceKey_, environment_, tag);
    if (!kept) return std::nullopt;
    return kept->serviceTime * 1000;
}

std::chrono::milliseconds CallMemory::nextCheckIn(const Note& note) {
    troubles_.clear();
    takePolicy();
    const std::chrono::milliseconds timeout = settings_.timeout.count() == 0 ? kDefaultTimeout : settings_.timeout;
    deadline_ = environment_.steadyNow() + timeout;
    const char* what = "next check-in";
    if (!settings_.keptAnswersDirectory.empty()) store_.refresh();
    const pacing::Millis now = environment_.wallMillis();
    const pacing::State state = settings_.pacing ? currentState(what, now, note) : pacing::State();
    // The older of the two queries' verified answers: this process's, or
    // else the kept ones.
    std::optional<pacing::Millis> last;
    for (std::size_t query = 0; query < 2; ++query) {
        std::optional<pacing::Millis> verified = lastVerified_[query];
        if (!verified) verified = query == 0 ? keptTime(VersionResult()) : keptTime(AnnouncementResult());
        if (!verified) {
            last.reset();
            break;
        }
        last = last ? std::min(*last, *verified) : *verified;
    }
    const pacing::Millis due = pacing::nextCheckIn(schedule_, state, policy_, now, last);
    return std::chrono::milliseconds(std::max<pacing::Millis>(due - now, 0));
}

}  // namespace appcheck
