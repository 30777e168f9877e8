// The settings of appcheck-e2e: the program's own built-in settings, with the
// base URL taken from APPCHECK_TEST_BASE_URL when it is set, so that the
// end-to-end tests can talk to a development service on any free port, and
// the trusted CA certificates from the PEM file APPCHECK_TEST_CA_FILE names,
// so that they can put a server with a chain of their own in front of it;
// set and empty, no CA certificates at all: the platform's store; and the
// deadline of each exchange from APPCHECK_TEST_TIMEOUT_MS, so that a test of
// a stalled peer ends in seconds.
// Only this test executable is built with it; the appcheck program has no
// such switch at all.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <type_traits>

// The generated settings, under another name in this executable.
#define builtInSettings compiledInSettings
#include "built_in_settings.cpp"
#undef builtInSettings

namespace appcheck {

using BuiltInSettings = std::remove_cv_t<std::remove_reference_t<decltype(compiledInSettings())>>;

const BuiltInSettings& builtInSettings() {
    static const BuiltInSettings settings = [] {
        BuiltInSettings adjusted = compiledInSettings();
        if (const char* baseUrl = std::getenv("APPCHECK_TEST_BASE_URL")) adjusted.baseUrl = baseUrl;
        if (const char* timeout = std::getenv("APPCHECK_TEST_TIMEOUT_MS"); timeout != nullptr && *timeout != '\0') {
            adjusted.timeout = std::chrono::milliseconds(std::strtol(timeout, nullptr, 10));
        }
        if (const char* caFile = std::getenv("APPCHECK_TEST_CA_FILE"); caFile != nullptr && *caFile == '\0') {
            adjusted.caCertificates.clear();
        } else if (caFile != nullptr) {
            std::ifstream file(caFile);
            std::ostringstream text;
            text << file.rdbuf();
            adjusted.caCertificates = text.str();
        }
        return adjusted;
    }();
    return settings;
}

}  // namespace appcheck
