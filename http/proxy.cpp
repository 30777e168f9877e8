#include "http/proxy.h"

#include <algorithm>

#include "primitives/base64.h"

namespace appcheck {
namespace {

// RFC 7617 section 2: neither the user-id nor the password may hold a
// control character, and the user-id no ':' (the first one ends it).
bool isControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// The rule the percent-decoded credentials break, or nullptr; never their text.
const char* credentialsProblem(const UrlParts& url) {
    if (!url.hasUserinfo) return nullptr;
    const std::string user = url.user();
    const std::string password = url.password();
    if (std::any_of(user.begin(), user.end(), isControlByte) ||
        std::any_of(password.begin(), password.end(), isControlByte)) {
        return "the proxy URL's user or password holds a control character once percent-decoded (%00 to %1F or "
               "%7F), which Basic credentials may not carry (RFC 7617)";
    }
    if (user.find(':') != std::string::npos) {
        return "the proxy URL's user holds ':' once percent-decoded (%3A), which Basic credentials cannot carry "
               "(RFC 7617): the first ':' ends the user";
    }
    return nullptr;
}

// The base URL's rule for a host name's bytes: nothing a resolver or a
// person would read another way, and no invalid UTF-8 to reach a reason or
// a trace. Never quoted back: the words stay printable.
const char* hostProblem(const UrlParts& url) {
    if (url.bracketed || std::all_of(url.host.begin(), url.host.end(), isHostNameByte)) return nullptr;
    return "the proxy URL's host holds a byte other than letters, digits, '-', '_' and '.' (give a name, an IPv4 "
           "address, or an IPv6 address in brackets)";
}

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
    for (const char* broken : {hostProblem(parts), credentialsProblem(parts)}) {
        if (broken != nullptr) return Failure{broken};
    }
    return proxyConfigOf(parts);
}

}  // namespace appcheck
