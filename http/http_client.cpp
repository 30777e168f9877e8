#include "http/http_client.h"

#include <cstring>
#include <memory>
#include <string_view>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/http_connection.h"
#include "http/response_reader.h"

namespace appcheck {
namespace {

// An IPv4 literal is taken as written; any other host goes to the resolver.
// Never falls back to a made-up address.
bool resolveHost(const std::string& host, std::uint16_t port, sockaddr_in& address) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return true;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    if (status != 0 || found == nullptr || found->ai_family != AF_INET ||
        found->ai_addr == nullptr || found->ai_addrlen < sizeof(sockaddr_in)) {
        return false;
    }
    sockaddr_in resolved{};
    std::memcpy(&resolved, found->ai_addr, sizeof resolved);
    address.sin_addr = resolved.sin_addr;
    return true;
}

}  // namespace

bool HttpClient::connectAndSend(HttpMethod method, HttpConnection& connection,
                                const HttpRequest& request) {
    std::string message;
    buildRequest(method, request, message);
    sockaddr_in address{};
    if (!resolveHost(request.host, request.port, address)) {
        lastError_ = HttpError::Resolve;
        return false;
    }
    if (!connection.connectTo(address) || !connection.sendAll(message)) {
        lastError_ = connection.error();
        return false;
    }
    return true;
}

bool HttpClient::exchange(HttpRequest& request, HttpResponse& response, std::string& body) {
    lastError_ = HttpError::None;
    if (!parseUrl(request)) {
        lastError_ = HttpError::BadUrl;
        return false;
    }
    HttpConnection connection(HttpConnection::Clock::now() + timeout);
    if (!connectAndSend(HttpMethod::Get, connection, request)) return false;
    ResponseReader reader(connection, maxHeaderBytes, maxBodyBytes);
    if (!reader.readHeaders(response) || !reader.readBody(response, body)) {
        lastError_ = reader.error();
        return false;
    }
    connection.closeConnection();
    return true;
}

}  // namespace appcheck
