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
    appcheck_result result;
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
        EXPECT(result.reason != NULL && result.reason[0] == '\0', "no reason: %s", shown(result.reason));
        EXPECT(result.clock_offset_seconds >= -5 && result.clock_offset_seconds <= 5, "clocks agree: %lld",
               result.clock_offset_seconds);
        appcheck_result_free(&result);
        EXPECT(result.reason == NULL && result.latest_version == NULL, "freed and zeroed");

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

    /* A key that does not load: nothing is sent, the reason says so. */
    other = *settings;
    other.public_key = "not a key";
    client = appcheck_client_new(&other);
    EXPECT(appcheck_fetch_announcement(client, &result) == APPCHECK_REQUEST_FAILED, "bad key: %s",
           appcheck_outcome_name(result.outcome));
    EXPECT(starts_with(result.reason, "无法加载RSA公钥"), "reason %s", shown(result.reason));
    EXPECT(result.transport_error != NULL && result.transport_error[0] == '\0', "no exchange ran");
    appcheck_result_free(&result);
    appcheck_client_free(client);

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

    /* Texts that are NULL read as empty: an empty base URL fails cleanly. */
    appcheck_settings empty;
    memset(&empty, 0, sizeof empty);
    client = appcheck_client_new(&empty);
    EXPECT(client != NULL, "a client from empty settings");
    EXPECT(appcheck_check_version(client, &result) == APPCHECK_REQUEST_FAILED, "empty settings: %s",
           appcheck_outcome_name(result.outcome));
    appcheck_result_free(&result);
    appcheck_client_free(client);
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
    appcheck_result result;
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
    appcheck_settings settings;
    memset(&settings, 0, sizeof settings);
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
