/*
 * Splits a URL text into views in one pass: blanks, scheme, authority and tail, userinfo, host,
 * then port, stopping at the first rule the given form refuses. The parts point into the caller's
 * text, so that text must outlive them. Escapes are checked while parsing but decoded only when
 * the user or the password is asked for, so those two rely on a parse that got past the userinfo.
 * The helpers for ports, targets and brackets also work on texts that did not come from a parse.
 */
#include "primitives/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "primitives/ascii.h"

namespace appcheck {
namespace {

// The longest text of an IPv6 address
// ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255").
constexpr std::size_t kMaxIpv6Text = 45;

// inet_pton on a view: anything longer than an address, or with a NUL that
// would cut the text short, is none.
bool isIpv6Address(std::string_view text) {
    // The length test also keeps the copy below inside its buffer, whose spare last byte stays
    // zero and ends the text for inet_pton.
    if (text.size() > kMaxIpv6Text || text.find('\0') != std::string_view::npos) return false;
    char copy[kMaxIpv6Text + 1] = {};
    std::memcpy(copy, text.data(), text.size());
    in6_addr address{};
    return ::inet_pton(AF_INET6, copy, &address) == 1;
}

// Every '%' followed by two hex digits (RFC 3986 section 2.1).
bool isPercentEncoded(std::string_view text) {
    // The search resumes after the two digits, so "%2541" is one escape, "%25", followed by plain
    // "41".
    for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
        // The bound is tested before the digits are read: in "%4" the '%' is at 0 and 0 + 2
        // reaches the size 2, so it is refused without reading past the end.
        if (at + 2 >= text.size() || hexDigitValue(text[at + 1]) < 0 || hexDigitValue(text[at + 2]) < 0) return false;
    }
    return true;
}

// Only after isPercentEncoded.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            // "%41" gives 4 * 16 + 1 = 65, 'A'. Decoded bytes are not read again, so "%2541"
            // becomes "%41" and not "A".
            out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Spelled out as ASCII ranges, so the process's locale has no say. parseUrl does not apply this
// test itself.
bool isHostNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool parsePort(std::string_view text, std::uint16_t& port) {
    // The cap is on digits, not on value: "00080" is port 80, while "000080" is refused.
    if (text.size() > 5) return false;
    const std::optional<std::uint64_t> value = readDecimal(text, 65535);
    if (!value || *value == 0) return false;
    port = static_cast<std::uint16_t>(*value);
    return true;
}

std::string targetOf(std::string_view tail) {
    // Without a '#', find gives npos and substr keeps the whole tail. "?q=1#top" is cut to "?q=1"
    // and then becomes "/?q=1"; an empty tail becomes "/".
    tail = tail.substr(0, tail.find('#'));
    std::string target;
    if (tail.empty() || tail.front() != '/') target = "/";
    target.append(tail);
    return target;
}

std::string bracketedHost(std::string_view host) {
    // A colon is what marks an IPv6 literal here, so host must come without brackets, as UrlParts
    // holds it: "[::1]" would be wrapped a second time.
    if (host.find(':') == std::string_view::npos) return std::string(host);
    std::string bracketed = "[";
    bracketed.append(host).append("]");
    return bracketed;
}

std::string UrlParts::target() const { return targetOf(tail); }

// Split first, decoded second: in "a%3Ab:c" the escaped colon does not divide, so the user is
// "a:b" and the password "c". Without a colon the whole userinfo is the user.
std::string UrlParts::user() const { return percentDecoded(userinfo.substr(0, userinfo.find(':'))); }

std::string UrlParts::password() const {
    const std::size_t colon = userinfo.find(':');
    // Later colons belong to the password: "u:p:q" gives "p:q".
    return colon == std::string_view::npos ? std::string() : percentDecoded(userinfo.substr(colon + 1));
}

UrlProblem parseUrl(std::string_view text, const UrlForm& form, UrlParts& parts) {
    // A caller may reuse parts, so nothing of an earlier URL may show through after a refusal.
    parts = UrlParts{};
    if (form.refuseBlanks && hasSpaceOrControlByte(text)) return UrlProblem::SpaceOrControl;

    // The scheme is case-insensitive (RFC 3986 section 3.1).
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return UrlProblem::Scheme;
    const std::string_view scheme = text.substr(0, schemeEnd);
    // When the form takes no https, an "https" scheme falls to the next test, is not "http"
    // either, and is refused there.
    if (form.https && equalsIgnoringAsciiCase(scheme, "https")) {
        parts.https = true;
    } else if (!equalsIgnoringAsciiCase(scheme, "http")) {
        return UrlProblem::Scheme;
    }

    // The authority ends at the first '/', '?' or '#' (RFC 3986 section 3.2).
    const std::string_view rest = text.substr(schemeEnd + 3);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // The tail keeps its delimiter: "h:81?x#y" splits into "h:81" and "?x#y".
    if (authorityEnd != std::string_view::npos) parts.tail = rest.substr(authorityEnd);
    if ((form.tail == UrlTail::None && !parts.tail.empty()) ||
        (form.tail == UrlTail::SlashOnly && !parts.tail.empty() && parts.tail != "/")) {
        return UrlProblem::Tail;
    }

    if (form.userinfo) {
        // The last '@' ends the userinfo, so that an unescaped '@' in a
        // password still reads the way its writer meant.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            parts.hasUserinfo = true;
            parts.userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            // This check is what lets user() and password() decode without a way to fail.
            if (!isPercentEncoded(parts.userinfo)) return UrlProblem::UserinfoEncoding;
        }
    } else if (authority.find('@') != std::string_view::npos) {
        // Userinfo would reach the resolver and the Host line, and a
        // "trusted@evil" URL reads as the wrong host to a person.
        return UrlProblem::Userinfo;
    }

    // host or [IPv6 literal], then an optional :port (RFC 3986 section 3.2.2).
    std::string_view afterHost;
    if (!authority.empty() && authority.front() == '[') {
        parts.bracketed = true;
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return UrlProblem::UnclosedBracket;
        // For "[::1]:80" the ']' is at 4, so three bytes from 1 give "::1" and ":80" is left for
        // the port.
        parts.host = authority.substr(1, close - 1);
        // inet_pton also turns away names, IPv4, IPvFuture and zone ids.
        if (!isIpv6Address(parts.host)) return UrlProblem::NotIpv6;
        afterHost = authority.substr(close + 1);
        if (!afterHost.empty() && afterHost.front() != ':') return UrlProblem::TextAfterBracket;
    } else {
        const std::size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    // In both branches a non-empty afterHost starts with ':'. A bare "h:" therefore counts as
    // having a port, with empty text, and does not fall back to the default.
    parts.hasPort = !afterHost.empty();
    if (parts.hasPort) parts.portText = afterHost.substr(1);

    if (!parts.bracketed) {
        // "::1:8080": without brackets an IPv6 address cannot be told from
        // its port.
        const std::size_t lastColon = authority.rfind(':');
        // Two different colons are needed to suspect an address. This must come before the
        // empty-host test, since "::1" has nothing before its first colon and would be reported as
        // having no host.
        if (lastColon != authority.find(':') &&
            (isIpv6Address(authority) || isIpv6Address(authority.substr(0, lastColon)))) {
            return UrlProblem::BareIpv6;
        }
        if (parts.host.find_first_of("[]") != std::string_view::npos) return UrlProblem::HostBracket;
        if (parts.host.empty()) return UrlProblem::NoHost;
    }
    // The form's default goes in first and parsePort overwrites it only on success, so after a
    // port refusal parts.port holds the default.
    parts.port = parts.https ? form.httpsPort : form.httpPort;
    if (parts.hasPort && !parsePort(parts.portText, parts.port)) return UrlProblem::Port;
    return UrlProblem::None;
}

const char* proxyUrlProblemText(UrlProblem problem) {
    switch (problem) {
        case UrlProblem::None: return "";
        case UrlProblem::SpaceOrControl: return "the proxy URL holds a space or a control byte";
        case UrlProblem::Scheme: return "the proxy URL must start with http:// (no other kind of proxy is supported)";
        case UrlProblem::Tail:
            return "the proxy URL has a path, query or fragment: only http://[user:password@]host[:port]";
        case UrlProblem::UserinfoEncoding:
            return "the proxy URL's user or password holds a '%' that is not followed by two hex digits";
        case UrlProblem::UnclosedBracket: return "the proxy URL's IPv6 address has no closing ']'";
        case UrlProblem::NotIpv6: return "the proxy URL's bracketed host is not an IPv6 address";
        case UrlProblem::BareIpv6:
            return "the proxy URL's host is an IPv6 address without brackets: write http://[address]:port";
        case UrlProblem::HostBracket: return "the proxy URL's host holds a bracket";
        case UrlProblem::NoHost: return "the proxy URL has no host";
        case UrlProblem::TextAfterBracket:
        case UrlProblem::Port: return "the proxy URL's port is not a number from 1 to 65535";
        // kProxyUrl takes userinfo, so parsing with it does not give this problem; the general
        // words below serve it.
        case UrlProblem::Userinfo: break;
    }
    return "the proxy URL is not http://[user:password@]host[:port]";
}

}  // namespace appcheck
