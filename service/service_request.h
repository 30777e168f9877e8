#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <json/value.h>

#include "http/http_client.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "primitives/rsa.h"
#include "service/service_settings.h"

namespace appcheck {

using ParamMap = std::map<std::string, std::string>;

// Sets what a client of this service trusts for https.
void configureClient(HttpClient& client, const ServiceSettings& settings);

// One signed, encrypted request to the application service and the checks
// on its answer. Every operation is virtual so that a test can replace one
// (the clock, say) and the others still reach it.
class ServiceRequest {
public:
    // With a shared transport, requests one after another reuse its kept
    // connection; without, the request has a client of its own.
    explicit ServiceRequest(const ServiceSettings& settings, HttpClient* transport = nullptr);
    virtual ~ServiceRequest() = default;

    ServiceRequest(const ServiceRequest&) = delete;
    ServiceRequest& operator=(const ServiceRequest&) = delete;

    virtual void setApiCode(const std::string& code);
    virtual void setParam(const std::string& name, const std::string& value);
    virtual bool send();
    virtual Json::Value readResponse();
    virtual std::string decrypt(const std::string& text);
    virtual std::string encrypt(const std::string& text);
    virtual bool checkSafeCode();
    virtual bool checkTime();
    virtual ParamMap collectParams(ParamMap params);
    virtual std::string signParams(ParamMap params);
    virtual std::string joinParams(const ParamMap& params);
    virtual std::int64_t now();
    virtual std::string md5Hex(const std::string& text);
    virtual std::string randomString(std::string alphabet, int length);
    virtual Json::Value parseJson(const std::string& text);
    virtual std::string hexDecode(const std::string& text);
    virtual std::string hexEncode(const std::string& data);

    const std::string& apiCode() const { return apiCode_; }
    const ParamMap& params() const { return params_; }
    const std::string& safeCode() const { return safeCode_; }
    const std::string& responseBody() const { return responseBody_; }
    const std::string& signInput() const { return signInput_; }
    // False when a value or the signature of the last signParams call could
    // not be encrypted (the key did not load): send then sends nothing.
    bool lastSignComplete() const { return lastSignComplete_; }
    // What the last send's exchange came to, reason included.
    const HttpOutcome& lastExchange() const { return lastExchange_; }
    const HttpRequest& request() const { return request_; }
    const HttpResponse& response() const { return response_; }
    HttpClient& client() { return *transport_; }

protected:
    const ServiceSettings& settings_;
    std::string apiCode_;
    ParamMap params_;
    std::string safeCode_;
    std::string responseBody_;
    std::string signInput_;
    bool lastSignComplete_ = false;
    HttpClient client_;
    HttpClient* transport_;  // client_, or the shared transport
    HttpOutcome lastExchange_;
    HttpRequest request_;
    HttpResponse response_;

private:
    // The service key, parsed on first use and kept for every encryption and
    // opening of this request: parsing the PEM text costs far more than the
    // RSA operation itself. A key text that does not parse is tried (and
    // reported) again on every call, as the free RSA functions do.
    const RsaPublicKey* serviceKey();
    std::optional<RsaPublicKey> serviceKey_;
};

}  // namespace appcheck
