#include <string>
#include <string_view>

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "http/http_client.h"
#include "primitives/ascii.h"

// The request side of HttpClient: URL parsing and the request message.
namespace appcheck {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

std::uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? kHttpsPort : kHttpPort; }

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

// The scheme is case-insensitive (RFC 3986 section 3.1); it comes back in
// lower case. Only http and https.
bool parseScheme(std::string_view url, std::string& scheme, std::string_view& rest) {
    const std::size_t end = url.find("://");
    if (end == std::string_view::npos) return false;
    const std::string_view word = url.substr(0, end);
    if (equalsIgnoringAsciiCase(word, "http")) {
        scheme = "http";
    } else if (equalsIgnoringAsciiCase(word, "https")) {
        scheme = "https";
    } else {
        return false;
    }
    rest = url.substr(end + 3);
    return true;
}

bool isIpv6Literal(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// host or [IPv6 literal], then an optional :port (RFC 3986 section 3.2.2).
// Userinfo is refused: it would reach the resolver and the Host line, and a
// "trusted@evil" URL reads as the wrong host to a person.
bool parseAuthority(std::string_view authority, std::string& host, std::string_view& portText, bool& hasPort) {
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view afterHost;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host.assign(authority.substr(1, close - 1));
        // inet_pton also turns away names, IPv4, IPvFuture and zone ids.
        if (host.empty() || !isIpv6Literal(host)) return false;
        afterHost = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        host.assign(authority.substr(0, colon));
        if (host.empty() || host.find_first_of("[]") != std::string::npos) return false;
        afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    hasPort = !afterHost.empty();
    if (hasPort) {
        if (afterHost.front() != ':') return false;
        portText = afterHost.substr(1);
    }
    return true;
}

}  // namespace

bool HttpClient::parseUrl(HttpRequest& request) const {
    const std::string_view url = request.url;
    if (hasSpaceOrControlByte(url)) return false;
    std::string scheme;
    std::string_view rest;
    if (!parseScheme(url, scheme, rest)) return false;

    // The authority ends at the first '/', '?' or '#' (RFC 3986 section 3.2).
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string host;
    std::string_view portText;
    bool hasPort = false;
    if (!parseAuthority(rest.substr(0, authorityEnd), host, portText, hasPort)) return false;
    std::uint16_t port = defaultPort(scheme);
    if (hasPort && !parsePort(portText, port)) return false;

    // The target is the path and query; the fragment stays with the client.
    std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    tail = tail.substr(0, tail.find('#'));
    std::string path;
    if (tail.empty() || tail.front() != '/') path = "/";
    path.append(tail);

    request.scheme = std::move(scheme);
    request.host = std::move(host);
    request.port = port;
    request.path = std::move(path);
    return true;
}

std::string hostFieldOf(const HttpRequest& request) {
    // An IPv6 literal keeps its brackets (RFC 9110 section 7.2); the port is
    // left out when it is the scheme's own.
    const bool bracketed = request.host.find(':') != std::string::npos;
    std::string field = bracketed ? "[" + request.host + "]" : request.host;
    if (request.port != defaultPort(request.scheme)) field.append(":").append(std::to_string(request.port));
    return field;
}

void appendRequestMessage(HttpMethod method, const HttpRequest& request, std::string_view target,
                          std::string_view proxyAuthorization, std::string& out) {
    out.append(methodWord(method)).append(" ").append(target);
    out.append(" ").append(request.version).append("\r\n");
    out.append("Host: ").append(hostFieldOf(request)).append("\r\n");
    if (!proxyAuthorization.empty()) out.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
    for (const auto& [name, value] : request.headers) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
}

void HttpClient::buildRequest(HttpMethod method, const HttpRequest& request, std::string& out) const {
    appendRequestMessage(method, request, request.path, {}, out);
}

}  // namespace appcheck
