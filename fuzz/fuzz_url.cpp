// The one URL reader on arbitrary texts, through HttpClient::parseUrl and
// buildRequest. A rejected URL leaves the request as it was; an accepted one
// yields parts that cannot break the request message (no userinfo, a ':' in
// the host only as a valid IPv6 literal), survive a round trip through a
// rebuilt URL, and make a message whose only line ends are its own. A base
// URL the client keeps read, with a target composed after it, reaches the
// same host, port and target as the whole URL read at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "fuzz/fuzz_check.h"
#include "http/http_request.h"
#include "primitives/url.h"

namespace {

using appcheck::fuzz::require;

bool safeInMessage(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

bool isIpv6Literal(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

// A base URL read once, then a target composed after it for each call (as
// the client does): the same request as the whole URL read at once.
void checkBaseUrl(std::string_view text) {
    appcheck::UrlParts base;
    if (appcheck::parseUrl(text, appcheck::kBaseUrl, base) != appcheck::UrlProblem::None) return;
    require(base.tail.empty() && !base.hasUserinfo, "a base URL is a scheme and an authority only");
    const appcheck::Url kept(base);
    // The text itself makes a target full of delimiters: "://", '@', '#'.
    for (const std::string& target : {std::string("/0123456789ABCDEF?t=1&s=AB"), "/" + std::string(text)}) {
        const std::string url = std::string(text) + target;
        appcheck::UrlParts whole;
        require(appcheck::parseUrl(url, appcheck::kRequestUrl, whole) == appcheck::UrlProblem::None,
                "a base URL and a target make a URL");
        require(whole.scheme() == kept.scheme && whole.host == kept.host && whole.port == kept.port &&
                    whole.target() == appcheck::targetOf(target),
                "a composed target goes where the whole URL goes");
    }
}

}  // namespace

// A request for url, as the one parser reads it; nullopt when it refuses it.
std::optional<appcheck::HttpRequest> requestFor(std::string_view url) {
    appcheck::UrlParts parts;
    if (appcheck::parseUrl(url, appcheck::kRequestUrl, parts) != appcheck::UrlProblem::None) return std::nullopt;
    return appcheck::requestTo(appcheck::Url(parts), parts.target());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    appcheck::UrlParts parts;
    const bool read = appcheck::parseUrl(url, appcheck::kRequestUrl, parts) == appcheck::UrlProblem::None;
    checkBaseUrl(url);
    const std::optional<appcheck::HttpRequest> made = requestFor(url);
    if (!made) {
        require(!read, "a request is made of every URL the reader reads");
        return 0;
    }
    const appcheck::HttpRequest& request = *made;

    require(read && request.scheme == parts.scheme() && request.host == parts.host && request.port == parts.port &&
                request.path == parts.target(),
            "the request holds the URL as the reader read it");
    require(request.scheme == "http" || request.scheme == "https", "only http and https are accepted");
    require(startsWithIgnoringCase(url, request.scheme + "://"), "the scheme is the URL's own");
    require(!request.host.empty(), "the host is not empty");
    require(request.host.find_first_of("/?#@[]") == std::string::npos,
            "the host ends at the authority's end and carries no userinfo or brackets");
    const bool ipv6 = request.host.find(':') != std::string::npos;
    require(!ipv6 || isIpv6Literal(request.host), "a host with ':' is an IPv6 literal");
    require(request.port != 0, "the port is 1 to 65535");
    require(!request.path.empty() && request.path.front() == '/', "the target starts with /");
    require(request.path.find('#') == std::string::npos, "the fragment is not sent");
    require(safeInMessage(request.host) && safeInMessage(request.path), "no control byte or space goes out");

    const std::string authorityHost = ipv6 ? "[" + request.host + "]" : request.host;
    const std::optional<appcheck::HttpRequest> rebuilt =
        requestFor(request.scheme + "://" + authorityHost + ":" + std::to_string(request.port) + request.path);
    require(rebuilt.has_value(), "a rebuilt URL parses");
    const appcheck::HttpRequest& again = *rebuilt;
    require(again.scheme == request.scheme && again.host == request.host && again.port == request.port &&
                again.path == request.path,
            "a rebuilt URL parses to the same parts");

    std::string message;
    appcheck::appendRequestMessage(request, request.path, {}, message);
    const std::string requestLine = "GET " + request.path + " HTTP/1.1\r\n";
    require(message.compare(0, requestLine.size(), requestLine) == 0, "the request line comes first");
    require(message.compare(requestLine.size(), 6 + authorityHost.size(), "Host: " + authorityHost) == 0,
            "the Host line follows, an IPv6 literal in brackets");
    require(message.size() >= 4 && message.compare(message.size() - 4, 4, "\r\n\r\n") == 0,
            "the head ends with an empty line");
    // Request line, Host, the fixed headers and the empty line.
    require(count(message, "\n") == 2 + request.headers.size() + 1, "no line end is smuggled in");
    require(count(message, "\r\n") == count(message, "\n"), "every line ends in CR LF");
    return 0;
}
