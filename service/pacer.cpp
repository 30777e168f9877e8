/*
 * Wraps an exchange with the service in one step before it and one after it. The step before can
 * end the call early, with the kept answer inside the minimum interval or as throttled while a
 * pause runs. The step after keeps a verified answer and updates the pause, which later calls then
 * read. The pause lives in the store's directory when that is usable and in memory otherwise. Each
 * step is a single template, with small overloads on the result type supplying what differs.
 */
#include "service/pacer.h"

#include <chrono>
#include <optional>
#include <utility>

#include "primitives/ascii.h"
#include "service/kept_answer.h"

namespace appcheck {
namespace {

// Wall-clock time, because it is compared with the service's own timestamps and with a pause read
// back from the directory; a steady clock shares no epoch with either.
pacing::Millis nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

pacing::Settings policyOf(const ServiceSettings& settings) {
    pacing::Settings policy;
    // The two backoff values are taken as bare counts, so they must already be in milliseconds;
    // minInterval is converted, 5 s becoming 5000.
    policy.backoffBase = settings.backoffBase.count();
    policy.backoffCap = settings.backoffCap.count();
    policy.minInterval = std::chrono::duration_cast<std::chrono::milliseconds>(settings.minInterval).count();
    return policy;
}

// Status 0 stands for no response and gives false, as does 204; 304 and 500 give true.
bool nonSuccessStatus(int status) { return status != 0 && (status < 200 || status > 299); }

// The first matching field wins. The pointer refers into response.headers, so it lasts only as
// long as those stay unchanged.
const std::string* headerValue(const HttpResponse& response, std::string_view name) {
    for (const auto& [field, value] : response.headers) {
        if (equalsIgnoringAsciiCase(field, name)) return &value;
    }
    return nullptr;
}

// The argument's value is ignored: its type alone lets the templates pick the right overload.
const char* queryOf(const VersionResult&) { return kVersionQuery; }
const char* queryOf(const AnnouncementResult&) { return kAnnouncementQuery; }
const char* whatOf(const VersionResult&) { return "version check"; }
const char* whatOf(const AnnouncementResult&) { return "announcement"; }

std::optional<KeptVersion> reopen(const KeptRecord& record, const ServiceSettings& settings, std::int64_t maxAge,
                                  std::string& why, const VersionResult&) {
    return reopenKeptVersion(record, settings, maxAge, why);
}
std::optional<KeptAnnouncement> reopen(const KeptRecord& record, const ServiceSettings& settings, std::int64_t maxAge,
                                       std::string& why, const AnnouncementResult&) {
    return reopenKeptAnnouncement(record, settings, maxAge, why);
}

// Copies the answer's values but not the outcome or reason, so a failed or throttled result still
// says so with a kept answer beside it.
void copyValues(const VersionResult& from, VersionResult& to) {
    to.latestVersion = from.latestVersion;
    to.tooLow = from.tooLow;
}
void copyValues(const AnnouncementResult& from, AnnouncementResult& to) { to.text = from.text; }

std::string millisText(pacing::Millis millis) { return std::to_string(millis) + " ms"; }

}  // namespace

// settings is held by reference and must outlive the Pacer. Either feature alone enables it, so
// later code still tests pacing and the store separately.
Pacer::Pacer(const ServiceSettings& settings, const CancelSignal* cancel)
    : settings_(settings),
      cancel_(cancel),
      policy_(policyOf(settings)),
      enabled_(settings.pacing || !settings.keptAnswersDirectory.empty()),
      store_(settings.keptAnswersDirectory),
      random_(std::random_device{}()) {}

pacing::State Pacer::currentState() const {
    // With a usable store memory_ is not consulted: if no pace can be loaded, a default State is
    // used.
    if (store_.usable()) return store_.loadPace().value_or(pacing::State());
    return memory_;
}

template <typename Update>
pacing::State Pacer::updateState(Update update) {
    // Without a store, the comma expression applies update to memory_ in place and then yields it.
    // Either way memory_ ends up holding the new state.
    memory_ = store_.usable() ? store_.updatePace(memory_, update, cancel_) : (update(memory_), memory_);
    return memory_;
}

template <typename ResultType>
bool Pacer::attachKept(ResultType& result, const Note& note) {
    if (!store_.usable()) return false;
    const std::optional<KeptRecord> record = store_.load(queryOf(result));
    if (!record) return false;
    std::string why;
    const auto kept = reopen(*record, settings_, settings_.keptAnswerMaxAge.count(), why, result);
    if (!kept) {
        // A refused answer is noted with its reason, while a missing one returns false silently.
        note(std::string(whatOf(result)) + ": kept answer refused: " + why);
        return false;
    }
    copyValues(kept->result, result);
    result.kept = true;
    result.keptAgeSeconds = kept->ageSeconds;
    return true;
}

template <typename ResultType>
bool Pacer::beforeCall(ResultType& result, const Note& note) {
    if (!enabled_) return false;
    const pacing::Millis now = nowMillis();

    // Within the minimum interval the kept answer is the answer.
    if (policy_.minInterval > 0 && store_.usable()) {
        if (const std::optional<KeptRecord> record = store_.load(queryOf(result))) {
            std::string why;
            const auto kept = reopen(*record, settings_, settings_.keptAnswerMaxAge.count(), why, result);
            // The default State leaves any pause out of this decision, so a recent kept answer is
            // served even during one. serviceTime is in seconds: 1700000000 becomes 1700000000000
            // ms.
            if (kept && pacing::decide(pacing::State(), policy_, now, kept->serviceTime * 1000).verdict ==
                            pacing::Verdict::UseKept) {
                static_cast<CheckResult&>(result) = kept->result;
                copyValues(kept->result, result);
                result.kept = true;
                result.keptAgeSeconds = kept->ageSeconds;
                note(std::string(whatOf(result)) + ": the kept answer, within the minimum interval");
                return true;
            }
        }
    }

    // A directory alone also sets enabled_, but must not cause throttling.
    if (!settings_.pacing) return false;
    const pacing::Decision decision = pacing::decide(currentState(), policy_, now, std::nullopt);
    if (decision.verdict != pacing::Verdict::Throttled) return false;
    // Clears whatever the caller's result held; this has to precede attachKept, whose values it
    // would otherwise wipe.
    result = ResultType();
    result.outcome = Outcome::Throttled;
    result.retryAfter = std::chrono::milliseconds(decision.wait);
    result.reason =
        std::string(decision.serviceAsked ? "the service asked for a pause" : "backing off after failures") + ": " +
        millisText(decision.wait) + " left";
    attachKept(result, note);
    return true;
}

template <typename ResultType>
void Pacer::afterCall(const ServiceRequest& request, const SendOutcome& sent, ResultType& result, const Note& note) {
    const pacing::Millis now = nowMillis();
    const int status = sent ? request.response().status : 0;
    std::optional<pacing::Millis> asked;
    // Retry-After may be a delay or an HTTP date, hence now is passed to the parser.
    if (status == 429 || status == 503) {
        if (const std::string* value = headerValue(request.response(), "Retry-After")) {
            asked = pacing::parseRetryAfter(*value, now);
        }
    }
    // Reported whether obeyed or not.
    if (asked) result.retryAfter = std::chrono::milliseconds(*asked);
    if (!enabled_) return;

    if (result.verified()) {
        // The body is stored as received, still encrypted, with its safe code, so a later reopen
        // works on the original answer. A failed save leaves the result verified.
        if (store_.usable() &&
            !store_.save(KeptRecord{queryOf(result), request.apiCode(), request.safeCode(), request.responseBody()})) {
            note(std::string(whatOf(result)) + ": the answer could not be kept");
        }
        // Skips the update when there is nothing to reset, sparing a write to the directory on
        // ordinary successes.
        if (settings_.pacing && !(currentState() == pacing::State())) {
            updateState([](pacing::State& state) { pacing::recordSuccess(state); });
        }
        return;
    }

    // A failure on the way: no answer, or a non-2xx one that is no answer of
    // the service's. A business failure, a tampered or stale answer is an
    // answer, and nothing stands in for it.
    const bool onTheWay = sent ? nonSuccessStatus(status) && result.reached == Step::None &&
                                     (result.outcome == Outcome::Malformed || result.outcome == Outcome::RequestFailed)
                               : sent.error != HttpError::None;
    // The service's fault too: it is overloaded or failing, whatever it sent.
    const bool failure = onTheWay || status == 429 || status >= 500;
    // A 404 that reached no check and came out Malformed counts here and gets the kept answer; a
    // 503 whose answer did reach a check counts too, but gets none.
    if (settings_.pacing && failure) {
        const pacing::State state = updateState([&](pacing::State& s) {
            pacing::recordFailure(
                s, policy_, now, [this]() { return random_(); }, asked);
        });
        // Replaces the asked value with the pause now in force: notBefore 12000 at now 10000 gives
        // 2000 ms, and one already past gives 0.
        result.retryAfter = std::chrono::milliseconds(std::max<pacing::Millis>(state.notBefore - now, 0));
    }
    if (onTheWay) attachKept(result, note);
}

// The templates are defined only in this source file, so these plain overloads are what other
// files can link to.
bool Pacer::before(VersionResult& result, const Note& note) { return beforeCall(result, note); }
bool Pacer::before(AnnouncementResult& result, const Note& note) { return beforeCall(result, note); }
void Pacer::after(const ServiceRequest& request, const SendOutcome& sent, VersionResult& result, const Note& note) {
    afterCall(request, sent, result, note);
}
void Pacer::after(const ServiceRequest& request, const SendOutcome& sent, AnnouncementResult& result,
                  const Note& note) {
    afterCall(request, sent, result, note);
}

}  // namespace appcheck
