#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

#include "appcheck/settings.h"
#include "protocol/protocol.h"
#include "serviceside/private_key.h"
#include "tests/support/loopback.h"
#include "tests/support/test_key.h"

// A loopback stand-in for the application service, for tests that need a
// real exchange: a cpp-httplib server in a thread on 127.0.0.1, a key pair
// of its own and settings that point a client at it. A test crafts the
// answers through a handler.

namespace appcheck::test {

// Settings for a client of a service that holds key, at baseUrl.
Settings testSettings(const PrivateKey& key, const std::string& baseUrl);

// MD5 hex digest by OpenSSL, to judge the project's own MD5 against.
std::string referenceMd5Hex(std::string_view text);

// Compact JSON text of a value, as the service writes it.
inline std::string jsonText(const Json::Value& value) { return protocol::canonicalJson(value); }

// What the service saw of one request, taken from the raw request target
// without percent-decoding.
struct ReceivedRequest {
    std::string apiCode;                                     // path without its "/"
    std::string rawQuery;                                    // everything after "?"
    std::vector<std::pair<std::string, std::string>> pairs;  // split at "&", then at the first "="
    std::optional<std::string> safeCode;                     // "safe_code" opened with the key
    std::optional<std::string> time;                         // "t" opened with the key
    bool signatureValid = false;  // "s" opens to the MD5 of the pairs before it, "&" and the app key

    const std::string* value(std::string_view name) const;
};

struct CannedAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};  // beside Content-Type and Content-Length
};

class LoopbackService {
public:
    using Handler = std::function<CannedAnswer(const ReceivedRequest&)>;

    // Starts listening at once; by default answers like an honest service
    // (code 200, "msg" per endpoint, the request's nonce, the clock's time).
    LoopbackService();
    ~LoopbackService();

    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    const Settings& settings() const { return settings_; }
    const PrivateKey& key() const { return testKey(); }
    int port() const { return port_; }

    // Runs on the server's thread, one request at a time.
    void setHandler(Handler handler);

    int requestCount() const;
    std::vector<ReceivedRequest> received() const;

    // Body of an answer: the text sealed with the service's private key.
    std::string seal(std::string_view text) const { return key().seal(text); }
    std::string sealJson(const Json::Value& answer) const { return seal(jsonText(answer)); }

    // The JSON object an honest service returns for request.
    static Json::Value answerTo(const ReceivedRequest& request, int code, const std::string& msg);

    static constexpr const char* kVersionMsg = "1001";
    static constexpr const char* kAnnouncementMsg = "今日维护\n明日恢复";

private:
    struct Server;

    CannedAnswer answer(const ReceivedRequest& request);

    Settings settings_;
    std::unique_ptr<Server> server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<ReceivedRequest> received_;
};

// Parses what a service receives, opening the values with key. The
// signature is checked here on its own, with OpenSSL's MD5 and without
// serviceside's openRequest, on purpose: a fault shared by the client and
// the service half would otherwise pass unseen.
ReceivedRequest parseReceivedRequest(std::string_view target, const PrivateKey& key, const std::string& appKey);

// What the service answers, given the request and the "msg" an honest
// service would send for that endpoint.
using Answer = std::function<CannedAnswer(const ReceivedRequest&, const std::string& honestMsg)>;

// An honest answer changed by edit, then sealed with the test key.
Answer edited(std::function<void(Json::Value&)> edit);

// text sealed as it stands, whatever was asked.
Answer sealedText(std::string text);

}  // namespace appcheck::test
