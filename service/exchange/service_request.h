#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "appcheck/outcome.h"
#include "appcheck/settings.h"
#include "http/http_client.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "http/key_pins.h"
#include "http/proxy.h"
#include "http/tls.h"
#include "primitives/environment.h"
#include "primitives/result.h"
#include "primitives/rsa.h"
#include "primitives/url.h"

namespace appcheck {

using ParamMap = std::map<std::string, std::string>;

// The deadline of an exchange when Settings::timeout is 0.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// Sets what a client of this service trusts for https, its deadline and its
// proxy, each as the settings check read it: caCertificates and pins (null
// and empty: the platform's store, no pinning) and proxy (none: straight to
// the service).
void configureClient(HttpClient& client, const Settings& settings, const CaCertificates& caCertificates,
                     const std::vector<KeyPin>& pins, const std::optional<ProxyConfig>& proxy);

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
    std::int64_t offsetSeconds = 0;   // service time minus local time, saturating
    std::int64_t serviceSeconds = 0;  // the answer's time, Unix seconds
};

// One signed, encrypted request to the application service and the checks
// on its answer. An operation that can fail returns its reason with its
// value.
class ServiceRequest {
public:
    // baseUrl and serviceKey: settings.baseUrl and settings.publicKey as the
    // settings check read them. The clock (the time sent and checked) and
    // the random strings (the nonce among them) come from environment. All
    // four must outlive the request.
    ServiceRequest(const Settings& settings, const Url& baseUrl, const RsaPublicKey& serviceKey,
                   Environment& environment);

    ServiceRequest(const ServiceRequest&) = delete;
    ServiceRequest& operator=(const ServiceRequest&) = delete;

    void setApiCode(const std::string& code) { apiCode_ = code; }
    void setParam(const std::string& name, const std::string& value) { params_[name] = value; }
    // Signs the request and sends it over transport, whose kept connection
    // is used and kept. Everything the last send left (answer, response
    // record, opened value) is cleared first, so a failed send never shows
    // an earlier answer.
    SendResult send(HttpClient& transport);
    // An answer as if an exchange had brought it for a request that carried
    // nonce (an answer read from elsewhere: fuzzing, tests).
    void takeAnswer(std::string nonce, std::string body);
    // An answer kept from an earlier exchange, for a request that carried
    // nonce: the checks read it as if it had just arrived, except that its
    // time is only read, never held to the clock window (whoever kept it
    // judges its age).
    void takeKeptAnswer(std::string nonce, std::string body);
    // The answer opened with the service key and read as one strict JSON
    // value; opened and read once per send, later calls give the same value.
    const Result<Json::Value>& readResponse();
    // After readResponse: whether the answer opened to JSON text, even when
    // that text was nested too deeply to be read.
    bool answerIsJson() const { return answerIsJson_; }
    // After readResponse: whether the answer opened with the service key.
    bool answerOpened() const { return answerOpened_; }
    Result<std::string> decrypt(const std::string& text) const;
    Result<std::string> encrypt(const std::string& text) const;
    // Whether the answer carries this request's nonce; a failure when the
    // answer cannot be read or its safe_code is no text.
    Result<bool> checkSafeCode();
    // The answer's time against the environment's wall clock; a failure
    // when the answer cannot be read or its time is no 64-bit count of
    // seconds.
    Result<ClockReading> checkTime();
    // The parameters with the nonce and the time added, each value
    // encrypted; a parameter without a name is left out.
    ParamMap collectParams(ParamMap params);
    // The query text of a request with params: the encrypted parameters and
    // the signature.
    std::string signParams(ParamMap params);

    const std::string& apiCode() const { return apiCode_; }
    const ParamMap& params() const { return params_; }
    const std::string& safeCode() const { return safeCode_; }
    const std::string& responseBody() const { return responseBody_; }
    const std::string& signInput() const { return signInput_; }
    // False when a value or the signature of the last signParams call could
    // not be encrypted: send then sends nothing, and its reason is the
    // first encryption's.
    bool lastSignComplete() const { return lastSignComplete_; }
    const HttpRequest& request() const { return request_; }
    const HttpResponse& response() const { return response_; }

private:
    // The answer's body, anything read of the one before forgotten.
    void storeBody(std::string body);
    // encrypt, remembering the first failure's reason for send.
    std::string encryptForSigning(const std::string& text);

    const Settings& settings_;
    const Url& baseUrl_;
    const RsaPublicKey& serviceKey_;
    Environment& environment_;
    std::string apiCode_;
    ParamMap params_;
    std::string safeCode_;
    std::string responseBody_;
    std::string signInput_;
    bool lastSignComplete_ = false;
    bool keptAnswer_ = false;  // the answer came from takeKeptAnswer
    std::string signFailure_;  // the first encryption failure of the last signing
    HttpRequest request_;
    HttpResponse response_;
    std::optional<Result<Json::Value>> opened_;  // readResponse's value for this answer
    bool answerIsJson_ = false;
    bool answerOpened_ = false;
};

}  // namespace appcheck
