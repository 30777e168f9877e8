#pragma once

#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "appcheck/outcome.h"
#include "http/cancel.h"
#include "service/kept_store.h"
#include "service/pacing.h"
#include "service/service_request.h"
#include "service/service_settings.h"

namespace appcheck {

// What a Client does around each exchange for kept answers and the
// service's pace (Settings: keptAnswersDirectory, keptAnswerMaxAge, pacing,
// backoffBase, backoffCap, minInterval). With the defaults it does nothing
// at all: no file is touched and every call contacts the service.
class Pacer {
public:
    using Note = std::function<void(std::string_view)>;

    // cancel (may be null): a cancel of the call ends any wait for the
    // directory's lock.
    Pacer(const ServiceSettings& settings, const CancelSignal* cancel);

    // Before an exchange: true when the call ends here, with result filled:
    // the kept answer as Verified within the minimum interval, or Throttled
    // (with the kept answer beside it, if there is one).
    bool before(VersionResult& result, const Note& note);
    bool before(AnnouncementResult& result, const Note& note);

    // After an exchange (sent, and result from the checks or the failure):
    // keeps a verified answer, counts a failure on the way or a pause the
    // service asked for, and puts the kept answer beside a failure on the way.
    void after(const ServiceRequest& request, const SendOutcome& sent, VersionResult& result, const Note& note);
    void after(const ServiceRequest& request, const SendOutcome& sent, AnnouncementResult& result, const Note& note);

private:
    template <typename ResultType>
    bool beforeCall(ResultType& result, const Note& note);
    template <typename ResultType>
    void afterCall(const ServiceRequest& request, const SendOutcome& sent, ResultType& result, const Note& note);
    // Puts the kept answer of the result's query beside it; false when there
    // is none that passes the checks.
    template <typename ResultType>
    bool attachKept(ResultType& result, const Note& note);

    pacing::State currentState() const;
    template <typename Update>
    pacing::State updateState(Update update);

    const ServiceSettings& settings_;
    const CancelSignal* cancel_;
    pacing::Settings policy_;
    bool enabled_ = false;  // anything to do at all
    KeptStore store_;
    pacing::State memory_;  // the pause when no directory keeps it
    std::mt19937_64 random_;
};

}  // namespace appcheck
