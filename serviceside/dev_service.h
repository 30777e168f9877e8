#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <json/value.h>

#include "serviceside/private_key.h"

namespace appcheck {

// What the service holds secret or fixed: its private key, the app key mixed
// into every signature, and the two endpoint codes.
struct ServiceKeys {
    PrivateKey key;
    std::string appKey;
    std::string versionApiCode;
    std::string announcementApiCode;
};

// A request whose signature checked and whose values all opened.
struct OpenedRequest {
    std::map<std::string, std::string> params;  // every pair except "s", plaintext values
    std::string safeCode;
    std::int64_t time = 0;
};

enum class RequestErrorKind {
    MalformedQuery,    // not name=value pairs ending in "s", or a name given twice
    BadSignature,      // "s" does not open or does not match the pairs and the app key
    UnreadableValue,   // a signed value does not open with the private key
    MissingParameter,  // "safe_code" or "t" absent
    InvalidTime,       // "t" is not a decimal integer of 64 bits
};

struct RequestError {
    RequestErrorKind kind;
    // Names the offending parameter or rule; never holds a parameter value.
    std::string detail;
    // The request's nonce when it opened before the error was found.
    std::optional<std::string> safeCode;
};

using OpenResult = std::variant<OpenedRequest, RequestError>;

// Checks and opens the raw query text of one request, exactly as the client
// sent it: split at "&", each pair at its first "="; nothing is
// percent-decoded ("+" stays "+"). The last pair must be "s", the encrypted
// MD5 hex of everything before "&s=", "&" and appKey. The signature is checked
// before any other value is decrypted.
OpenResult openRequest(std::string_view rawQuery, const PrivateKey& key, std::string_view appKey);

// The answer as the client reads it: protocol::canonicalJson sealed with the
// private key (PrivateKey::seal), Base64 on one line.
std::string sealAnswer(const Json::Value& answer, const PrivateKey& key);

// One HTTP answer: the status, the body and a short verdict for the log
// (never a secret or a decrypted value).
struct Reply {
    int httpStatus = 0;
    std::string body;
    std::string verdict;
};

// The two endpoints of the application service. Thread-safe: handle() only
// reads.
class DevService {
public:
    DevService(ServiceKeys keys, std::string latestVersion, std::string announcement);

    // apiCode is the request path without its leading "/". A request's "t"
    // must lie within protocol::withinClockWindow of nowSeconds. A known code is
    // always answered with HTTP 200 and a sealed JSON object whose "code" says
    // whether the request was accepted; an unknown one with 404 and a plain
    // body.
    Reply handle(std::string_view apiCode, std::string_view rawQuery, std::int64_t nowSeconds) const;

    // The raw request target, "/" code "?" query, as it came off the wire.
    Reply handleTarget(std::string_view target, std::int64_t nowSeconds) const;

    // "version", "announcement", or nullopt for an unknown code.
    std::optional<std::string> endpointName(std::string_view apiCode) const;

private:
    Json::Value answerFor(const std::string& payload, std::string_view rawQuery, std::int64_t nowSeconds,
                          std::string& verdict) const;

    ServiceKeys keys_;
    std::string latestVersion_;
    std::string announcement_;
};

}  // namespace appcheck
