#include "service/service_request.h"

#include <cstdint>
#include <memory>
#include <utility>

#include <json/reader.h>

#include "primitives/clock.h"
#include "primitives/hex.h"
#include "primitives/json.h"
#include "primitives/md5.h"
#include "primitives/nonce.h"
#include "primitives/rsa.h"
#include "protocol/protocol.h"

namespace appcheck {
namespace {

constexpr int kNonceLength = 32;

// The opened answer must be one JSON value and nothing else: each block is
// signed on its own, so text beside the value (a comment, a tail after it)
// is where spliced blocks would hide. A text that is not strict JSON is a
// null value. Unlike parseJson, lets the reader's exceptions (nesting too
// deep) through to the query, which reports them.
Json::Value parseResponseText(const std::string& text) {
    Json::Value root;
    parseStrictJson(text, root);
    return root;
}

// "time" as a 64-bit count of seconds; a real number is truncated toward
// zero. jsoncpp's own range test lets 2^63 itself through to a conversion
// that has no defined result, so that one value is refused here first.
std::int64_t readSeconds(const Json::Value& value) {
    constexpr double kTwoToThe63 = 9223372036854775808.0;
    if (value.type() == Json::realValue && !(value.asDouble() < kTwoToThe63)) {
        throw Json::LogicError("double out of Int64 range");
    }
    return value.asInt64();
}

}  // namespace

void configureClient(HttpClient& client, const ServiceSettings& settings) {
    client.setTlsTrust(TlsTrust{settings.caCertificates, settings.pinnedKeys});
}

ServiceRequest::ServiceRequest(const ServiceSettings& settings, HttpClient* transport)
    : settings_(settings),
      safeCode_(appcheck::randomString(std::string(), kNonceLength)),
      transport_(transport != nullptr ? transport : &client_) {
    if (transport == nullptr) configureClient(client_, settings);
}

void ServiceRequest::setApiCode(const std::string& code) { apiCode_ = code; }

void ServiceRequest::setParam(const std::string& name, const std::string& value) { params_[name] = value; }

bool ServiceRequest::send() {
    const std::string signedText = signParams(params_);
    // A value that failed to encrypt went out empty: the service could
    // never accept such a request, so it is not sent at all.
    if (!lastSignComplete_) return false;

    request_.url = settings_.baseUrl + "/" + apiCode_ + "?" + signedText;
    std::string body;
    lastExchange_ = transport_->fetch(request_, response_, body);
    if (!lastExchange_.ok()) return false;
    responseBody_ = std::move(body);
    return true;
}

Json::Value ServiceRequest::readResponse() { return parseResponseText(decrypt(responseBody_)); }

const RsaPublicKey* ServiceRequest::serviceKey() {
    if (!serviceKey_) serviceKey_ = RsaPublicKey::fromPem(settings_.publicKey);
    return serviceKey_ ? &*serviceKey_ : nullptr;
}

std::string ServiceRequest::decrypt(const std::string& text) {
    const RsaPublicKey* key = serviceKey();
    return key != nullptr ? key->decrypt(text).value_or(std::string()) : std::string();
}

std::string ServiceRequest::encrypt(const std::string& text) {
    const RsaPublicKey* key = serviceKey();
    return key != nullptr ? key->encrypt(text).value_or(std::string()) : std::string();
}

bool ServiceRequest::checkSafeCode() {
    Json::Value response = readResponse();
    return response["safe_code"].asString() == safeCode_;
}

bool ServiceRequest::checkTime() {
    Json::Value response = readResponse();
    const std::int64_t serviceTime = readSeconds(response["time"]);
    return protocol::withinClockWindow(now(), serviceTime);
}

ParamMap ServiceRequest::collectParams(ParamMap params) {
    params["safe_code"] = safeCode_;
    params["t"] = std::to_string(now());

    ParamMap collected;
    for (const auto& [name, value] : params) {
        if (name.empty()) continue;
        collected.emplace_hint(collected.end(), name, encrypt(value));
    }
    return collected;
}

std::string ServiceRequest::signParams(ParamMap params) {
    const ParamMap collected = collectParams(std::move(params));

    bool complete = true;
    std::string joined;
    for (const auto& [name, encryptedValue] : collected) {
        if (!joined.empty()) joined += '&';
        joined += name;
        joined += '=';
        joined += encryptedValue;
        complete = complete && !encryptedValue.empty();
    }

    signInput_ = protocol::signingInput(joined, settings_.appKey);
    const std::string signature = encrypt(md5Hex(signInput_));
    lastSignComplete_ = complete && !signature.empty();
    return joined + "&s=" + signature;
}

std::string ServiceRequest::joinParams(const ParamMap& params) {
    std::string joined;
    for (const auto& [name, value] : params) {
        if (name.empty() || value.empty()) continue;
        if (!joined.empty()) joined += '&';
        joined += name;
        joined += '=';
        joined += encrypt(value);
    }
    return joined;
}

std::int64_t ServiceRequest::now() { return appcheck::now(); }

std::string ServiceRequest::md5Hex(const std::string& text) { return appcheck::md5Hex(text); }

std::string ServiceRequest::randomString(std::string alphabet, int length) {
    return appcheck::randomString(std::move(alphabet), length);
}

Json::Value ServiceRequest::parseJson(const std::string& text) { return appcheck::parseJson(text); }

std::string ServiceRequest::hexDecode(const std::string& text) { return appcheck::hexDecode(text); }

std::string ServiceRequest::hexEncode(const std::string& data) { return appcheck::hexEncode(data); }

}  // namespace appcheck
