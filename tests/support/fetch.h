#pragma once

#include <string>

#include "http/http_client.h"

namespace appcheck::test {

// One GET through client, with all that it came to.
struct Fetched {
    TransportFailure failure;
    HttpResponse response;
    std::string body;
};

inline Fetched fetch(HttpClient& client, const std::string& url) {
    Fetched result;
    HttpRequest request;
    request.url = url;
    result.failure = client.fetch(request, result.response, result.body);
    return result;
}

}  // namespace appcheck::test
