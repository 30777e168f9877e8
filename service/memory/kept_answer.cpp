#include "service/memory/kept_answer.h"

#include <limits>
#include <utility>

#include "protocol/protocol.h"
#include "service/exchange/service_request.h"
#include "service/exchange/verification.h"

namespace appcheck {
namespace {

// The kept answer as if it had just arrived for a request with the kept
// nonce. The clock check only reads the time: the caller judges the age.
class KeptAnswerRequest : public ServiceRequest {
public:
    KeptAnswerRequest(const ServiceSettings& settings, const KeptRecord& record, Environment& environment)
        : ServiceRequest(settings, nullptr, environment) {
        apiCode_ = record.apiCode;
        safeCode_ = record.nonce;
        setResponseBody(record.body);
    }

    Result<ClockReading> checkTime() override {
        Result<ClockReading> reading = ServiceRequest::checkTime();
        if (reading) {
            serviceTime_ = now() + reading->offsetSeconds;
            reading->withinWindow = true;
        }
        return reading;
    }

    std::int64_t serviceTime() const { return serviceTime_; }

private:
    std::int64_t serviceTime_ = 0;
};

template <typename Kept, typename Verify>
std::optional<Kept> reopen(const KeptRecord& record, const char* query, const std::string& apiCode,
                           const ServiceSettings& settings, std::int64_t maxAgeSeconds, std::string& why,
                           Environment& environment, Verify verify) {
    if (record.query != query || record.apiCode != apiCode) {
        why = "the kept answer belongs to another query";
        return std::nullopt;
    }
    KeptAnswerRequest request(settings, record, environment);
    Kept kept;
    kept.result = verify(request);
    if (!kept.result.verified()) {
        why = "the kept answer does not pass the checks: " + kept.result.reason;
        return std::nullopt;
    }
    // offset = service time - local time, saturating: the age is its negation.
    const std::int64_t offset = kept.result.clockOffsetSeconds;
    if (offset > protocol::kClockWindowSeconds) {
        why = "the kept answer's time lies in the future";
        return std::nullopt;
    }
    kept.ageSeconds =
        offset == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -offset;
    if (kept.ageSeconds > maxAgeSeconds) {
        why = "the kept answer is older than allowed (" + std::to_string(kept.ageSeconds) + " s)";
        return std::nullopt;
    }
    kept.serviceTime = request.serviceTime();
    kept.result.clockOffsetSeconds = 0;
    return kept;
}

}  // namespace

std::optional<KeptVersion> reopenKeptVersion(const KeptRecord& record, const ServiceSettings& settings,
                                             std::int64_t maxAgeSeconds, std::string& why, Environment& environment) {
    return reopen<KeptVersion>(record, kVersionQuery, settings.versionApiCode, settings, maxAgeSeconds, why,
                               environment,
                               [&](ServiceRequest& request) { return verifyVersionAnswer(request, settings); });
}

std::optional<KeptAnnouncement> reopenKeptAnnouncement(const KeptRecord& record, const ServiceSettings& settings,
                                                       std::int64_t maxAgeSeconds, std::string& why,
                                                       Environment& environment) {
    return reopen<KeptAnnouncement>(record, kAnnouncementQuery, settings.announcementApiCode, settings, maxAgeSeconds,
                                    why, environment,
                                    [](ServiceRequest& request) { return verifyAnnouncementAnswer(request); });
}

}  // namespace appcheck
