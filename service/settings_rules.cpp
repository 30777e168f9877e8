/*
 * Checks a Settings value one rule at a time and keeps the parsed form of what it reads.
 * findSettingProblem walks the kRules table in order, stops at the first rule that fails, and
 * turns its words into an InvalidSettings naming the setting. Rules that parse something store the
 * result in SettingsReading once it has been accepted; the others go through the only<> adapter.
 * Several rules compare one setting with another, so the table lists the setting they lean on
 * first.
 */
#include "service/settings_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/rsa.h>

#include "http/ca_certificates.h"
#include "http/key_pins.h"
#include "primitives/ascii.h"
#include "primitives/bounded_text.h"
#include "primitives/rsa.h"

namespace appcheck {
namespace {

// These are the DNS limits for a whole name and for one label. The host is measured before a final
// dot is removed, so that dot counts toward the 253.
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxVersionBytes = 64;
// Far above any real key; what is larger is refused before it
// is parsed.
constexpr std::size_t kMaxPublicKeyBytes = std::size_t{64} * 1024;

using Problem = Result<Done>;

// Digits pass both tests, letters just one of them: "ab12" is lowercase hex, "AB12" is uppercase
// hex, and "aB12" is neither.
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isUpperHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }

// True for an empty text, so a caller that needs at least one character has to test the size
// itself.
template <typename Predicate>
bool all(std::string_view text, Predicate predicate) {
    for (const char c : text) {
        if (!predicate(c)) return false;
    }
    return true;
}

// A copy of at most 64 bytes, for the address parsers that need a C string.
std::string shortCopy(std::string_view text) { return std::string(text.substr(0, 64)); }

bool isIpv4(std::string_view text) {
    in_addr address{};
    return text.size() <= 15 && ::inet_pton(AF_INET, shortCopy(text).c_str(), &address) == 1;
}

// A host name: labels of letters, digits, '-' and '_' (service names in
// the wild use it), none empty, one final dot allowed.
Problem hostNameProblem(std::string_view host) {
    if (host.size() > kMaxHostBytes) {
        return Failure{"the host " + quoted(host) + " has " + std::to_string(host.size()) + " bytes; at most " +
                       std::to_string(kMaxHostBytes) + " are allowed"};
    }
    if (all(host, [](char c) { return isDigit(c) || c == '.'; })) {
        if (!isIpv4(host)) return Failure{"the host " + quoted(host) + " is not an IPv4 address"};
        return Done{};
    }
    std::string_view labels = host;
    // One final dot is dropped: "example.com." is checked as "example.com". With two dots, one is
    // left over, and the loop then meets an empty last label and refuses the host.
    if (labels.size() > 1 && labels.back() == '.') labels.remove_suffix(1);
    while (true) {
        const std::size_t dot = labels.find('.');
        // Without a further dot, find gives npos and substr takes the whole rest. The last label
        // therefore goes through the same checks before the loop returns.
        const std::string_view label = labels.substr(0, dot);
        if (label.empty()) return Failure{"the host " + quoted(host) + " has an empty label"};
        if (label.size() > kMaxLabelBytes) {
            return Failure{"the host " + quoted(host) + " has a label of " + std::to_string(label.size()) +
                           " bytes; at most " + std::to_string(kMaxLabelBytes) + " are allowed"};
        }
        if (!all(label, [](char c) { return isHostNameByte(c) && c != '.'; })) {
            return Failure{"the host " + quoted(host) + " holds a byte other than letters, digits, '-', '_' and '.'"};
        }
        if (dot == std::string_view::npos) return Done{};
        labels.remove_prefix(dot + 1);
    }
}

// A port as the settings take it: as a URL writes it, without a leading
// zero.
Problem portProblem(std::string_view port) {
    std::uint16_t number = 0;
    // The front() test needs the empty test before it. The leading-zero test refuses both "0" and
    // "080". The parsed number is dropped; the URL kept by baseUrlProblem is built from its own
    // parts.
    if (port.empty() || port.front() == '0' || !parsePort(port, number)) {
        return Failure{"the port " + quoted(port) + " is not a number from 1 to 65535"};
    }
    return Done{};
}

// Parses first, then puts the parser's structural refusals into words, then applies the stricter
// host and port rules. reading.baseUrl is written last, so it stays as it was when any step fails.
Problem baseUrlProblem(const Settings& settings, SettingsReading& reading) {
    const std::string_view url = settings.baseUrl;
    constexpr const char* kForm = "http[s]://host[:port]";
    if (url.empty()) return Failure{std::string("is empty; give ") + kForm};
    // A blank or control byte is refused by the host and port rules below,
    // in their own words.
    UrlForm form = kBaseUrl;
    form.refuseBlanks = false;
    UrlParts parts;
    const UrlProblem refused = parseUrl(url, form, parts);
    switch (refused) {
        case UrlProblem::Scheme: return Failure{quoted(url) + " does not start with http:// or https://"};
        case UrlProblem::Tail:
            return Failure{quoted(url) + " has a path, query, fragment or trailing slash; give " + kForm + " only"};
        case UrlProblem::Userinfo: return Failure{quoted(url) + " holds userinfo (user@); not allowed"};
        case UrlProblem::UnclosedBracket:
        case UrlProblem::NotIpv6: return Failure{quoted(url) + " does not hold a bracketed IPv6 address"};
        case UrlProblem::TextAfterBracket: return Failure{quoted(url) + " has text after the IPv6 address"};
        default:
            // Read, or refused at the host or port: the host name and port
            // rules, stricter than a URL's, say which.
            break;
    }
    // A bracketed host has been through the parser's IPv6 check, and its colons would not fit the
    // host name rules, so just unbracketed hosts go through those.
    if (!parts.bracketed) {
        if (parts.host.empty()) return Failure{quoted(url) + " has no host"};
        // A Result tests true when it holds Done, so !problem means the rule was broken and
        // problem carries the words to return.
        if (Problem problem = hostNameProblem(parts.host); !problem) return problem;
    }
    if (parts.hasPort) {
        if (Problem problem = portProblem(parts.portText); !problem) return problem;
    }
    // Catches a refusal by the parser that the host and port rules did not explain. Without it, a
    // Url could be built from parts that parseUrl had turned down.
    if (refused != UrlProblem::None) return Failure{quoted(url) + " is not " + kForm};
    reading.baseUrl = Url(parts);
    return Done{};
}

Problem appKeyProblem(const Settings& settings) {
    const std::string_view key = settings.appKey;
    // Length is tested first and shapes the message: 31 characters give "it has 31 characters",
    // while 32 with an uppercase letter among them add that not all are lowercase hexadecimal.
    if (key.size() != 32 || !all(key, isLowerHex)) {
        // The key is a secret: its length is said, never its text.
        return Failure{"must be 32 lowercase hexadecimal characters; it has " + std::to_string(key.size()) +
                       (key.size() == 32 ? " characters, not all of them lowercase hexadecimal" : " characters")};
    }
    return Done{};
}

Problem apiCodeProblem(std::string_view code) {
    if (code.size() != 16 || !all(code, isUpperHex)) {
        return Failure{quoted(code) + " is not 16 uppercase hexadecimal characters"};
    }
    return Done{};
}

Problem versionApiCodeProblem(const Settings& settings) { return apiCodeProblem(settings.versionApiCode); }

Problem announcementApiCodeProblem(const Settings& settings) {
    // The format is checked before the comparison. Equal codes could not be told apart by a
    // service: DevService::endpointName tries the version code first, so the announcement would
    // never be served.
    if (Problem problem = apiCodeProblem(settings.announcementApiCode); !problem) return problem;
    if (settings.announcementApiCode == settings.versionApiCode) {
        return Failure{"must differ from versionApiCode: each endpoint has its own code"};
    }
    return Done{};
}

Problem currentVersionProblem(const Settings& settings) {
    const std::string_view version = settings.currentVersion;
    // The limit counts bytes, not characters, so a version with multi-byte UTF-8 letters reaches
    // 64 sooner than its visible length suggests.
    if (version.empty() || version.size() > kMaxVersionBytes) {
        return Failure{"must be 1 to " + std::to_string(kMaxVersionBytes) + " bytes; it has " +
                       std::to_string(version.size())};
    }
    const bool plain = all(version, [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the test against
        // 0x20. The cast lets UTF-8 text through while control bytes and DEL are still refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte != 0x7f && c != '"' && c != '\\';
    });
    if (!plain) return Failure{quoted(version) + " holds a control byte, '\"' or '\\'"};
    return Done{};
}

// The type of the first PEM block ("PUBLIC KEY"), and whether another
// block follows.
std::string_view firstPemType(std::string_view text, bool& moreBlocks) {
    // Text before the first marker is skipped. "-----BEGIN PUBLIC KEY-----" yields "PUBLIC KEY"; a
    // missing marker, or one without closing dashes, yields an empty type. The result is a view
    // into text and lives no longer than it.
    constexpr std::string_view kBegin = "-----BEGIN ";
    const std::size_t begin = text.find(kBegin);
    moreBlocks = false;
    if (begin == std::string_view::npos) return {};
    const std::size_t typeStart = begin + kBegin.size();
    const std::size_t typeEnd = text.find("-----", typeStart);
    if (typeEnd == std::string_view::npos) return {};
    // The search starts after the first block's type, so the first marker is not counted again as
    // a second block.
    moreBlocks = text.find(kBegin, typeEnd) != std::string_view::npos;
    return text.substr(typeStart, typeEnd - typeStart);
}

// The project's floor (no forged blocks), then the bounds OpenSSL's RSA code
// keeps when it uses a key (openssl/rsa.h): a key beyond them would fail
// every call before sending.
std::string publicKeyRule() {
    // Each refusal in readPublicKey begins with this full rule. The upper bounds are taken from
    // OpenSSL's macros, so the wording follows the library the program is built with.
    return "must be one PEM block (BEGIN PUBLIC KEY or BEGIN RSA PUBLIC KEY) holding an RSA key of 1024 to " +
           std::to_string(OPENSSL_RSA_MAX_MODULUS_BITS) +
           " bits with an odd public exponent of at least 65537, below the modulus, and of at most " +
           std::to_string(OPENSSL_RSA_MAX_PUBEXP_BITS) + " bits with a modulus over " +
           std::to_string(OPENSSL_RSA_SMALL_MODULUS_BITS) + " bits";
}

// The cheap text tests for size, block type and a single block come before OpenSSL parsing. A
// block of another type is refused by naming that type, without quoting its content. serviceKey is
// set once parsePem has succeeded.
Problem readPublicKey(const Settings& settings, SettingsReading& parsed) {
    const std::string_view pem = settings.publicKey;
    const std::string rule = publicKeyRule();
    if (pem.size() > kMaxPublicKeyBytes) {
        return Failure{rule + "; it has " + std::to_string(pem.size()) + " bytes"};
    }
    bool moreBlocks = false;
    const std::string_view type = firstPemType(pem, moreBlocks);
    if (type != "PUBLIC KEY" && type != "RSA PUBLIC KEY") {
        return Failure{rule + (type.empty() ? "; it holds no PEM block" : "; it holds a " + quoted(type) + " block")};
    }
    if (moreBlocks) return Failure{rule + "; it holds more than one PEM block"};
    Result<RsaPublicKey> key = RsaPublicKey::parsePem(pem);
    if (!key) return Failure{rule + "; " + boundedText(key.error(), 200)};
    parsed.serviceKey = std::move(*key);
    return Done{};
}

Problem readCaCertificates(const Settings& settings, SettingsReading& parsed) {
    // An empty setting leaves parsed.caCertificates null, which stands for the platform's store.
    if (settings.caCertificates.empty()) return Done{};
    // The namespace must be written out: inside this function the plain name finds the function
    // itself, which takes two arguments, and the call would not compile.
    Result<CaCertificates> certificates = appcheck::readCaCertificates(settings.caCertificates);
    if (!certificates) return Failure{certificates.error()};
    parsed.caCertificates = std::move(*certificates);
    return Done{};
}

Problem readPinnedKeys(const Settings& settings, SettingsReading& parsed) {
    // Empty text alone means no pinning. Text that does not parse is an error and does not fall
    // back to an empty pin list.
    if (settings.pinnedKeys.empty()) return Done{};
    Result<std::vector<KeyPin>> pins = parseKeyPins(settings.pinnedKeys);
    if (!pins) return Failure{pins.error()};
    parsed.pins = std::move(*pins);
    return Done{};
}

Problem timeoutProblem(const Settings& settings) {
    // Zero passes, as it selects the default. No upper bound is set here.
    if (settings.timeout.count() < 0) {
        return Failure{"is " + std::to_string(settings.timeout.count()) +
                       " ms; it must be 0 (the default, 30 s) or positive"};
    }
    return Done{};
}

Problem proxyProblem(const Settings& settings, SettingsReading& reading) {
    // With no proxy given, reading.proxy stays nullopt.
    if (settings.proxy.empty()) return Done{};
    // The parser's words never quote the URL: it may hold a password.
    Result<ProxyConfig> proxy = parseProxyUrl(settings.proxy);
    if (!proxy) return Failure{proxy.error()};
    reading.proxy = std::move(*proxy);
    return Done{};
}

// Bounds that keep every later sum of times far from overflow, and far
// beyond what a real deployment sets.
constexpr std::chrono::seconds kLongestMaxAge = std::chrono::hours(24 * 366);
constexpr std::chrono::milliseconds kLongestBackoffCap = std::chrono::hours(24);
constexpr std::size_t kMaxDirectoryBytes = 4095;

// An empty directory passes, and minIntervalProblem takes it to mean that no answers are kept.
// Whether the directory exists is not checked here.
Problem keptAnswersDirectoryProblem(const Settings& settings) {
    const std::string_view directory = settings.keptAnswersDirectory;
    if (directory.size() > kMaxDirectoryBytes) {
        return Failure{"has " + std::to_string(directory.size()) + " bytes; a path has at most " +
                       std::to_string(kMaxDirectoryBytes)};
    }
    // The system call would see the path cut short at the first NUL.
    if (directory.find('\0') != std::string_view::npos) return Failure{"holds a NUL byte"};
    return Done{};
}

Problem keptAnswerMaxAgeProblem(const Settings& settings) {
    const auto seconds = settings.keptAnswerMaxAge.count();
    // Both ends are inclusive: 1 s passes, and so do 366 days, which are 31622400 s. The range
    // holds even when no directory is set.
    if (seconds <= 0 || settings.keptAnswerMaxAge > kLongestMaxAge) {
        return Failure{"is " + std::to_string(seconds) + " s; it must be from 1 s to " +
                       std::to_string(kLongestMaxAge.count()) + " s (366 days)"};
    }
    return Done{};
}

Problem backoffBaseProblem(const Settings& settings) {
    const auto base = settings.backoffBase.count();
    // No upper bound is needed here, because backoffCapProblem supplies it. A base of 90000000 ms
    // passes this rule, but no cap can then be both at least the base and at most one day, so
    // backoffCap is the setting reported.
    if (base <= 0) return Failure{"is " + std::to_string(base) + " ms; it must be positive"};
    return Done{};
}

Problem backoffCapProblem(const Settings& settings) {
    const auto cap = settings.backoffCap.count();
    // A cap equal to the base is allowed. The base has already been found positive by the earlier
    // row in kRules, so the cap is positive too.
    if (settings.backoffCap < settings.backoffBase || settings.backoffCap > kLongestBackoffCap) {
        return Failure{"is " + std::to_string(cap) + " ms; it must be from backoffBase (" +
                       std::to_string(settings.backoffBase.count()) + " ms) to " +
                       std::to_string(kLongestBackoffCap.count()) + " ms (one day)"};
    }
    return Done{};
}

Problem minIntervalProblem(const Settings& settings) {
    const auto seconds = settings.minInterval.count();
    if (seconds < 0) return Failure{"is " + std::to_string(seconds) + " s; it must be 0 (none) or positive"};
    // Zero switches the interval off, so it returns before the two rules that tie the interval to
    // kept answers.
    if (seconds == 0) return Done{};
    if (settings.keptAnswersDirectory.empty()) {
        return Failure{
            "is " + std::to_string(seconds) +
            " s, but keptAnswersDirectory is empty: the answers handed back inside the interval are the kept ones"};
    }
    // Equal values pass: with a maximum age of 3600 s, an interval of 3600 s is accepted and 3601
    // s is refused. Since the age is at most 366 days, this bounds the interval as well.
    if (settings.minInterval > settings.keptAnswerMaxAge) {
        return Failure{"is " + std::to_string(seconds) + " s, longer than keptAnswerMaxAge (" +
                       std::to_string(settings.keptAnswerMaxAge.count()) +
                       " s): inside the interval the kept answer must still be young enough to hand back"};
    }
    return Done{};
}

// A rule that reads nothing worth keeping.
template <Problem (*rule)(const Settings&)>
Problem only(const Settings& settings, SettingsReading&) {
    // The rule is a template argument, so each instantiation is an ordinary function with the
    // signature SettingRule::check expects, and the table needs no captured state.
    return rule(settings);
}

// Order matters. versionApiCode comes before announcementApiCode, backoffBase before backoffCap,
// and the two kept-answer settings before minInterval. If a row moved ahead of the one it leans
// on, it would compare with an unchecked value and could blame the wrong setting.
constexpr SettingRule kRules[] = {
    {"baseUrl", baseUrlProblem},
    {"appKey", only<appKeyProblem>},
    {"publicKey", readPublicKey},
    {"versionApiCode", only<versionApiCodeProblem>},
    {"announcementApiCode", only<announcementApiCodeProblem>},
    {"currentVersion", only<currentVersionProblem>},
    {"caCertificates", readCaCertificates},
    {"pinnedKeys", readPinnedKeys},
    {"timeout", only<timeoutProblem>},
    {"proxy", proxyProblem},
    {"keptAnswersDirectory", only<keptAnswersDirectoryProblem>},
    {"keptAnswerMaxAge", only<keptAnswerMaxAgeProblem>},
    {"backoffBase", only<backoffBaseProblem>},
    {"backoffCap", only<backoffCapProblem>},
    {"minInterval", only<minIntervalProblem>},
};

}  // namespace

const SettingRule* settingRules(std::size_t& count) {
    // The count comes from the array itself, so a new row needs no change here. The returned
    // pointer stays valid for the whole run, as kRules is static.
    count = sizeof kRules / sizeof kRules[0];
    return kRules;
}

// The base class is initialised before the members, so the message is joined while both strings
// still hold their text; the moves come after.
InvalidSettings::InvalidSettings(std::string setting, std::string rule)
    : std::invalid_argument(setting + ": " + rule), setting_(std::move(setting)), rule_(std::move(rule)) {}

std::optional<InvalidSettings> findSettingProblem(const Settings& settings, SettingsReading& reading) {
    // Stops at the first broken rule, so reading then holds just what the rows before it stored.
    // The problem is returned, not thrown; throwing is up to the caller.
    for (const SettingRule& rule : kRules) {
        if (Problem problem = rule.check(settings, reading); !problem) {
            return InvalidSettings(rule.setting, boundedText(problem.error()));
        }
    }
    return std::nullopt;
}

std::optional<InvalidSettings> findSettingProblem(const Settings& settings) {
    // The same parsing runs in full, keys and certificates included, and its results are dropped
    // on return.
    SettingsReading reading;
    return findSettingProblem(settings, reading);
}

}  // namespace appcheck
