/*
 * Works out the route to the service from environment variables: the base URL's scheme selects
 * which proxy variables are looked up, and a no_proxy list can then overrule the one found. The
 * list is consulted only once a proxy variable has a value. Matching first sorts the host into
 * name, IPv4 or IPv6, then compares every entry in that one way. Nothing is kept between calls,
 * and the proxy text is handed on without being checked as a URL.
 */
#include "app/proxy_environment.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "primitives/ascii.h"
#include "primitives/url.h"

namespace appcheck {
namespace {

enum class HostKind { Name, Ipv4, Ipv6 };

// "example.com" matches example.com and www.example.com, never
// notexample.com.
bool nameMatches(std::string_view entry, std::string_view name) {
    // At most one dot goes from each end, so ".example.com." compares as "example.com"; an entry
    // of a single dot ends up empty and matches nothing.
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (entry.size() == name.size()) return equalsIgnoringAsciiCase(entry, name);
    if (entry.size() > name.size()) return false;
    const std::size_t start = name.size() - entry.size();
    return name[start - 1] == '.' && equalsIgnoringAsciiCase(entry, name.substr(start));
}

// The address entry, perhaps with "/bits", against an address of family.
bool addressMatches(std::string_view entry, const unsigned char* address, int family) {
    const std::size_t length = family == AF_INET ? 4 : 16;
    unsigned bits = static_cast<unsigned>(length * 8);
    const std::size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        // The longest prefix length, 128, has three digits; longer text such as "/0024" makes the
        // entry match nothing.
        if (digits.size() > 3) return false;
        const std::optional<std::uint64_t> value = readDecimal(digits, length * 8);
        if (!value) return false;
        // As curl: "/0" reads as the whole address.
        if (*value != 0) bits = static_cast<unsigned>(*value);
        entry = entry.substr(0, slash);
    }
    unsigned char network[16];
    // inet_pton needs zero-terminated text, hence the copy. A name, an address of the other family
    // or an address with a port does not parse, and so matches nothing.
    if (::inet_pton(family, std::string(entry).c_str(), network) != 1) return false;
    const std::size_t whole = bits / 8;
    if (std::memcmp(address, network, whole) != 0) return false;
    const unsigned rest = bits % 8;
    // Must come before the masked comparison: with a full-length prefix, whole equals the address
    // length and address[whole] would lie past its end.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return ((address[whole] ^ network[whole]) & mask) == 0;
}

// A variable's value; unset or empty reads as null, as curl reads them.
const char* lookUp(const EnvironmentLookup& environment, const char* name) {
    // An empty lookup function falls back to the process environment. The pointer is returned
    // without copying the text.
    const char* value = environment ? environment(name) : std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool noProxyMatches(std::string_view host, std::string_view noProxy, bool* blankSeparated) {
    if (blankSeparated != nullptr) *blankSeparated = false;
    if (host.empty() || noProxy.empty()) return false;
    // Only a list that is exactly "*" is a wildcard; in a longer list "*" is compared like any
    // other entry.
    if (noProxy == "*") return true;

    HostKind kind = HostKind::Name;
    unsigned char address[16];
    const std::string hostText(host);
    if (::inet_pton(AF_INET, hostText.c_str(), address) == 1) {
        kind = HostKind::Ipv4;
    } else if (::inet_pton(AF_INET6, hostText.c_str(), address) == 1) {
        kind = HostKind::Ipv6;
    } else if (host.back() == '.') {
        // Only a name loses its final dot, so the host "example.com." still matches the entry
        // "example.com".
        host.remove_suffix(1);
    }

    // The whole list is read even after a match, so that blankSeparated
    // does not depend on where the match was.
    bool matched = false;
    std::size_t position = 0;
    while (position < noProxy.size()) {
        while (position < noProxy.size() && isSpaceOrTab(noProxy[position])) ++position;
        const std::size_t start = position;
        while (position < noProxy.size() && !isSpaceOrTab(noProxy[position]) && noProxy[position] != ',') ++position;
        const std::string_view entry = noProxy.substr(start, position - start);
        if (!matched && !entry.empty()) {
            matched = kind == HostKind::Name
                          ? nameMatches(entry, host)
                          : addressMatches(entry, address, kind == HostKind::Ipv4 ? AF_INET : AF_INET6);
        }
        while (position < noProxy.size() && isSpaceOrTab(noProxy[position])) ++position;
        // Blanks at the end of the list separate nothing, so "a.example " does not set the flag.
        if (position >= noProxy.size()) break;
        if (noProxy[position] != ',') {
            // Blanks alone between two entries: curl splits there too.
            if (blankSeparated != nullptr) *blankSeparated = true;
            // position is on the first character of the next entry, so the next pass is sure to
            // advance.
            continue;
        }
        while (position < noProxy.size() && noProxy[position] == ',') ++position;
    }
    return matched;
}

ProxyChoice proxyFromEnvironment(std::string_view baseUrl, const EnvironmentLookup& environment) {
    UrlParts base;
    if (parseUrl(baseUrl, kRequestUrl, base) != UrlProblem::None) return ProxyChoice{};

    ProxyChoice choice;
    const char* value = nullptr;
    const char* names[] = {"https_proxy", "HTTPS_PROXY"};
    if (base.https) {
        for (const char* name : names) {
            value = lookUp(environment, name);
            if (value != nullptr) {
                choice.variable = name;
                break;
            }
        }
    } else {
        value = lookUp(environment, "http_proxy");
        if (value != nullptr) choice.variable = "http_proxy";
    }
    // Returns before no_proxy is read, so a blank-separated list brings no warning when there is
    // no proxy to bypass.
    if (value == nullptr) return ProxyChoice{};

    const char* noProxyName = "no_proxy";
    const char* noProxy = lookUp(environment, noProxyName);
    if (noProxy == nullptr) {
        // The name moves along with the lookup because both the warning and a bypass report it.
        noProxyName = "NO_PROXY";
        noProxy = lookUp(environment, noProxyName);
    }
    bool blankSeparated = false;
    const bool bypassed = noProxy != nullptr && noProxyMatches(base.host, noProxy, &blankSeparated);
    // Set before the bypass is handled, so the warning reaches the caller whether or not the host
    // matched.
    if (blankSeparated) {
        choice.warning = std::string(noProxyName) +
                         ": entries separated by blanks are read as separate entries; separate them with commas";
    }
    if (bypassed) {
        choice.proxy.clear();
        choice.variable = noProxyName;
        choice.bypassed = true;
        return choice;
    }
    choice.proxy = value;
    // "proxy.example:3128", as such variables are often written: http://.
    if (choice.proxy.find("://") == std::string::npos) choice.proxy.insert(0, "http://");
    return choice;
}

}  // namespace appcheck
