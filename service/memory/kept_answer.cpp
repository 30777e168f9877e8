/*
 * Turns a stored record back into a usable result by running it through the same verification as
 * an answer fresh from the service. Both public functions hand one shared template their query
 * name, their configured code and their verify step. The template matches the record's labels
 * first, then verifies the body, then judges the age, and the first step that fails ends it with a
 * reason.
 */
#include "service/memory/kept_answer.h"

#include <limits>
#include <utility>

#include "protocol/protocol.h"
#include "service/exchange/service_request.h"
#include "service/exchange/verification.h"

namespace appcheck {
namespace {

template <typename Kept, typename Verify>
Result<Kept> reopen(const KeptRecord& record, const char* query, const std::string& apiCode, const Settings& settings,
                    const RsaPublicKey& serviceKey, std::int64_t maxAgeSeconds, Environment& environment,
                    Verify verify) {
    // Compared before any decryption, so a record kept under a code that the settings have since
    // changed is turned away cheaply.
    if (record.query != query || record.apiCode != apiCode) {
        return Failure{"the kept answer belongs to another query"};
    }
    // The kept answer as if it had just arrived for a request with the kept
    // nonce; its time is only read, the age is judged here.
    const Url noUrl;
    ServiceRequest request(settings, noUrl, serviceKey, environment);
    request.setApiCode(record.apiCode);
    request.takeKeptAnswer(record.nonce, record.body);
    Kept kept;
    kept.result = verify(request);
    if (!kept.result.verified()) {
        return Failure{"the kept answer does not pass the checks: " + kept.result.reason};
    }
    // offset = service time - local time, saturating: the age is its negation.
    const std::int64_t offset = kept.result.clockOffsetSeconds;
    if (offset > protocol::kClockWindowSeconds) {
        return Failure{"the kept answer's time lies in the future"};
    }
    // Negating the lowest 64-bit value would overflow, so it becomes the largest age instead. An
    // offset of -4000 gives an age of 4000, refused when maxAgeSeconds is 3600; an offset of 5, if
    // the window allows it, gives -5, so callers can see a negative age.
    kept.ageSeconds =
        offset == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -offset;
    if (kept.ageSeconds > maxAgeSeconds) {
        return Failure{"the kept answer is older than allowed (" + std::to_string(kept.ageSeconds) + " s)"};
    }
    // Verified, the answer's time was read: the checks opened it once.
    kept.serviceTime = request.checkTime()->serviceSeconds;
    // Cleared only after the age is taken from it: for a kept answer this number mostly measures
    // elapsed time, not clock error.
    kept.result.clockOffsetSeconds = 0;
    return kept;
}

}  // namespace

Result<KeptVersion> reopenKeptVersion(const KeptRecord& record, const Settings& settings,
                                      const RsaPublicKey& serviceKey, std::int64_t maxAgeSeconds,
                                      Environment& environment) {
    return reopen<KeptVersion>(record, kVersionQuery, settings.versionApiCode, settings, serviceKey, maxAgeSeconds,
                               environment,
                               [&](ServiceRequest& request) { return verifyVersionAnswer(request, settings); });
}

Result<KeptAnnouncement> reopenKeptAnnouncement(const KeptRecord& record, const Settings& settings,
                                                const RsaPublicKey& serviceKey, std::int64_t maxAgeSeconds,
                                                Environment& environment) {
    return reopen<KeptAnnouncement>(record, kAnnouncementQuery, settings.announcementApiCode, settings, serviceKey,
                                    maxAgeSeconds, environment,
                                    [](ServiceRequest& request) { return verifyAnnouncementAnswer(request); });
}

}  // namespace appcheck
