#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace appcheck {

// The method codes of the request message. Part of the transport's interface:
// the exchange itself sends only GET.
enum class HttpMethod : int { Get = 1, Post = 2, Put = 3, Delete = 4 };

// std::map<std::string, ...> orders keys as unsigned bytes (char_traits<char>
// compares like memcmp), a proper prefix first.
using HeaderMap = std::map<std::string, std::string>;

struct HttpRequest {
    std::string version = "HTTP/1.1";
    std::string url;          // full URL, set by the caller before fetch (fetchParsed does not read it)
    std::string scheme;       // "http" or "https", lower case; set by parseUrl
    std::string host;         // set by parseUrl; an IPv6 literal without its brackets
    std::uint16_t port = 80;  // set by parseUrl: the URL's, else 80 for http, 443 for https
    std::string path = "/";   // request target: path and query
    HeaderMap headers = {
        {"Accept", "*/*"},
        {"Accept-Language", "zh-CN"},
        {"User-Agent", "SDK C++ http client"},
        {"Connection", "Keep-Alive"},
    };
};

// The request's host as the Host field carries it: an IPv6 literal in
// brackets, then ":port" unless the port is the scheme's own.
std::string hostFieldOf(const HttpRequest& request);

// Appends the request message with target as its request target (the path,
// or the absolute form for a proxy), and a Proxy-Authorization field when
// one is given.
void appendRequestMessage(HttpMethod method, const HttpRequest& request, std::string_view target,
                          std::string_view proxyAuthorization, std::string& out);

}  // namespace appcheck
