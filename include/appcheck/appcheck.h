/* appcheck: check in with an application service from C (or through JNI).
 *
 * A client is made from settings once and used for any number of calls; each
 * call makes one signed, encrypted request, verifies the answer and fills a
 * result. Calls on one client run one at a time (give each thread its own
 * client). No C++ exception crosses this interface, and nothing is printed. */
#ifndef APPCHECK_APPCHECK_H
#define APPCHECK_APPCHECK_H

#include <stddef.h>

#include "appcheck/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct appcheck_client appcheck_client;

/* Every text is NUL-terminated and copied by appcheck_client_new; NULL reads
 * as "". See Settings in appcheck/settings.h for what each holds. */
typedef struct appcheck_settings {
    const char* base_url;
    const char* app_key;
    const char* public_key; /* PEM SubjectPublicKeyInfo */
    const char* version_api_code;
    const char* announcement_api_code;
    const char* current_version;
    const char* ca_certificates; /* PEM; NULL or "": the platform's store */
    const char* pinned_keys;     /* "sha256//..." separated by ";" */
    long timeout_ms;             /* 0 or less: 30000 */
} appcheck_settings;

typedef enum appcheck_outcome {
    APPCHECK_VERIFIED = 0,
    APPCHECK_REQUEST_FAILED = 1,
    APPCHECK_BUSINESS_FAILURE = 2,
    APPCHECK_TAMPERED = 3,
    APPCHECK_STALE = 4,
    APPCHECK_MALFORMED = 5,
    /* The call itself could not run: a NULL argument, or out of memory. */
    APPCHECK_CALL_FAILED = 6
} appcheck_outcome;

/* How far the checks of an answer got (Step in appcheck/outcome.h). */
typedef enum appcheck_step {
    APPCHECK_STEP_NONE = 0,
    APPCHECK_STEP_OPENED = 1,
    APPCHECK_STEP_ACCEPTED = 2,
    APPCHECK_STEP_NONCE_MATCHED = 3,
    APPCHECK_STEP_CLOCK_MATCHED = 4
} appcheck_step;

/* Filled by a call; release its texts with appcheck_result_free. Texts from
 * the service are its bytes as sent and may hold NUL bytes: their lengths
 * are given. Every text pointer is non-NULL after a call, except when the
 * outcome is APPCHECK_CALL_FAILED for want of memory. */
typedef struct appcheck_result {
    appcheck_outcome outcome;
    appcheck_step reached;
    char* reason;          /* why, in words; "" when verified */
    char* transport_error; /* "connection refused", "deadline passed", ... for a failed exchange; else "" */
    int code;              /* the service's code, once read */
    char* message;         /* the service's msg (APPCHECK_BUSINESS_FAILURE) */
    size_t message_length;
    long long clock_offset_seconds; /* service time minus local time */
    /* appcheck_check_version, verified: */
    char* latest_version;
    size_t latest_version_length;
    int too_low; /* 1 when the current version orders before the latest */
    /* appcheck_fetch_announcement, verified: */
    char* announcement;
    size_t announcement_length;
} appcheck_result;

/* NULL when settings is NULL or memory ran out. */
APPCHECK_API appcheck_client* appcheck_client_new(const appcheck_settings* settings);
/* Closes the client's connection; NULL is ignored. */
APPCHECK_API void appcheck_client_free(appcheck_client* client);

/* Both fill *result (any earlier content is overwritten, not freed) and
 * return its outcome. */
APPCHECK_API appcheck_outcome appcheck_check_version(appcheck_client* client, appcheck_result* result);
APPCHECK_API appcheck_outcome appcheck_fetch_announcement(appcheck_client* client, appcheck_result* result);

/* Frees the texts of a result and zeroes it; NULL is ignored. */
APPCHECK_API void appcheck_result_free(appcheck_result* result);

/* "Verified", "RequestFailed", ...; a static text. */
APPCHECK_API const char* appcheck_outcome_name(appcheck_outcome outcome);

#ifdef __cplusplus
}
#endif

#endif
