/*
 * Runs an HTTP server on the loopback address that decodes each GET request, records it and
 * answers it with sealed JSON or with whatever a test's handler returns. The constructor binds
 * first, because the port goes into the settings, and returns once the server loop is running.
 * Each request then passes through parseReceivedRequest, which opens its values and checks its
 * signature, and on to answer, which picks the reply. The recorded requests and the handler are
 * shared between the test's thread and the server's under one mutex. The functions at the end
 * build answers that are altered before they are sealed.
 */
#include "tests/support/service_fixture.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include "tests/support/clock.h"

namespace appcheck::test {

std::string referenceMd5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 failed");
    }
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminator fill the three bytes; the padding keeps a byte such as
        // 0x0a as "0a", so MD5's 16 bytes always give 32 characters.
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// The client gets only the public half of key. The two API codes must differ, as answer tells the
// endpoints apart by them, and currentVersion is one below kVersionMsg, so the default version
// answer names a higher version.
Settings testSettings(const PrivateKey& key, const std::string& baseUrl) {
    Settings settings;
    settings.baseUrl = baseUrl;
    settings.appKey = "0fabf4db4fc9e28984e52b5d08b5f9df";
    settings.publicKey = key.publicPem();
    settings.announcementApiCode = "A1B2C3D4E5F60718";
    settings.versionApiCode = "0718E5F6C3D4A1B2";
    settings.currentVersion = "1000";
    return settings;
}

// With a repeated name the first pair wins. The pointer leads into pairs and lasts only as long as
// this request is left unchanged; null means the name is absent.
const std::string* ReceivedRequest::value(std::string_view name) const {
    for (const auto& pair : pairs) {
        if (pair.first == name) return &pair.second;
    }
    return nullptr;
}

// For example "/AB?x=1&y&z=a=b" gives apiCode "AB" and the pairs x with "1", y with an empty value
// and z with "a=b". Without a "?" only apiCode is filled in.
ReceivedRequest parseReceivedRequest(std::string_view target, const PrivateKey& key, const std::string& appKey) {
    ReceivedRequest request;
    const std::size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    request.apiCode = std::string(path);
    if (question == std::string_view::npos) return request;
    request.rawQuery = std::string(target.substr(question + 1));

    std::string_view rest = request.rawQuery;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t equals = pair.find('=');
        request.pairs.emplace_back(std::string(pair.substr(0, equals)), equals == std::string_view::npos
                                                                            ? std::string()
                                                                            : std::string(pair.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }

    // A value that is missing leaves its optional empty, so a test can look at a malformed request
    // instead of getting an exception for the missing name.
    if (const std::string* safeCode = request.value("safe_code")) request.safeCode = key.open(*safeCode);
    if (const std::string* time = request.value("t")) request.time = key.open(*time);

    // The signature covers the query text before the last "&s=".
    const std::size_t signatureAt = request.rawQuery.rfind("&s=");
    // With "a=1&b=2&s=XYZ" the signed text is "a=1&b=2" and XYZ is opened as the signature.
    // Everything after the last "&s=" counts as signature, so a pair appended behind it spoils the
    // check. Without "&s=" signatureValid stays false.
    if (signatureAt != std::string::npos) {
        const std::string signedText = request.rawQuery.substr(0, signatureAt);
        const std::optional<std::string> digest = key.open(request.rawQuery.substr(signatureAt + 3));
        request.signatureValid = digest && *digest == referenceMd5Hex(signedText + "&" + appKey);
    }
    return request;
}

// Defined here so that the header needs no httplib; the constructor and destructor must come after
// it, because unique_ptr needs the complete type there.
struct LoopbackService::Server {
    httplib::Server http;
    std::thread thread;
};

LoopbackService::LoopbackService() : server_(std::make_unique<Server>()) {
    httplib::Server& http = server_->http;
    // One request per connection, as the client closes after each exchange.
    http.set_keep_alive_max_count(1);
    http.Get(".*", [this](const httplib::Request& httpRequest, httplib::Response& httpResponse) {
        const ReceivedRequest request = parseReceivedRequest(httpRequest.target, key(), settings_.appKey);
        const CannedAnswer canned = answer(request);
        httpResponse.status = canned.status;
        httpResponse.set_content(canned.body, "text/plain");
        for (const auto& [name, value] : canned.headers) httpResponse.set_header(name, value);
    });

    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the loopback service could not bind");
    // Filled in before the thread starts, because the request handler reads settings_ without a
    // lock.
    settings_ = testSettings(key(), "http://127.0.0.1:" + std::to_string(port_));
    server_->thread = std::thread([&http] { http.listen_after_bind(); });

    // stop() is lost on a server that has not started its loop yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!http.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            http.stop();
            server_->thread.detach();
            throw std::runtime_error("the loopback service did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoopbackService::~LoopbackService() {
    // Stopping the server ends its listening loop, without which the join would not return. Both
    // come before the members that the request handler uses are destroyed.
    server_->http.stop();
    if (server_->thread.joinable()) server_->thread.join();
}

// An empty handler brings the default answers back. The lock makes this wait for an answer that is
// being made.
void LoopbackService::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

int LoopbackService::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(received_.size());
}

std::vector<ReceivedRequest> LoopbackService::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

Json::Value LoopbackService::answerTo(const ReceivedRequest& request, int code, const std::string& msg) {
    Json::Value answer(Json::objectValue);
    answer["code"] = code;
    answer["msg"] = msg;
    // A nonce that was missing or could not be opened is answered as an empty string.
    answer["safe_code"] = request.safeCode.value_or(std::string());
    answer["time"] = Json::Int64(now());
    return answer;
}

// The handler runs with mutex_ held, so it must not call setHandler, requestCount or received on
// this service: the mutex is not recursive. The request is recorded first, so it counts even if
// the handler throws.
CannedAnswer LoopbackService::answer(const ReceivedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(request);
    if (handler_) return handler_(request);

    if (request.apiCode == settings_.versionApiCode) return {200, sealJson(answerTo(request, 200, kVersionMsg))};
    if (request.apiCode == settings_.announcementApiCode) {
        return {200, sealJson(answerTo(request, 200, kAnnouncementMsg))};
    }
    return {404, "unknown endpoint"};
}

// The edit comes before sealing, so the client can open the answer and meets the changed field
// itself, not a broken seal. The key is the one LoopbackService uses.
Answer edited(std::function<void(Json::Value&)> edit) {
    return [edit](const ReceivedRequest& request, const std::string& msg) {
        Json::Value answer = LoopbackService::answerTo(request, 200, msg);
        edit(answer);
        return CannedAnswer{200, testKey().seal(jsonText(answer))};
    };
}

// The text is not parsed, so it need not be JSON.
Answer sealedText(std::string text) {
    return [text](const ReceivedRequest&, const std::string&) { return CannedAnswer{200, testKey().seal(text)}; };
}

}  // namespace appcheck::test
