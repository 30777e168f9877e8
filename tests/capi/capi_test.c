/* The C interface against the development service, compiled as C.
 *
 *   capi_test check BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE
 *                   LATEST ANNOUNCEMENT [CA_FILE]
 *       every outcome a C caller meets, and the calls' misuse
 *   capi_test soak  BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE CALLS
 *       CALLS verified calls on one client; open descriptors and resident
 *       memory must stay flat
 *
 * Exit status 0 when every expectation held; each failure is printed. */
#include <appcheck/appcheck.h>

#include <dirent.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;

#define EXPECT(condition, ...)                                                       \
    do {                                                                             \
        if (!(condition)) {                                                          \
            ++failures;                                                              \
            fprintf(stderr, "%s:%d: expected %s: ", __FILE__, __LINE__, #condition); \
            fprintf(stderr, __VA_ARGS__);                                            \
            fputc('\n', stderr);                                                     \
        }                                                                            \
    } while (0)

/* The whole file as a NUL-terminated text; exits on failure. */
static char* read_file(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        exit(2);
    }
    size_t size = 0;
    size_t capacity = 4096;
    char* text = malloc(capacity);
    size_t got;
    while (text != NULL && (got = fread(text + size, 1, capacity - size - 1, file)) > 0) {
        size += got;
        if (capacity - size - 1 == 0) {
            char* grown = realloc(text, capacity * 2);
            if (grown == NULL) free(text);
            text = grown;
            capacity *= 2;
        }
    }
    fclose(file);
    if (text == NULL) exit(2);
    text[size] = '\0';
    return text;
}

static int starts_with(const char* text, const char* prefix) {
    return text != NULL && strncmp(text, prefix, strlen(prefix)) == 0;
}

static const char* shown(const char* text) { return text != NULL ? text : "(null)"; }

static void check_outcomes(const appcheck_settings* settings, const char* latest, const char* announcement) {
    appcheck_result result = APPCHECK_RESULT_INIT;
    appcheck_client* client = appcheck_client_new(settings);
    EXPECT(client != NULL, "a client");
    if (client == NULL) return;

    /* Verified, twice each on one client: the second call reuses its connection. */
    for (int round = 0; round < 2; ++round) {
        EXPECT(appcheck_check_version(client, &result) == APPCHECK_VERIFIED, "version verified: %s: %s",
               appcheck_outcome_name(result.outcome), shown(result.reason));
        EXPECT(result.reached == APPCHECK_STEP_CLOCK_MATCHED, "every step passed: %d", (int)result.reached);
        EXPECT(result.latest_version != NULL && strcmp(result.latest_version, latest) == 0, "latest %s",
               shown(result.latest_version));
        EXPECT(result.latest_version_length == strlen(latest), "its length");
        EXPECT(result.too_low == 1, "1000 is below %s", latest);
        EXPECT(result.code == 200, "code %d", result.code);
        EXPECT(result.http_status == 200, "status %d", result.http_status);
        EXPECT(result.transport_kind == APPCHECK_TRANSPORT_NONE, "no transport failure: %d",
               (int)result.transport_kind);
        EXPECT(result.reason != NULL && result.reason[0] == '\0', "no reason: %s", shown(result.reason));
        EXPECT(result.clock_offset_seconds >= -5 && result.clock_offset_seconds <= 5, "clocks agree: %lld",
               result.clock_offset_seconds);
        appcheck_result_free(&result);
        EXPECT(result.reason == NULL && result.latest_version == NULL && result.outcome == APPCHECK_NOT_CHECKED &&
                   result.struct_size == sizeof result,
               "freed and back to its initial state");

        EXPECT(appcheck_fetch_announcement(client, &result) == APPCHECK_VERIFIED, "announcement verified: %s",
               shown(result.reason));
        EXPECT(result.announcement != NULL && result.announcement_length == strlen(announcement) &&
                   memcmp(result.announcement, announcement, result.announcement_length) == 0,
               "announcement %s", shown(result.announcement));
        appcheck_result_free(&result);
    }
    appcheck_client_free(client);

    /* Another app key: the service refuses the signature. */
    appcheck_settings other = *settings;
    other.app_key = "ffffffffffffffffffffffffffffffff";
    client = appcheck_client_new(&other);
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_BUSINESS_FAILURE, "refused signature: %s: %s",
           appcheck_outcome_name(result.outcome), shown(result.reason));
    EXPECT(result.code != 200 && result.message != NULL && result.message_length > 0, "the service's code %d",
           result.code);
    EXPECT(result.reached == APPCHECK_STEP_OPENED, "stopped at the code: %d", (int)result.reached);
    appcheck_result_free(&result);
    appcheck_client_free(client);

    /* A key that does not load: no client, and the setting and rule say why. */
    other = *settings;
    other.public_key = "not a key";
    EXPECT(appcheck_client_new(&other) == NULL, "bad key, no client");
    {
        appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
        EXPECT(appcheck_client_create(&other, &problem) == NULL, "bad key, no client either way");
        EXPECT(strcmp(problem.setting, "public_key") == 0, "the setting: %s", problem.setting);
        EXPECT(strstr(problem.rule, "PEM") != NULL, "the rule: %s", problem.rule);
    }

    /* No service: the transport's kind and reason. Port 1 has no listener. */
    other = *settings;
    other.base_url = "http://127.0.0.1:1";
    other.timeout_ms = 5000;
    client = appcheck_client_new(&other);
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_REQUEST_FAILED, "no service: %s",
           appcheck_outcome_name(result.outcome));
    EXPECT(result.transport_error != NULL && strcmp(result.transport_error, "connection refused") == 0,
           "transport error %s", shown(result.transport_error));
    EXPECT(starts_with(result.reason, "connection refused"), "reason %s", shown(result.reason));
    EXPECT(result.transport_kind == APPCHECK_TRANSPORT_REFUSED && result.http_status == 0, "kind %s, status %d",
           appcheck_transport_kind_name(result.transport_kind), result.http_status);
    appcheck_result_free(&result);
    appcheck_client_free(client);

    /* Misuse is answered, never a crash. */
    EXPECT(appcheck_client_new(NULL) == NULL, "no settings, no client");
    EXPECT(appcheck_check_version(NULL, &result) == APPCHECK_CALL_FAILED, "no client");
    EXPECT(result.reason != NULL, "a reason even then");
    appcheck_result_free(&result);
    EXPECT(appcheck_fetch_announcement(NULL, NULL) == APPCHECK_CALL_FAILED, "nothing at all");
    appcheck_result_free(NULL);
    appcheck_client_free(NULL);
    EXPECT(strcmp(appcheck_outcome_name(APPCHECK_STALE), "Stale") == 0, "names");

    /* Texts that are NULL read as empty: empty settings are refused at once,
     * the first member first. */
    appcheck_settings empty = APPCHECK_SETTINGS_INIT;
    EXPECT(appcheck_client_new(&empty) == NULL, "no client from empty settings");
    {
        appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
        EXPECT(appcheck_client_create(&empty, &problem) == NULL, "empty settings refused");
        EXPECT(strcmp(problem.setting, "base_url") == 0, "the setting: %s", problem.setting);
    }
    /* A negative timeout is refused; 0 is the default. */
    other = *settings;
    other.timeout_ms = -1;
    EXPECT(appcheck_client_new(&other) == NULL, "negative timeout refused");
}

/* A struct with room after it, to see what the library reads and writes
 * past a caller's struct_size. */
typedef struct {
    appcheck_result result;
    unsigned char after[64];
} padded_result;

typedef struct {
    appcheck_settings settings;
    unsigned char after[64];
} padded_settings;

static const unsigned char kUntouched = 0xA5;

static int untouched(const unsigned char* bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != kUntouched) return 0;
    }
    return 1;
}

/* What a struct_size is: the size of the form this library knows, the size
 * of a newer form (a newer header's: larger, aligned, bounded), or no form's
 * size (refused, nothing read or written past struct_size). */
enum size_kind { SIZE_KNOWN, SIZE_NEWER, SIZE_NONE };
typedef struct {
    const char* why;
    size_t size;
    enum size_kind kind;
} size_row;
enum { SIZE_ROWS = 12 };

/* The sizes to try for a struct whose first form is first bytes, and one
 * of whose members starts at inner. */
static void size_rows(size_t first, size_t inner, size_row rows[SIZE_ROWS]) {
    const size_row table[SIZE_ROWS] = {
        {"zero (a zeroed struct)", 0, SIZE_NONE},
        {"one byte", 1, SIZE_NONE},
        {"struct_size alone", sizeof(size_t), SIZE_NONE},
        {"the first form less one byte", first - 1, SIZE_NONE},
        {"partway through the last member", first - 4, SIZE_NONE},
        {"partway through an inner member", inner + 4, SIZE_NONE},
        {"the first form", first, SIZE_KNOWN},
        {"past the first form by half a member", first + 4, SIZE_NONE},
        {"a newer form, 8 bytes more", first + 8, SIZE_NEWER},
        {"a newer form, 64 bytes more", first + 64, SIZE_NEWER},
        {"above the largest struct_size", APPCHECK_STRUCT_SIZE_MAX + 8, SIZE_NONE},
        {"huge", (size_t)-1 - 7, SIZE_NONE},
    };
    memcpy(rows, table, sizeof table);
}

static void check_version_number(void) {
    EXPECT(appcheck_version() == APPCHECK_VERSION_NUMBER, "runs with the library it was built against: %lx",
           appcheck_version());
    EXPECT(APPCHECK_VERSION_NUMBER ==
               ((APPCHECK_VERSION_MAJOR << 16) | (APPCHECK_VERSION_MINOR << 8) | APPCHECK_VERSION_PATCH),
           "the combined number");

    appcheck_settings initialised;
    memset(&initialised, 0x5A, sizeof initialised);
    appcheck_settings_init(&initialised);
    const appcheck_settings by_macro = APPCHECK_SETTINGS_INIT;
    EXPECT(memcmp(&initialised, &by_macro, sizeof by_macro) == 0 && by_macro.struct_size == sizeof by_macro,
           "the init function and macro agree");
    /* The first form is the whole struct (2.0.0). */
    EXPECT(APPCHECK_SETTINGS_SIZE_2_0 == sizeof(appcheck_settings) &&
               APPCHECK_RESULT_SIZE_2_0 == sizeof(appcheck_result) &&
               APPCHECK_SETTINGS_PROBLEM_SIZE_2_0 == sizeof(appcheck_settings_problem),
           "first forms");
}

/* Settings of each size in size_rows, with a newer form's members at their
 * defaults (zero) and then set: these are refused, never ignored. */
static void check_settings_sizes(const appcheck_settings* settings) {
    size_row kSizes[SIZE_ROWS];
    size_rows(APPCHECK_SETTINGS_SIZE_2_0, offsetof(appcheck_settings, proxy), kSizes);
    padded_settings padded;
    unsigned char* bytes = (unsigned char*)&padded;
    for (size_t i = 0; i < SIZE_ROWS; ++i) {
        for (int tail_set = 0; tail_set <= (kSizes[i].kind == SIZE_NEWER); ++tail_set) {
            /* Past the struct_size given, bytes the library must not read:
             * they are no zero, so reading them refuses, and memcheck and
             * AddressSanitizer see a read past a heap block below. */
            memset(&padded, kUntouched, sizeof padded);
            padded.settings = *settings;
            padded.settings.struct_size = kSizes[i].size;
            /* Not NULL (and no proxy): a size that cuts this pointer must
             * not make a pointer of half of it. */
            padded.settings.proxy = "";
            const size_t given = kSizes[i].size < sizeof padded ? kSizes[i].size : sizeof padded;
            if (given > sizeof padded.settings)
                memset(bytes + sizeof padded.settings, 0, given - sizeof padded.settings);
            if (tail_set) padded.after[given - sizeof padded.settings - 1] = 1;
            const int accepted = kSizes[i].kind != SIZE_NONE && !tail_set;

            appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
            appcheck_client* client = appcheck_client_create(&padded.settings, &problem);
            EXPECT((client != NULL) == accepted, "settings %s (%zu bytes)%s: %s", kSizes[i].why, kSizes[i].size,
                   tail_set ? ", a member this library does not know set" : "",
                   client != NULL ? "accepted" : problem.rule);
            if (!accepted) {
                EXPECT(strcmp(problem.setting, "struct_size") == 0 && problem.rule[0] != '\0',
                       "settings %s: refused naming struct_size: \"%s\": %s", kSizes[i].why, problem.setting,
                       problem.rule);
            }
            appcheck_client_free(client);
        }
    }

    /* The first form in a heap block of exactly its size: nothing past it is
     * read (AddressSanitizer and memcheck see to that). */
    unsigned char* first = malloc(APPCHECK_SETTINGS_SIZE_2_0);
    EXPECT(first != NULL, "memory");
    if (first == NULL) return;
    memcpy(first, settings, APPCHECK_SETTINGS_SIZE_2_0);
    appcheck_client* client = appcheck_client_new((const appcheck_settings*)(const void*)first);
    EXPECT(client != NULL, "settings of the first form, in a block of its size, accepted");
    appcheck_client_free(client);
    free(first);

    /* A zeroed struct is not initialised: its size is 0. */
    appcheck_settings zeroed;
    memset(&zeroed, 0, sizeof zeroed);
    EXPECT(appcheck_client_new(&zeroed) == NULL, "zeroed settings refused");
    EXPECT(appcheck_client_new(NULL) == NULL, "no settings, no client");
}

/* Results of each size in size_rows: a known or newer form is filled as far
 * as this library knows it and no further; no form is refused, and nothing
 * is written into it. The same for appcheck_result_free. */
static void check_result_sizes(const appcheck_settings* settings) {
    appcheck_client* client = appcheck_client_new(settings);
    EXPECT(client != NULL, "a client");
    if (client == NULL) return;
    size_row kSizes[SIZE_ROWS];
    size_rows(APPCHECK_RESULT_SIZE_2_0, offsetof(appcheck_result, latest_version), kSizes);
    padded_result padded;
    unsigned char* bytes = (unsigned char*)&padded;
    for (size_t i = 0; i < SIZE_ROWS; ++i) {
        const size_t size = kSizes[i].size;
        memset(&padded, kUntouched, sizeof padded);
        appcheck_result_init(&padded.result);
        padded.result.struct_size = size;
        padded_result before;
        memcpy(&before, &padded, sizeof padded);
        const appcheck_outcome outcome = appcheck_check_version(client, &padded.result);
        if (kSizes[i].kind == SIZE_NONE) {
            EXPECT(outcome == APPCHECK_CALL_FAILED, "result %s (%zu bytes) refused: %s", kSizes[i].why, size,
                   appcheck_outcome_name(outcome));
            EXPECT(memcmp(&padded, &before, sizeof padded) == 0, "result %s: nothing written", kSizes[i].why);
            appcheck_result_free(&padded.result);
            EXPECT(memcmp(&padded, &before, sizeof padded) == 0, "result %s: nothing freed or written", kSizes[i].why);
            continue;
        }
        EXPECT(outcome == APPCHECK_VERIFIED, "verified into a result %s (%zu bytes): %s", kSizes[i].why, size,
               shown(padded.result.reason));
        EXPECT(padded.result.struct_size == size, "struct_size kept");
        EXPECT(padded.result.latest_version != NULL && padded.result.announcement != NULL, "texts set");
        /* A later form's own members are not this library's to write. */
        EXPECT(untouched(bytes, sizeof(appcheck_result), sizeof padded), "nothing written past %zu bytes",
               sizeof(appcheck_result));
        appcheck_result_free(&padded.result);
        EXPECT(padded.result.struct_size == size && padded.result.reason == NULL &&
                   padded.result.outcome == APPCHECK_NOT_CHECKED,
               "freed");
        EXPECT(untouched(bytes, sizeof(appcheck_result), sizeof padded), "free writes nothing past %zu bytes",
               sizeof(appcheck_result));
    }
    appcheck_client_free(client);
}

/* A result no call filled never reads as verified: zeroed or from
 * APPCHECK_RESULT_INIT, passed to calls that fail before filling it (no
 * client, a struct_size that is no form, no result), it reads NotChecked
 * (nothing written) or CallFailed. */
static void check_unfilled_results(const appcheck_settings* settings) {
    EXPECT(APPCHECK_NOT_CHECKED == 0 && strcmp(appcheck_outcome_name((appcheck_outcome)0), "NotChecked") == 0,
           "zero is NotChecked");
    appcheck_client* client = appcheck_client_new(settings);
    EXPECT(client != NULL, "a client");
    typedef appcheck_outcome (*call_fn)(appcheck_client*, appcheck_result*);
    const struct {
        const char* name;
        call_fn call;
    } calls[] = {{"version", appcheck_check_version}, {"announcement", appcheck_fetch_announcement}};
    const struct {
        const char* why;
        int zeroed;
        size_t struct_size;
        appcheck_client* client;
        appcheck_outcome reads; /* NotChecked: nothing written */
    } rows[] = {
        {"zeroed, no client", 1, 0, NULL, APPCHECK_NOT_CHECKED},
        {"zeroed, a client", 1, 0, client, APPCHECK_NOT_CHECKED},
        {"zeroed but struct_size, no client", 1, sizeof(appcheck_result), NULL, APPCHECK_CALL_FAILED},
        {"INIT, no client", 0, sizeof(appcheck_result), NULL, APPCHECK_CALL_FAILED},
        {"INIT, struct_size too small, no client", 0, sizeof(size_t), NULL, APPCHECK_NOT_CHECKED},
        {"INIT, struct_size too small, a client", 0, sizeof(size_t), client, APPCHECK_NOT_CHECKED},
        {"INIT, struct_size partway through a member, a client", 0, APPCHECK_RESULT_SIZE_2_0 - 4, client,
         APPCHECK_NOT_CHECKED},
    };
    for (size_t k = 0; k < sizeof calls / sizeof calls[0]; ++k) {
        EXPECT(calls[k].call(client, NULL) == APPCHECK_CALL_FAILED, "%s: no result", calls[k].name);
        EXPECT(calls[k].call(NULL, NULL) == APPCHECK_CALL_FAILED, "%s: nothing at all", calls[k].name);
        for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
            appcheck_result result = APPCHECK_RESULT_INIT;
            if (rows[i].zeroed) memset(&result, 0, sizeof result);
            result.struct_size = rows[i].struct_size;
            const appcheck_outcome outcome = calls[k].call(rows[i].client, &result);
            EXPECT(outcome == APPCHECK_CALL_FAILED, "%s, %s: returns %s", calls[k].name, rows[i].why,
                   appcheck_outcome_name(outcome));
            EXPECT(result.outcome == rows[i].reads, "%s, %s: reads %s", calls[k].name, rows[i].why,
                   appcheck_outcome_name(result.outcome));
            if (rows[i].reads == APPCHECK_CALL_FAILED) {
                EXPECT(strcmp(shown(result.reason), "no client") == 0, "%s, %s: why: %s", calls[k].name, rows[i].why,
                       shown(result.reason));
            } else {
                EXPECT(result.reason == NULL && result.struct_size == rows[i].struct_size, "%s, %s: nothing written",
                       calls[k].name, rows[i].why);
            }
            appcheck_result_free(&result);
        }
    }
    appcheck_client_free(client);
}

/* One result passed to call after call, never freed between them, and freed
 * once at the end: each call frees what the one before left (memcheck and
 * LeakSanitizer count the blocks). */
static void check_result_reuse(const appcheck_settings* settings) {
    appcheck_settings refused_settings = *settings;
    refused_settings.base_url = "http://127.0.0.1:1"; /* nothing listens on port 1 */
    appcheck_client* verified = appcheck_client_new(settings);
    appcheck_client* refused = appcheck_client_new(&refused_settings);
    EXPECT(verified != NULL && refused != NULL, "clients");
    appcheck_result result = APPCHECK_RESULT_INIT;
    for (int round = 0; round < 3; ++round) {
        EXPECT(appcheck_check_version(verified, &result) == APPCHECK_VERIFIED, "round %d: verified: %s", round,
               shown(result.reason));
        EXPECT(appcheck_fetch_announcement(verified, &result) == APPCHECK_VERIFIED && result.announcement_length > 0,
               "round %d: announcement", round);
        EXPECT(appcheck_check_version(refused, &result) == APPCHECK_REQUEST_FAILED &&
                   strcmp(shown(result.transport_error), "connection refused") == 0,
               "round %d: refused", round);
        EXPECT(appcheck_check_version(NULL, &result) == APPCHECK_CALL_FAILED, "round %d: no client", round);
    }
    appcheck_result_free(&result);
    appcheck_client_free(verified);
    appcheck_client_free(refused);
}

/* The proxy member reaches the client: a proxy that is down is named as
 * such, and its credentials show in no text of the result. */
static void check_proxy(const appcheck_settings* settings) {
    appcheck_settings proxied = *settings;
    proxied.proxy = "http://checkin:s3cret@127.0.0.1:1"; /* nothing listens on port 1 */
    appcheck_client* client = appcheck_client_new(&proxied);
    EXPECT(client != NULL, "a client with a proxy");
    if (client == NULL) return;
    appcheck_result result = APPCHECK_RESULT_INIT;
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_REQUEST_FAILED, "through a proxy that is down: %s",
           appcheck_outcome_name(result.outcome));
    EXPECT(strcmp(shown(result.transport_error), "proxy not reachable") == 0, "named: %s",
           shown(result.transport_error));
    EXPECT(result.reason != NULL && strstr(result.reason, "s3cret") == NULL && strstr(result.reason, "checkin") == NULL,
           "no credentials in the reason: %s", shown(result.reason));
    appcheck_result_free(&result);
    appcheck_client_free(client);
}

/* Every text of the result, printed: a NULL one would crash here, as it
 * would in a caller. */
static void print_texts(const char* what, const appcheck_result* result) {
    printf(
        "%s: %s, reason \"%s\", transport error \"%s\", message \"%s\", latest version \"%s\", "
        "announcement \"%s\"\n",
        what, appcheck_outcome_name(result->outcome), result->reason, result->transport_error, result->message,
        result->latest_version, result->announcement);
}

/* Each call with each kind of client and result: every text is set after
 * the call, whatever went wrong, also into a result an earlier call filled. */
static void check_every_text(const appcheck_settings* settings) {
    appcheck_settings refused_settings = *settings;
    refused_settings.base_url = "http://127.0.0.1:1";
    appcheck_settings empty_settings = APPCHECK_SETTINGS_INIT;
    struct {
        const char* name;
        appcheck_client* client;
    } clients[] = {
        {"no client", NULL},
        {"a client", appcheck_client_new(settings)},
        {"a client whose service refuses", appcheck_client_new(&refused_settings)},
        {"empty settings (refused: NULL)", appcheck_client_new(&empty_settings)},
    };
    typedef appcheck_outcome (*call_fn)(appcheck_client*, appcheck_result*);
    const struct {
        const char* name;
        call_fn call;
    } calls[] = {{"version", appcheck_check_version}, {"announcement", appcheck_fetch_announcement}};
    char what[256];
    for (size_t c = 0; c < sizeof clients / sizeof clients[0]; ++c) {
        for (size_t k = 0; k < sizeof calls / sizeof calls[0]; ++k) {
            snprintf(what, sizeof what, "%s, %s", clients[c].name, calls[k].name);
            EXPECT(calls[k].call(clients[c].client, NULL) == APPCHECK_CALL_FAILED, "%s: no result", what);

            appcheck_result result = APPCHECK_RESULT_INIT;
            const appcheck_outcome outcome = calls[k].call(clients[c].client, &result);
            EXPECT(outcome == result.outcome, "%s: the outcome returned is the result's", what);
            EXPECT(result.reason != NULL && result.transport_error != NULL && result.message != NULL &&
                       result.latest_version != NULL && result.announcement != NULL,
                   "%s: every text set", what);
            if (result.reason != NULL && result.transport_error != NULL && result.message != NULL &&
                result.latest_version != NULL && result.announcement != NULL) {
                print_texts(what, &result);
            }
            EXPECT((outcome == APPCHECK_VERIFIED) == (result.reason != NULL && result.reason[0] == '\0'),
                   "%s: a reason unless verified", what);

            /* Into the same result again: what the first call left is
             * replaced whole (and freed: memcheck counts the blocks). */
            calls[k].call(clients[c].client, &result);
            EXPECT(result.reason != NULL && result.transport_error != NULL && result.message != NULL &&
                       result.latest_version != NULL && result.announcement != NULL,
                   "%s, into a filled result: every text set", what);
            appcheck_result_free(&result);
        }
        appcheck_client_free(clients[c].client);
    }
}

/* What a trace callback saw. */
typedef struct {
    pthread_t caller;
    const char* app_key;
    int lines;
    int off_thread;   /* lines delivered on another thread */
    int control_byte; /* lines holding a control byte other than tab */
    int secret;       /* lines holding the app key */
    int get_line;     /* "version check: GET ..." */
    int outcome_line; /* "version check: Verified" */
    int refused_line; /* a line naming the refused connection */
} trace_log;

static void record_trace(const char* line, void* user_data) {
    trace_log* log = user_data;
    ++log->lines;
    if (!pthread_equal(pthread_self(), log->caller)) ++log->off_thread;
    for (const char* at = line; *at != '\0'; ++at) {
        const unsigned char byte = (unsigned char)*at;
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) ++log->control_byte;
    }
    if (strstr(line, log->app_key) != NULL) ++log->secret;
    if (starts_with(line, "version check: GET ")) ++log->get_line;
    if (strcmp(line, "version check: Verified") == 0) ++log->outcome_line;
    if (strstr(line, "connection refused") != NULL) ++log->refused_line;
}

/* The trace reaches C callers: on the calling thread, during calls only,
 * with the caller's user_data, and never the app key. */
static void check_trace(const appcheck_settings* settings) {
    trace_log log;
    memset(&log, 0, sizeof log);
    log.caller = pthread_self();
    log.app_key = settings->app_key;
    appcheck_result result = APPCHECK_RESULT_INIT;

    EXPECT(appcheck_set_trace(NULL, record_trace, &log) == 0, "no client, no trace");
    appcheck_client* client = appcheck_client_new(settings);
    EXPECT(client != NULL, "a client");
    if (client == NULL) return;
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_VERIFIED, "untraced call");
    appcheck_result_free(&result);
    EXPECT(appcheck_set_trace(client, record_trace, &log) == 1, "trace set");
    EXPECT(log.lines == 0, "nothing traced outside a call: %d lines", log.lines);

    EXPECT(appcheck_check_version(client, &result) == APPCHECK_VERIFIED, "traced call: %s", shown(result.reason));
    appcheck_result_free(&result);
    EXPECT(log.lines >= 2 && log.get_line == 1 && log.outcome_line == 1,
           "the request and its outcome traced: %d lines, %d GET, %d outcome", log.lines, log.get_line,
           log.outcome_line);
    EXPECT(log.off_thread == 0, "every line on the calling thread: %d not", log.off_thread);
    EXPECT(log.control_byte == 0, "no control bytes: %d lines hold some", log.control_byte);
    EXPECT(log.secret == 0, "never the app key");

    /* Off again: nothing more reaches the callback. */
    const int traced = log.lines;
    EXPECT(appcheck_set_trace(client, NULL, NULL) == 1, "trace off");
    EXPECT(appcheck_fetch_announcement(client, &result) == APPCHECK_VERIFIED, "call after the trace");
    appcheck_result_free(&result);
    EXPECT(log.lines == traced, "no lines once off: %d", log.lines - traced);
    appcheck_client_free(client);

    /* A failed exchange says why in the trace too. */
    appcheck_settings refused = *settings;
    refused.base_url = "http://127.0.0.1:1";
    client = appcheck_client_new(&refused);
    appcheck_set_trace(client, record_trace, &log);
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_REQUEST_FAILED, "refused");
    appcheck_result_free(&result);
    appcheck_client_free(client);
    EXPECT(log.refused_line > 0, "the refusal traced");
}

/* Service text made safe for a terminal, into buffers of every size. */
static void check_printable_text(void) {
    static const struct {
        const char* why;
        const char* text;
        size_t length;
        const char* shown;
    } rows[] = {
        {"plain text", "1.2.3", 5, "1.2.3"},
        {"line feed and tab pass", "a\n\tb", 4, "a\n\tb"},
        {"an escape sequence", "\x1b[2J", 4, "\\x1b[2J"},
        {"NUL inside the text", "a\0b", 3, "a\\x00b"},
        {"carriage return and DEL", "\r\x7f", 2, "\\x0d\\x7f"},
        {"C1 CSI", "\xc2\x9b", 2, "\\u009b"},
        {"not UTF-8", "\xff", 1, "\xef\xbf\xbd"},
        {"Chinese passes", "\xe5\x85\xac\xe5\x91\x8a", 6, "\xe5\x85\xac\xe5\x91\x8a"},
        {"empty", "", 0, ""},
    };
    char buffer[64];
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const size_t expected = strlen(rows[i].shown);
        EXPECT(appcheck_printable_text(rows[i].text, rows[i].length, NULL, 0) == expected, "%s: measured", rows[i].why);
        memset(buffer, 'Z', sizeof buffer);
        EXPECT(appcheck_printable_text(rows[i].text, rows[i].length, buffer, sizeof buffer) == expected &&
                   strcmp(buffer, rows[i].shown) == 0,
               "%s: \"%s\"", rows[i].why, buffer);
        EXPECT(APPCHECK_PRINTABLE_SIZE(rows[i].length) > expected, "%s: the bound holds", rows[i].why);
    }

    /* A buffer too short ends before the escape or character that does not
     * fit whole, NUL-terminated, and nothing is written past it. */
    static const struct {
        const char* text;
        size_t length;
        size_t buffer_size;
        const char* kept;
    } short_rows[] = {
        {"a\x1b", 2, 5, "a"},      /* "a\x1b" needs 6 */
        {"a\x1b", 2, 6, "a\\x1b"}, /* exactly enough */
        {"\xe5\x85\xac\xe5\x91\x8a", 6, 6, "\xe5\x85\xac"},
        {"\xc2\x9bz", 3, 6, ""},
        {"abc", 3, 1, ""},
    };
    for (size_t i = 0; i < sizeof short_rows / sizeof short_rows[0]; ++i) {
        memset(buffer, 'Z', sizeof buffer);
        appcheck_printable_text(short_rows[i].text, short_rows[i].length, buffer, short_rows[i].buffer_size);
        EXPECT(strcmp(buffer, short_rows[i].kept) == 0, "row %zu: \"%s\"", i, buffer);
        EXPECT(buffer[short_rows[i].buffer_size] == 'Z', "row %zu: nothing past the buffer", i);
    }
    memset(buffer, 'Z', sizeof buffer);
    EXPECT(appcheck_printable_text(NULL, 5, buffer, sizeof buffer) == 0 && buffer[0] == '\0', "NULL reads as empty");
    EXPECT(appcheck_printable_text("abc", 3, NULL, 10) == 3, "NULL buffer: measured only");

    /* The worst case fits the bound. */
    char controls[16];
    memset(controls, 0x01, sizeof controls);
    char worst[APPCHECK_PRINTABLE_SIZE(sizeof controls)];
    EXPECT(appcheck_printable_text(controls, sizeof controls, worst, sizeof worst) == sizeof worst - 1,
           "4 bytes shown for each control byte");
}

static long open_descriptors(void) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == NULL) return -1;
    long count = 0;
    while (readdir(directory) != NULL) ++count;
    closedir(directory);
    return count;
}

static long resident_kib(void) {
    FILE* statm = fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    if (statm == NULL) return -1;
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static double seconds_since(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Calls alternate between the endpoints; every one must be verified. */
static int run_calls(appcheck_client* client, long calls) {
    appcheck_result result = APPCHECK_RESULT_INIT;
    for (long i = 0; i < calls; ++i) {
        const appcheck_outcome outcome =
            i % 2 == 0 ? appcheck_check_version(client, &result) : appcheck_fetch_announcement(client, &result);
        if (outcome != APPCHECK_VERIFIED) {
            fprintf(stderr, "call %ld: %s: %s\n", i, appcheck_outcome_name(outcome), shown(result.reason));
            appcheck_result_free(&result);
            return 0;
        }
        appcheck_result_free(&result);
    }
    return 1;
}

/* Kept answers and pacing through the C settings and result: a verified
 * answer kept, then handed back beside a refused connection, and a
 * pacing client throttled after it. */
static void check_kept_answers(const appcheck_settings* settings) {
    char directory[] = "/tmp/appcheck-capi-kept-XXXXXX";
    EXPECT(mkdtemp(directory) != NULL, "a temporary directory");
    appcheck_settings keeping = *settings;
    keeping.kept_answers_directory = directory;
    appcheck_result result = APPCHECK_RESULT_INIT;
    appcheck_client* client = appcheck_client_new(&keeping);
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_VERIFIED && result.kept == 0, "verified: %s",
           shown(result.reason));
    EXPECT(result.kept_problem != NULL && result.kept_problem[0] == '\0', "kept, without trouble: %s",
           shown(result.kept_problem));
    appcheck_result_free(&result);
    EXPECT(result.kept_problem == NULL, "kept_problem freed");
    appcheck_client_free(client);

    /* A directory that is a file is named when a client is made. */
    appcheck_settings unfit = *settings;
    unfit.kept_answers_directory = "/etc/passwd";
    appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
    EXPECT(appcheck_client_create(&unfit, &problem) == NULL, "a file as the directory refused");
    EXPECT(strcmp(problem.setting, "kept_answers_directory") == 0, "the setting: %s", problem.setting);
    EXPECT(strstr(problem.rule, "not a directory") != NULL, "the rule: %s", problem.rule);

    keeping.base_url = "http://127.0.0.1:1";
    keeping.pacing = 1;
    keeping.backoff_base_ms = 600000;
    keeping.backoff_cap_ms = 600000;
    client = appcheck_client_new(&keeping);
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_REQUEST_FAILED, "refused: %s",
           appcheck_outcome_name(result.outcome));
    EXPECT(result.kept == 1 && result.kept_age_seconds >= 0 && result.kept_age_seconds < 30 &&
               result.latest_version_length > 0,
           "the kept answer beside the failure: kept %ld, age %lld", result.kept, result.kept_age_seconds);
    /* The first failure on the way after a success: a quick second chance. */
    EXPECT(result.retry_after_ms >= 4000 && result.retry_after_ms <= 15000, "the time left: %lld",
           result.retry_after_ms);
    appcheck_result_free(&result);
    /* At least five minutes: the next call is inside it. */
    int throttled = 0;
    for (int i = 0; i < 2 && !throttled; ++i) {
        throttled = appcheck_check_version(client, &result) == APPCHECK_THROTTLED;
        if (throttled) EXPECT(result.kept == 1 && result.retry_after_ms > 0, "throttled, with the kept answer");
        appcheck_result_free(&result);
    }
    EXPECT(throttled, "a call inside the backoff is throttled");
    EXPECT(strcmp(appcheck_outcome_name(APPCHECK_THROTTLED), "Throttled") == 0, "its name");
    /* The aid: not before the pause ends, nor later than two intervals. */
    appcheck_set_check_in_interval(client, 600);
    const long long next = appcheck_next_check_in_ms(client);
    EXPECT(next > 0 && next <= 1200000, "the next check-in: %lld ms", next);
    /* A refresh the user asked for goes past the client's own backoff. */
    appcheck_request_refresh(client);
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_REQUEST_FAILED, "refreshed: %s",
           appcheck_outcome_name(result.outcome));
    appcheck_result_free(&result);
    appcheck_set_check_in_interval(NULL, 600);
    appcheck_request_refresh(NULL);
    EXPECT(appcheck_next_check_in_ms(NULL) == 0, "no client: now");
    appcheck_client_free(client);

    /* A damaged kept file: no kept answer, and why. */
    char kept_file[64];
    snprintf(kept_file, sizeof kept_file, "%s/version.kept", directory);
    FILE* damaged = fopen(kept_file, "w");
    EXPECT(damaged != NULL && fputs("damaged\n", damaged) >= 0 && fclose(damaged) == 0, "a damaged kept file");
    keeping.pacing = 0;
    client = appcheck_client_new(&keeping);
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_REQUEST_FAILED && result.kept == 0,
           "refused, nothing kept: %s", appcheck_outcome_name(result.outcome));
    EXPECT(result.kept_problem != NULL &&
               strcmp(result.kept_problem, "kept answer refused: version.kept is not in the kept form (damaged)") == 0,
           "why: %s", shown(result.kept_problem));
    appcheck_result_free(&result);
    appcheck_client_free(client);
    char command[128];
    snprintf(command, sizeof command, "rm -rf '%s'", directory);
    EXPECT(system(command) == 0, "cleaned up");
}

static void soak(const appcheck_settings* settings, long calls) {
    /* Growth allowed after warm-up: allocator and TLS caches settle within it. */
    const long kSlackKib = 4 * 1024;
    const long kWarmUpCalls = 200;
    appcheck_client* client = appcheck_client_new(settings);
    EXPECT(client != NULL, "a client");
    if (client == NULL) return;

    EXPECT(run_calls(client, kWarmUpCalls), "warm-up calls verified");
    const long fdsBefore = open_descriptors();
    const long rssBefore = resident_kib();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT(run_calls(client, calls), "%ld calls verified", calls);
    const double elapsed = seconds_since(&start);
    const long fdsAfter = open_descriptors();
    const long rssAfter = resident_kib();
    appcheck_client_free(client);
    const long fdsClosed = open_descriptors();

    printf("calls: %ld in %.1f s\n", calls, elapsed);
    printf("open descriptors: %ld before, %ld after, %ld with the client freed\n", fdsBefore, fdsAfter, fdsClosed);
    printf("resident memory: %ld KiB before, %ld KiB after (%+ld KiB)\n", rssBefore, rssAfter, rssAfter - rssBefore);
    EXPECT(fdsBefore > 0 && fdsAfter == fdsBefore, "descriptors flat: %ld, then %ld", fdsBefore, fdsAfter);
    EXPECT(fdsClosed <= fdsAfter, "freeing the client closes its connection: %ld", fdsClosed);
    EXPECT(rssBefore > 0 && rssAfter - rssBefore <= kSlackKib, "resident memory flat: %ld KiB, then %ld KiB", rssBefore,
           rssAfter);
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: see the top of capi_test.c\n");
        return 2;
    }
    char* public_key = read_file(argv[3]);
    appcheck_settings settings = APPCHECK_SETTINGS_INIT;
    settings.base_url = argv[2];
    settings.public_key = public_key;
    settings.app_key = argv[4];
    settings.version_api_code = argv[5];
    settings.announcement_api_code = argv[6];
    settings.current_version = "1000";
    settings.timeout_ms = 30000;

    char* ca_certificates = NULL;
    if (strcmp(argv[1], "check") == 0 && argc >= 9) {
        if (argc >= 10) {
            ca_certificates = read_file(argv[9]);
            settings.ca_certificates = ca_certificates;
        }
        check_outcomes(&settings, argv[7], argv[8]);
        check_version_number();
        check_settings_sizes(&settings);
        check_result_sizes(&settings);
        check_unfilled_results(&settings);
        check_result_reuse(&settings);
        check_every_text(&settings);
        check_trace(&settings);
        check_printable_text();
        check_proxy(&settings);
        check_kept_answers(&settings);
    } else if (strcmp(argv[1], "soak") == 0 && argc >= 8) {
        soak(&settings, strtol(argv[7], NULL, 10));
    } else {
        fprintf(stderr, "unknown mode or missing arguments\n");
        free(public_key);
        return 2;
    }
    free(public_key);
    free(ca_certificates);
    if (failures > 0) fprintf(stderr, "%d expectation(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
