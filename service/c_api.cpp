// The C interface: a thin layer over Client that copies results into
// malloc'd texts and lets no exception out.

#include "appcheck/appcheck.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "appcheck/client.h"

// The C codes are the C++ enumerators' values, so results convert by cast.
static_assert(static_cast<int>(appcheck::Outcome::Verified) == APPCHECK_VERIFIED);
static_assert(static_cast<int>(appcheck::Outcome::RequestFailed) == APPCHECK_REQUEST_FAILED);
static_assert(static_cast<int>(appcheck::Outcome::BusinessFailure) == APPCHECK_BUSINESS_FAILURE);
static_assert(static_cast<int>(appcheck::Outcome::Tampered) == APPCHECK_TAMPERED);
static_assert(static_cast<int>(appcheck::Outcome::Stale) == APPCHECK_STALE);
static_assert(static_cast<int>(appcheck::Outcome::Malformed) == APPCHECK_MALFORMED);
static_assert(static_cast<int>(appcheck::Step::None) == APPCHECK_STEP_NONE);
static_assert(static_cast<int>(appcheck::Step::Opened) == APPCHECK_STEP_OPENED);
static_assert(static_cast<int>(appcheck::Step::Accepted) == APPCHECK_STEP_ACCEPTED);
static_assert(static_cast<int>(appcheck::Step::NonceMatched) == APPCHECK_STEP_NONCE_MATCHED);
static_assert(static_cast<int>(appcheck::Step::ClockMatched) == APPCHECK_STEP_CLOCK_MATCHED);

struct appcheck_client {
    appcheck::Client client;
};

namespace {

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A malloc'd copy with a NUL after it; nullptr when memory ran out.
char* copyOf(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void zero(appcheck_result* result) { std::memset(result, 0, sizeof *result); }

void callFailed(appcheck_result* result) {
    appcheck_result_free(result);
    result->outcome = APPCHECK_CALL_FAILED;
    // Out of memory, the reason may be missing too.
    result->reason = copyOf("out of memory");
}

// Fills result from a C++ result; false when a copy could not be made.
bool fill(const appcheck::CheckResult& from, appcheck_result* result) {
    result->outcome = static_cast<appcheck_outcome>(from.outcome);
    result->reached = static_cast<appcheck_step>(from.reached);
    result->code = from.code;
    result->clock_offset_seconds = from.clockOffsetSeconds;
    result->reason = copyOf(from.reason);
    result->transport_error = copyOf(from.transportError);
    result->message = copyOf(from.message);
    result->message_length = from.message.size();
    return result->reason != nullptr && result->transport_error != nullptr && result->message != nullptr;
}

// Runs call on client into result, catching everything.
template <typename Call>
appcheck_outcome run(appcheck_client* client, appcheck_result* result, Call call) {
    if (result == nullptr) return APPCHECK_CALL_FAILED;
    zero(result);
    if (client == nullptr) {
        result->outcome = APPCHECK_CALL_FAILED;
        result->reason = copyOf("no client");
        return APPCHECK_CALL_FAILED;
    }
    try {
        if (!call(client->client, result)) callFailed(result);
    } catch (...) {
        callFailed(result);
    }
    return result->outcome;
}

}  // namespace

extern "C" {

appcheck_client* appcheck_client_new(const appcheck_settings* settings) {
    if (settings == nullptr) return nullptr;
    try {
        appcheck::Settings values;
        values.baseUrl = textOf(settings->base_url);
        values.appKey = textOf(settings->app_key);
        values.publicKey = textOf(settings->public_key);
        values.versionApiCode = textOf(settings->version_api_code);
        values.announcementApiCode = textOf(settings->announcement_api_code);
        values.currentVersion = textOf(settings->current_version);
        values.caCertificates = textOf(settings->ca_certificates);
        values.pinnedKeys = textOf(settings->pinned_keys);
        if (settings->timeout_ms > 0) values.timeout = std::chrono::milliseconds(settings->timeout_ms);
        return new appcheck_client{appcheck::Client(std::move(values))};
    } catch (...) {
        return nullptr;
    }
}

void appcheck_client_free(appcheck_client* client) { delete client; }

appcheck_outcome appcheck_check_version(appcheck_client* client, appcheck_result* result) {
    return run(client, result, [](appcheck::Client& c, appcheck_result* out) {
        const appcheck::VersionResult version = c.checkVersion();
        if (!fill(version, out)) return false;
        out->latest_version = copyOf(version.latestVersion);
        out->latest_version_length = version.latestVersion.size();
        out->too_low = version.tooLow ? 1 : 0;
        out->announcement = copyOf(std::string());
        return out->latest_version != nullptr && out->announcement != nullptr;
    });
}

appcheck_outcome appcheck_fetch_announcement(appcheck_client* client, appcheck_result* result) {
    return run(client, result, [](appcheck::Client& c, appcheck_result* out) {
        const appcheck::AnnouncementResult announcement = c.fetchAnnouncement();
        if (!fill(announcement, out)) return false;
        out->announcement = copyOf(announcement.text);
        out->announcement_length = announcement.text.size();
        out->latest_version = copyOf(std::string());
        return out->announcement != nullptr && out->latest_version != nullptr;
    });
}

void appcheck_result_free(appcheck_result* result) {
    if (result == nullptr) return;
    std::free(result->reason);
    std::free(result->transport_error);
    std::free(result->message);
    std::free(result->latest_version);
    std::free(result->announcement);
    zero(result);
}

const char* appcheck_outcome_name(appcheck_outcome outcome) {
    switch (outcome) {
        case APPCHECK_VERIFIED: return "Verified";
        case APPCHECK_REQUEST_FAILED: return "RequestFailed";
        case APPCHECK_BUSINESS_FAILURE: return "BusinessFailure";
        case APPCHECK_TAMPERED: return "Tampered";
        case APPCHECK_STALE: return "Stale";
        case APPCHECK_MALFORMED: return "Malformed";
        case APPCHECK_CALL_FAILED: return "CallFailed";
    }
    return "Unknown";
}

}  // extern "C"
