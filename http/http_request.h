#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "primitives/url.h"

namespace appcheck {

// std::map<std::string, ...> orders keys as unsigned bytes (char_traits<char>
// compares like memcmp), a proper prefix first.
using HeaderMap = std::map<std::string, std::string>;

struct HttpRequest {
    std::string version = "HTTP/1.1";
    std::string scheme = "http";  // "http" or "https", lower case
    std::string host;             // an IPv6 literal without its brackets
    std::uint16_t port = 80;      // the URL's, else 80 for http, 443 for https
    std::string path = "/";       // request target: path and query
    HeaderMap headers = {
        {"Accept", "*/*"},
        {"Accept-Language", "zh-CN"},
        {"User-Agent", "SDK C++ http client"},
        {"Connection", "Keep-Alive"},
    };
};

// A GET of target (path and query, '/' first) at origin, a URL read by
// parseUrl.
HttpRequest requestTo(const Url& origin, std::string target);

// The request's host as the Host field carries it: an IPv6 literal in
// brackets, then ":port" unless the port is the scheme's own.
std::string hostFieldOf(const HttpRequest& request);

// Appends the GET request message with target as its request target (the path,
// or the absolute form for a proxy), and a Proxy-Authorization field when
// one is given.
void appendRequestMessage(const HttpRequest& request, std::string_view target, std::string_view proxyAuthorization,
                          std::string& out);

}  // namespace appcheck
