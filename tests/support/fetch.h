#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "primitives/url.h"

namespace appcheck::test {

// A GET of url as the one URL parser reads it; nullopt when it refuses it.
inline std::optional<HttpRequest> requestFor(std::string_view url) {
    UrlParts parts;
    if (parseUrl(url, kRequestUrl, parts) != UrlProblem::None) return std::nullopt;
    return requestTo(Url(parts), parts.target());
}

// One GET through client, with all that it came to.
struct Fetched {
    TransportFailure failure;
    HttpResponse response;
    std::string body;
};

// A URL the parser refuses fails as BadUrl, without an exchange.
inline Fetched fetch(HttpClient& client, const std::string& url) {
    Fetched result;
    const std::optional<HttpRequest> request = requestFor(url);
    if (!request) {
        result.failure = TransportFailure(HttpError::BadUrl, "the URL is not http:// or https://host[:port]/...");
        return result;
    }
    result.failure = client.fetch(*request, result.response, result.body);
    return result;
}

}  // namespace appcheck::test
