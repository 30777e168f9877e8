/* Checks in through the C API: consumer_c BASE_URL PUBLIC_KEY_FILE APP_KEY
 * VERSION_CODE ANNOUNCEMENT_CODE. Exit status 0 when both are verified. */
#include <appcheck/appcheck.h>

#include <stdio.h>

/* Reads the key file into a fixed buffer, builds one client from the arguments and runs the
   version check, then the announcement fetch; bad usage or an unreadable key file exits with 2, a
   failed client or an unverified answer with 1. */
int main(int argc, char** argv) {
    if (argc != 6) return 2;
    static char key[16384];
    FILE* file = fopen(argv[2], "r");
    if (file == NULL) return 2;
    /* One byte is held back for the terminator: at most 16383 are read, so key[size] stays inside
       the array. */
    const size_t size = fread(key, 1, sizeof key - 1, file);
    fclose(file);
    key[size] = '\0';

    appcheck_settings settings = APPCHECK_SETTINGS_INIT;
    settings.base_url = argv[1];
    settings.public_key = key;
    settings.app_key = argv[3];
    settings.version_api_code = argv[4];
    settings.announcement_api_code = argv[5];
    settings.current_version = "1000";

    appcheck_client* client = appcheck_client_new(&settings);
    if (client == NULL) return 1;
    /* Both results are initialised before the calls because && skips the fetch when the version is
       not verified, yet both are freed below. */
    appcheck_result version = APPCHECK_RESULT_INIT;
    appcheck_result announcement = APPCHECK_RESULT_INIT;
    const int verified = appcheck_check_version(client, &version) == APPCHECK_VERIFIED &&
                         appcheck_fetch_announcement(client, &announcement) == APPCHECK_VERIFIED;
    printf("version: %s %s\n", appcheck_outcome_name(version.outcome), version.latest_version);
    if (!verified) fprintf(stderr, "%s\n", version.reason);
    appcheck_result_free(&version);
    appcheck_result_free(&announcement);
    appcheck_client_free(client);
    return verified ? 0 : 1;
}
