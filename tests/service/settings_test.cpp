// Settings are checked once, when a client is made: each broken rule is
// refused by the setting's name with a bounded English reason, in C++ and
// through the C interface; good settings of every shape are taken; the
// timeout means the same in both and cannot overflow the deadline.

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "appcheck/appcheck.h"
#include "appcheck/client.h"
#include "http/key_pins.h"
#include "primitives/openssl_handles.h"
#include "service/settings_rules.h"
#include "tests/support/c_settings.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_pki.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using test::LoopbackService;
using test::testKey;
using test::testSettings;

Settings goodSettings() { return testSettings(testKey(), "https://service.example"); }

bool isPlainAscii(const std::string& text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// The service's key as PKCS #1 (BEGIN RSA PUBLIC KEY).
std::string pkcs1Of(const std::string& spkiPem) {
    BioPtr in(BIO_new_mem_buf(spkiPem.data(), static_cast<int>(spkiPem.size())));
    PkeyPtr key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!key || !out) return {};
    OSSL_ENCODER_CTX* encoder =
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    const bool written = encoder != nullptr && OSSL_ENCODER_to_bio(encoder, out.get()) == 1;
    OSSL_ENCODER_CTX_free(encoder);
    if (!written) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string publicPemOf(EVP_PKEY* key) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The key of spkiPem with another public exponent (hexadecimal), as no key
// generator would make it.
std::string withExponent(const std::string& spkiPem, const std::string& hexExponent) {
    using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    BioPtr in(BIO_new_mem_buf(spkiPem.data(), static_cast<int>(spkiPem.size())));
    const PkeyPtr key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    BIGNUM* nOut = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &nOut) != 1) return {};
    const Bignum n(nOut, BN_free);
    BIGNUM* eOut = nullptr;
    if (BN_hex2bn(&eOut, hexExponent.c_str()) == 0) return {};
    const Bignum e(eOut, BN_free);
    const std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                                OSSL_PARAM_BLD_free);
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return {};
    }
    const std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                         OSSL_PARAM_free);
    const PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return {};
    }
    const PkeyPtr changed(made);
    return publicPemOf(changed.get());
}

struct BadSetting {
    const char* why;
    std::function<void(Settings&)> edit;
    const char* setting;  // as C++ names it
    const char* cName;    // as the C settings name it
    const char* ruleHas;  // a part of the rule
    // C reads 0 or less as the default for the kept-answer and pacing
    // numbers, and a text ends at its first NUL: such rows are C++ only.
    bool sameInC = true;
};

const std::vector<BadSetting>& badSettings() {
    static const std::string hugeHost(64 * 1024 * 1024, 'a');
    static const std::vector<BadSetting> rows = {
        {"empty base URL", [](Settings& s) { s.baseUrl.clear(); }, "baseUrl", "base_url", "empty"},
        {"ftp scheme", [](Settings& s) { s.baseUrl = "ftp://service.example"; }, "baseUrl", "base_url", "http://"},
        {"a path", [](Settings& s) { s.baseUrl = "https://service.example/api"; }, "baseUrl", "base_url", "path"},
        {"a trailing slash", [](Settings& s) { s.baseUrl = "https://service.example/"; }, "baseUrl", "base_url",
         "trailing slash"},
        {"a query", [](Settings& s) { s.baseUrl = "https://service.example?x=1"; }, "baseUrl", "base_url", "query"},
        {"a fragment", [](Settings& s) { s.baseUrl = "https://service.example#top"; }, "baseUrl", "base_url",
         "fragment"},
        {"userinfo", [](Settings& s) { s.baseUrl = "https://user:secret@service.example"; }, "baseUrl", "base_url",
         "userinfo"},
        {"no host", [](Settings& s) { s.baseUrl = "https://:8443"; }, "baseUrl", "base_url", "no host"},
        {"port 0", [](Settings& s) { s.baseUrl = "https://service.example:0"; }, "baseUrl", "base_url", "port"},
        {"port 65536", [](Settings& s) { s.baseUrl = "https://service.example:65536"; }, "baseUrl", "base_url", "port"},
        {"port not a number", [](Settings& s) { s.baseUrl = "https://service.example:https"; }, "baseUrl", "base_url",
         "port"},
        {"host of 254 bytes",
         [](Settings& s) {
             s.baseUrl = "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                         "." + std::string(61, 'd') + ".e";
         },
         "baseUrl", "base_url", "at most 253"},
        {"label of 64 bytes", [](Settings& s) { s.baseUrl = "https://" + std::string(64, 'a') + ".example"; },
         "baseUrl", "base_url", "at most 63"},
        {"empty label", [](Settings& s) { s.baseUrl = "https://service..example"; }, "baseUrl", "base_url",
         "empty label"},
        {"space in the host", [](Settings& s) { s.baseUrl = "https://service example"; }, "baseUrl", "base_url",
         "letters, digits"},
        {"CR LF in the host", [](Settings& s) { s.baseUrl = "https://a\r\nX-Injected: 1"; }, "baseUrl", "base_url",
         "letters, digits"},
        {"not an IPv4 address", [](Settings& s) { s.baseUrl = "https://256.1.1.1"; }, "baseUrl", "base_url", "IPv4"},
        {"not an IPv6 address", [](Settings& s) { s.baseUrl = "https://[::g]"; }, "baseUrl", "base_url", "IPv6"},
        {"IPv6 without brackets", [](Settings& s) { s.baseUrl = "https://::1:8443"; }, "baseUrl", "base_url",
         "no host"},
        {"a 64 MiB host", [](Settings& s) { s.baseUrl = "https://" + hugeHost; }, "baseUrl", "base_url",
         "67108864 bytes"},
        {"empty app key", [](Settings& s) { s.appKey.clear(); }, "appKey", "app_key", "32 lowercase"},
        {"uppercase app key", [](Settings& s) { s.appKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F0"; }, "appKey", "app_key",
         "32 lowercase"},
        {"app key of 31", [](Settings& s) { s.appKey.pop_back(); }, "appKey", "app_key", "it has 31"},
        {"key that is no PEM", [](Settings& s) { s.publicKey = "not a key"; }, "publicKey", "public_key",
         "no PEM block"},
        {"private key", [](Settings& s) { s.publicKey = test::TestKey().privateKeyPem(); }, "publicKey", "public_key",
         "\"PRIVATE KEY\" block"},
        {"an EC key", [](Settings& s) { s.publicKey = publicPemOf(test::TestKey().get()); }, "publicKey", "public_key",
         "not an RSA key"},
        {"two keys", [](Settings& s) { s.publicKey += s.publicKey; }, "publicKey", "public_key",
         "more than one PEM block"},
        // Passes the project's floor, but OpenSSL's RSA code will not use it.
        {"exponent 2^4096 + 1",
         [](Settings& s) { s.publicKey = withExponent(s.publicKey, "1" + std::string(1023, '0') + "1"); }, "publicKey",
         "public_key", "(OpenSSL: bad e value)"},
        {"damaged key", [](Settings& s) { s.publicKey.replace(s.publicKey.find('\n') + 5, 4, "!!!!"); }, "publicKey",
         "public_key", "could not be loaded"},
        {"empty version code", [](Settings& s) { s.versionApiCode.clear(); }, "versionApiCode", "version_api_code",
         "16 uppercase"},
        {"lowercase version code", [](Settings& s) { s.versionApiCode = "0718e5f6c3d4a1b2"; }, "versionApiCode",
         "version_api_code", "16 uppercase"},
        {"a path as the announcement code", [](Settings& s) { s.announcementApiCode = "../../etc/passwd"; },
         "announcementApiCode", "announcement_api_code", "16 uppercase"},
        {"the two codes alike", [](Settings& s) { s.announcementApiCode = s.versionApiCode; }, "announcementApiCode",
         "announcement_api_code", "must differ"},
        {"empty current version", [](Settings& s) { s.currentVersion.clear(); }, "currentVersion", "current_version",
         "1 to 64"},
        {"current version with a line feed", [](Settings& s) { s.currentVersion = "1000\n"; }, "currentVersion",
         "current_version", "control byte"},
        {"CA text without a certificate", [](Settings& s) { s.caCertificates = "no certificate here"; },
         "caCertificates", "ca_certificates", "no PEM certificate"},
        {"CA text with a damaged certificate",
         [](Settings& s) {
             std::string pem = test::TestCa("damaged").certificatePem();
             pem.replace(pem.find('\n') + 1, 4, "AAAA");
             s.caCertificates = pem;
         },
         "caCertificates", "ca_certificates", "could be read"},
        {"CA text with a private key",
         [](Settings& s) { s.caCertificates = test::TestCa("k").certificatePem() + test::TestKey().privateKeyPem(); },
         "caCertificates", "ca_certificates", "private key"},
        {"pin without its prefix", [](Settings& s) { s.pinnedKeys = test::TestKey().pin().substr(8); }, "pinnedKeys",
         "pinned_keys", "sha256//"},
        {"pin cut short", [](Settings& s) { s.pinnedKeys = test::TestKey().pin().substr(0, 40); }, "pinnedKeys",
         "pinned_keys", "sha256//"},
        {"empty pin entry", [](Settings& s) { s.pinnedKeys = test::TestKey().pin() + ";"; }, "pinnedKeys",
         "pinned_keys", "empty entry"},
        {"space between pins", [](Settings& s) { s.pinnedKeys = test::TestKey().pin() + "; " + test::TestKey().pin(); },
         "pinnedKeys", "pinned_keys", "sha256//"},
        {"negative timeout", [](Settings& s) { s.timeout = -1ms; }, "timeout", "timeout_ms", "0 (the default"},
        {"proxy of another kind", [](Settings& s) { s.proxy = "socks5://proxy.example:1080"; }, "proxy", "proxy",
         "http://"},
        {"proxy with a path", [](Settings& s) { s.proxy = "http://proxy.example:3128/path"; }, "proxy", "proxy",
         "path"},
        {"proxy port out of range", [](Settings& s) { s.proxy = "http://user:secret@proxy.example:70000"; }, "proxy",
         "proxy", "port"},
        // One host rule for the base URL and the proxy: invalid UTF-8 is
        // refused by both, in printable words.
        {"base URL host of invalid UTF-8", [](Settings& s) { s.baseUrl = "https://\xff\xfe:8443"; }, "baseUrl",
         "base_url", "letters, digits"},
        {"proxy host of invalid UTF-8", [](Settings& s) { s.proxy = "http://\xff\xfe:3128"; }, "proxy", "proxy",
         "letters, digits"},
        {"proxy host of a Chinese name", [](Settings& s) { s.proxy = "http://代理.example:3128"; }, "proxy", "proxy",
         "letters, digits"},
        // Basic credentials carry no control character (RFC 7617), however
        // it was written.
        {"proxy credentials with control bytes",
         [](Settings& s) { s.proxy = "http://a%00b%0d%0a:secret%01@proxy.example:3128"; }, "proxy", "proxy",
         "control character"},
        {"proxy password with DEL", [](Settings& s) { s.proxy = "http://user:secret%7f@proxy.example:3128"; }, "proxy",
         "proxy", "control character"},
        {"proxy user with an encoded colon", [](Settings& s) { s.proxy = "http://us%3Aer:secret@proxy.example:3128"; },
         "proxy", "proxy", "first ':' ends the user"},
        {"kept directory with a NUL", [](Settings& s) { s.keptAnswersDirectory = std::string("/tmp/kept\0/etc", 14); },
         "keptAnswersDirectory", "kept_answers_directory", "NUL", false},
        {"kept directory of 4096 bytes", [](Settings& s) { s.keptAnswersDirectory = "/" + std::string(4095, 'k'); },
         "keptAnswersDirectory", "kept_answers_directory", "4096 bytes"},
        {"max age 0", [](Settings& s) { s.keptAnswerMaxAge = 0s; }, "keptAnswerMaxAge", "kept_answer_max_age_seconds",
         "from 1 s", false},
        {"max age of 367 days", [](Settings& s) { s.keptAnswerMaxAge = 367 * 24h; }, "keptAnswerMaxAge",
         "kept_answer_max_age_seconds", "366 days"},
        {"max age that overflows in milliseconds",
         [](Settings& s) { s.keptAnswerMaxAge = std::chrono::seconds(LLONG_MAX); }, "keptAnswerMaxAge",
         "kept_answer_max_age_seconds", "366 days"},
        {"backoff base 0", [](Settings& s) { s.backoffBase = 0ms; }, "backoffBase", "backoff_base_ms", "positive",
         false},
        {"backoff cap below its base",
         [](Settings& s) {
             s.backoffBase = 60s;
             s.backoffCap = 30s;
         },
         "backoffCap", "backoff_cap_ms", "from backoffBase"},
        {"backoff cap beyond a day", [](Settings& s) { s.backoffCap = 25h; }, "backoffCap", "backoff_cap_ms",
         "one day"},
        {"negative min interval", [](Settings& s) { s.minInterval = -1s; }, "minInterval", "min_interval_seconds",
         "0 (none)", false},
        {"min interval without a directory", [](Settings& s) { s.minInterval = 60s; }, "minInterval",
         "min_interval_seconds", "keptAnswersDirectory is empty"},
        {"min interval beyond the max age",
         [](Settings& s) {
             s.keptAnswersDirectory = "/tmp/kept";
             s.minInterval = 48h;
         },
         "minInterval", "min_interval_seconds", "longer than keptAnswerMaxAge"},
        {"min interval that overflows in milliseconds",
         [](Settings& s) {
             s.keptAnswersDirectory = "/tmp/kept";
             s.minInterval = std::chrono::seconds(LLONG_MAX);
         },
         "minInterval", "min_interval_seconds", "longer than keptAnswerMaxAge"},
    };
    return rows;
}

TEST(Settings, EachBrokenRuleIsRefusedWhenTheClientIsMadeByName) {
    for (const BadSetting& row : badSettings()) {
        SCOPED_TRACE(row.why);
        Settings settings = goodSettings();
        row.edit(settings);
        const std::optional<InvalidSettings> found = findSettingProblem(settings);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->setting(), row.setting);
        EXPECT_NE(found->rule().find(row.ruleHas), std::string::npos) << found->rule();
        EXPECT_EQ(std::string(found->what()), found->setting() + ": " + found->rule());
        // English, one line, and bounded whatever the input.
        EXPECT_TRUE(isPlainAscii(found->rule())) << found->rule();
        EXPECT_LE(found->rule().size(), 512u);
        if (std::string_view(row.setting) == "proxy") {
            EXPECT_EQ(found->rule().find("secret"), std::string::npos) << "a proxy password is never quoted";
        }
        try {
            Client client(settings);
            ADD_FAILURE() << "the client was made";
        } catch (const InvalidSettings& thrown) {
            EXPECT_EQ(thrown.setting(), row.setting);
            EXPECT_EQ(thrown.rule(), found->rule());
        }
    }
}

TEST(Settings, TheCInterfaceRefusesTheSameSettingsByMemberName) {
    for (const BadSetting& row : badSettings()) {
        if (!row.sameInC) continue;
        SCOPED_TRACE(row.why);
        Settings settings = goodSettings();
        row.edit(settings);
        appcheck_settings c = test::cSettingsOf(settings);
        // A text cut at its first NUL reads the same in C; rows whose C text
        // differs are not among these.
        EXPECT_EQ(appcheck_client_new(&c), nullptr);
        appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
        EXPECT_EQ(appcheck_client_create(&c, &problem), nullptr);
        EXPECT_STREQ(problem.setting, row.cName);
        EXPECT_NE(std::strstr(problem.rule, row.ruleHas), nullptr) << problem.rule;
    }
    appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
    EXPECT_EQ(appcheck_client_create(nullptr, &problem), nullptr);
    EXPECT_STREQ(problem.setting, "");
    EXPECT_STREQ(problem.rule, "no settings");
    EXPECT_EQ(appcheck_client_create(nullptr, nullptr), nullptr);
}

TEST(Settings, GoodSettingsOfEveryShapeAreTaken) {
    const std::function<void(Settings&)> rows[] = {
        [](Settings&) {},
        [](Settings& s) { s.baseUrl = "HTTP://Service.Example:8080"; },
        [](Settings& s) { s.baseUrl = "https://127.0.0.1:18443"; },
        [](Settings& s) { s.baseUrl = "https://[::1]:18443"; },
        [](Settings& s) { s.baseUrl = "http://[2001:db8::7]"; },
        [](Settings& s) { s.baseUrl = "https://service.example.:65535"; },
        [](Settings& s) { s.baseUrl = "https://my_host-1.example"; },
        [](Settings& s) {
            s.baseUrl = "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                        "." + std::string(61, 'd');
        },
        [](Settings& s) { s.publicKey = pkcs1Of(s.publicKey); },
        [](Settings& s) { s.publicKey = "comment before\n" + s.publicKey + "comment after\n"; },
        [](Settings& s) {
            s.caCertificates =
                "bundle\n" + test::TestCa("a").certificatePem() + "#\n" + test::TestCa("b").certificatePem();
        },
        [](Settings& s) { s.pinnedKeys = test::TestKey().pin() + ";" + test::TestKey().pin(); },
        [](Settings& s) { s.currentVersion = "1.0.0~rc1+build.7"; },
        [](Settings& s) { s.timeout = 0ms; },
        [](Settings& s) { s.timeout = std::chrono::milliseconds(LLONG_MAX); },
        [](Settings& s) { s.pacing = true; },
        [](Settings& s) {
            s.pacing = true;
            s.backoffBase = s.backoffCap = 1ms;
        },
        [](Settings& s) { s.backoffCap = 24h; },
        [](Settings& s) { s.keptAnswerMaxAge = 366 * 24h; },
        [](Settings& s) {
            s.keptAnswersDirectory = "/nonexistent/kept answers";  // made, or given up, when first used
            s.minInterval = s.keptAnswerMaxAge;
        },
    };
    int row = 0;
    for (const auto& edit : rows) {
        SCOPED_TRACE("row " + std::to_string(row++));
        Settings settings = goodSettings();
        edit(settings);
        const std::optional<InvalidSettings> found = findSettingProblem(settings);
        EXPECT_FALSE(found.has_value()) << found->what();
        EXPECT_NO_THROW(Client{settings});
    }
}

// What the check parsed is what the client goes on with, so that nothing is
// parsed twice: the key, every CA certificate in order, every pin; nothing
// for a setting left empty. A refusal keeps the words of findSettingProblem.
TEST(Settings, TheCheckKeepsWhatItReadForTheClient) {
    const test::TestCa first("a");
    const test::TestCa second("b");
    const test::TestKey pinned;
    const test::TestKey otherPinned;
    Settings settings = goodSettings();
    settings.caCertificates = "bundle\n" + first.certificatePem() + "#\n" + second.certificatePem();
    settings.pinnedKeys = pinned.pin() + ";" + otherPinned.pin();

    SettingsReading parsed;
    const std::optional<InvalidSettings> problem = findSettingProblem(settings, parsed);
    ASSERT_FALSE(problem.has_value()) << problem->what();
    ASSERT_TRUE(parsed.serviceKey.has_value());
    EXPECT_EQ(testKey().blockSize(), parsed.serviceKey->blockSize());
    ASSERT_TRUE(parsed.caCertificates);
    ASSERT_EQ(2u, parsed.caCertificates->size());
    EXPECT_EQ(0, X509_cmp((*parsed.caCertificates)[0].get(), first.own().certificate.get()));
    EXPECT_EQ(0, X509_cmp((*parsed.caCertificates)[1].get(), second.own().certificate.get()));
    EXPECT_EQ(parseKeyPins(settings.pinnedKeys), parsed.pins);

    SettingsReading plain;
    ASSERT_FALSE(findSettingProblem(goodSettings(), plain).has_value());
    EXPECT_TRUE(plain.serviceKey.has_value());
    EXPECT_EQ(nullptr, plain.caCertificates);
    EXPECT_TRUE(plain.pins.empty());

    Settings broken = settings;
    broken.pinnedKeys += ";sha256//short";
    SettingsReading refused;
    const std::optional<InvalidSettings> found = findSettingProblem(broken, refused);
    ASSERT_TRUE(found.has_value());
    EXPECT_STREQ(findSettingProblem(broken)->what(), found->what());
    EXPECT_TRUE(refused.pins.empty());
}

// Huge timeouts mean "no deadline to speak of", not a deadline in the past:
// the deadline saturates instead of overflowing. 0 is the default in C and
// C++ alike.
TEST(Settings, AnyTimeoutFromZeroUpWorksAgainstAHealthyService) {
    LoopbackService service;
    for (const long long milliseconds : {0LL, 1000LL, 9223372036854LL, 9223372036855LL, LLONG_MAX}) {
        SCOPED_TRACE(milliseconds);
        Settings settings = service.settings();
        settings.timeout = std::chrono::milliseconds(milliseconds);
        Client client(settings);
        const VersionResult result = client.checkVersion();
        EXPECT_TRUE(result.verified()) << result.reason;
    }
    for (const long milliseconds : {0L, 9223372036854L, LONG_MAX}) {
        SCOPED_TRACE(milliseconds);
        const Settings& s = service.settings();
        appcheck_settings c = test::cSettingsOf(s);
        c.timeout_ms = milliseconds;
        appcheck_client* client = appcheck_client_new(&c);
        ASSERT_NE(client, nullptr);
        appcheck_result result = APPCHECK_RESULT_INIT;
        EXPECT_EQ(appcheck_check_version(client, &result), APPCHECK_VERIFIED) << result.reason;
        EXPECT_EQ(result.http_status, 200);
        EXPECT_EQ(result.transport_kind, APPCHECK_TRANSPORT_NONE);
        appcheck_result_free(&result);
        appcheck_client_free(client);
    }
}

}  // namespace
}  // namespace appcheck
