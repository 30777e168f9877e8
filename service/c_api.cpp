// The C interface: a thin layer over Client that copies results into
// malloc'd texts and lets no exception out.

#include "appcheck/appcheck.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <system_error>

#include "appcheck/client.h"
#include "appcheck/printable.h"

// The C codes are the C++ enumerators' values, so results convert by cast.
static_assert(static_cast<int>(appcheck::Outcome::NotChecked) == APPCHECK_NOT_CHECKED);
static_assert(static_cast<int>(appcheck::Outcome::Verified) == APPCHECK_VERIFIED);
static_assert(static_cast<int>(appcheck::Outcome::RequestFailed) == APPCHECK_REQUEST_FAILED);
static_assert(static_cast<int>(appcheck::Outcome::BusinessFailure) == APPCHECK_BUSINESS_FAILURE);
static_assert(static_cast<int>(appcheck::Outcome::Tampered) == APPCHECK_TAMPERED);
static_assert(static_cast<int>(appcheck::Outcome::Stale) == APPCHECK_STALE);
static_assert(static_cast<int>(appcheck::Outcome::Malformed) == APPCHECK_MALFORMED);
static_assert(static_cast<int>(appcheck::Outcome::CallFailed) == APPCHECK_CALL_FAILED);
static_assert(static_cast<int>(appcheck::Outcome::Throttled) == APPCHECK_THROTTLED);
static_assert(static_cast<int>(appcheck::Step::None) == APPCHECK_STEP_NONE);
static_assert(static_cast<int>(appcheck::Step::Opened) == APPCHECK_STEP_OPENED);
static_assert(static_cast<int>(appcheck::Step::Accepted) == APPCHECK_STEP_ACCEPTED);
static_assert(static_cast<int>(appcheck::Step::NonceMatched) == APPCHECK_STEP_NONCE_MATCHED);
static_assert(static_cast<int>(appcheck::Step::ClockMatched) == APPCHECK_STEP_CLOCK_MATCHED);
static_assert(static_cast<int>(appcheck::TransportKind::None) == APPCHECK_TRANSPORT_NONE);
static_assert(static_cast<int>(appcheck::TransportKind::BadUrl) == APPCHECK_TRANSPORT_BAD_URL);
static_assert(static_cast<int>(appcheck::TransportKind::NameNotResolved) == APPCHECK_TRANSPORT_NAME_NOT_RESOLVED);
static_assert(static_cast<int>(appcheck::TransportKind::Refused) == APPCHECK_TRANSPORT_REFUSED);
static_assert(static_cast<int>(appcheck::TransportKind::Unreachable) == APPCHECK_TRANSPORT_UNREACHABLE);
static_assert(static_cast<int>(appcheck::TransportKind::ConnectFailed) == APPCHECK_TRANSPORT_CONNECT_FAILED);
static_assert(static_cast<int>(appcheck::TransportKind::SendFailed) == APPCHECK_TRANSPORT_SEND_FAILED);
static_assert(static_cast<int>(appcheck::TransportKind::Timeout) == APPCHECK_TRANSPORT_TIMEOUT);
static_assert(static_cast<int>(appcheck::TransportKind::ReceiveFailed) == APPCHECK_TRANSPORT_RECEIVE_FAILED);
static_assert(static_cast<int>(appcheck::TransportKind::Malformed) == APPCHECK_TRANSPORT_MALFORMED);
static_assert(static_cast<int>(appcheck::TransportKind::TooLarge) == APPCHECK_TRANSPORT_TOO_LARGE);
static_assert(static_cast<int>(appcheck::TransportKind::Truncated) == APPCHECK_TRANSPORT_TRUNCATED);
static_assert(static_cast<int>(appcheck::TransportKind::TlsHandshake) == APPCHECK_TRANSPORT_TLS_HANDSHAKE);
static_assert(static_cast<int>(appcheck::TransportKind::TlsVerification) == APPCHECK_TRANSPORT_TLS_VERIFICATION);
static_assert(static_cast<int>(appcheck::TransportKind::TlsPinMismatch) == APPCHECK_TRANSPORT_TLS_PIN_MISMATCH);
static_assert(static_cast<int>(appcheck::TransportKind::TlsTrustStore) == APPCHECK_TRANSPORT_TLS_TRUST_STORE);
static_assert(static_cast<int>(appcheck::TransportKind::HttpStatus) == APPCHECK_TRANSPORT_HTTP_STATUS);
static_assert(static_cast<int>(appcheck::TransportKind::ContentEncoding) == APPCHECK_TRANSPORT_CONTENT_ENCODING);
static_assert(static_cast<int>(appcheck::TransportKind::ProxyProtocol) == APPCHECK_TRANSPORT_PROXY_PROTOCOL);
static_assert(static_cast<int>(appcheck::TransportKind::Cancelled) == APPCHECK_TRANSPORT_CANCELLED);

struct appcheck_client {
    appcheck::Client client;
};

namespace {

// The sizes of each struct's forms this library knows, oldest first (the
// rules are at the top of appcheck.h). The newest is the whole struct: a
// member appended without a new form stops the build here.
constexpr std::size_t kSettingsForms[] = {APPCHECK_SETTINGS_SIZE_2_0};
constexpr std::size_t kResultForms[] = {APPCHECK_RESULT_SIZE_2_0};
constexpr std::size_t kProblemForms[] = {APPCHECK_SETTINGS_PROBLEM_SIZE_2_0};
static_assert(std::size(kSettingsForms) > 0 &&
              kSettingsForms[std::size(kSettingsForms) - 1] == sizeof(appcheck_settings));
static_assert(std::size(kResultForms) > 0 && kResultForms[std::size(kResultForms) - 1] == sizeof(appcheck_result));
static_assert(std::size(kProblemForms) > 0 &&
              kProblemForms[std::size(kProblemForms) - 1] == sizeof(appcheck_settings_problem));

enum class Form {
    Known,  // the size of a form this library knows
    Newer,  // larger than all of them: a newer header's
    None,   // no form's size: refused
};

template <typename Struct, std::size_t N>
Form formOf(std::size_t structSize, const std::size_t (&forms)[N]) {
    for (const std::size_t form : forms) {
        if (structSize == form) return Form::Known;
    }
    // A later form is a whole struct too: larger than this library's, and a
    // multiple of its alignment (which a later form can only raise).
    if (structSize > forms[N - 1] && structSize <= APPCHECK_STRUCT_SIZE_MAX && structSize % alignof(Struct) == 0) {
        return Form::Newer;
    }
    return Form::None;
}

bool isForm(const appcheck_result* result) {
    return result != nullptr && formOf<appcheck_result>(result->struct_size, kResultForms) != Form::None;
}

// Every text member of a result: freed by appcheck_result_free, and freed
// at once when the caller's struct is too short to hold it.
constexpr std::size_t kResultTexts[] = {
    offsetof(appcheck_result, reason),       offsetof(appcheck_result, transport_error),
    offsetof(appcheck_result, message),      offsetof(appcheck_result, latest_version),
    offsetof(appcheck_result, announcement), offsetof(appcheck_result, kept_problem),
};

// Texts for when memory runs out, so that even then no text is NULL. They
// are never passed to free.
char gNoText[1] = "";
char gOutOfMemory[] = "out of memory";

char*& textAt(appcheck_result& result, std::size_t offset) {
    return *reinterpret_cast<char**>(reinterpret_cast<unsigned char*>(&result) + offset);
}

void freeText(char* text) {
    if (text != gNoText && text != gOutOfMemory) std::free(text);
}

bool covers(std::size_t structSize, std::size_t offset, std::size_t size) { return offset + size <= structSize; }

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A malloc'd copy with a NUL after it; nullptr when memory ran out.
char* copyOf(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A result as the library knows it, with every text set: "" unless given.
appcheck_result initialResult() {
    appcheck_result result = APPCHECK_RESULT_INIT;
    for (const std::size_t offset : kResultTexts) textAt(result, offset) = gNoText;
    return result;
}

// APPCHECK_CALL_FAILED with reason, every other text "".
appcheck_result callFailed(const char* reason) {
    appcheck_result result = initialResult();
    result.outcome = APPCHECK_CALL_FAILED;
    char* copy = copyOf(reason);
    result.reason = copy != nullptr ? copy : gOutOfMemory;
    return result;
}

// Frees the texts of a caller's result that its struct_size covers: those
// an earlier call left (or NULL, from APPCHECK_RESULT_INIT).
void freeCallersTexts(appcheck_result& result, std::size_t structSize) {
    for (const std::size_t offset : kResultTexts) {
        if (covers(structSize, offset, sizeof(char*))) freeText(textAt(result, offset));
    }
}

// Frees every text of a result the library filled, on its own side.
void freeTexts(appcheck_result& result) {
    for (const std::size_t offset : kResultTexts) {
        freeText(textAt(result, offset));
        textAt(result, offset) = nullptr;
    }
}

// Hands a filled result to the caller's struct: what an earlier call left in
// it is freed, the members its struct_size covers are copied, the texts it
// cannot hold are freed here.
void deliver(appcheck_result& filled, appcheck_result* to) {
    const std::size_t size = to->struct_size;
    freeCallersTexts(*to, size);
    for (const std::size_t offset : kResultTexts) {
        if (!covers(size, offset, sizeof(char*))) {
            freeText(textAt(filled, offset));
            textAt(filled, offset) = nullptr;
        }
    }
    filled.struct_size = size;
    std::memcpy(to, &filled, std::min(size, sizeof filled));
}

// Fills result from a C++ result; false when a copy could not be made.
bool fill(const appcheck::CheckResult& from, appcheck_result& result) {
    result.outcome = static_cast<appcheck_outcome>(from.outcome);
    result.kept = from.kept ? 1 : 0;
    result.kept_age_seconds = from.keptAgeSeconds;
    result.retry_after_ms = from.retryAfter.count();
    result.reached = static_cast<appcheck_step>(from.reached);
    result.code = from.code;
    result.clock_offset_seconds = from.clockOffsetSeconds;
    result.reason = copyOf(from.reason);
    result.transport_error = copyOf(from.transportError);
    result.message = copyOf(from.message);
    result.message_length = from.message.size();
    result.http_status = from.httpStatus;
    result.transport_kind = static_cast<appcheck_transport_kind>(from.transportKind);
    result.kept_problem = copyOf(from.keptProblem);
    return result.reason != nullptr && result.transport_error != nullptr && result.message != nullptr &&
           result.kept_problem != nullptr;
}

// Runs call on client into result, catching everything. Whatever happens,
// every text the caller's struct holds is set.
template <typename Call>
appcheck_outcome run(appcheck_client* client, appcheck_result* result, Call call) {
    if (!isForm(result)) return APPCHECK_CALL_FAILED;
    if (client == nullptr) {
        appcheck_result failed = callFailed("no client");
        deliver(failed, result);
        return APPCHECK_CALL_FAILED;
    }
    appcheck_result filled = initialResult();
    try {
        if (!call(client->client, filled)) {
            freeTexts(filled);
            filled = callFailed("out of memory");
        }
    } catch (...) {
        freeTexts(filled);
        filled = callFailed("out of memory");
    }
    // A copy that failed left its member NULL: "" instead.
    for (const std::size_t offset : kResultTexts) {
        if (textAt(filled, offset) == nullptr) textAt(filled, offset) = gNoText;
    }
    deliver(filled, result);
    return filled.outcome;
}

// Settings as the library knows them: the caller's members, and the
// defaults of those its form lacks. nullptr when they could be read, else
// the rule struct_size breaks.
const char* readSettings(const appcheck_settings& from, appcheck_settings& to) {
    to = APPCHECK_SETTINGS_INIT;
    const std::size_t size = from.struct_size;
    switch (formOf<appcheck_settings>(size, kSettingsForms)) {
        case Form::None:
            return size < kSettingsForms[0]
                       ? "struct_size is smaller than the first form of appcheck_settings: start it from "
                         "APPCHECK_SETTINGS_INIT"
                       : "struct_size is the size of no form of appcheck_settings (it ends inside a member, or is "
                         "too large): start it from APPCHECK_SETTINGS_INIT";
        case Form::Newer: {
            // Members of a newer form are refused unless at their defaults
            // (all zero): a setting is never silently dropped.
            const auto* bytes = reinterpret_cast<const unsigned char*>(&from);
            if (std::any_of(bytes + sizeof to, bytes + size, [](unsigned char byte) { return byte != 0; })) {
                return "members that this library (" APPCHECK_VERSION_TEXT
                       ") does not know of are set: a newer appcheck is needed for them";
            }
            break;
        }
        case Form::Known: break;
    }
    std::memcpy(&to, &from, std::min(size, sizeof to));
    to.struct_size = sizeof to;
    return nullptr;
}

// The C member a Settings member is given as.
const char* memberNameOf(const std::string& setting) {
    static const struct {
        const char* cxx;
        const char* c;
    } kNames[] = {
        {"baseUrl", "base_url"},
        {"appKey", "app_key"},
        {"publicKey", "public_key"},
        {"versionApiCode", "version_api_code"},
        {"announcementApiCode", "announcement_api_code"},
        {"currentVersion", "current_version"},
        {"caCertificates", "ca_certificates"},
        {"pinnedKeys", "pinned_keys"},
        {"timeout", "timeout_ms"},
        {"proxy", "proxy"},
        {"keptAnswersDirectory", "kept_answers_directory"},
        {"keptAnswerMaxAge", "kept_answer_max_age_seconds"},
        {"backoffBase", "backoff_base_ms"},
        {"backoffCap", "backoff_cap_ms"},
        {"minInterval", "min_interval_seconds"},
    };
    for (const auto& name : kNames) {
        if (setting == name.cxx) return name.c;
    }
    return "";
}

// Copies text into a fixed buffer, cut to fit and NUL-terminated.
template <std::size_t N>
void copyInto(char (&buffer)[N], const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= N) length = N - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Fills the caller's problem, as far as its struct_size reaches.
void report(appcheck_settings_problem* problem, const char* setting, const char* rule) {
    if (problem == nullptr || formOf<appcheck_settings_problem>(problem->struct_size, kProblemForms) == Form::None) {
        return;
    }
    copyInto(problem->setting, setting);
    copyInto(problem->rule, rule);
}

}  // namespace

extern "C" {

unsigned long appcheck_version(void) { return APPCHECK_VERSION_NUMBER; }

appcheck_client* appcheck_client_new(const appcheck_settings* given) { return appcheck_client_create(given, nullptr); }

appcheck_client* appcheck_client_create(const appcheck_settings* given, appcheck_settings_problem* problem) {
    if (given == nullptr) {
        report(problem, "", "no settings");
        return nullptr;
    }
    appcheck_settings settings;
    if (const char* refused = readSettings(*given, settings)) {
        report(problem, "struct_size", refused);
        return nullptr;
    }
    try {
        appcheck::Settings values;
        values.baseUrl = textOf(settings.base_url);
        values.appKey = textOf(settings.app_key);
        values.publicKey = textOf(settings.public_key);
        values.versionApiCode = textOf(settings.version_api_code);
        values.announcementApiCode = textOf(settings.announcement_api_code);
        values.currentVersion = textOf(settings.current_version);
        values.caCertificates = textOf(settings.ca_certificates);
        values.pinnedKeys = textOf(settings.pinned_keys);
        values.timeout = std::chrono::milliseconds(settings.timeout_ms);
        values.proxy = textOf(settings.proxy);
        values.keptAnswersDirectory = textOf(settings.kept_answers_directory);
        if (settings.kept_answer_max_age_seconds > 0) {
            values.keptAnswerMaxAge = std::chrono::seconds(settings.kept_answer_max_age_seconds);
        }
        values.pacing = settings.pacing != 0;
        if (settings.backoff_base_ms > 0) values.backoffBase = std::chrono::milliseconds(settings.backoff_base_ms);
        if (settings.backoff_cap_ms > 0) values.backoffCap = std::chrono::milliseconds(settings.backoff_cap_ms);
        if (settings.min_interval_seconds > 0) values.minInterval = std::chrono::seconds(settings.min_interval_seconds);
        return new appcheck_client{appcheck::Client(std::move(values))};
    } catch (const appcheck::InvalidSettings& invalid) {
        report(problem, memberNameOf(invalid.setting()), invalid.rule().c_str());
        return nullptr;
    } catch (const std::system_error& failure) {
        report(problem, "", failure.what());
        return nullptr;
    } catch (...) {
        report(problem, "", "out of memory");
        return nullptr;
    }
}

void appcheck_client_free(appcheck_client* client) { delete client; }

int appcheck_cancel(appcheck_client* client) {
    if (client == nullptr) return 0;
    try {
        return client->client.cancel() ? 1 : 0;
    } catch (...) {
        return 0;  // a mutex that could not be locked
    }
}

appcheck_outcome appcheck_check_version(appcheck_client* client, appcheck_result* result) {
    return run(client, result, [](appcheck::Client& c, appcheck_result& out) {
        const appcheck::VersionResult version = c.checkVersion();
        if (!fill(version, out)) return false;
        out.latest_version = copyOf(version.latestVersion);
        out.latest_version_length = version.latestVersion.size();
        out.too_low = version.tooLow ? 1 : 0;
        return out.latest_version != nullptr;
    });
}

appcheck_outcome appcheck_fetch_announcement(appcheck_client* client, appcheck_result* result) {
    return run(client, result, [](appcheck::Client& c, appcheck_result& out) {
        const appcheck::AnnouncementResult announcement = c.fetchAnnouncement();
        if (!fill(announcement, out)) return false;
        out.announcement = copyOf(announcement.text);
        out.announcement_length = announcement.text.size();
        return out.announcement != nullptr;
    });
}

void appcheck_result_free(appcheck_result* result) {
    if (!isForm(result)) return;
    const std::size_t size = result->struct_size;
    freeCallersTexts(*result, size);
    appcheck_result initial = APPCHECK_RESULT_INIT;
    initial.struct_size = size;
    std::memcpy(result, &initial, std::min(size, sizeof initial));
}

void appcheck_set_check_in_interval(appcheck_client* client, long long seconds) {
    if (client == nullptr) return;
    client->client.setCheckInInterval(std::chrono::seconds(std::max(seconds, 0LL)));
}

void appcheck_request_refresh(appcheck_client* client) {
    if (client != nullptr) client->client.requestRefresh();
}

long long appcheck_next_check_in_ms(appcheck_client* client) {
    if (client == nullptr) return 0;
    try {
        return static_cast<long long>(client->client.nextCheckIn().count());
    } catch (...) {
        return 0;  // out of memory, or a mutex that could not be locked
    }
}

int appcheck_set_trace(appcheck_client* client, appcheck_trace_fn trace, void* user_data) {
    if (client == nullptr) return 0;
    client->client.setTrace(nullptr);
    if (trace == nullptr) return 1;
    try {
        // A line that cannot be made (out of memory), or a callback that
        // throws (one written in C++), loses that line only: the client
        // catches what its trace throws.
        client->client.setTrace([trace, user_data](std::string_view line) {
            const std::string shown = appcheck::printableServiceText(line);
            trace(shown.c_str(), user_data);
        });
    } catch (...) {
        return 0;
    }
    return 1;
}

const char* appcheck_outcome_name(appcheck_outcome outcome) {
    // A value no enumerator has is named by the C++ function too ("Unknown").
    return appcheck::toString(static_cast<appcheck::Outcome>(outcome));
}

const char* appcheck_transport_kind_name(appcheck_transport_kind kind) {
    if (kind < APPCHECK_TRANSPORT_NONE || kind > APPCHECK_TRANSPORT_CANCELLED) return "unknown";
    return appcheck::toString(static_cast<appcheck::TransportKind>(kind));
}

}  // extern "C"
