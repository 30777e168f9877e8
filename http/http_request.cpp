#include <string>
#include <string_view>

#include <cstdint>

#include "http/http_client.h"

// The request side of HttpClient: URL parsing and the request message.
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

}  // namespace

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

}  // namespace appcheck
