#include "service/exchange/verification.h"

#include <exception>
#include <new>
#include <string>

#include <json/value.h>

#include "primitives/bounded_text.h"
#include "service/exchange/version_compare.h"

namespace appcheck {
namespace {

void fail(CheckResult& result, Outcome outcome, std::string reason) {
    result.outcome = outcome;
    result.reason = std::move(reason);
}

// A member read as a text, as the service sent it; false when it is an
// array or object.
bool readText(const Json::Value& answer, const char* name, std::string& out) {
    const Json::Value& value = answer[name];
    if (!value.isConvertibleTo(Json::stringValue)) return false;
    out = value.asString();
    return true;
}

std::string secondsText(std::int64_t offset) {
    if (offset >= 0) return std::to_string(offset) + " s ahead of";
    // The magnitude of the most negative offset does not fit its own type.
    const auto magnitude = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return std::to_string(magnitude) + " s behind";
}

// "HTTP 502 Bad Gateway": the code and as much of the phrase as a reason
// may quote, anything but printable ASCII dropped.
std::string statusText(int status, const std::string& phrase) {
    std::string text = "HTTP " + std::to_string(status);
    std::string printable;
    for (const char c : phrase.substr(0, kQuotedInputBytes)) {
        if (c >= 0x20 && c < 0x7f) printable += c;
    }
    while (!printable.empty() && printable.back() == ' ') printable.pop_back();
    if (!printable.empty()) text += " " + printable;
    if (phrase.size() > kQuotedInputBytes) text += "...";
    return text;
}

// Everything but the endpoint's value. True when every check passed; msg
// then holds the answer's "msg" text.
bool verifyAnswer(ServiceRequest& request, CheckResult& result, std::string& msg) {
    result.outcome = Outcome::Malformed;
    result.reached = Step::None;

    const Result<Json::Value>& answer = request.readResponse();
    const int status = request.response().status;
    if (!answer && !request.answerOpened() && (status < 200 || status > 299)) {
        // An error page of something on the way (a proxy whose upstream is
        // down, a load balancer): not the service's answer, so no answer.
        // An answer that opens is the service's, whatever its status.
        result.outcome = Outcome::RequestFailed;
        result.transportKind = TransportKind::HttpStatus;
        result.transportError = toString(TransportKind::HttpStatus);
        result.reason = statusText(status, request.response().reasonPhrase);
        return false;
    }
    if (!answer) {
        // JSON text too deep for the reader was opened, but not read.
        if (request.answerIsJson()) result.reached = Step::Opened;
        result.reason = answer.error();
        return false;
    }
    if (answer->isNull()) {
        result.reason = "the answer is JSON null, not an object";
        return false;
    }
    result.reached = Step::Opened;
    if (!answer->isObject()) {
        result.reason = "the answer is not a JSON object";
        return false;
    }

    // A code is a whole number in the range of int, however it is written:
    // 200, 200.0 and 2e2 are 200. 200.9 is not believed to be 200, nor is
    // the text "200". A missing code reads as 0, a failure without a code.
    const Json::Value& code = (*answer)["code"];
    if (!code.isNull() && !(code.isNumeric() && code.isInt())) {
        result.reason = "the answer's code is not a whole number in the range of int";
        return false;
    }
    result.code = code.isNull() ? 0 : code.asInt();
    if (result.code != 200) {
        if (!readText(*answer, "msg", result.message)) {
            result.reason = "the answer's msg is not a text";
            return false;
        }
        fail(result, Outcome::BusinessFailure, "the service answered with code " + std::to_string(result.code));
        return false;
    }
    result.reached = Step::Accepted;

    const Result<bool> nonce = request.checkSafeCode();
    if (!nonce) {
        result.reason = nonce.error();
        return false;
    }
    if (!*nonce) {
        fail(result, Outcome::Tampered, "the answer does not carry this request's nonce: replayed or altered");
        return false;
    }
    result.reached = Step::NonceMatched;

    const Result<ClockReading> clock = request.checkTime();
    if (!clock) {
        result.reason = clock.error();
        return false;
    }
    result.clockOffsetSeconds = clock->offsetSeconds;
    if (!clock->withinWindow) {
        fail(result, Outcome::Stale,
             "the service's clock is " + secondsText(clock->offsetSeconds) + " this one; at most 30 s are allowed");
        return false;
    }
    result.reached = Step::ClockMatched;

    if (!readText(*answer, "msg", msg)) {
        result.reason = "the answer's msg is not a text";
        return false;
    }
    result.outcome = Outcome::Verified;
    return true;
}

// verifyAnswer with anything a replaced operation throws (other than running
// out of memory) as a malformed answer.
template <typename OnVerified>
void verifyGuarded(ServiceRequest& request, CheckResult& result, OnVerified onVerified) {
    try {
        std::string msg;
        if (verifyAnswer(request, result, msg)) onVerified(std::move(msg));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        fail(result, Outcome::Malformed, std::string("the answer could not be checked: ") + error.what());
    }
}

}  // namespace

void describeRequestFailure(const SendResult& sent, CheckResult& result) {
    result = CheckResult();
    result.outcome = Outcome::RequestFailed;
    result.reason = boundedText(sent.reason);
    result.transportKind = transportKindOf(sent.failure.error);
    result.httpStatus = sent.httpStatus;
    if (!sent.failure.ok()) result.transportError = toString(sent.failure.error);
}

VersionResult verifyVersionAnswer(ServiceRequest& request, const Settings& settings) {
    VersionResult result;
    result.httpStatus = request.response().status;
    verifyGuarded(request, result, [&](std::string latest) {
        result.tooLow = compareVersions(settings.currentVersion, latest) < 0;
        result.latestVersion = std::move(latest);
    });
    return result;
}

AnnouncementResult verifyAnnouncementAnswer(ServiceRequest& request) {
    AnnouncementResult result;
    result.httpStatus = request.response().status;
    verifyGuarded(request, result, [&](std::string text) { result.text = std::move(text); });
    return result;
}

}  // namespace appcheck
