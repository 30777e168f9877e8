#include "http/proxy.h"

#include "primitives/base64.h"

namespace appcheck {
namespace {

ProxyConfig proxyConfigOf(const UrlParts& url) {
    ProxyConfig config;
    config.host.assign(url.host);
    config.port = url.port;
    // RFC 7617 section 2: user-id ":" password, Base64-encoded.
    if (url.hasUserinfo) config.authorization = "Basic " + base64Encode(url.user() + ":" + url.password());
    return config;
}

}  // namespace

std::string ProxyConfig::display() const { return "http://" + bracketedHost(host) + ":" + std::to_string(port); }

Result<ProxyConfig> parseProxyUrl(std::string_view url) {
    UrlParts parts;
    const UrlProblem refused = parseUrl(url, kProxyUrl, parts);
    if (refused != UrlProblem::None) return Failure{proxyUrlProblemText(refused)};
    return proxyConfigOf(parts);
}

}  // namespace appcheck
