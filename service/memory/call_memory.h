#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcheck/outcome.h"
#include "appcheck/settings.h"
#include "http/cancel.h"
#include "primitives/environment.h"
#include "service/exchange/service_request.h"
#include "service/memory/kept_store.h"
#include "service/memory/pacing.h"

namespace appcheck {

// What the pace reads of one call: its result, how the exchange went, and
// the answer's status and Retry-After field (when an answer came). The one
// mapping from a call to the pace, for the client and the fleet simulation
// alike; the caller adds when the call began and whether it lost time in
// line.
pacing::CallReport reportOf(const CheckResult& result, const SendResult& sent, int status,
                            std::optional<std::string_view> retryAfter);

// What a Client does around each exchange for kept answers and the
// service's pace (Settings: keptAnswersDirectory, keptAnswerMaxAge, pacing,
// backoffBase, backoffCap, minInterval; the app's check-in interval and a
// refresh its user asked for), and when the app's next check-in is due.
// With the defaults it touches no file and every call contacts the service.
//
// Every trouble with the directory says why, in the trace and in the
// result's keptProblem: a directory not used, a kept answer or pause not
// used, an answer or pause that could not be kept.
class CallMemory {
public:
    using Note = std::function<void(std::string_view)>;

    // serviceKey: settings.publicKey as the settings check read it, for
    // the kept answers. cancel (may be null): a cancel of the call ends any wait for the
    // directory's lock. The clocks and the jitter's random numbers are
    // environment's, which must outlive this. Throws InvalidSettings for
    // keptAnswersDirectory when the directory exists but is unfit
    // (KeptStore::unfit).
    CallMemory(const Settings& settings, const RsaPublicKey& serviceKey, const CancelSignal* cancel,
               Environment& environment);

    // Before an exchange: true when the call ends here, with result filled:
    // the kept answer as Verified within the minimum interval, or Throttled
    // (with the kept answer beside it, if there is one). callDeadline: when
    // the call must be over, counted from when it was made (a wait for its
    // turn included); a wait for the directory's lock ends there too.
    bool before(VersionResult& result, const Note& note, std::chrono::steady_clock::time_point callDeadline);
    bool before(AnnouncementResult& result, const Note& note, std::chrono::steady_clock::time_point callDeadline);

    // After an exchange (sent, and result from the checks or the failure):
    // keeps a verified answer, counts a failure on the way or a pause the
    // service asked for, and puts the kept answer beside a failure on the way.
    // A cancelled exchange is no failure: it changes no pause.
    void after(const ServiceRequest& request, const SendResult& sent, VersionResult& result, const Note& note);
    void after(const ServiceRequest& request, const SendResult& sent, AnnouncementResult& result, const Note& note);

    // The app checks in about every interval (0: it says nothing, the
    // default); the policy's windows follow it unless backoffBase and
    // backoffCap were set. Any thread, any time: the next call takes it.
    void setAppInterval(std::chrono::milliseconds interval);
    // The next call is one the app's user asked for: it goes past the
    // minimum interval and the backoff (never past a pause the service
    // asked for), at most once per interval. Any thread, any time.
    void requestRefresh();
    // How long until the app's next check-in is due (0: now). Between calls
    // only, as a call.
    std::chrono::milliseconds nextCheckIn(const Note& note);

private:
    template <typename ResultType>
    bool beforeCall(ResultType& result, const Note& note, std::chrono::steady_clock::time_point callDeadline);
    template <typename ResultType>
    void afterCall(const ServiceRequest& request, const SendResult& sent, ResultType& result, const Note& note);
    // The service's time of the kept answer of the tag's query, when one
    // passes the checks.
    template <typename ResultType>
    std::optional<pacing::Millis> keptTime(const ResultType& tag);
    // Takes the interval the app last gave: the policy follows it.
    void takePolicy();
    // Puts the kept answer of the result's query beside it; false when there
    // is none that passes the checks.
    template <typename ResultType>
    bool attachKept(ResultType& result, const Note& note);

    // The pause in force, a kept one that ends too late cut back (and kept so).
    pacing::State currentState(const char* what, pacing::Millis now, const Note& note);
    // Applies update to the pause, kept in the directory when there is one.
    template <typename Update>
    pacing::State updateState(const char* what, pacing::Millis now, const Note& note, Update update);
    // A trouble with the directory in this call: a trace line "what: text",
    // and a part of the result's keptProblem (each text once per call).
    void trouble(const char* what, const std::string& text, const Note& note);
    // This call's troubles, "; " between them: the result's keptProblem.
    std::string problems() const;

    const Settings& settings_;
    const RsaPublicKey& serviceKey_;
    const CancelSignal* cancel_;
    Environment& environment_;
    // The policy for the interval the app gave (0: none), made again when
    // it changes.
    pacing::Policy policy_;
    std::atomic<std::int64_t> appInterval_{0};
    std::int64_t policyInterval_ = 0;
    std::atomic<bool> refreshRequested_{false};
    bool refreshing_ = false;  // the running call is a refresh
    // The scheduling aid's offset, and the service's time of the last
    // verified answer of each query in this process (milliseconds; the
    // version's first).
    pacing::Schedule schedule_;
    std::optional<pacing::Millis> lastVerified_[2];
    std::uint32_t failuresInRow_ = 0;  // calls whose failure counts, since the last success
    // The running call lost this much of its time waiting for its turn.
    std::chrono::milliseconds lostInLine_{0};
    bool enabled_ = false;  // anything to do at all
    KeptStore store_;
    pacing::State memory_;  // the pause when no directory keeps it
    // The jitter's draws.
    pacing::Random random_;
    // The running call's: when its time is up (counted from when it was
    // made; a wait for the lock ends there), and its troubles with the
    // directory.
    std::chrono::steady_clock::time_point deadline_;
    pacing::Millis callStart_ = 0;  // when the running call began: a backoff counts from there
    pacing::Millis probeEnd_ = 0;   // the running call asks after a pause, until then (claimProbe); 0: not
    std::vector<std::string> troubles_;
};

}  // namespace appcheck
