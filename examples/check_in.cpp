// Checks in with an application service through libappcheck's C++
// interface: asks for the latest version and fetches the announcement, each
// answer verified.
//
//   check_in_cpp [-v] BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE [CA_FILE]
//
// -v writes the client's trace to standard error. Exit status 0 when both
// answers are verified, 1 when one is not, 2 when the arguments are wrong (a
// setting the library refuses is named, with its rule).
#include <appcheck/client.h>
#include <appcheck/printable.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool verbose = !arguments.empty() && arguments.front() == "-v";
    if (verbose) arguments.erase(arguments.begin());
    if (arguments.size() != 5 && arguments.size() != 6) {
        std::cerr
            << "usage: check_in_cpp [-v] BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE [CA_FILE]\n";
        return 2;
    }
    int verified = 0;

    // readme: begin
    appcheck::Settings settings;
    settings.baseUrl = arguments[0];              // "https://checkin.example.net"
    settings.publicKey = readText(arguments[1]);  // PEM text of the service's key
    settings.appKey = arguments[2];
    settings.versionApiCode = arguments[3];
    settings.announcementApiCode = arguments[4];
    settings.currentVersion = "1000";
    if (arguments.size() == 6) settings.caCertificates = readText(arguments[5]);  // else the platform's store
    settings.timeout = std::chrono::seconds(10);
    std::optional<appcheck::Client> client;
    try {
        client.emplace(settings);  // every setting is checked here
    } catch (const appcheck::InvalidSettings& refused) {
        // setting(): the member at fault ("appKey"); rule(): what it must be, and why not
        std::cerr << "settings refused: " << refused.setting() << ": " << refused.rule() << "\n";
        return 2;
    }
    if (verbose) {  // what appcheck -v shows
        client->setTrace(
            [](std::string_view line) { std::cerr << "trace: " << appcheck::printableServiceText(line) << "\n"; });
    }
    // Text from the service may hold control bytes: shown made safe.
    const appcheck::VersionResult version = client->checkVersion();
    if (version.verified()) {
        std::cout << "latest version: " << appcheck::printableServiceText(version.latestVersion) << "\n";
        if (version.tooLow) std::cout << "an update is available\n";
        ++verified;
    } else {
        // RequestFailed (transportError: "connection refused", ...), BusinessFailure (code, message),
        // Tampered, Stale (clockOffsetSeconds), Malformed; reason says why in words.
        std::cerr << "version check: " << appcheck::toString(version.outcome) << ": " << version.reason << "\n";
    }
    const appcheck::AnnouncementResult notice = client->fetchAnnouncement();  // same connection
    if (notice.verified()) {
        std::cout << "announcement: " << appcheck::printableServiceText(notice.text) << "\n";
        ++verified;
    } else {
        std::cerr << "announcement: " << appcheck::toString(notice.outcome) << ": " << notice.reason << "\n";
    }
    // readme: end

    // An app that checks in on a timer asks when to, so that a fleet started
    // (or recovered) together does not keep checking in together.
    client->setCheckInInterval(std::chrono::minutes(5));
    std::cout << "next check-in in " << client->nextCheckIn().count() / 1000 << " s\n";
    return verified == 2 ? 0 : 1;
}
