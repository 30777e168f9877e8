#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "http/http_error.h"
#include "http/http_request.h"
#include "http/http_response.h"

namespace appcheck {

class HttpConnection;

// A small HTTP/1.1 client (RFC 9110, RFC 9112): one GET over one fresh plain
// TCP connection per exchange, IPv4 only, bounded in time and memory.
class HttpClient {
public:
    // One deadline covers connect, send and every receive of an exchange.
    std::chrono::milliseconds timeout{30000};
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxBodyBytes = 16 * 1024 * 1024;

    // Splits request.url into host, port and path. A rejected URL leaves the
    // request untouched.
    bool parseUrl(HttpRequest& request) const;

    // Appends the complete request message to out.
    void buildRequest(HttpMethod method, const HttpRequest& request, std::string& out) const;

    // Runs one GET for request.url. True when the whole response was read;
    // body then holds exactly the response body, framing removed.
    bool exchange(HttpRequest& request, HttpResponse& response, std::string& body);

    HttpError lastError() const { return lastError_; }

private:
    // Builds the message, resolves the host, connects and sends the message
    // over connection.
    bool connectAndSend(HttpMethod method, HttpConnection& connection, const HttpRequest& request);

    HttpError lastError_ = HttpError::None;
};

}  // namespace appcheck
