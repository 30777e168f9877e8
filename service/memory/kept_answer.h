#pragma once

#include <cstdint>

#include "appcheck/outcome.h"
#include "appcheck/settings.h"
#include "primitives/environment.h"
#include "primitives/result.h"
#include "primitives/rsa.h"
#include "service/memory/kept_store.h"

namespace appcheck {

// A kept answer read back and believed only after the checks a fresh one
// passes: it opens with the service key to one JSON object, its code is 200,
// it echoes the kept nonce, its time is a count of seconds and its msg is a
// text. The record's query and endpoint must be the ones asked about now,
// but those lines are not sealed: the key vouches for the body (and the
// nonce of the request that fetched it), not for which query it answered,
// which rests on the directory's privacy. Its age is the service's own
// signed time against the local clock, never a file's date; older than
// maxAgeSeconds, or more than the clock window in the future, it is
// refused.
struct KeptVersion {
    VersionResult result;          // Verified, with the kept values
    std::int64_t ageSeconds = 0;   // local time minus the answer's time
    std::int64_t serviceTime = 0;  // the answer's time, Unix seconds
};
struct KeptAnnouncement {
    AnnouncementResult result;
    std::int64_t ageSeconds = 0;
    std::int64_t serviceTime = 0;
};

// The kept answer, or why the record is not a genuine, fitting answer young
// enough. serviceKey: settings.publicKey as the settings check read it. The
// local clock is environment's.
Result<KeptVersion> reopenKeptVersion(const KeptRecord& record, const Settings& settings,
                                      const RsaPublicKey& serviceKey, std::int64_t maxAgeSeconds,
                                      Environment& environment);
Result<KeptAnnouncement> reopenKeptAnnouncement(const KeptRecord& record, const Settings& settings,
                                                const RsaPublicKey& serviceKey, std::int64_t maxAgeSeconds,
                                                Environment& environment);

// The query names kept answers are filed under.
inline constexpr const char* kVersionQuery = "version";
inline constexpr const char* kAnnouncementQuery = "announcement";

}  // namespace appcheck
