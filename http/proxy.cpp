#include "http/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "primitives/ascii.h"
#include "primitives/base64.h"

namespace appcheck {
namespace {

bool fail(std::string* problem, const char* rule) {
    if (problem != nullptr) *problem = rule;
    return false;
}

// RFC 3986 section 2.1; false on a '%' not followed by two hex digits.
bool percentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int high = i + 1 < text.size() ? hexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool isIpv6(std::string_view text) {
    in6_addr address{};
    return text.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// "::1", or "::1:8080" read as an address and a port.
bool isIpv6WithOrWithoutPort(std::string_view authority) {
    return isIpv6(authority) || isIpv6(authority.substr(0, authority.rfind(':')));
}

}  // namespace

std::string ProxyConfig::display() const {
    const bool bracketed = host.find(':') != std::string::npos;
    return "http://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ProxyConfig> parseProxyUrl(std::string_view url, std::string* problem) {
    if (hasSpaceOrControlByte(url)) {
        fail(problem, "the proxy URL holds a space or a control byte");
        return std::nullopt;
    }
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || !equalsIgnoringAsciiCase(url.substr(0, schemeEnd), "http")) {
        fail(problem, "the proxy URL must start with http:// (no other kind of proxy is supported)");
        return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // A trailing "/" is common in proxy variables; anything more is a mistake.
    if (authorityEnd != std::string_view::npos && rest.substr(authorityEnd) != "/") {
        fail(problem, "the proxy URL has a path, query or fragment: only http://[user:password@]host[:port]");
        return std::nullopt;
    }

    ProxyConfig config;
    // The last '@' ends the credentials, so that an unescaped '@' in a
    // password still parses the way its writer meant.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const std::size_t colon = userinfo.find(':');
        std::string user;
        std::string password;
        if (!percentDecode(userinfo.substr(0, colon), user) ||
            (colon != std::string_view::npos && !percentDecode(userinfo.substr(colon + 1), password))) {
            fail(problem, "the proxy URL's user or password holds a '%' that is not followed by two hex digits");
            return std::nullopt;
        }
        // RFC 7617 section 2: user-id ":" password, Base64-encoded.
        config.authorization = "Basic " + base64Encode(user + ":" + password);
    }

    std::string_view afterHost;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        in6_addr address{};
        if (close == std::string_view::npos) {
            fail(problem, "the proxy URL's IPv6 address has no closing ']'");
            return std::nullopt;
        }
        config.host.assign(authority.substr(1, close - 1));
        if (::inet_pton(AF_INET6, config.host.c_str(), &address) != 1) {
            fail(problem, "the proxy URL's bracketed host is not an IPv6 address");
            return std::nullopt;
        }
        afterHost = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != authority.rfind(':') && isIpv6WithOrWithoutPort(authority)) {
            // "http://::1:8080": without brackets an IPv6 address cannot be
            // told from its port.
            fail(problem, "the proxy URL's host is an IPv6 address without brackets: write http://[address]:port");
            return std::nullopt;
        }
        config.host.assign(authority.substr(0, colon));
        if (config.host.find_first_of("[]") != std::string::npos) {
            fail(problem, "the proxy URL's host holds a bracket");
            return std::nullopt;
        }
        afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (config.host.empty()) {
        fail(problem, "the proxy URL has no host");
        return std::nullopt;
    }
    config.port = kDefaultProxyPort;
    if (!afterHost.empty() && (afterHost.front() != ':' || !parsePort(afterHost.substr(1), config.port))) {
        fail(problem, "the proxy URL's port is not a number from 1 to 65535");
        return std::nullopt;
    }
    return config;
}

}  // namespace appcheck
