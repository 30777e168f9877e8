#pragma once

// The C interface's settings holding the same values as a C++ Settings, for
// tests that make a client both ways. The texts point into settings, which
// must outlive the result.

#include "appcheck/appcheck.h"
#include "appcheck/settings.h"

namespace appcheck::test {

inline appcheck_settings cSettingsOf(const Settings& settings) {
    appcheck_settings c = APPCHECK_SETTINGS_INIT;
    c.base_url = settings.baseUrl.c_str();
    c.app_key = settings.appKey.c_str();
    c.public_key = settings.publicKey.c_str();
    c.version_api_code = settings.versionApiCode.c_str();
    c.announcement_api_code = settings.announcementApiCode.c_str();
    c.current_version = settings.currentVersion.c_str();
    c.ca_certificates = settings.caCertificates.c_str();
    c.pinned_keys = settings.pinnedKeys.c_str();
    c.timeout_ms = static_cast<long>(settings.timeout.count());
    c.proxy = settings.proxy.c_str();
    c.kept_answers_directory = settings.keptAnswersDirectory.c_str();
    c.kept_answer_max_age_seconds = settings.keptAnswerMaxAge.count();
    c.pacing = settings.pacing ? 1 : 0;
    c.backoff_base_ms = static_cast<long>(settings.backoffBase.count());
    c.backoff_cap_ms = static_cast<long>(settings.backoffCap.count());
    c.min_interval_seconds = settings.minInterval.count();
    return c;
}

}  // namespace appcheck::test
