// The settings rules through the C interface's struct: appcheck_client_create
// on settings whose every member the input chooses, beside the C++ rules
// (a Client, and findSettingProblem) on the same values as appcheck.h documents them (a
// number of 0 or less for a member with a default meaning that default). The
// two agree on whether a client is made and, when not, on the member at
// fault (by its C name) and the rule; the rule is bounded, and never quotes
// the app key or the proxy URL it refuses (which may hold a password); a
// problem struct is left alone when a client is made.
//
// Input: byte 0 picks the public key (bits 0-1: the tests' key, the text
// below, the tests' key with one byte changed, none), the kept-answers
// directory (bits 2-4: none, a fresh directory, one whose parent is
// missing, a regular file, a path too long) and pacing (bit 5). Then five
// numbers, 4 bytes each, big-endian and signed: timeout_ms,
// kept_answer_max_age_seconds, backoff_base_ms, backoff_cap_ms,
// min_interval_seconds. Then lines: base_url, app_key, version_api_code,
// announcement_api_code, current_version, ca_certificates, pinned_keys,
// proxy, and the public key's text; a missing line is NULL.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appcheck/appcheck.h"
#include "appcheck/client.h"
#include "appcheck/settings.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/test_key.h"

namespace {

using appcheck::fuzz::require;

constexpr std::size_t kNumbers = 5;
constexpr std::size_t kHeader = 1 + 4 * kNumbers;
constexpr const char* kUntouched = "untouched";
// The sentences the app key's and the proxy's rules can be: a few each.
constexpr std::size_t kMaxSecretSentences = 24;

struct Fixture {
    std::string directory;  // a temporary directory of the target's own
    std::string publicKey;
};

Fixture* fixture = nullptr;

void removeDirectory() {
    if (fixture == nullptr) return;
    ::rmdir((fixture->directory + "/kept").c_str());
    ::unlink((fixture->directory + "/file").c_str());
    ::rmdir(fixture->directory.c_str());
}

// The C member a C++ Settings member is given as.
std::string cNameOf(const std::string& member) {
    std::string name;
    for (const char c : member) {
        if (c >= 'A' && c <= 'Z') {
            name += '_';
            name += static_cast<char>(c - 'A' + 'a');
        } else {
            name += c;
        }
    }
    if (name == "timeout") return "timeout_ms";
    if (name == "kept_answer_max_age") return "kept_answer_max_age_seconds";
    if (name == "backoff_base" || name == "backoff_cap") return name + "_ms";
    if (name == "min_interval") return "min_interval_seconds";
    return name;
}

std::int32_t numberAt(const std::uint8_t* bytes) {
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    return static_cast<std::int32_t>(value);
}

std::string directoryFor(unsigned choice) {
    switch (choice) {
        case 1: return fixture->directory + "/kept";
        case 2: return fixture->directory + "/missing/deeper";
        case 3: return fixture->directory + "/file";
        case 4: return fixture->directory + "/" + std::string(5000, 'd');
        default: return std::string();
    }
}

// A rule with its numbers taken out: for the members whose rules must
// never quote the value, the same few sentences whatever the value.
std::string withoutDigits(const std::string& rule) {
    std::string out;
    for (const char c : rule) {
        if (c < '0' || c > '9') out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = new Fixture;
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/appcheck-fuzz-settings-XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr, "a temporary directory can be made");
    fixture->directory = pattern;
    std::atexit(removeDirectory);
    const std::string file = fixture->directory + "/file";
    std::FILE* regular = std::fopen(file.c_str(), "w");
    require(regular != nullptr, "a regular file can be made");
    std::fclose(regular);
    fixture->publicKey = appcheck::test::testKey().publicPem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    if (fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::uint8_t choices = data[0];
    std::int32_t numbers[kNumbers];
    for (std::size_t i = 0; i < kNumbers; ++i) numbers[i] = numberAt(data + 1 + 4 * i);

    std::vector<std::string> lines;
    std::string_view rest(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
    while (!rest.empty() && lines.size() < 9) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // C texts end at a NUL; the C++ values must hold the same.
    for (std::string& line : lines) line = line.c_str();
    const auto line = [&lines](std::size_t index) -> const char* {
        return index < lines.size() ? lines[index].c_str() : nullptr;
    };

    std::string publicKey;
    const unsigned keyChoice = choices & 0x03;
    if (keyChoice == 0) publicKey = fixture->publicKey;
    if (keyChoice == 1 && line(8) != nullptr) publicKey = line(8);
    if (keyChoice == 2) {
        publicKey = fixture->publicKey;
        const std::size_t at = (size * 7919) % publicKey.size();
        publicKey[at] = static_cast<char>(data[size - 1] == 0 ? 'A' : data[size - 1]);
        publicKey = publicKey.c_str();
    }
    const std::string directory = directoryFor((choices >> 2) & 0x07);

    appcheck_settings c = APPCHECK_SETTINGS_INIT;
    c.base_url = line(0);
    c.app_key = line(1);
    c.version_api_code = line(2);
    c.announcement_api_code = line(3);
    c.current_version = line(4);
    c.ca_certificates = line(5);
    c.pinned_keys = line(6);
    c.proxy = line(7);
    c.public_key = keyChoice == 3 ? nullptr : publicKey.c_str();
    c.kept_answers_directory = directory.c_str();
    c.pacing = (choices & 0x20) != 0 ? 1 : 0;
    c.timeout_ms = numbers[0];
    c.kept_answer_max_age_seconds = numbers[1];
    c.backoff_base_ms = numbers[2];
    c.backoff_cap_ms = numbers[3];
    c.min_interval_seconds = numbers[4];

    // The same values as the C++ interface takes them.
    appcheck::Settings cxx;
    const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    cxx.baseUrl = text(c.base_url);
    cxx.appKey = text(c.app_key);
    cxx.publicKey = text(c.public_key);
    cxx.versionApiCode = text(c.version_api_code);
    cxx.announcementApiCode = text(c.announcement_api_code);
    cxx.currentVersion = text(c.current_version);
    cxx.caCertificates = text(c.ca_certificates);
    cxx.pinnedKeys = text(c.pinned_keys);
    cxx.proxy = text(c.proxy);
    cxx.timeout = std::chrono::milliseconds(c.timeout_ms);
    cxx.keptAnswersDirectory = directory;
    if (numbers[1] > 0) cxx.keptAnswerMaxAge = std::chrono::seconds(numbers[1]);
    cxx.pacing = c.pacing != 0;
    if (numbers[2] > 0) cxx.backoffBase = std::chrono::milliseconds(numbers[2]);
    if (numbers[3] > 0) cxx.backoffCap = std::chrono::milliseconds(numbers[3]);
    if (numbers[4] > 0) cxx.minInterval = std::chrono::seconds(numbers[4]);
    // The C++ client made from them: beside the rules, it looks at the kept
    // answers directory on disk (a file there is refused), as C does.
    std::optional<appcheck::InvalidSettings> expected;
    try {
        const appcheck::Client made(cxx);
    } catch (const appcheck::InvalidSettings& refused) {
        expected = refused;
    }
    const std::optional<appcheck::InvalidSettings> rulesOnly = appcheck::findSettingProblem(cxx);
    require(!rulesOnly || expected, "what the rules refuse, the client refuses");

    appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
    std::strcpy(problem.setting, kUntouched);
    std::strcpy(problem.rule, kUntouched);
    appcheck_client* client = appcheck_client_create(&c, &problem);
    appcheck_client_free(client);

    require((client != nullptr) == !expected.has_value(), "C and C++ agree on whether the settings are good");
    if (client != nullptr) {
        require(std::strcmp(problem.setting, kUntouched) == 0 && std::strcmp(problem.rule, kUntouched) == 0,
                "a client made leaves the problem alone");
        return 0;
    }
    require(std::memchr(problem.rule, '\0', sizeof problem.rule) != nullptr &&
                std::memchr(problem.setting, '\0', sizeof problem.setting) != nullptr,
            "the problem's texts are terminated");
    require(cNameOf(expected->setting()) == problem.setting, "C names the member C++ names");
    require(expected->rule().compare(0, sizeof problem.rule - 1, problem.rule) == 0 && std::strlen(problem.rule) > 0,
            "C gives the rule C++ gives");
    require(expected->rule().size() <= 512, "a rule is bounded");
    // The app key is a secret, and the proxy URL may hold a password: their
    // rules are fixed sentences (but for a length), never the value.
    if (expected->setting() == "appKey" || expected->setting() == "proxy") {
        static std::set<std::string> sentences;
        sentences.insert(expected->setting() + ": " + withoutDigits(expected->rule()));
        require(sentences.size() <= kMaxSecretSentences, "the app key and the proxy URL are never quoted");
    }
    return 0;
}
