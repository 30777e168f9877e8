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

constexpr std::uint16_t kDefaultPort = 80;

const char* methodWord(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
    }
    return "GET";
}

// 1 to 65535, decimal digits only.
bool parsePort(std::string_view text, std::uint16_t& port) {
    if (text.empty()) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Control bytes and spaces would break the request line or smuggle header
// lines into the message; a NUL would cut the host name short at the resolver.
bool hasUnsafeByte(std::string_view url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return true;
    }
    return false;
}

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

const char* toString(HttpError error) {
    switch (error) {
        case HttpError::None: return "no error";
        case HttpError::BadUrl: return "URL rejected";
        case HttpError::Resolve: return "host name not resolved";
        case HttpError::Connect: return "connection failed";
        case HttpError::Send: return "sending the request failed";
        case HttpError::Timeout: return "deadline passed";
        case HttpError::Receive: return "receiving the response failed";
        case HttpError::MalformedResponse: return "malformed response";
        case HttpError::TooLarge: return "response too large";
        case HttpError::Truncated: return "response truncated";
    }
    return "unknown error";
}

bool HttpClient::parseUrl(HttpRequest& request) const {
    constexpr std::string_view kScheme = "http://";
    const std::string_view url = request.url;
    // No TLS here: an https:// request must never go out in plain text.
    if (url.substr(0, kScheme.size()) != kScheme || hasUnsafeByte(url)) return false;

    const std::string_view rest = url.substr(kScheme.size());
    // The authority ends at the first '/', '?' or '#' (RFC 3986 section 3.2).
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return false;
    std::uint16_t port = kDefaultPort;
    if (colon != std::string_view::npos && !parsePort(authority.substr(colon + 1), port)) {
        return false;
    }

    // The target is the path and query; the fragment stays with the client.
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    tail = tail.substr(0, tail.find('#'));
    std::string path;
    if (tail.empty() || tail.front() != '/') path = "/";
    path.append(tail);

    request.host.assign(host);
    request.port = port;
    request.path = std::move(path);
    return true;
}

void HttpClient::buildRequest(HttpMethod method, const HttpRequest& request,
                              std::string& out) const {
    out.append(methodWord(method)).append(" ").append(request.path);
    out.append(" ").append(request.version).append("\r\n");
    out.append("Host: ").append(request.host);
    if (request.port != kDefaultPort) out.append(":").append(std::to_string(request.port));
    out.append("\r\n");
    for (const auto& [name, value] : request.headers) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
}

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
