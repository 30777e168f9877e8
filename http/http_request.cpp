#include <string>
#include <string_view>

#include <cstdint>

#include "http/http_client.h"
#include "primitives/url.h"

// The request side of HttpClient: reading the URL and the request message.
namespace appcheck {
namespace {

std::uint16_t defaultPort(std::string_view scheme) {
    return scheme == "https" ? kRequestUrl.httpsPort : kRequestUrl.httpPort;
}

const char* methodWord(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
    }
    return "GET";
}

}  // namespace

bool HttpClient::parseUrl(HttpRequest& request) const {
    UrlParts parts;
    if (appcheck::parseUrl(request.url, kRequestUrl, parts) != UrlProblem::None) return false;
    request.scheme = parts.scheme();
    request.host.assign(parts.host);
    request.port = parts.port;
    request.path = parts.target();
    return true;
}

std::string hostFieldOf(const HttpRequest& request) {
    // An IPv6 literal keeps its brackets (RFC 9110 section 7.2); the port is
    // left out when it is the scheme's own.
    std::string field = bracketedHost(request.host);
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
