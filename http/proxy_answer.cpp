#include "http/proxy_answer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "http/http_response.h"
#include "primitives/ascii.h"
#include "primitives/base64.h"
#include "primitives/bounded_text.h"

namespace appcheck {
namespace {

constexpr std::string_view kBasic = "Basic ";

// The user and password a Basic token carries; empty when there is none.
std::string decodedCredentials(const ProxyConfig& proxy) {
    if (proxy.authorization.compare(0, kBasic.size(), kBasic) != 0) return std::string();
    const std::string_view token = std::string_view(proxy.authorization).substr(kBasic.size());
    // The token is base64Encode's own (parseProxyUrl made it).
    return base64DecodeStrict(token).value_or(std::string());
}

// Whether text from the proxy repeats any part of the credentials it was
// given: the token, the user or the password. Such text stays out of a
// reason, which goes to logs the proxy's operator should not fill.
bool repeatsCredentials(const ProxyConfig& proxy, std::string_view text) {
    if (proxy.authorization.empty()) return false;
    const std::string credentials = decodedCredentials(proxy);
    const std::size_t colon = credentials.find(':');
    const std::string_view whole(credentials);
    const std::string_view parts[] = {std::string_view(proxy.authorization).substr(kBasic.size()),
                                      whole.substr(0, colon),
                                      colon == std::string_view::npos ? std::string_view() : whole.substr(colon + 1)};
    for (const std::string_view part : parts) {
        if (!part.empty() && text.find(part) != std::string_view::npos) return true;
    }
    return false;
}

// The proxy's status text for a reason: quoted and bounded; nothing when
// there is none or it repeats the credentials.
std::string statusText(const ProxyConfig& proxy, const HttpResponse& answer) {
    const std::string shown = quoted(answer.reasonPhrase);
    if (answer.reasonPhrase.empty() || repeatsCredentials(proxy, answer.reasonPhrase) ||
        repeatsCredentials(proxy, shown)) {
        return std::string();
    }
    return " " + shown;
}

// The schemes a reason names: a few, each cut short.
constexpr std::size_t kMaxNamedSchemes = 4;
constexpr std::size_t kMaxSchemeBytes = 32;

bool isProxyUpstreamFailure(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

}  // namespace

std::vector<std::string> challengeSchemes(const std::vector<std::string>& challenges) {
    std::vector<std::string> schemes;
    for (const std::string& value : challenges) {
        std::size_t position = 0;
        while (position <= value.size()) {
            // One list element: up to a comma outside a quoted string.
            std::size_t end = position;
            bool inQuotes = false;
            for (; end < value.size(); ++end) {
                const char c = value[end];
                if (inQuotes && c == '\\') {
                    ++end;
                } else if (c == '"') {
                    inQuotes = !inQuotes;
                } else if (c == ',' && !inQuotes) {
                    break;
                }
            }
            const std::string_view element =
                trimSpacesAndTabs(std::string_view(value).substr(position, std::min(end, value.size()) - position));
            position = end + 1;
            // A challenge starts with its scheme, alone or followed by a
            // space; an auth-param that goes on the one before starts with
            // a name followed by '='.
            std::size_t length = 0;
            while (length < element.size() && isTokenChar(element[length])) ++length;
            if (length == 0) continue;
            const std::string_view rest = element.substr(length);
            if (rest.empty() || (isSpaceOrTab(rest.front()) && trimSpacesAndTabs(rest).front() != '=')) {
                schemes.emplace_back(element.substr(0, length));
            }
        }
    }
    return schemes;
}

std::string proxyAuthenticationDetail(const ProxyConfig& proxy, const std::vector<std::string>& challenges) {
    const std::vector<std::string> schemes = challengeSchemes(challenges);
    bool basicOffered = schemes.empty();
    std::vector<std::string> named;
    for (const std::string& scheme : schemes) {
        if (equalsIgnoringAsciiCase(scheme, "Basic")) basicOffered = true;
        const std::string shown = scheme.substr(0, kMaxSchemeBytes);
        if (named.size() == kMaxNamedSchemes || repeatsCredentials(proxy, scheme) ||
            std::find(named.begin(), named.end(), shown) != named.end()) {
            continue;
        }
        named.push_back(shown);
    }
    if (!basicOffered) {
        std::string asked;
        for (const std::string& scheme : named) asked += (asked.empty() ? "" : " or ") + scheme;
        return "the proxy " + proxy.display() + " asks for " + (asked.empty() ? "another" : asked) +
               " authentication; only Basic is supported";
    }
    return proxy.authorization.empty()
               ? "the proxy " + proxy.display() + " asks for credentials and the proxy setting holds none"
               : "the proxy " + proxy.display() + " refused the credentials of the proxy setting";
}

ConnectAnswer readConnectAnswer(ByteSource& source, const ProxyConfig& proxy, std::string_view authority,
                                std::size_t maxHeadBytes) {
    ConnectAnswer result;
    const auto refuse = [&result](HttpError error, std::string detail) {
        result.failure = TransportFailure(error, std::move(detail));
        return result;
    };
    // The head is read like any response head and under the same bound; a
    // 2xx has no content, and the content of a refusal is not read.
    HttpResponse answer;
    ResponseReader reader(source, maxHeadBytes, std::numeric_limits<std::size_t>::max());
    reader.expectConnectAnswer();
    if (!reader.readHeaders(answer)) {
        const std::string what = "the proxy's answer to CONNECT";
        switch (reader.error()) {
            case HttpError::TooLarge:
                return refuse(HttpError::ProxyAnswerTooLarge,
                              what + " did not end within " + std::to_string(maxHeadBytes) + " bytes");
            case HttpError::MalformedResponse:
                // A well-formed head, but an answer no CONNECT can have: a
                // tunnel is a 2xx, never a change of protocol.
                if (answer.status == 101) {
                    return refuse(HttpError::ProxyProtocol,
                                  "the proxy " + proxy.display() + " answered CONNECT " + std::string(authority) +
                                      " with 101 Switching Protocols: a switch to another protocol, not a tunnel");
                }
                return refuse(HttpError::ProxyProtocol, what + " is not an HTTP/1.x response head");
            case HttpError::Truncated:
                return refuse(HttpError::ProxyProtocol,
                              "the proxy closed the connection before its answer to CONNECT ended");
            default: return refuse(reader.error(), "waiting for " + what);
        }
    }
    result.status = answer.status;
    const std::string status = "status " + std::to_string(answer.status) + statusText(proxy, answer);
    // Only the proxy answers CONNECT, so a 401 is its refusal too (tinyproxy
    // answers wrong credentials with 401, missing ones with 407).
    if (answer.status == 407 || answer.status == 401) {
        return refuse(HttpError::ProxyAuthentication,
                      proxyAuthenticationDetail(proxy, answer.proxyAuthenticate) + " (" + status + ")");
    }
    if (isProxyUpstreamFailure(answer.status)) {
        // The proxy took the request but could not resolve or reach the
        // service: its error, or the service's absence, not a refusal.
        return refuse(HttpError::ProxyRefused, "the proxy " + proxy.display() + " could not reach the service " +
                                                   std::string(authority) + " (" + status + ")");
    }
    if (answer.status < 200 || answer.status > 299) {
        return refuse(HttpError::ProxyRefused, "the proxy " + proxy.display() + " answered CONNECT " +
                                                   std::string(authority) + " with " + status);
    }
    // After a 2xx the connection is a tunnel from the end of the head on
    // (RFC 9110 section 9.3.6). The service speaks only after the
    // ClientHello, so any byte here came from the proxy, and TLS must not
    // start on top of it.
    if (reader.bufferedBytes() > 0) {
        return refuse(HttpError::ProxyProtocol, "the proxy sent bytes after its " + std::to_string(answer.status) +
                                                    " answer to CONNECT, before TLS began");
    }
    return result;
}

}  // namespace appcheck
