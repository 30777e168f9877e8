#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/built_in_settings.h"
#include "app/console.h"
#include "app/outcome_lines.h"
#include "app/proxy_environment.h"
#include "appcheck/client.h"
#include "primitives/url.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: appcheck [--verbose | -v] [--help | -h] [--version]\n"
    "Checks in with the application service: is this version the latest, and\n"
    "what is the current announcement.\n"
    "  -v, --verbose  write a trace of each exchange and each outcome's reason\n"
    "                 to standard error\n"
    "  -h, --help     show this text\n"
    "      --version  show the program's version and the service it talks to\n"
    "A proxy is taken from https_proxy or HTTPS_PROXY (https service), or\n"
    "http_proxy (http service), unless no_proxy or NO_PROXY names the host.\n";

// How the run reaches the service, for --version and --verbose; empty when
// no proxy variable applies. proxy: choice.proxy read, or why it cannot be.
// The credentials are never shown.
std::string proxyLine(const appcheck::ProxyChoice& choice, appcheck::UrlProblem refused,
                      const appcheck::UrlParts& proxy) {
    if (choice.bypassed) return "proxy: none (" + choice.variable + " names the service's host)";
    if (choice.proxy.empty()) return std::string();
    const std::string shown = refused == appcheck::UrlProblem::None
                                  ? "http://" + appcheck::bracketedHost(proxy.host) + ":" + std::to_string(proxy.port)
                                  : std::string("not usable");
    return "proxy: " + shown + " (from " + choice.variable + ")";
}

void printVersion(const appcheck::Settings& settings, const std::string& proxy) {
    std::cout << "appcheck " << APPCHECK_PROGRAM_VERSION << "\n"
              << "base URL: " << settings.baseUrl << "\n"
              << "version API code: " << settings.versionApiCode << "\n"
              << "announcement API code: " << settings.announcementApiCode << "\n"
              << "current version: " << settings.currentVersion << "\n";
    if (!proxy.empty()) std::cout << appcheck::printableServiceText(proxy) << "\n";
}

// A proxy setting that works but is not what its writer may think.
void warnAbout(const appcheck::ProxyChoice& choice) {
    if (!choice.warning.empty()) std::cerr << "appcheck: " << choice.warning << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    // Console lines are flushed one by one; no need to keep C stdio in step.
    std::ios::sync_with_stdio(false);

    appcheck::Settings settings = appcheck::builtInSettings();
    // The one thing the environment decides: the route to the service.
    const appcheck::ProxyChoice proxy = appcheck::proxyFromEnvironment(settings.baseUrl);
    settings.proxy = proxy.proxy;
    // Read once, here: the client takes the text and reads it as this does.
    appcheck::UrlParts proxyUrl;
    const appcheck::UrlProblem proxyRefused = settings.proxy.empty()
                                                  ? appcheck::UrlProblem::None
                                                  : appcheck::parseUrl(settings.proxy, appcheck::kProxyUrl, proxyUrl);
    const std::string route = proxyLine(proxy, proxyRefused, proxyUrl);
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-v" || argument == "--verbose") {
            verbose = true;
        } else if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (argument == "--version") {
            warnAbout(proxy);
            printVersion(settings, route);
            return 0;
        } else {
            std::cerr << "appcheck: unknown option '" << appcheck::printableServiceText(argument) << "'\n" << kUsage;
            return 2;
        }
    }

    warnAbout(proxy);
    // A proxy variable that cannot be used stops the run: going around the
    // proxy could leak the request where the network forbids it. The value
    // is not repeated; it may hold a password.
    if (proxyRefused != appcheck::UrlProblem::None) {
        std::cerr << "appcheck: " << proxy.variable << ": " << appcheck::proxyUrlProblemText(proxyRefused) << "\n";
        return 2;
    }
    if (verbose && !route.empty()) std::cerr << "appcheck: " << appcheck::printableServiceText(route) << std::endl;

    // Both queries go to one origin: the second reuses the first one's
    // connection (and TLS session) where the service allows it. The client
    // checks the settings once, as it is made.
    std::optional<appcheck::Client> client;
    try {
        client.emplace(settings);
    } catch (const appcheck::InvalidSettings& invalid) {
        // Configure refuses such settings with the same rules; a build that
        // got here anyway fails both requests, as a bad key always has.
        if (verbose) std::cerr << "appcheck: " << appcheck::printableServiceText(invalid.what()) << std::endl;
    }
    if (!client) {
        appcheck::writeLine(std::cout, "调用版本判断");
        appcheck::writeLine(std::cout, "请求失败");
        appcheck::writeLine(std::cout, "调用获取公告");
        appcheck::writeLine(std::cout, "请求失败");
    } else {
        if (verbose) {
            // Trace lines can hold the peer's words (a status line, a
            // certificate subject): shown with controls made visible.
            client->setTrace([](std::string_view line) {
                std::cerr << "appcheck: " << appcheck::printableServiceText(line) << std::endl;
            });
        }
        appcheck::writeLine(std::cout, "调用版本判断");
        appcheck::printVersionOutcome(client->checkVersion(), settings.currentVersion, std::cout);
        appcheck::writeLine(std::cout, "调用获取公告");
        appcheck::printAnnouncementOutcome(client->fetchAnnouncement(), std::cout);
    }
    client.reset();  // every connection is closed before the wait for input

    // Keeps a console window open until the user presses Enter; returns at
    // once at end of input.
    std::getchar();
    return 0;
}
