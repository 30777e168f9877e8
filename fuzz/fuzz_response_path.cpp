// The response path after an exchange: decrypt, readResponse, the nonce and
// clock checks and the member conversions of a query, on
//   mode 0: arbitrary bodies (mostly the Base64 and RSA rejections),
//   mode 1: arbitrary texts sealed into valid blocks with a test private key,
//           so that the JSON reader and the member conversions see them,
//   mode 2: arbitrary bytes Base64-encoded (well-formed text, blocks that the
//           public key must refuse).
// Byte 0 chooses the mode; the rest is the payload. The queries' reporting
// must turn every malformed answer into its failure line; a crash, a leak,
// undefined behaviour or an escaping exception is a finding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <json/value.h>

#include "appcheck/settings.h"
#include "fuzz/fuzz_check.h"
#include "primitives/base64.h"
#include "primitives/rsa.h"
#include "service/exchange/service_request.h"
#include "serviceside/private_key.h"
#include "tests/support/queries.h"
#include "tests/support/test_key.h"

namespace {

using appcheck::fuzz::require;

// Fixed so that a sealed seed can pass both checks and reach the verdict.
constexpr const char* kNonce = "abcdefghijklmnopqrstuvwxyzabcdef";
constexpr std::int64_t kNow = 1700000000;

// The clock the sealed seeds' times were written for.
class FixedClock final : public appcheck::Environment {
public:
    std::int64_t wallMillis() override { return kNow * 1000; }
    SteadyClock::time_point steadyNow() override { return appcheck::Environment::real().steadyNow(); }
    bool randomBytes(unsigned char* out, std::size_t count) override {
        return appcheck::Environment::real().randomBytes(out, count);
    }
};

struct Fixture {
    const appcheck::PrivateKey& key = appcheck::test::testKey();
    appcheck::Settings settings;
    appcheck::SettingsReading reading;  // settings as the client reads them
    FixedClock clock;
};

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One key per process: generating one is far slower than a run.
    fixture = new Fixture;
    fixture->settings.baseUrl = "http://127.0.0.1:9";
    fixture->settings.appKey = "0123456789abcdef0123456789abcdef";
    fixture->settings.publicKey = fixture->key.publicPem();
    fixture->settings.versionApiCode = "0123456789ABCDEF";
    fixture->settings.announcementApiCode = "FEDCBA9876543210";
    fixture->settings.currentVersion = "1000";
    fixture->reading = appcheck::readSettings(fixture->settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    const int mode = data[0] % 3;
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string body;
    switch (mode) {
        case 0: body = payload; break;
        case 1: body = fixture->key.seal(payload); break;
        default: body = appcheck::base64Encode(payload); break;
    }

    // A request whose exchange already happened: the answer is set directly.
    appcheck::ServiceRequest request(fixture->settings, fixture->reading.baseUrl, *fixture->reading.serviceKey,
                                     fixture->clock);
    request.takeAnswer(kNonce, body);
    const std::string opened = request.decrypt(body).value_or(std::string());
    if (mode == 1) {
        require(opened == payload, "a sealed text opens to itself");
    }
    // The queries' own reporting; it must catch every malformed answer.
    std::ostringstream console;
    appcheck::reportVersionAnswer(request, fixture->settings, console);
    appcheck::reportAnnouncementAnswer(request, console);
    return 0;
}
