#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <json/value.h>

#include "appcheck/outcome.h"
#include "http/http_client.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "primitives/environment.h"
#include "primitives/result.h"
#include "primitives/rsa.h"
#include "primitives/url.h"
#include "service/exchange/service_settings.h"

namespace appcheck {

using ParamMap = std::map<std::string, std::string>;

// The deadline of an exchange when Settings::timeout is 0.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// Sets what a client of this service trusts for https, its deadline and its
// proxy: proxy when given (settings.proxy as read already), else
// settings.proxy read here.
void configureClient(HttpClient& client, const ServiceSettings& settings, const ProxyConfig* proxy = nullptr);
// The same with the trust given, as the settings check already read it.
void configureClient(HttpClient& client, const ServiceSettings& settings, TlsTrust trust,
                     const ProxyConfig* proxy = nullptr);

// What a send came to: a complete exchange, or why there is no answer.
struct SendResult {
    bool completed = false;
    // Why the exchange brought no answer to read: the transport's failure,
    // or ContentEncoding for an answer this client cannot read. Ok when the
    // exchange completed or never ran (the request could not be signed: the
    // key did not load).
    TransportFailure failure;
    std::string reason;  // words; empty when completed
    int httpStatus = 0;  // the answer's status, once its status line was read

    explicit operator bool() const { return completed; }
};

// The answer's time against the local clock.
struct ClockReading {
    bool withinWindow = false;
    std::int64_t offsetSeconds = 0;  // service time minus local time, saturating
};

// One signed, encrypted request to the application service and the checks
// on its answer. Every operation is virtual so that a test can replace one
// and the others still reach it. An operation that can fail returns its
// reason with its value.
class ServiceRequest {
public:
    // With a shared transport, requests one after another reuse its kept
    // connection; without, the request has a client of its own. The clock
    // (now) and the random strings (the nonce among them) come from
    // environment, which must outlive the request. baseUrl: settings.baseUrl
    // as read already (kept by the caller, and outliving the request), so
    // that each send only composes its target; without, the whole URL is
    // read at each send.
    explicit ServiceRequest(const ServiceSettings& settings, HttpClient* transport = nullptr,
                            Environment& environment = Environment::real(), const Url* baseUrl = nullptr);
    virtual ~ServiceRequest() = default;

    ServiceRequest(const ServiceRequest&) = delete;
    ServiceRequest& operator=(const ServiceRequest&) = delete;

    // The service key as the settings check parsed it: used in place of
    // parsing settings.publicKey again.
    void useServiceKey(const RsaPublicKey& key) { serviceKey_ = key; }

    virtual void setApiCode(const std::string& code);
    virtual void setParam(const std::string& name, const std::string& value);
    // Signs and sends the request. Everything the last send left (answer,
    // response record, opened value, outcome) is cleared first, so a failed
    // send never shows an earlier answer.
    virtual SendResult send();
    // The answer opened with the service key and read as one strict JSON
    // value; opened and read once per send, later calls give the same value.
    virtual const Result<Json::Value>& readResponse();
    // After readResponse: whether the answer opened to JSON text, even when
    // that text was nested too deeply to be read.
    bool answerIsJson() const { return answerIsJson_; }
    // After readResponse: whether the answer opened with the service key.
    bool answerOpened() const { return answerOpened_; }
    virtual Result<std::string> decrypt(const std::string& text);
    virtual Result<std::string> encrypt(const std::string& text);
    // Whether the answer carries this request's nonce; a failure when the
    // answer cannot be read or its safe_code is no text.
    virtual Result<bool> checkSafeCode();
    // The answer's time against now(); a failure when the answer cannot be
    // read or its time is no 64-bit count of seconds.
    virtual Result<ClockReading> checkTime();
    virtual ParamMap collectParams(ParamMap params);
    virtual std::string signParams(ParamMap params);
    // Part of the request object's interface; nothing here calls it.
    virtual std::string joinParams(const ParamMap& params);
    // The environment's wall clock, in whole seconds.
    virtual std::int64_t now();
    virtual std::string md5Hex(const std::string& text);
    // Drawn with the environment's generator.
    virtual std::string randomString(std::string alphabet, int length);
    // Part of the request object's interface as well; no caller here.
    virtual Json::Value parseJson(const std::string& text);
    virtual std::string hexDecode(const std::string& text);
    virtual std::string hexEncode(const std::string& data);

    const std::string& apiCode() const { return apiCode_; }
    const ParamMap& params() const { return params_; }
    const std::string& safeCode() const { return safeCode_; }
    const std::string& responseBody() const { return responseBody_; }
    const std::string& signInput() const { return signInput_; }
    // False when a value or the signature of the last signParams call could
    // not be encrypted (the key did not load): send then sends nothing, and
    // its reason is the first encryption's.
    bool lastSignComplete() const { return lastSignComplete_; }
    const HttpRequest& request() const { return request_; }
    const HttpResponse& response() const { return response_; }
    HttpClient& client() { return *transport_; }

protected:
    // Stores an answer as if an exchange had brought it (tests, fuzzing).
    void setResponseBody(std::string body);

    const ServiceSettings& settings_;
    Environment& environment_;
    std::string apiCode_;
    ParamMap params_;
    std::string safeCode_;
    std::string responseBody_;
    std::string signInput_;
    bool lastSignComplete_ = false;
    std::string signFailure_;  // the first encryption failure of the last signing
    HttpClient client_;
    HttpClient* transport_;  // client_, or the shared transport
    const Url* baseUrl_;     // settings_.baseUrl read, or null
    HttpRequest request_;
    HttpResponse response_;

private:
    // encrypt, remembering the first failure's reason for send.
    std::string encryptForSigning(const std::string& text);
    // The service key, parsed on first use and kept for every encryption and
    // opening of this request: parsing the PEM text costs far more than the
    // RSA operation itself. A key text that does not parse is tried again on
    // every call, as the free RSA functions do.
    Result<const RsaPublicKey*> serviceKey();
    std::optional<RsaPublicKey> serviceKey_;
    std::optional<Result<Json::Value>> opened_;  // readResponse's value for this answer
    bool answerIsJson_ = false;
    bool answerOpened_ = false;
};

}  // namespace appcheck
