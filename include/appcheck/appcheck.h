/** @file
 * appcheck: check in with an application service from C (or through JNI).
 *
 * A client is made from settings once and used for any number of calls; each
 * call makes one signed, encrypted request, verifies the answer and fills a
 * result. Any thread may use a client: calls on one client from several
 * threads take turns, first come first served, each still bounded by its
 * own timeout_ms counted from when it was made (a call whose deadline passes
 * while it waits ends with APPCHECK_CALL_FAILED, reason "another call on
 * this client ran past this call's deadline", and contacts no one); a client
 * per thread runs calls side by side. appcheck_cancel and appcheck_set_trace
 * may come from any thread at any time; appcheck_client_free only once no
 * call runs or waits. No C++ exception crosses this interface, and nothing
 * is printed.
 *
 * How this interface grows without breaking programs built against an older
 * one (NEWS lists every change a caller can see, by version):
 * - The client is opaque: made and freed by the library only.
 * - The three structs a caller fills or receives, appcheck_settings,
 *   appcheck_result and appcheck_settings_problem, start with struct_size,
 *   the size of the struct as the caller's program was compiled. Start every
 *   one from its INIT macro or init function, which set it (and every other
 *   member to its default):
 *       appcheck_settings s = APPCHECK_SETTINGS_INIT;
 *       appcheck_result r = APPCHECK_RESULT_INIT;
 *   Each struct has forms: its first form is the whole struct as 2.0.0 has
 *   it (APPCHECK_SETTINGS_SIZE_2_0, ...), and a later minor version may
 *   append members, which makes a new form. Members are only ever appended,
 *   each laid out with no padding before it, so that the bytes past a form
 *   are all members. What the library makes of a caller's struct_size:
 *   - The size of a form it knows: it reads and writes exactly that form's
 *     members; those the caller's form lacks keep their defaults.
 *   - Larger than every form it knows (a program built against a newer
 *     header): settings are accepted only when every byte past the forms it
 *     knows is zero, that is, when every member it does not know of is at
 *     its default; else they are refused, naming struct_size, so that no
 *     setting is ever silently dropped (a proxy set and ignored would mean
 *     connecting directly). A result or a settings problem is the library's
 *     to write: it writes the members it knows and leaves the rest as the
 *     caller's INIT set them.
 *   - Anything else is no form: smaller than the first form, between two
 *     forms (ending inside a member), not a multiple of the struct's
 *     alignment, or above APPCHECK_STRUCT_SIZE_MAX. It is refused whole:
 *     appcheck_client_create makes no client (problem: "struct_size"), a
 *     call returns APPCHECK_CALL_FAILED and writes nothing into the result.
 *   Why sized structs rather than opaque objects with a setter per member:
 *   a caller keeps plain assignments, results stay readable as plain
 *   members (also from JNI glue or a debugger), and the cost is one line at
 *   each declaration.
 * - New enumerators are appended with explicit values, and each enumeration
 *   has a name function; treat a value you do not know as "other".
 * - Functions are only added. A shared libappcheck exports these functions
 *   and the C++ API, nothing else, each with the symbol version of the
 *   release that added it: APPCHECK_2.0 holds everything 2.0.0 exports, a
 *   function added in 2.1 comes as APPCHECK_2.1. A baseline of the shared
 *   library's interface (abi/libappcheck.abi) and a test comparing each
 *   build with it hold these rules.
 * - APPCHECK_VERSION_* (appcheck/version.h) say what a program was built
 *   against, appcheck_version() what it runs with. */
#ifndef APPCHECK_APPCHECK_H
#define APPCHECK_APPCHECK_H

#include <stddef.h>

#include "appcheck/export.h"
#include "appcheck/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The size of type through member: where a form of the struct that ends
 * with member ends. */
#define APPCHECK_SIZE_THROUGH(type, member) (offsetof(type, member) + sizeof(((type*)0)->member))
/** No struct_size is larger: a bound on what the library reads, as with any
 * size it is given. */
#define APPCHECK_STRUCT_SIZE_MAX 4096

/** APPCHECK_VERSION_NUMBER of the library this program runs with. */
APPCHECK_API unsigned long appcheck_version(void);

/** A client: made by appcheck_client_new or appcheck_client_create, freed by appcheck_client_free. */
typedef struct appcheck_client appcheck_client;

/** Every text is NUL-terminated and copied by appcheck_client_new; NULL reads
 * as "". See Settings in appcheck/settings.h for what each holds. */
typedef struct appcheck_settings {
    size_t struct_size;                /**< sizeof(appcheck_settings): set by APPCHECK_SETTINGS_INIT */
    const char* base_url;              /**< appcheck::Settings::baseUrl */
    const char* app_key;               /**< appcheck::Settings::appKey */
    const char* public_key;            /**< PEM SubjectPublicKeyInfo */
    const char* version_api_code;      /**< appcheck::Settings::versionApiCode */
    const char* announcement_api_code; /**< appcheck::Settings::announcementApiCode */
    const char* current_version;       /**< appcheck::Settings::currentVersion */
    const char* ca_certificates;       /**< PEM; NULL or "": the platform's store */
    const char* pinned_keys;           /**< "sha256//..." separated by ";" */
    long timeout_ms;                   /**< one deadline per exchange; 0: 30000 (30 s); negative is refused */
    /** A forward proxy, "http://[user:password@]host[:port]"
     * (Settings::proxy in appcheck/settings.h); NULL or "": none. */
    const char* proxy;
    /** Kept answers and the service's pace (Settings in appcheck/settings.h);
     * all off by default. Refused when a client is made: a max age above
     * 366 days, a cap below the base or above one day, a min interval
     * without a directory or above the max age. */
    const char* kept_answers_directory;    /**< NULL or "": nothing kept */
    long long kept_answer_max_age_seconds; /**< 0 or less: 86400 */
    long pacing;                           /**< non-zero: obey Retry-After, back off after failures */
    long backoff_base_ms; /**< 0 or less: 225000, which (with the cap's default) follows the check-in interval */
    long backoff_cap_ms;  /**< 0 or less: 300000, which (with the base's default) follows the check-in interval */
    long long min_interval_seconds; /**< 0 or less: none */
    /* New members go here, at the end, each with its default appended to
     * APPCHECK_SETTINGS_INIT, and make a new form (see the top of this
     * file). */
} appcheck_settings;

/** The first form: the whole struct as 2.0.0 has it. */
#define APPCHECK_SETTINGS_SIZE_2_0 APPCHECK_SIZE_THROUGH(appcheck_settings, min_interval_seconds)

/** Every member listed, one a line in the struct's order, so that C++
 * callers built with -Wmissing-field-initializers stay quiet. */
/* clang-format off */
#define APPCHECK_SETTINGS_INIT {                                   \
    sizeof(appcheck_settings),                                     \
    NULL, /* base_url */                                           \
    NULL, /* app_key */                                            \
    NULL, /* public_key */                                         \
    NULL, /* version_api_code */                                   \
    NULL, /* announcement_api_code */                              \
    NULL, /* current_version */                                    \
    NULL, /* ca_certificates */                                    \
    NULL, /* pinned_keys */                                        \
    0,    /* timeout_ms */                                         \
    NULL, /* proxy */                                              \
    NULL, /* kept_answers_directory */                             \
    0,    /* kept_answer_max_age_seconds */                        \
    0,    /* pacing */                                             \
    0,    /* backoff_base_ms */                                    \
    0,    /* backoff_cap_ms */                                     \
    0,    /* min_interval_seconds */                               \
}
/* clang-format on */

/** The same as a function, for settings that were not declared with the
 * macro. Inline on purpose: it takes the struct's size from this program's
 * compilation, never from the library it runs with. */
static inline void appcheck_settings_init(appcheck_settings* settings) {
    const appcheck_settings initial = APPCHECK_SETTINGS_INIT;
    *settings = initial;
}

/** Zero is APPCHECK_NOT_CHECKED, so that a result no call filled (zeroed,
 * or from APPCHECK_RESULT_INIT) never reads as APPCHECK_VERIFIED. */
typedef enum appcheck_outcome {
    /** No call has filled this result. */
    APPCHECK_NOT_CHECKED = 0,
    APPCHECK_VERIFIED = 1,         /**< appcheck::Outcome::Verified */
    APPCHECK_REQUEST_FAILED = 2,   /**< appcheck::Outcome::RequestFailed */
    APPCHECK_BUSINESS_FAILURE = 3, /**< appcheck::Outcome::BusinessFailure */
    APPCHECK_TAMPERED = 4,         /**< appcheck::Outcome::Tampered */
    APPCHECK_STALE = 5,            /**< appcheck::Outcome::Stale */
    APPCHECK_MALFORMED = 6,        /**< appcheck::Outcome::Malformed */
    /** The call itself could not run, and the service was not contacted: a
     * NULL argument, a struct_size this library cannot read, out of memory,
     * a call made from the client's own trace callback, or one whose
     * deadline passed while it waited for another call on the client;
     * reason says why when the result could hold it. */
    APPCHECK_CALL_FAILED = 7,
    /** pacing: the service was not contacted (it asked for a pause, or the
     * backoff after failures runs); retry_after_ms says how long is left. */
    APPCHECK_THROTTLED = 8
} appcheck_outcome;

/** How far the checks of an answer got (Step in appcheck/outcome.h). */
typedef enum appcheck_step {
    APPCHECK_STEP_NONE = 0,          /**< appcheck::Step::None */
    APPCHECK_STEP_OPENED = 1,        /**< appcheck::Step::Opened */
    APPCHECK_STEP_ACCEPTED = 2,      /**< appcheck::Step::Accepted */
    APPCHECK_STEP_NONCE_MATCHED = 3, /**< appcheck::Step::NonceMatched */
    APPCHECK_STEP_CLOCK_MATCHED = 4  /**< appcheck::Step::ClockMatched */
} appcheck_step;

/** Why an exchange brought no usable answer (TransportKind in
 * appcheck/outcome.h): set with APPCHECK_REQUEST_FAILED, else NONE. */
typedef enum appcheck_transport_kind {
    APPCHECK_TRANSPORT_NONE = 0,              /**< appcheck::TransportKind::None */
    APPCHECK_TRANSPORT_BAD_URL = 1,           /**< appcheck::TransportKind::BadUrl */
    APPCHECK_TRANSPORT_NAME_NOT_RESOLVED = 2, /**< appcheck::TransportKind::NameNotResolved */
    APPCHECK_TRANSPORT_REFUSED = 3,           /**< appcheck::TransportKind::Refused */
    APPCHECK_TRANSPORT_UNREACHABLE = 4,       /**< appcheck::TransportKind::Unreachable */
    APPCHECK_TRANSPORT_CONNECT_FAILED = 5,    /**< appcheck::TransportKind::ConnectFailed */
    APPCHECK_TRANSPORT_SEND_FAILED = 6,       /**< appcheck::TransportKind::SendFailed */
    APPCHECK_TRANSPORT_TIMEOUT = 7,           /**< appcheck::TransportKind::Timeout */
    APPCHECK_TRANSPORT_RECEIVE_FAILED = 8,    /**< appcheck::TransportKind::ReceiveFailed */
    APPCHECK_TRANSPORT_MALFORMED = 9,         /**< appcheck::TransportKind::Malformed */
    APPCHECK_TRANSPORT_TOO_LARGE = 10,        /**< appcheck::TransportKind::TooLarge */
    APPCHECK_TRANSPORT_TRUNCATED = 11,        /**< appcheck::TransportKind::Truncated */
    APPCHECK_TRANSPORT_TLS_HANDSHAKE = 12,    /**< appcheck::TransportKind::TlsHandshake */
    APPCHECK_TRANSPORT_TLS_VERIFICATION = 13, /**< appcheck::TransportKind::TlsVerification */
    APPCHECK_TRANSPORT_TLS_PIN_MISMATCH = 14, /**< appcheck::TransportKind::TlsPinMismatch */
    APPCHECK_TRANSPORT_TLS_TRUST_STORE = 15,  /**< appcheck::TransportKind::TlsTrustStore */
    /** A status other than 2xx whose body is not the service's answer (a
     * proxy's error page): reason "HTTP 502 Bad Gateway". */
    APPCHECK_TRANSPORT_HTTP_STATUS = 16,
    /** An answer in a content coding (gzip, ...): reason names it. */
    APPCHECK_TRANSPORT_CONTENT_ENCODING = 17,
    APPCHECK_TRANSPORT_PROXY_UNREACHABLE = 18,      /**< appcheck::TransportKind::ProxyUnreachable */
    APPCHECK_TRANSPORT_PROXY_AUTHENTICATION = 19,   /**< appcheck::TransportKind::ProxyAuthentication */
    APPCHECK_TRANSPORT_PROXY_REFUSED = 20,          /**< appcheck::TransportKind::ProxyRefused */
    APPCHECK_TRANSPORT_PROXY_ANSWER_TOO_LARGE = 21, /**< appcheck::TransportKind::ProxyAnswerTooLarge */
    APPCHECK_TRANSPORT_PROXY_PROTOCOL = 22,         /**< appcheck::TransportKind::ProxyProtocol */
    /** appcheck_cancel stopped the call. */
    APPCHECK_TRANSPORT_CANCELLED = 23
} appcheck_transport_kind;

/** Filled by a call; release its texts with appcheck_result_free. Texts from
 * the service are its bytes as sent and may hold NUL bytes: their lengths
 * are given (appcheck_printable_text makes them safe for a terminal). After
 * a call every text pointer is non-NULL, whatever the outcome, out of memory
 * included. */
typedef struct appcheck_result {
    size_t struct_size;             /**< sizeof(appcheck_result): set by APPCHECK_RESULT_INIT */
    appcheck_outcome outcome;       /**< which way the call ended */
    appcheck_step reached;          /**< how far the checks of the answer got */
    char* reason;                   /**< why, in words; "" when verified */
    char* transport_error;          /**< "connection refused", "deadline passed", ... for a failed exchange; else "" */
    int code;                       /**< the service's code, once read */
    char* message;                  /**< the service's msg (APPCHECK_BUSINESS_FAILURE) */
    size_t message_length;          /**< its length in bytes */
    long long clock_offset_seconds; /**< service time minus local time */
    /* appcheck_check_version, verified: */
    char* latest_version;         /**< the latest published version */
    size_t latest_version_length; /**< its length in bytes */
    int too_low;                  /**< 1 when the current version orders before the latest */
    /* appcheck_fetch_announcement, verified: */
    char* announcement;                     /**< the announcement */
    size_t announcement_length;             /**< its length in bytes */
    int http_status;                        /**< the status code of the answer read; 0 when none came */
    appcheck_transport_kind transport_kind; /**< what kind of failure, with APPCHECK_REQUEST_FAILED; else NONE */
    /** kept_answers_directory: 1 when latest_version and too_low, or
     * announcement, are those of the last verified answer kept for this
     * query, read back and checked again: beside a failure on the way, whose
     * outcome and reason stay, or with APPCHECK_VERIFIED within
     * min_interval_seconds, when the service was not contacted. (A long:
     * no padding in the struct.) */
    long kept;
    long long kept_age_seconds; /**< kept: its age by the service's signed time */
    long long retry_after_ms;   /**< APPCHECK_THROTTLED, or after a failure: time until the next contact */
    /** kept_answers_directory: why this call could not use it as it should
     * (CheckResult::keptProblem in appcheck/outcome.h): why no kept answer
     * was offered, or why an answer or the pause could not be kept;
     * NUL-terminated, "" when nothing went wrong. */
    char* kept_problem;
    /* New members go here, at the end, each with its default appended to
     * APPCHECK_RESULT_INIT, and make a new form (see the top of this file). */
} appcheck_result;

/** The first form: the whole struct as 2.0.0 has it. */
#define APPCHECK_RESULT_SIZE_2_0 APPCHECK_SIZE_THROUGH(appcheck_result, kept_problem)

/** A result before any call: no texts, and APPCHECK_NOT_CHECKED. Every
 * member listed, as for the settings. */
/* clang-format off */
#define APPCHECK_RESULT_INIT {                                     \
    sizeof(appcheck_result),                                       \
    APPCHECK_NOT_CHECKED, /* outcome */                            \
    APPCHECK_STEP_NONE,   /* reached */                            \
    NULL, /* reason */                                             \
    NULL, /* transport_error */                                    \
    0,    /* code */                                               \
    NULL, /* message */                                            \
    0,    /* message_length */                                     \
    0,    /* clock_offset_seconds */                               \
    NULL, /* latest_version */                                     \
    0,    /* latest_version_length */                              \
    0,    /* too_low */                                            \
    NULL, /* announcement */                                       \
    0,    /* announcement_length */                                \
    0,    /* http_status */                                        \
    APPCHECK_TRANSPORT_NONE, /* transport_kind */                  \
    0,    /* kept */                                                 \
    0,    /* kept_age_seconds */                                     \
    0,    /* retry_after_ms */                                       \
    NULL, /* kept_problem */                                         \
}
/* clang-format on */

/** The same as a function; inline for the reason given at
 * appcheck_settings_init. */
static inline void appcheck_result_init(appcheck_result* result) {
    const appcheck_result initial = APPCHECK_RESULT_INIT;
    *result = initial;
}

/** NULL when settings is NULL, its struct_size is no form this library can
 * read (see the top of this file), a setting breaks its rule (see InvalidSettings in appcheck/settings.h for the
 * rules), or memory ran out. appcheck_client_create says which. */
APPCHECK_API appcheck_client* appcheck_client_new(const appcheck_settings* settings);

/** Why appcheck_client_create made no client. */
typedef struct appcheck_settings_problem {
    size_t struct_size; /**< sizeof(appcheck_settings_problem): set by APPCHECK_SETTINGS_PROBLEM_INIT */
    /** The member of appcheck_settings at fault ("base_url", "app_key", ...,
     * "timeout_ms"; "struct_size" when it is no form this library can read,
     * or members it does not know of are set); "" when settings is NULL,
     * memory ran out, or the process had no file descriptor left for the
     * client's cancel signal (rule then names the system's error: a client
     * whose calls could not be cancelled is not made). */
    char setting[32];
    /** The rule it breaks, or what went wrong, in English; NUL-terminated. */
    char rule[512];
    /* New members go here, at the end, and make a new form. */
} appcheck_settings_problem;

/** The first form: the whole struct as 2.0.0 has it. */
#define APPCHECK_SETTINGS_PROBLEM_SIZE_2_0 APPCHECK_SIZE_THROUGH(appcheck_settings_problem, rule)

/** A settings problem before appcheck_client_create fills it: struct_size set, both texts empty. */
/* clang-format off */
#define APPCHECK_SETTINGS_PROBLEM_INIT { sizeof(appcheck_settings_problem), "", "" }
/* clang-format on */

/** As appcheck_client_new; when it makes no client it also fills *problem
 * (when problem is not NULL and its struct_size is a form, as for a
 * result). On success *problem is left as it was. */
APPCHECK_API appcheck_client* appcheck_client_create(const appcheck_settings* settings,
                                                     appcheck_settings_problem* problem);
/** Closes the client's connection and frees it; NULL is ignored. Safe while
 * calls on it run or wait on other threads: the running call is cancelled,
 * every call waiting for its turn returns APPCHECK_CALL_FAILED (reason: the
 * client was freed while it waited), and this returns once all of them have
 * left the client (the C++ destructor and the Java close() do the same). No
 * call may be begun once it has begun, and it must not be called from the
 * client's own trace callback (it would wait for itself). */
APPCHECK_API void appcheck_client_free(appcheck_client* client);

/** Both fill *result and return its outcome. Start the result from
 * APPCHECK_RESULT_INIT (or appcheck_result_init, or all zero but
 * struct_size) and pass it as it is to any number of calls: each frees the
 * texts the one before left in it, and appcheck_result_free frees the last
 * one's.
 * A NULL client is APPCHECK_CALL_FAILED with reason "no client". A NULL
 * result, or one whose struct_size is no form (see the top of this file),
 * is APPCHECK_CALL_FAILED too, and nothing is written into it: a result
 * still at its INIT value (or zeroed) reads APPCHECK_NOT_CHECKED. */
APPCHECK_API appcheck_outcome appcheck_check_version(appcheck_client* client, appcheck_result* result);
/** As appcheck_check_version, for the current announcement. */
APPCHECK_API appcheck_outcome appcheck_fetch_announcement(appcheck_client* client, appcheck_result* result);

/** Stops the call running on client, from any thread, whatever step it is in:
 * that call returns within milliseconds with APPCHECK_REQUEST_FAILED and
 * transport_error "cancelled". A cancel reaches only the call in progress:
 * one made while no call runs does nothing, and the client's next call runs
 * normally (a call whose answer has arrived finishes its checks as usual).
 * Calls waiting for their turn are not stopped, and a cancel meant for one
 * stops the call that runs: a waiting call is bounded by its own timeout_ms,
 * which counts its time in line, and by appcheck_client_free, which ends it
 * at once. (Its own thread is blocked in the call and cannot reach it; C has
 * no interruption of a thread to carry such a request, as Java's
 * Thread.interrupt() does.)
 * Returns 1 when a call was running, 0 when none was (not yet begun or
 * already over) or client is NULL. Never once appcheck_client_free may
 * have returned. */
APPCHECK_API int appcheck_cancel(appcheck_client* client);

/** The interval at which the app checks in, in seconds (about; 0 or less:
 * it says nothing, and 300 is assumed; from 10 s to one day count). With
 * pacing and backoff_base_ms and backoff_cap_ms left at their defaults, the
 * backoff windows follow it (appcheck::Client::setCheckInInterval in
 * appcheck/client.h says how); it also sets the step of
 * appcheck_next_check_in_ms and the least time between two refreshes. Any
 * thread, any time; the next call takes it. NULL is ignored. (Added in
 * 2.1.) */
APPCHECK_API void appcheck_set_check_in_interval(appcheck_client* client, long long seconds);

/** The next call on client is one the app's user asked for: with pacing it
 * goes past the client's own backoff and min_interval_seconds, never past a
 * pause the service asked for, and at most once per check-in interval
 * (appcheck::Client::requestRefresh). Any thread, any time; only the next
 * call takes it. NULL is ignored. (Added in 2.1.) */
APPCHECK_API void appcheck_request_refresh(appcheck_client* client);

/** The scheduling aid: milliseconds from now until the app's next
 * check-in is due, 0 for now (appcheck::Client::nextCheckIn says how it is
 * drawn). Waits for a call running on client, as a call would; 0 for a NULL
 * client, from inside the trace callback, or out of memory. (Added in
 * 2.1.) */
APPCHECK_API long long appcheck_next_check_in_ms(appcheck_client* client);

/** Frees the texts of a result and returns it to APPCHECK_RESULT_INIT's
 * state (struct_size kept); NULL, or a struct_size that is no form, is
 * ignored. */
APPCHECK_API void appcheck_result_free(appcheck_result* result);

/** "Verified", "RequestFailed", ...; a static text. */
APPCHECK_API const char* appcheck_outcome_name(appcheck_outcome outcome);

/** Receives the client's trace: one line per step of each exchange
 * (addresses tried, timings, TLS parameters, status line, framing, failure
 * reason) and the outcome of each check, as the console program's -v shows
 * them. Never the app key, the signature input or a nonce. The line is
 * NUL-terminated, valid UTF-8, with every control character but line feed
 * and tab made visible (as appcheck_printable_text does), and valid during the call only.
 * It is called on the thread that called appcheck_check_version or
 * appcheck_fetch_announcement, while that call runs, one line at a time, and
 * at no other time: never after appcheck_client_free or after
 * appcheck_set_trace replaced it. From inside it, appcheck_check_version and
 * appcheck_fetch_announcement on the same client return
 * APPCHECK_CALL_FAILED at once (reason: the call was made from the client's
 * own trace callback) rather than wait forever for their turn;
 * appcheck_cancel, appcheck_set_trace and calls on other clients may be
 * made. A callback written in C++ that throws loses that line and nothing
 * else: the library catches the exception, and the call goes on. */
typedef void (*appcheck_trace_fn)(const char* line, void* user_data);

/** Sets the client's trace, with user_data passed to each call; a NULL trace
 * turns it off (the default). Returns 1; 0 when client is NULL or memory ran
 * out (the trace is then off). Any thread, at any time, also while calls run
 * and from inside the trace itself: a line being delivered on another
 * thread is finished first, so once this returns the old trace and its
 * user_data are no longer used (a trace that replaces itself finishes its
 * own line). A trace set while a call runs may see only its later lines. */
APPCHECK_API int appcheck_set_trace(appcheck_client* client, appcheck_trace_fn trace, void* user_data);

/** Text from the service (length bytes at text, NUL bytes included) made safe
 * to show on a terminal, as the console program shows it: line feed, tab and
 * valid UTF-8 pass; other control bytes become `\xHH` or `\u00HH` escapes,
 * invalid UTF-8 becomes U+FFFD (printableServiceText in
 * appcheck/printable.h says every rule). Writes at most buffer_size bytes,
 * NUL-terminated, of whole characters and escapes only, and returns the
 * length of the whole printable text: when that is less than buffer_size
 * the buffer holds all of it. APPCHECK_PRINTABLE_SIZE(length) bytes always
 * suffice; (NULL, 0) only measures. A NULL text reads as "". */
APPCHECK_API size_t appcheck_printable_text(const char* text, size_t length, char* buffer, size_t buffer_size);
/** A buffer size that always suffices for appcheck_printable_text of length bytes. */
#define APPCHECK_PRINTABLE_SIZE(length) (4 * (length) + 1)

/** "none", "connection refused", "deadline passed", ...; a static text
 * ("unknown" for a value this library does not know). */
APPCHECK_API const char* appcheck_transport_kind_name(appcheck_transport_kind kind);

#ifdef __cplusplus
}
#endif

#endif
