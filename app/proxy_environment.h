#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace appcheck {

// The proxy the environment asks for, as curl reads it: https_proxy, then
// HTTPS_PROXY for an https base URL; http_proxy only, in lower case, for an
// http one (a CGI environment can set HTTP_PROXY from a request's Proxy
// header); none when no_proxy (or NO_PROXY when no_proxy is unset) matches
// the base URL's host. A variable set to the empty text counts as unset, as
// in curl: "https_proxy=" leaves HTTPS_PROXY in force, "no_proxy=" NO_PROXY.
struct ProxyChoice {
    std::string proxy;      // the proxy URL, "http://" added when it names no scheme; empty: straight to the service
    std::string variable;   // where proxy came from; or the no_proxy variable that matched; or empty
    bool bypassed = false;  // a proxy variable was set and no_proxy matched the host
    // Empty, or a line to warn with: the no_proxy list read separates its
    // entries by blanks, which works (as in curl) but is not the usual form.
    std::string warning;
};

using EnvironmentLookup = std::function<const char*(const char* name)>;

// environment defaults to the process environment (std::getenv).
ProxyChoice proxyFromEnvironment(std::string_view baseUrl, const EnvironmentLookup& environment = {});

// Whether a no_proxy list names host (a name, or an address literal without
// brackets), as curl decides: the list "*" matches everything; otherwise
// entries are separated by commas or blanks (spaces, tabs); a name entry
// matches the name itself and its subdomains, a leading and a trailing dot
// ignored, case ignored; an address entry matches the same address, or with
// "/bits" a CIDR range. Entries never match a name against an address, and
// an entry with a port matches nothing, as in curl. blankSeparated
// (optional) is set when two entries have only blanks between them.
bool noProxyMatches(std::string_view host, std::string_view noProxy, bool* blankSeparated = nullptr);

}  // namespace appcheck
