#pragma once

#include <chrono>
#include <functional>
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

// What a Client does around each exchange for kept answers and the
// service's pace (Settings: keptAnswersDirectory, keptAnswerMaxAge, pacing,
// backoffBase, backoffCap, minInterval). With the defaults it does nothing
// at all: no file is touched and every call contacts the service.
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
    // (with the kept answer beside it, if there is one).
    bool before(VersionResult& result, const Note& note);
    bool before(AnnouncementResult& result, const Note& note);

    // After an exchange (sent, and result from the checks or the failure):
    // keeps a verified answer, counts a failure on the way or a pause the
    // service asked for, and puts the kept answer beside a failure on the way.
    // A cancelled exchange is no failure: it changes no pause.
    void after(const ServiceRequest& request, const SendResult& sent, VersionResult& result, const Note& note);
    void after(const ServiceRequest& request, const SendResult& sent, AnnouncementResult& result, const Note& note);

private:
    template <typename ResultType>
    bool beforeCall(ResultType& result, const Note& note);
    template <typename ResultType>
    void afterCall(const ServiceRequest& request, const SendResult& sent, ResultType& result, const Note& note);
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
    pacing::Settings policy_;
    bool enabled_ = false;  // anything to do at all
    KeptStore store_;
    pacing::State memory_;  // the pause when no directory keeps it
    // The jitter's draws.
    pacing::Random random_;
    // The running call's: when its time is up (a wait for the lock ends
    // there), and its troubles with the directory.
    std::chrono::steady_clock::time_point deadline_;
    pacing::Millis callStart_ = 0;  // when the running call began: a backoff counts from there
    std::vector<std::string> troubles_;
};

}  // namespace appcheck
