#pragma once

// The one reader of URLs (RFC 3986): the service's base URL, the URL of
// each request and a forward proxy's URL all go through parseUrl, each in
// its own form. Everything below the text is a view into it, so that
// reading a huge setting copies nothing.

#include <cstdint>
#include <string>
#include <string_view>

namespace appcheck {

// What follows the authority in a form.
enum class UrlTail {
    Target,     // a path, query and fragment: the request target
    SlashOnly,  // nothing, or a lone "/"
    None,       // nothing at all
};

// Which URLs a place takes.
struct UrlForm {
    bool https;               // https:// as well as http:// (either in any case)
    bool userinfo;            // "user[:password]@" before the host, the last '@' ending it; else any '@' is refused
    UrlTail tail;             // what may follow the authority
    bool refuseBlanks;        // a space or control byte anywhere refuses the URL, before anything else
    std::uint16_t httpPort;   // the port when an http:// URL gives none
    std::uint16_t httpsPort;  // the port when an https:// URL gives none
};

// The port a proxy URL without one gets, as curl does.
constexpr std::uint16_t kDefaultProxyPort = 1080;

// A URL a request goes to: "http[s]://host[:port][/path][?query][#fragment]".
inline constexpr UrlForm kRequestUrl{true, false, UrlTail::Target, true, 80, 443};
// The service's base URL: "http[s]://host[:port]", nothing after it.
inline constexpr UrlForm kBaseUrl{true, false, UrlTail::None, true, 80, 443};
// A forward proxy: "http://[user[:password]@]host[:port][/]".
inline constexpr UrlForm kProxyUrl{false, true, UrlTail::SlashOnly, true, kDefaultProxyPort, kDefaultProxyPort};

// The first rule a URL breaks, in the order parseUrl applies them.
enum class UrlProblem {
    None,
    SpaceOrControl,    // a space or control byte (forms with refuseBlanks)
    Scheme,            // no "scheme://", or a scheme the form does not take
    Tail,              // a path, query or fragment where the form takes none
    Userinfo,          // "user@" where the form takes none
    UserinfoEncoding,  // a '%' in the userinfo not followed by two hex digits
    UnclosedBracket,   // '[' with no ']'
    NotIpv6,           // brackets around something other than an IPv6 address
    TextAfterBracket,  // after ']' something other than ":port"
    BareIpv6,          // an IPv6 address, perhaps with ":port", without brackets
    HostBracket,       // a bracket inside a host name
    NoHost,            // nothing before ':' or the authority's end
    Port,              // not 1 to 65535 in one to five decimal digits
};

// A URL's parts as its text holds them, views into that text. On a refusal
// the parts read before the problem are set (the host and the port text,
// say, when the port broke the rule), for words about it.
struct UrlParts {
    bool https = false;         // the scheme, https or http
    bool hasUserinfo = false;   // an '@' ended a userinfo (forms that take one)
    std::string_view userinfo;  // as written, percent-encoded
    bool bracketed = false;     // the host was written in brackets
    std::string_view host;      // an IPv6 literal without its brackets
    bool hasPort = false;       // a ':' followed the host
    std::string_view portText;  // the port as written
    std::uint16_t port = 0;     // the URL's, else the form's for the scheme
    std::string_view tail;      // what follows the authority, fragment included

    const char* scheme() const { return https ? "https" : "http"; }
    // The request target: path and query, '/' first, no fragment.
    std::string target() const;
    // userinfo before and after its first ':', percent-decoded.
    std::string user() const;
    std::string password() const;
};

// Reads text as form takes it. None when it does; else the first rule it
// breaks (parts as above).
UrlProblem parseUrl(std::string_view text, const UrlForm& form, UrlParts& parts);

// The bytes a host name may hold, in a base URL and a proxy URL alike:
// letters, digits, '-', '_' and '.'.
bool isHostNameByte(char c);

// A port as a URL writes it: one to five decimal digits, 1 to 65535
// (leading zeros allowed). False leaves port as it was.
bool parsePort(std::string_view text, std::uint16_t& port);

// The request target what follows a URL's authority gives: path and query,
// '/' first, the fragment left out.
std::string targetOf(std::string_view tail);

// host as a URL or a Host field writes it: an IPv6 literal in brackets.
std::string bracketedHost(std::string_view host);

// Why a proxy URL was refused, in words that never repeat any of it (it
// may hold a password).
const char* proxyUrlProblemText(UrlProblem problem);

// A URL kept once read: the parts each request to it needs.
struct Url {
    std::string scheme;  // "http" or "https"
    std::string host;    // an IPv6 literal without its brackets
    std::uint16_t port = 0;

    Url() = default;
    explicit Url(const UrlParts& parts) : scheme(parts.scheme()), host(parts.host), port(parts.port) {}
};

}  // namespace appcheck
