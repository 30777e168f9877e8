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
        EXPECT(result.reason == NULL && result.latest_version == NULL && result.outcome == APPCHECK_CALL_FAILED &&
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

/* The end of each struct's first form, as a program built then knew it. */
#define FIRST_SETTINGS_SIZE (offsetof(appcheck_settings, timeout_ms) + sizeof(long))
#define FIRST_RESULT_SIZE (offsetof(appcheck_result, announcement_length) + sizeof(size_t))

/* A result with room after it, to see what a call writes. */
typedef struct {
    appcheck_result result;
    unsigned char after[64];
} padded_result;

static const unsigned char kUntouched = 0xA5;

static int untouched(const unsigned char* bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != kUntouched) return 0;
    }
    return 1;
}

/* Struct sizes: a program built against this interface's first form, one
 * built against a later form with members this library does not know, and
 * sizes too small to be any form. */
static void check_struct_sizes(const appcheck_settings* settings) {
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

    /* Too small: refused, nothing read past struct_size. */
    appcheck_settings small = *settings;
    const size_t small_sizes[] = {0, sizeof(size_t), FIRST_SETTINGS_SIZE - 1};
    for (size_t i = 0; i < sizeof small_sizes / sizeof small_sizes[0]; ++i) {
        small.struct_size = small_sizes[i];
        appcheck_client* refused = appcheck_client_new(&small);
        EXPECT(refused == NULL, "settings of %zu bytes refused", small_sizes[i]);
        appcheck_client_free(refused);
    }
    /* A zeroed struct is not initialised: its size is 0. */
    memset(&small, 0, sizeof small);
    EXPECT(appcheck_client_new(&small) == NULL, "zeroed settings refused");

    /* The first form, in a block of exactly its size: nothing past it is
     * read (AddressSanitizer and memcheck see to that). */
    /* Bytes, not the struct: the block is smaller than today's struct. */
    unsigned char* first = malloc(FIRST_SETTINGS_SIZE);
    EXPECT(first != NULL, "memory");
    if (first == NULL) return;
    memcpy(first, settings, FIRST_SETTINGS_SIZE);
    const size_t first_size = FIRST_SETTINGS_SIZE;
    memcpy(first + offsetof(appcheck_settings, struct_size), &first_size, sizeof first_size);
    appcheck_client* client = appcheck_client_new((const appcheck_settings*)(const void*)first);
    EXPECT(client != NULL, "settings of the first form accepted");
    free(first);

    padded_result padded;
    unsigned char* bytes = (unsigned char*)&padded;
    const size_t sizes[] = {FIRST_RESULT_SIZE, sizeof(appcheck_result), sizeof padded};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        memset(&padded, kUntouched, sizeof padded);
        padded.result.struct_size = sizes[i];
        EXPECT(appcheck_check_version(client, &padded.result) == APPCHECK_VERIFIED, "verified into %zu bytes: %s",
               sizes[i], shown(padded.result.reason));
        EXPECT(padded.result.struct_size == sizes[i], "struct_size kept");
        EXPECT(padded.result.latest_version != NULL && padded.result.announcement != NULL, "texts set");
        /* A later form's own members are not this library's to write. */
        const size_t known = sizes[i] < sizeof(appcheck_result) ? sizes[i] : sizeof(appcheck_result);
        EXPECT(untouched(bytes, known, sizeof padded), "nothing written past %zu bytes", known);
        appcheck_result_free(&padded.result);
        EXPECT(padded.result.struct_size == sizes[i] && padded.result.reason == NULL, "freed");
        EXPECT(untouched(bytes, known, sizeof padded), "free writes nothing past %zu bytes", known);
    }
    const size_t too_small[] = {0, sizeof(size_t), FIRST_RESULT_SIZE - 1};
    for (size_t i = 0; i < sizeof too_small / sizeof too_small[0]; ++i) {
        memset(&padded, kUntouched, sizeof padded);
        padded.result.struct_size = too_small[i];
        EXPECT(appcheck_check_version(client, &padded.result) == APPCHECK_CALL_FAILED, "%zu bytes refused",
               too_small[i]);
        appcheck_result_free(&padded.result);
        EXPECT(padded.result.struct_size == too_small[i] && untouched(bytes, sizeof(size_t), sizeof padded),
               "nothing written into %zu bytes", too_small[i]);
    }
    appcheck_client_free(client);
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
 * the call, whatever went wrong, and a result with stale content is
 * overwritten whole. */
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
            appcheck_result_free(&result);

            /* Stale content from elsewhere: overwritten, never freed or read. */
            memset(&result, 0x5A, sizeof result);
            result.struct_size = sizeof result;
            calls[k].call(clients[c].client, &result);
            EXPECT(result.reason != NULL && result.transport_error != NULL && result.message != NULL &&
                       result.latest_version != NULL && result.announcement != NULL,
                   "%s, over stale content: every text set", what);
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
    EXPECT(result.retry_after_ms >= 0 && result.retry_after_ms <= 600000, "the time left: %lld", result.retry_after_ms);
    appcheck_result_free(&result);
    /* The window is ten minutes wide: a wait below a second is unlikely
     * twice in a row. */
    int throttled = 0;
    for (int i = 0; i < 2 && !throttled; ++i) {
        throttled = appcheck_check_version(client, &result) == APPCHECK_THROTTLED;
        if (throttled) EXPECT(result.kept == 1 && result.retry_after_ms > 0, "throttled, with the kept answer");
        appcheck_result_free(&result);
    }
    EXPECT(throttled, "a call inside the backoff is throttled");
    EXPECT(strcmp(appcheck_outcome_name(APPCHECK_THROTTLED), "Throttled") == 0, "its name");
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
        check_struct_sizes(&settings);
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
