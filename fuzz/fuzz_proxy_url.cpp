// The proxy setting and the console program's proxy variables.
//
// parseProxyUrl on arbitrary texts: an accepted URL has a host that cannot
// break a CONNECT line (no space, control byte, '@', '/', brackets; a ':'
// only in an IPv6 address), shows without its credentials, and round-trips:
// written again from its parts (credentials percent-encoded) it reads to
// the same proxy. A refused one is said in one of a few fixed sentences,
// never with a piece of the input (which may hold a password).
//
// proxyFromEnvironment on arbitrary variables: the proxy is the first
// non-empty one of the base URL's scheme (https_proxy, then HTTPS_PROXY; for
// http only http_proxy), never HTTP_PROXY or all_proxy, and never dropped
// unless the first non-empty of no_proxy and NO_PROXY names the host; the
// warning comes exactly with a blank-separated list.
//
// Input: lines. Line 0 is a proxy URL; line 1 the base URL; lines 2 to 8 the
// values of https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY, no_proxy,
// NO_PROXY and all_proxy, a missing line or one that is exactly "!" leaving
// the variable unset.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "app/proxy_environment.h"
#include "fuzz/fuzz_check.h"
#include "http/proxy.h"
#include "primitives/url.h"

namespace {

using appcheck::fuzz::require;

constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                      "no_proxy",    "NO_PROXY",    "all_proxy"};

// Every sentence a refusal may be, whatever the input: far fewer than the
// inputs seen.
constexpr std::size_t kMaxDistinctProblems = 16;

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0f];
    }
    return out;
}

// "user:password" as the Basic token holds it.
std::optional<std::string> decodedToken(const std::string& authorization) {
    if (authorization.compare(0, 6, "Basic ") != 0) return std::nullopt;
    const std::string token = authorization.substr(6);
    if (token.empty() || token.size() % 4 != 0) return std::nullopt;
    std::string decoded(token.size(), '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                        reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
    if (length < 0) return std::nullopt;
    decoded.resize(static_cast<std::size_t>(length));
    std::size_t padding = 0;
    for (auto it = token.rbegin(); it != token.rend() && *it == '='; ++it) ++padding;
    decoded.resize(decoded.size() - padding);
    return decoded;
}

bool isIpv6(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

void checkProxyUrl(std::string_view url) {
    static std::set<std::string> problems;
    const appcheck::Result<appcheck::ProxyConfig> proxy = appcheck::parseProxyUrl(url);
    const std::string& problem = proxy.error();
    appcheck::UrlParts parts;
    const appcheck::UrlProblem refused = appcheck::parseUrl(url, appcheck::kProxyUrl, parts);
    require(proxy.has_value() == (refused == appcheck::UrlProblem::None) &&
                problem == appcheck::proxyUrlProblemText(refused),
            "the proxy setting is read by the URL reader, in its words");
    if (!proxy) {
        require(!problem.empty(), "a refusal says why");
        problems.insert(problem);
        require(problems.size() <= kMaxDistinctProblems, "a refusal is a fixed sentence, never the input");
        return;
    }
    require(proxy->host == parts.host && proxy->port == parts.port, "the proxy is the URL's host and port");
    require(!proxy->host.empty(), "an accepted proxy has a host");
    for (const char c : proxy->host) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte > 0x20 && byte != 0x7f && std::string_view("@/?#[]").find(c) == std::string_view::npos,
                "the host cannot break the CONNECT line or hide userinfo");
    }
    const bool ipv6 = proxy->host.find(':') != std::string::npos;
    require(!ipv6 || isIpv6(proxy->host), "a host with ':' is an IPv6 address");
    require(proxy->port != 0, "the port is 1 to 65535");
    const std::string hostPort = (ipv6 ? "[" + proxy->host + "]" : proxy->host) + ":" + std::to_string(proxy->port);
    require(proxy->display() == "http://" + hostPort, "display() is the scheme, host and port only");

    std::string rebuilt = "http://";
    if (!proxy->authorization.empty()) {
        const std::optional<std::string> credentials = decodedToken(proxy->authorization);
        require(credentials.has_value(), "the authorization is Basic and a Base64 token");
        const std::size_t colon = credentials->find(':');
        require(colon != std::string::npos, "the token holds user ':' password");
        rebuilt +=
            percentEncoded(credentials->substr(0, colon)) + ":" + percentEncoded(credentials->substr(colon + 1)) + "@";
    }
    rebuilt += hostPort;
    const std::optional<appcheck::ProxyConfig> again = appcheck::parseProxyUrl(rebuilt);
    require(again && again->host == proxy->host && again->port == proxy->port &&
                again->authorization == proxy->authorization,
            "the proxy written again from its parts reads the same");
}

void checkEnvironment(const std::vector<std::string_view>& lines) {
    if (lines.size() < 2) return;
    const std::string baseUrl(lines[1]);
    std::map<std::string, std::string> environment;
    for (std::size_t i = 0; i < std::size(kVariables) && i + 2 < lines.size(); ++i) {
        // A variable's value ends at a NUL, as the environment holds it.
        if (lines[i + 2] != "!") environment[kVariables[i]] = std::string(lines[i + 2]).c_str();
    }
    const appcheck::ProxyChoice choice =
        appcheck::proxyFromEnvironment(baseUrl, [&environment](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        });
    // What the choice must be, from the rules alone.
    const auto effective = [&environment](const char* name) -> const std::string* {
        const auto found = environment.find(name);
        return found == environment.end() || found->second.empty() ? nullptr : &found->second;
    };
    appcheck::UrlParts base;
    const bool parsed = appcheck::parseUrl(baseUrl, appcheck::kRequestUrl, base) == appcheck::UrlProblem::None;
    const char* chosenName = nullptr;
    if (parsed) {
        for (const char* name : base.https ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY"}
                                           : std::vector<const char*>{"http_proxy"}) {
            if (effective(name) != nullptr) {
                chosenName = name;
                break;
            }
        }
    }
    if (chosenName == nullptr) {
        require(choice.proxy.empty() && choice.variable.empty() && !choice.bypassed && choice.warning.empty(),
                "no proxy variable in force: straight to the service, nothing said");
        return;
    }
    const char* noProxyName = effective("no_proxy") != nullptr ? "no_proxy" : "NO_PROXY";
    const std::string* noProxy = effective(noProxyName);
    bool blankSeparated = false;
    const bool matched = noProxy != nullptr && appcheck::noProxyMatches(base.host, *noProxy, &blankSeparated);
    require(choice.warning.empty() != blankSeparated, "the warning comes exactly with a blank-separated list");
    if (matched) {
        require(choice.bypassed && choice.proxy.empty() && choice.variable == noProxyName,
                "a no_proxy match goes around the proxy and names its variable");
        return;
    }
    const std::string& value = *effective(chosenName);
    const std::string expected = value.find("://") == std::string::npos ? "http://" + value : value;
    require(!choice.bypassed && choice.proxy == expected && choice.variable == chosenName,
            "the proxy is the first non-empty variable of the scheme");
    checkProxyUrl(choice.proxy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> lines = linesOf(text);
    checkProxyUrl(lines[0]);
    checkEnvironment(lines);
    return 0;
}
