/* Checks in with an application service through libappcheck's C interface:
 * asks for the latest version and fetches the announcement, each answer
 * verified.
 *
 *   check_in_c [-v] BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE [CA_FILE]
 *
 * -v writes the client's trace to standard error. Exit status 0 when both
 * answers are verified, 1 when one is not, 2 when the arguments are wrong (a
 * setting the library refuses is named, with its rule). Plain C99; it
 * compiles as C++ too. */
#include <appcheck/appcheck.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file as a NUL-terminated text, or NULL. */
static char* read_text(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return NULL;
    char* text = NULL;
    size_t size = 0;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        char* grown = (char*)realloc(text, size + got + 1);
        if (grown == NULL) break;
        text = grown;
        memcpy(text + size, chunk, got);
        size += got;
    }
    fclose(file);
    if (text != NULL) text[size] = '\0';
    return text;
}

/* Text from the service may hold control bytes: shown made safe. */
static void print_service_text(const char* label, const char* text, size_t length) {
    const size_t size = APPCHECK_PRINTABLE_SIZE(length);
    char* shown = (char*)malloc(size);
    if (shown == NULL) return;
    appcheck_printable_text(text, length, shown, size);
    printf("%s%s\n", label, shown);
    free(shown);
}

/* Called on the thread that makes the call, during the call only. */
static void print_trace(const char* line, void* user_data) { fprintf((FILE*)user_data, "trace: %s\n", line); }

int main(int argc, char** argv) {
    const int verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
    argv += verbose;
    argc -= verbose;
    if (argc != 6 && argc != 7) {
        fprintf(stderr,
                "usage: check_in_c [-v] BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE [CA_FILE]\n");
        return 2;
    }
    char* public_key = read_text(argv[2]);
    char* ca = argc == 7 ? read_text(argv[6]) : NULL;
    if (public_key == NULL || (argc == 7 && ca == NULL)) {
        fprintf(stderr, "check_in_c: cannot read the key or CA file\n");
        return 2;
    }
    int verified = 0;
    int refused = 0;

    /* readme: begin */
    appcheck_settings s = APPCHECK_SETTINGS_INIT; /* sets s.struct_size; every other member to its default */
    s.base_url = argv[1];                         /* "https://checkin.example.net" */
    s.public_key = public_key;                    /* PEM text of the service's key */
    s.app_key = argv[3];
    s.version_api_code = argv[4];
    s.announcement_api_code = argv[5];
    s.current_version = "1000";
    s.ca_certificates = ca; /* NULL: the platform's CA store */
    s.timeout_ms = 10000;
    appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
    appcheck_client* client = appcheck_client_create(&s, &problem); /* copies the texts */
    if (client == NULL) { /* the member at fault ("app_key") and the rule it breaks */
        fprintf(stderr, "settings refused: %s: %s\n", problem.setting, problem.rule);
        refused = 1;
    } else {
        if (verbose) appcheck_set_trace(client, print_trace, stderr); /* what appcheck -v shows */
        appcheck_result r = APPCHECK_RESULT_INIT;
        if (appcheck_check_version(client, &r) == APPCHECK_VERIFIED) {
            print_service_text("latest version: ", r.latest_version, r.latest_version_length);
            if (r.too_low) printf("an update is available\n");
            ++verified;
        } else {
            fprintf(stderr, "version check: %s: %s\n", appcheck_outcome_name(r.outcome), r.reason);
        }
        appcheck_result_free(&r);
        if (appcheck_fetch_announcement(client, &r) == APPCHECK_VERIFIED) { /* same connection */
            print_service_text("announcement: ", r.announcement, r.announcement_length);
            ++verified;
        } else {
            fprintf(stderr, "announcement: %s: %s\n", appcheck_outcome_name(r.outcome), r.reason);
        }
        appcheck_result_free(&r);
        /* An app that checks in on a timer asks when to: a fleet started (or
         * recovered) together then does not keep checking in together. */
        appcheck_set_check_in_interval(client, 5 * 60);
        printf("next check-in in %lld s\n", appcheck_next_check_in_ms(client) / 1000);
        appcheck_client_free(client);
    }
    /* readme: end */

    free(public_key);
    free(ca);
    if (refused) return 2;
    return verified == 2 ? 0 : 1;
}
