#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/result.h"
#include "primitives/url.h"

namespace appcheck {

// A forward proxy on the way to the service: http requests go to it in the
// absolute form, https ones through a CONNECT tunnel.
struct ProxyConfig {
    std::string host;  // a name or an address literal, IPv6 without brackets
    std::uint16_t port = 1080;
    // "Basic <base64 of user:password>" when the URL carried credentials,
    // else empty. Goes into Proxy-Authorization and nowhere else.
    std::string authorization;

    // "http://host:port", the credentials left out: what messages show.
    std::string display() const;
};

// Reads "http://[user[:password]@]host[:port][/]": the scheme in any case, the
// host a name (letters, digits, '-', '_' and '.', as the base URL's), an IPv4
// address or a bracketed IPv6 address, user and password percent-decoded
// and free of control characters (and the user of ':'), as Basic
// credentials must be. The rule broken in words when the text is not such a
// URL; the words are printable and never repeat the credentials or the host.
Result<ProxyConfig> parseProxyUrl(std::string_view url);

}  // namespace appcheck
