// Checks in through the C++ API: consumer BASE_URL PUBLIC_KEY_FILE APP_KEY
// VERSION_CODE ANNOUNCEMENT_CODE. Exit status 0 when both are verified.
#include <appcheck/client.h>

#include <fstream>
#include <iostream>
#include <sstream>

// Loads the key file into a string, fills the settings from the arguments and asks one client for
// the version, then the announcement, printing outcomes to standard output and reasons for
// unverified ones to standard error.
int main(int argc, char** argv) {
    if (argc != 6) return 2;
    std::ifstream keyFile(argv[2]);
    std::stringstream key;
    key << keyFile.rdbuf();

    appcheck::Settings settings;
    settings.baseUrl = argv[1];
    settings.publicKey = key.str();
    settings.appKey = argv[3];
    settings.versionApiCode = argv[4];
    settings.announcementApiCode = argv[5];
    settings.currentVersion = "1000";

    appcheck::Client client(settings);
    const appcheck::VersionResult version = client.checkVersion();
    // Runs even when the version was not verified, so each outcome is reported on its own.
    const appcheck::AnnouncementResult announcement = client.fetchAnnouncement();
    std::cout << "version: " << appcheck::toString(version.outcome) << " " << version.latestVersion
              << (version.tooLow ? " (too low)" : "") << "\n"
              << "announcement: " << appcheck::toString(announcement.outcome) << "\n";
    if (!version.verified()) std::cerr << version.reason << "\n";
    if (!announcement.verified()) std::cerr << announcement.reason << "\n";
    // tooLow is only printed: a verified version that is too low still exits with 0.
    return version.verified() && announcement.verified() ? 0 : 1;
}
