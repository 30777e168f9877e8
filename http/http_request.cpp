#include "http/http_request.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The request side of HttpClient: the request message.
namespace appcheck {

HttpRequest requestTo(const Url& origin, std::string target) {
    HttpRequest request;
    request.scheme = origin.scheme;
    request.host = origin.host;
    request.port = origin.port;
    request.path = std::move(target);
    return request;
}

std::string hostFieldOf(const HttpRequest& request) {
    // An IPv6 literal keeps its brackets (RFC 9110 section 7.2); the port is
    // left out when it is the scheme's own.
    const std::uint16_t schemePort = request.scheme == "https" ? kRequestUrl.httpsPort : kRequestUrl.httpPort;
    std::string field = bracketedHost(request.host);
    if (request.port != schemePort) field.append(":").append(std::to_string(request.port));
    return field;
}

void appendRequestMessage(const HttpRequest& request, std::string_view target, std::string_view proxyAuthorization,
                          std::string& out) {
    out.append("GET ").append(target);
    out.append(" ").append(request.version).append("\r\n");
    out.append("Host: ").append(hostFieldOf(request)).append("\r\n");
    if (!proxyAuthorization.empty()) out.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
    for (const auto& [name, value] : request.headers) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
}

}  // namespace appcheck
