#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "tests/support/fetch.h"

namespace appcheck {
namespace {

struct UrlCase {
    const char* url;
    bool accepted;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* path;
};

constexpr bool kNo = false;

TEST(ParseUrl, SplitsOrRejects) {
    const UrlCase cases[] = {
        {"http://h", true, "http", "h", 80, "/"},
        {"http://h:8080", true, "http", "h", 8080, "/"},
        {"http://h:8080/a?b", true, "http", "h", 8080, "/a?b"},
        {"http://h:80/x", true, "http", "h", 80, "/x"},
        {"http://h:1/a?b=c:d", true, "http", "h", 1, "/a?b=c:d"},
        {"http://h:65535/", true, "http", "h", 65535, "/"},
        {"http://h:0080/", true, "http", "h", 80, "/"},
        {"http://127.0.0.1:8080/v?x=1", true, "http", "127.0.0.1", 8080, "/v?x=1"},
        // A ':' in the path or query does not belong to the authority.
        {"http://h/a?b=c:d", true, "http", "h", 80, "/a?b=c:d"},
        {"http://h/a:b/c", true, "http", "h", 80, "/a:b/c"},
        // The authority ends at '?' or '#' too; a target always starts with '/'.
        {"http://h?x=1", true, "http", "h", 80, "/?x=1"},
        {"http://h:8080?x=1", true, "http", "h", 8080, "/?x=1"},
        {"http://h?x=1/y", true, "http", "h", 80, "/?x=1/y"},
        // Fragments are the client's own business and never sent.
        {"http://h/a?b#frag", true, "http", "h", 80, "/a?b"},
        {"http://h#frag", true, "http", "h", 80, "/"},
        {"http://h:81#frag/x", true, "http", "h", 81, "/"},
        // https defaults to 443; the scheme is matched without regard to case
        // and always comes back in lower case.
        {"https://h/x", true, "https", "h", 443, "/x"},
        {"https://h:8443/x", true, "https", "h", 8443, "/x"},
        {"https://h:80/x", true, "https", "h", 80, "/x"},
        {"HTTP://h", true, "http", "h", 80, "/"},
        {"HtTpS://h", true, "https", "h", 443, "/"},
        // IPv6 literals: brackets in the URL, none in host.
        {"http://[::1]:18080/v?x=1", true, "http", "::1", 18080, "/v?x=1"},
        {"https://[2001:db8::1]/x", true, "https", "2001:db8::1", 443, "/x"},
        {"http://[::1]", true, "http", "::1", 80, "/"},
        {"http://[::1]?q", true, "http", "::1", 80, "/?q"},
        {"http://[::ffff:127.0.0.1]:81/", true, "http", "::ffff:127.0.0.1", 81, "/"},
        {"http://[2001:DB8::A]#f", true, "http", "2001:DB8::A", 80, "/"},
        // Schemes other than http and https, and broken scheme parts.
        {"http://", kNo, "", "", 0, ""},
        {"https://", kNo, "", "", 0, ""},
        {"ftp://h", kNo, "", "", 0, ""},
        {"httpx://h", kNo, "", "", 0, ""},
        {"http:/h", kNo, "", "", 0, ""},
        {"http:h", kNo, "", "", 0, ""},
        {"//h/x", kNo, "", "", 0, ""},
        {"h/x", kNo, "", "", 0, ""},
        {" http://h", kNo, "", "", 0, ""},
        {"", kNo, "", "", 0, ""},
        {"http:///x", kNo, "", "", 0, ""},
        {"http://:8080/x", kNo, "", "", 0, ""},
        {"http://?x=1", kNo, "", "", 0, ""},
        // Userinfo never reaches the resolver or the Host line: "trusted@evil"
        // would read as the wrong host.
        {"http://user@h/", kNo, "", "", 0, ""},
        {"http://user:pw@h:80/", kNo, "", "", 0, ""},
        {"https://trusted.example@evil.example/", kNo, "", "", 0, ""},
        {"http://@h/", kNo, "", "", 0, ""},
        {"http://h@/", kNo, "", "", 0, ""},
        {"http://u@[::1]/", kNo, "", "", 0, ""},
        // An '@' after the authority is the path's own.
        {"http://h/a@b", true, "http", "h", 80, "/a@b"},
        {"http://h?u=a@b", true, "http", "h", 80, "/?u=a@b"},
        // Malformed brackets, and literals that are not IPv6.
        {"http://[::1/x", kNo, "", "", 0, ""},
        {"http://[::1", kNo, "", "", 0, ""},
        {"http://[]/", kNo, "", "", 0, ""},
        {"http://[]:80/", kNo, "", "", 0, ""},
        {"http://[::1]x/", kNo, "", "", 0, ""},
        {"http://[::1]]/", kNo, "", "", 0, ""},
        {"http://[::1]:/", kNo, "", "", 0, ""},
        {"http://[::1]:0/", kNo, "", "", 0, ""},
        {"http://[::1]:65536/", kNo, "", "", 0, ""},
        {"http://[::1]:80:81/", kNo, "", "", 0, ""},
        {"http://[h]/", kNo, "", "", 0, ""},
        {"http://[example.com]:80/", kNo, "", "", 0, ""},
        {"http://[127.0.0.1]/", kNo, "", "", 0, ""},
        {"http://[::g]/", kNo, "", "", 0, ""},
        {"http://[1:2:3:4:5:6:7:8:9]/", kNo, "", "", 0, ""},
        {"http://[v1.x]/", kNo, "", "", 0, ""},
        {"http://[fe80::1%25eth0]/", kNo, "", "", 0, ""},
        {"http://[fe80::1%eth0]/", kNo, "", "", 0, ""},
        {"http://[[::1]]/", kNo, "", "", 0, ""},
        {"http://h[::1]/", kNo, "", "", 0, ""},
        {"http://h]/", kNo, "", "", 0, ""},
        {"http://::1/", kNo, "", "", 0, ""},
        {"http://::1:80/", kNo, "", "", 0, ""},
        {"http://2001:db8::1/", kNo, "", "", 0, ""},
        {"http://1::2/", kNo, "", "", 0, ""},
        // A port is 1..65535 in digits only, never truncated or read as 0.
        {"http://h:/x", kNo, "", "", 0, ""},
        {"http://h:0", kNo, "", "", 0, ""},
        {"http://h:0/x", kNo, "", "", 0, ""},
        {"http://h:99999/", kNo, "", "", 0, ""},
        {"http://h:65536/", kNo, "", "", 0, ""},
        {"https://h:65536/", kNo, "", "", 0, ""},
        {"http://h:18446744073709551697/", kNo, "", "", 0, ""},
        {"http://h:8o", kNo, "", "", 0, ""},
        {"http://h:+80/", kNo, "", "", 0, ""},
        {"http://h:-1/", kNo, "", "", 0, ""},
        {"http://h: 80/", kNo, "", "", 0, ""},
        {"http://h:80:81/", kNo, "", "", 0, ""},
        // Bytes that would break the request line or split the message.
        {"http://h/a b", kNo, "", "", 0, ""},
        {"http://h/a\r\nX-Injected: 1", kNo, "", "", 0, ""},
        {"http://h\r\nX: y/", kNo, "", "", 0, ""},
        {"http://h/\t", kNo, "", "", 0, ""},
        {"https://[::1\r\n]/", kNo, "", "", 0, ""},
    };
    for (const UrlCase& c : cases) {
        const std::optional<HttpRequest> request = test::requestFor(c.url);
        ASSERT_EQ(c.accepted, request.has_value()) << "url: " << c.url;
        if (c.accepted) {
            EXPECT_EQ(c.scheme, request->scheme) << "url: " << c.url;
            EXPECT_EQ(c.host, request->host) << "url: " << c.url;
            EXPECT_EQ(c.port, request->port) << "url: " << c.url;
            EXPECT_EQ(c.path, request->path) << "url: " << c.url;
        }
    }
}

TEST(ParseUrl, EmbeddedNulIsRejected) {
    // The resolver would see only "h"; the request would reach another host
    // than the one named.
    EXPECT_FALSE(test::requestFor(std::string("http://h\0.example/x", 19)).has_value());
}

TEST(ParseUrl, ReparseStartsFromTheUrlAlone) {
    ASSERT_TRUE(test::requestFor("https://[::1]:8080/a").has_value());
    const std::optional<HttpRequest> second = test::requestFor("http://g");
    ASSERT_TRUE(second.has_value());
    const HttpRequest& request = *second;
    EXPECT_EQ("http", request.scheme);
    EXPECT_EQ("g", request.host);
    EXPECT_EQ(80, request.port);
    EXPECT_EQ("/", request.path);
}

std::string requestBytes(const std::string& url) {
    const std::optional<HttpRequest> request = test::requestFor(url);
    EXPECT_TRUE(request.has_value()) << url;
    std::string out;
    if (request) appendRequestMessage(*request, request->path, {}, out);
    return out;
}

TEST(BuildRequest, ExactBytesOnPortEighty) {
    EXPECT_EQ(
        "GET /v?x=1 HTTP/1.1\r\n"
        "Host: h\r\n"
        "Accept: */*\r\n"
        "Accept-Language: zh-CN\r\n"
        "Connection: Keep-Alive\r\n"
        "User-Agent: SDK C++ http client\r\n"
        "\r\n",
        requestBytes("http://h/v?x=1"));
    // An explicit :80 changes nothing on the wire.
    EXPECT_EQ(requestBytes("http://h/v?x=1"), requestBytes("http://h:80/v?x=1"));
}

TEST(BuildRequest, ExactBytesOnAnotherPort) {
    EXPECT_EQ(
        "GET /v?x=1 HTTP/1.1\r\n"
        "Host: h:8080\r\n"
        "Accept: */*\r\n"
        "Accept-Language: zh-CN\r\n"
        "Connection: Keep-Alive\r\n"
        "User-Agent: SDK C++ http client\r\n"
        "\r\n",
        requestBytes("http://h:8080/v?x=1"));
}

// The Host line names the authority as the server knows it: IPv6 literals in
// brackets, the port only when it is not the scheme's default.
TEST(BuildRequest, HostLine) {
    const struct {
        const char* url;
        const char* hostLine;
    } cases[] = {
        {"http://h/", "Host: h\r\n"},
        {"http://h:443/", "Host: h:443\r\n"},
        {"https://h/", "Host: h\r\n"},
        {"https://h:443/", "Host: h\r\n"},
        {"https://h:80/", "Host: h:80\r\n"},
        {"HTTPS://h:8443/", "Host: h:8443\r\n"},
        {"http://[::1]/", "Host: [::1]\r\n"},
        {"http://[::1]:18080/", "Host: [::1]:18080\r\n"},
        {"https://[2001:db8::1]/", "Host: [2001:db8::1]\r\n"},
        {"https://[2001:db8::1]:80/", "Host: [2001:db8::1]:80\r\n"},
        {"http://127.0.0.1:8080/", "Host: 127.0.0.1:8080\r\n"},
    };
    for (const auto& c : cases) {
        const std::string bytes = requestBytes(c.url);
        const std::size_t lineEnd = bytes.find("\r\n");
        ASSERT_NE(std::string::npos, lineEnd) << c.url;
        EXPECT_EQ(c.hostLine, bytes.substr(lineEnd + 2, std::string(c.hostLine).size())) << c.url;
    }
}

TEST(BuildRequest, QueryWithoutPathAndFragment) {
    const std::string bytes = requestBytes("http://h:8080?x=1#top");
    EXPECT_EQ(0u, bytes.rfind("GET /?x=1 HTTP/1.1\r\nHost: h:8080\r\n", 0)) << bytes;
    EXPECT_EQ(std::string::npos, bytes.find("top"));
}

// The client sends GET and nothing else.
TEST(BuildRequest, MethodWords) {
    std::string out;
    appendRequestMessage(HttpRequest(), "/", {}, out);
    EXPECT_EQ(0u, out.rfind("GET / ", 0)) << out;
}

}  // namespace
}  // namespace appcheck
