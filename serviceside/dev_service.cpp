/*
 * Plays the service side of the protocol: it takes a raw request target, checks and decrypts the
 * query, and gives back a sealed JSON answer. handleTarget splits the target, handle picks the
 * payload by endpoint code, and answerFor runs openRequest and then tests the request's time. A
 * refused request at a known endpoint still gets HTTP 200, with the refusal inside the sealed
 * JSON. The current time is passed in by the caller, and nothing in DevService changes after
 * construction.
 */
#include "serviceside/dev_service.h"

#include <charconv>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "primitives/md5.h"
#include "protocol/protocol.h"

namespace appcheck {
namespace {

// Both views point into the query passed to openRequest, so pairs must not outlive that text.
struct RawPair {
    std::string_view name;
    std::string_view value;
};

// For errors found before the parameters are decrypted, when no safe_code can be known yet.
RequestError errorOf(RequestErrorKind kind, std::string detail) {
    return RequestError{kind, std::move(detail), std::nullopt};
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both sides, so the lengths have to be compared first.
bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Strict decimal: an optional "-" and at least one digit, nothing else, and
// within 64 bits.
std::optional<std::int64_t> parseSeconds(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    // Both tests are needed: "12x" parses as 12 but stops before the end, and a number beyond 64
    // bits sets the error. "+5" and " 5" fail as well, as from_chars skips neither sign nor blank.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The code and message go to the client inside the sealed answer; the verdict goes to the log.
struct Rejection {
    int code;
    const char* message;
    const char* verdict;
};

// Without a default label, a compiler can warn when a new RequestErrorKind has no case. The return
// after the switch covers a value outside the enumeration.
Rejection rejectionFor(RequestErrorKind kind) {
    switch (kind) {
        case RequestErrorKind::MalformedQuery: return {400, "请求格式错误", "malformed query"};
        case RequestErrorKind::BadSignature: return {401, "签名校验失败", "bad signature"};
        case RequestErrorKind::UnreadableValue: return {400, "请求参数无法解密", "unreadable value"};
        case RequestErrorKind::MissingParameter: return {400, "缺少必要的请求参数", "missing parameter"};
        case RequestErrorKind::InvalidTime: return {400, "请求时间格式错误", "invalid time"};
    }
    return {400, "请求格式错误", "malformed query"};
}

// Staleness is not a RequestErrorKind because openRequest has no clock; answerFor finds it
// afterwards.
constexpr int kStaleCode = 403;
std::string staleMessage() {
    return "请求时间与服务器时间相差超过" + std::to_string(protocol::kClockWindowSeconds) + "秒";
}

}  // namespace

OpenResult openRequest(std::string_view rawQuery, const PrivateKey& key, std::string_view appKey) {
    if (rawQuery.empty()) return errorOf(RequestErrorKind::MalformedQuery, "empty query");

    std::vector<RawPair> pairs;
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = rawQuery.find('&', start);
        const std::string_view pair =
            rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t equals = pair.find('=');
        // "a=" is accepted with an empty value, and "a=b=c" has the value "b=c". "=x" is refused,
        // and so is the empty pair left by "&&" or a trailing "&".
        if (equals == std::string_view::npos || equals == 0) {
            return errorOf(RequestErrorKind::MalformedQuery,
                           "pair " + std::to_string(pairs.size() + 1) + " is not name=value");
        }
        pairs.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }

    // back() is valid here, since the loop stores at least one pair before it ends.
    if (pairs.back().name != "s") {
        return errorOf(RequestErrorKind::MalformedQuery, "the last pair is not \"s\"");
    }
    // Everything before "&s=" is what the client signed, byte for byte.
    const std::size_t lastAmp = rawQuery.rfind('&');
    // For "a=1&b=2&s=x" the signed text is "a=1&b=2". A query of "s=x" alone has no "&", so the
    // signed text is empty.
    const std::string_view signedText =
        lastAmp == std::string_view::npos ? std::string_view() : rawQuery.substr(0, lastAmp);
    const std::string_view signature = pairs.back().value;
    pairs.pop_back();

    std::map<std::string, std::string> encrypted;
    for (const RawPair& pair : pairs) {
        // emplace does not overwrite, so a repeated name is reported instead of one value silently
        // winning.
        if (!encrypted.emplace(std::string(pair.name), std::string(pair.value)).second) {
            return errorOf(RequestErrorKind::MalformedQuery, "\"" + std::string(pair.name) + "\" given twice");
        }
    }

    // Nothing unauthenticated is decrypted beyond "s" itself, and a signature
    // that does not open reads the same as one that does not match.
    const std::optional<std::string> openedSignature = key.open(signature);
    if (!openedSignature || !sameSecret(*openedSignature, md5Hex(protocol::signingInput(signedText, appKey)))) {
        return errorOf(RequestErrorKind::BadSignature, "signature does not match");
    }

    OpenedRequest request;
    std::optional<std::string> unreadable;
    for (const auto& [name, value] : encrypted) {
        std::optional<std::string> plaintext = key.open(value);
        if (!plaintext) {
            // The loop goes on after a failure so that safe_code can still be opened and sent back
            // with the error. The map is sorted by name, so the name reported is the first in that
            // order, not in the query's.
            if (!unreadable) unreadable = name;
            continue;
        }
        request.params.emplace(name, std::move(*plaintext));
    }

    const auto safeCode = request.params.find("safe_code");
    std::optional<std::string> knownSafeCode;
    if (safeCode != request.params.end()) knownSafeCode = safeCode->second;

    if (unreadable) {
        return RequestError{RequestErrorKind::UnreadableValue, "\"" + *unreadable + "\" does not open", knownSafeCode};
    }
    // Past this loop safe_code is known to be present, which is what makes the dereference of
    // knownSafeCode below valid.
    for (const char* required : {"safe_code", "t"}) {
        if (request.params.count(required) == 0) {
            return RequestError{RequestErrorKind::MissingParameter, std::string("\"") + required + "\" missing",
                                knownSafeCode};
        }
    }
    const std::optional<std::int64_t> time = parseSeconds(request.params.at("t"));
    if (!time) {
        return RequestError{RequestErrorKind::InvalidTime, "\"t\" is not a decimal integer", knownSafeCode};
    }
    request.safeCode = *knownSafeCode;
    request.time = *time;
    return request;
}

std::string sealAnswer(const Json::Value& answer, const PrivateKey& key) {
    return key.seal(protocol::canonicalJson(answer));
}

DevService::DevService(ServiceKeys keys, std::string latestVersion, std::string announcement)
    : keys_(std::move(keys)), latestVersion_(std::move(latestVersion)), announcement_(std::move(announcement)) {}

std::optional<std::string> DevService::endpointName(std::string_view apiCode) const {
    if (apiCode == keys_.versionApiCode) return std::string("version");
    if (apiCode == keys_.announcementApiCode) return std::string("announcement");
    return std::nullopt;
}

Json::Value DevService::answerFor(const std::string& payload, std::string_view rawQuery, std::int64_t nowSeconds,
                                  std::string& verdict) const {
    Json::Value answer(Json::objectValue);
    answer["time"] = Json::Int64(nowSeconds);

    const OpenResult opened = openRequest(rawQuery, keys_.key, keys_.appKey);
    if (const auto* error = std::get_if<RequestError>(&opened)) {
        const Rejection rejection = rejectionFor(error->kind);
        answer["code"] = rejection.code;
        answer["msg"] = rejection.message;
        // When the nonce could not be opened, the field is left out of the answer, not sent empty.
        if (error->safeCode) answer["safe_code"] = *error->safeCode;
        verdict = std::string(rejection.verdict) + ": " + error->detail;
        return answer;
    }

    const auto& request = std::get<OpenedRequest>(opened);
    answer["safe_code"] = request.safeCode;
    // This has to follow openRequest, because the time is one of the encrypted values. The payload
    // is added after this test, so a stale request does not receive it.
    if (!protocol::withinClockWindow(request.time, nowSeconds)) {
        answer["code"] = kStaleCode;
        answer["msg"] = staleMessage();
        verdict = "stale time: off by more than " + std::to_string(protocol::kClockWindowSeconds) + " s";
        return answer;
    }
    answer["code"] = 200;
    answer["msg"] = payload;
    verdict = "ok";
    return answer;
}

Reply DevService::handle(std::string_view apiCode, std::string_view rawQuery, std::int64_t nowSeconds) const {
    const std::optional<std::string> endpoint = endpointName(apiCode);
    // An unknown code is answered in plain text before the query is looked at, and nothing is
    // decrypted or sealed.
    if (!endpoint) return Reply{404, "Not Found\n", "unknown endpoint"};

    // endpointName yields two names, so anything other than "version" is the announcement here.
    // The reference binds to the member without a copy.
    const std::string& payload = *endpoint == "version" ? latestVersion_ : announcement_;
    std::string verdict;
    const Json::Value answer = answerFor(payload, rawQuery, nowSeconds, verdict);
    return Reply{200, sealAnswer(answer, keys_.key), *endpoint + " " + verdict};
}

Reply DevService::handleTarget(std::string_view target, std::int64_t nowSeconds) const {
    // "/CODE?a=1&s=2" splits into the path "/CODE" and the query "a=1&s=2". Without a "?", the
    // whole target is the path and the query is empty, which a known endpoint answers as a
    // malformed query.
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // The leading "/" is tested before substr(1) drops it, so a bare code without the slash is not
    // accepted.
    if (path.empty() || path.front() != '/') return Reply{404, "Not Found\n", "unknown endpoint"};
    return handle(path.substr(1), query, nowSeconds);
}

}  // namespace appcheck
