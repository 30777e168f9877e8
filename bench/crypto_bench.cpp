// Signing and opening: ServiceRequest::signParams and decrypt against the
// bare RSA public-key operation, and what parsing the key costs.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "appcheck/settings.h"
#include "primitives/rsa.h"
#include "protocol/rsa_sealing.h"
#include "service/exchange/service_request.h"
#include "service/settings_rules.h"
#include "serviceside/private_key.h"
#include "tests/support/test_key.h"

namespace {

// One key pair for the whole run, made here so the benchmark needs no files.
const appcheck::PrivateKey& servicePrivateKey() { return appcheck::test::testKey(); }

// Built once, on the first call, and returned by reference afterwards, so the benchmarks share one
// object. The public key comes from the same pair that seals the answer in twoBlockAnswer(); with
// keys from two different pairs the opening benchmarks would fail.
const appcheck::Settings& settings() {
    static const appcheck::Settings value = [] {
        appcheck::Settings built;
        // The benchmarks here only sign and decrypt, so this address has to pass the settings
        // check but needs no server behind it.
        built.baseUrl = "http://127.0.0.1:9";
        built.appKey = "0123456789abcdef0123456789abcdef";
        built.publicKey = servicePrivateKey().publicPem();
        built.announcementApiCode = "C3E17B9042AF6D58";
        built.versionApiCode = "5A0C9E3B71D24F86";
        built.currentVersion = "1000";
        return built;
    }();
    return value;
}

// The settings as a client reads them.
const appcheck::SettingsReading& reading() {
    static const appcheck::SettingsReading value = [] {
        appcheck::SettingsReading read;
        // A true result means a setting was rejected. Stopping here matters because the callers
        // dereference reading().serviceKey without a check of their own.
        if (appcheck::findSettingProblem(settings(), read)) std::abort();
        return read;
    }();
    return value;
}

// A nonce-sized value: one block.
const std::string kShortValue = "abcdefghijklmnopqrstuvwxyzabcdef";

// A service answer of two blocks (more than 117 bytes, at most 234).
std::string twoBlockAnswer() {
    // Chinese characters and full-width punctuation take three bytes each in UTF-8, so this text
    // is 157 bytes long: a block of 117 and one of 40. Keep it between 118 and 234 bytes when
    // editing, or the "2_blocks" benchmark names no longer hold.
    std::string json = R"({"code":200,"msg":"系统维护通知：本周六 02:00 至 04:00 服务器例行维护。",)"
                       R"("safe_code":"abcdefghijklmnopqrstuvwxyzabcdef","time":1700000000})";
    return servicePrivateKey().seal(json);
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// The bare public-key operation: key parsed and context set up once.
void bareEncrypt(benchmark::State& state) {
    const std::string& pem = settings().publicKey;
    // The BIO reads the PEM text in place instead of copying it, so the string must outlive it;
    // the static settings object does.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // OpenSSL reports failure here as zero or a negative number, hence the comparison with 0. The
    // padding can be set only after encrypt_init has chosen the operation.
    if (!key || !context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        state.SkipWithError("key setup failed");
        return;
    }
    unsigned char out[512];
    for (auto _ : state) {
        // EVP_PKEY_encrypt reads length as the room in out and overwrites it with the bytes
        // written, so it is set again before each call.
        std::size_t length = sizeof out;
        if (EVP_PKEY_encrypt(context.get(), out, &length, reinterpret_cast<const unsigned char*>(kShortValue.data()),
                             kShortValue.size()) <= 0) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("EVP_PKEY_encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

// The parsed key is destroyed inside the loop, so the figure includes freeing it as well as
// parsing.
void parseKey(benchmark::State& state) {
    for (auto _ : state) {
        auto key = appcheck::RsaPublicKey::parsePem(settings().publicKey);
        benchmark::DoNotOptimize(key);
    }
}

void encryptParsingEveryCall(benchmark::State& state) {
    for (auto _ : state) {
        auto encrypted = appcheck::rsaPublicEncrypt(kShortValue, settings().publicKey);
        benchmark::DoNotOptimize(encrypted);
    }
}

void encryptParsedOnce(benchmark::State& state) {
    const auto key = appcheck::RsaPublicKey::fromPem(settings().publicKey);
    for (auto _ : state) {
        auto encrypted = appcheck::protocol::encryptValue(*key, kShortValue);
        benchmark::DoNotOptimize(encrypted);
    }
}

void decryptParsingEveryCall(benchmark::State& state) {
    // Sealed before the loop, so the private-key operation stays out of the measured time.
    const std::string answer = twoBlockAnswer();
    for (auto _ : state) {
        auto opened = appcheck::rsaPublicDecrypt(answer, settings().publicKey);
        benchmark::DoNotOptimize(opened);
    }
}

void decryptParsedOnce(benchmark::State& state) {
    const std::string answer = twoBlockAnswer();
    const auto key = appcheck::RsaPublicKey::fromPem(settings().publicKey);
    for (auto _ : state) {
        auto opened = appcheck::protocol::openAnswer(*key, answer);
        benchmark::DoNotOptimize(opened);
    }
}

// As an operation uses it: a new request object signs once.
void signParams(benchmark::State& state) {
    for (auto _ : state) {
        // Constructed inside the loop on purpose: building and destroying the request is part of
        // the figure.
        appcheck::ServiceRequest request(settings(), reading().baseUrl, *reading().serviceKey,
                                         appcheck::Environment::real());
        std::string text = request.signParams({});
        if (!request.lastSignComplete()) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
}

// One request object opens the stored answer three times per query
// (readResponse, checkSafeCode, checkTime); this is one of them.
void openTwoBlocks(benchmark::State& state) {
    const std::string answer = twoBlockAnswer();
    appcheck::ServiceRequest request(settings(), reading().baseUrl, *reading().serviceKey,
                                     appcheck::Environment::real());
    for (auto _ : state) {
        // A failed decrypt becomes an empty string, and the sealed text is never empty, so the
        // empty() test below catches each failure.
        std::string opened = request.decrypt(answer).value_or(std::string());
        if (opened.empty()) {
            state.SkipWithError("opening failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
}

// The crypto of one whole query on a fresh request object: sign, then open
// the answer three times.
void queryCrypto(benchmark::State& state) {
    const std::string answer = twoBlockAnswer();
    for (auto _ : state) {
        // Unlike in openTwoBlocks, the request is new in each iteration, so nothing it holds
        // carries over from one query to the next.
        appcheck::ServiceRequest request(settings(), reading().baseUrl, *reading().serviceKey,
                                         appcheck::Environment::real());
        std::string text = request.signParams({});
        for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(request.decrypt(answer).value_or(std::string()).data());
        benchmark::DoNotOptimize(text.data());
    }
}

// Name() replaces the function name in reports and is what --benchmark_filter matches, so "rsa/"
// picks out the first six. Renaming one breaks comparison with saved results.
BENCHMARK(bareEncrypt)->Name("rsa/bare_evp_encrypt")->Unit(benchmark::kMicrosecond);
BENCHMARK(parseKey)->Name("rsa/parse_pem_key")->Unit(benchmark::kMicrosecond);
BENCHMARK(encryptParsingEveryCall)->Name("rsa/rsaPublicEncrypt")->Unit(benchmark::kMicrosecond);
BENCHMARK(encryptParsedOnce)->Name("rsa/RsaPublicKey_encrypt")->Unit(benchmark::kMicrosecond);
BENCHMARK(decryptParsingEveryCall)->Name("rsa/rsaPublicDecrypt_2_blocks")->Unit(benchmark::kMicrosecond);
BENCHMARK(decryptParsedOnce)->Name("rsa/RsaPublicKey_decrypt_2_blocks")->Unit(benchmark::kMicrosecond);
BENCHMARK(signParams)->Name("service/signParams")->Unit(benchmark::kMicrosecond);
BENCHMARK(openTwoBlocks)->Name("service/decrypt_2_blocks")->Unit(benchmark::kMicrosecond);
BENCHMARK(queryCrypto)->Name("service/query_crypto")->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main(), so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
