#include "service/exchange/service_request.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <json/reader.h>

#include "http/response_reader.h"
#include "primitives/ascii.h"
#include "primitives/bounded_text.h"
#include "primitives/json.h"
#include "primitives/md5.h"
#include "primitives/nonce.h"
#include "primitives/rsa.h"
#include "protocol/protocol.h"
#include "protocol/rsa_sealing.h"

namespace appcheck {
namespace {

constexpr int kNonceLength = 32;

// The opened answer must be one JSON value and nothing else: each block is
// signed on its own, so text beside the value (a comment, a tail after it)
// is where spliced blocks would hide. isJson: the text is JSON, even when
// it nests too deeply to be read.
Result<Json::Value> parseResponseText(const std::string& text, bool& isJson) {
    Json::Value root;
    isJson = false;
    try {
        if (!parseStrictJson(text, root)) return Failure{"the opened answer is not one strict JSON value"};
    } catch (const Json::Exception& error) {
        isJson = true;
        return Failure{std::string("the opened answer cannot be read: ") + error.what()};
    }
    isJson = true;
    return root;
}

// b - a without overflow: the nearest 64-bit value.
std::int64_t saturatingDifference(std::int64_t b, std::int64_t a) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(b, a, &difference)) return difference;
    return b > a ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Reading a member of anything but an object (or null) throws; say so
// before a check reads one.
Failure notAnObject() { return Failure{"the answer is not a JSON object"}; }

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

// The answer's Content-Encoding when it names a coding other than identity
// (RFC 9110 section 8.4): the request never asks for one, and a body in it
// cannot open. Empty when there is none.
std::string contentCoding(const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (name.size() != 16 || !equalsIgnoringAsciiCase(name, "content-encoding")) continue;
        const std::optional<std::vector<std::string>> codings = contentCodings(value);
        // A value that is no list cannot name identity alone.
        if (!codings || std::any_of(codings->begin(), codings->end(),
                                    [](const std::string& coding) { return coding != "identity"; })) {
            return value;
        }
    }
    return std::string();
}

}  // namespace

void configureClient(HttpClient& client, const Settings& settings, const CaCertificates& caCertificates,
                     const std::vector<KeyPin>& pins, const std::optional<ProxyConfig>& proxy) {
    client.setTlsTrust(TlsTrust{caCertificates, pins});
    // 0 is the documented default, as the C interface has it.
    client.timeout = settings.timeout.count() == 0 ? kDefaultTimeout : settings.timeout;
    client.setProxy(proxy);
}

ServiceRequest::ServiceRequest(const Settings& settings, const Url& baseUrl, const RsaPublicKey& serviceKey,
                               Environment& environment)
    : settings_(settings),
      baseUrl_(baseUrl),
      serviceKey_(serviceKey),
      environment_(environment),
      safeCode_(randomString(std::string(), kNonceLength, environment)) {}

SendResult ServiceRequest::send(HttpClient& transport) {
    storeBody(std::string());
    keptAnswer_ = false;
    response_ = HttpResponse();

    const std::string signedText = signParams(params_);
    // A value that failed to encrypt went out empty: the service could
    // never accept such a request, so it is not sent at all.
    if (!lastSignComplete_) {
        return SendResult{false, TransportFailure(),
                          signFailure_.empty() ? "the request could not be signed" : signFailure_, 0};
    }

    const std::string target = "/" + apiCode_ + "?" + signedText;
    request_ = requestTo(baseUrl_, targetOf(target));
    std::string body;
    // Only the API code can bring a blank or control byte; a URL holding
    // one is refused, never sent.
    TransportFailure failure =
        hasSpaceOrControlByte(target)
            ? TransportFailure(HttpError::BadUrl, "the URL is not http:// or https://host[:port]/...")
            : transport.fetch(request_, response_, body);
    if (failure.ok()) {
        const std::string coding = contentCoding(response_);
        if (!coding.empty()) {
            failure = TransportFailure(HttpError::ContentEncoding, "the answer is encoded as " + quoted(coding) +
                                                                       ", which this client does not decode");
        }
    }
    if (!failure.ok()) {
        std::string reason = failure.reason();
        return SendResult{false, std::move(failure), std::move(reason), response_.status};
    }
    storeBody(std::move(body));
    return SendResult{true, TransportFailure(), std::string(), response_.status};
}

void ServiceRequest::takeKeptAnswer(std::string nonce, std::string body) {
    takeAnswer(std::move(nonce), std::move(body));
    keptAnswer_ = true;
}

void ServiceRequest::takeAnswer(std::string nonce, std::string body) {
    safeCode_ = std::move(nonce);
    keptAnswer_ = false;
    storeBody(std::move(body));
}

void ServiceRequest::storeBody(std::string body) {
    responseBody_ = std::move(body);
    opened_.reset();
    answerIsJson_ = false;
    answerOpened_ = false;
}

const Result<Json::Value>& ServiceRequest::readResponse() {
    if (!opened_) {
        Result<std::string> text = decrypt(responseBody_);
        answerIsJson_ = false;
        answerOpened_ = static_cast<bool>(text);
        opened_ = text ? parseResponseText(*text, answerIsJson_) : Result<Json::Value>(Failure{text.error()});
    }
    return *opened_;
}

Result<std::string> ServiceRequest::decrypt(const std::string& text) const {
    return protocol::openAnswer(serviceKey_, text);
}

Result<std::string> ServiceRequest::encrypt(const std::string& text) const {
    return protocol::encryptValue(serviceKey_, text);
}

Result<bool> ServiceRequest::checkSafeCode() {
    const Result<Json::Value>& response = readResponse();
    if (!response) return Failure{response.error()};
    if (!response->isObject() && !response->isNull()) return notAnObject();
    const Json::Value& safeCode = (*response)["safe_code"];
    if (!safeCode.isConvertibleTo(Json::stringValue)) return Failure{"the answer's safe_code is not a text"};
    return safeCode.asString() == safeCode_;
}

Result<ClockReading> ServiceRequest::checkTime() {
    const Result<Json::Value>& response = readResponse();
    if (!response) return Failure{response.error()};
    if (!response->isObject() && !response->isNull()) return notAnObject();
    std::int64_t serviceTime = 0;
    try {
        serviceTime = readSeconds((*response)["time"]);
    } catch (const Json::Exception&) {
        return Failure{"the answer's time is not a 64-bit count of seconds"};
    }
    const std::int64_t localTime = environment_.wallSeconds();
    return ClockReading{keptAnswer_ || protocol::withinClockWindow(localTime, serviceTime),
                        saturatingDifference(serviceTime, localTime), serviceTime};
}

std::string ServiceRequest::encryptForSigning(const std::string& text) {
    Result<std::string> encrypted = encrypt(text);
    if (!encrypted && signFailure_.empty()) signFailure_ = encrypted.error();
    return std::move(encrypted).value_or(std::string());
}

ParamMap ServiceRequest::collectParams(ParamMap params) {
    params["safe_code"] = safeCode_;
    params["t"] = std::to_string(environment_.wallSeconds());

    ParamMap collected;
    for (const auto& [name, value] : params) {
        if (name.empty()) continue;
        collected.emplace_hint(collected.end(), name, encryptForSigning(value));
    }
    return collected;
}

std::string ServiceRequest::signParams(ParamMap params) {
    signFailure_.clear();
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
    const std::string signature = encryptForSigning(md5Hex(signInput_));
    lastSignComplete_ = complete && !signature.empty();
    return joined + "&s=" + signature;
}

}  // namespace appcheck
