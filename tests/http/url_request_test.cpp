#include <string>

#include <gtest/gtest.h>

#include "http/http_client.h"

namespace appcheck {
namespace {

struct UrlCase {
    const char* url;
    bool accepted;
    const char* host;
    std::uint16_t port;
    const char* path;
};

TEST(ParseUrl, SplitsOrRejects) {
    const UrlCase cases[] = {
        {"http://h", true, "h", 80, "/"},
        {"http://h:8080", true, "h", 8080, "/"},
        {"http://h:8080/a?b", true, "h", 8080, "/a?b"},
        {"http://h:80/x", true, "h", 80, "/x"},
        {"http://h:1/a?b=c:d", true, "h", 1, "/a?b=c:d"},
        {"http://h:65535/", true, "h", 65535, "/"},
        {"http://h:0080/", true, "h", 80, "/"},
        {"http://127.0.0.1:8080/v?x=1", true, "127.0.0.1", 8080, "/v?x=1"},
        // A ':' in the path or query does not belong to the authority.
        {"http://h/a?b=c:d", true, "h", 80, "/a?b=c:d"},
        {"http://h/a:b/c", true, "h", 80, "/a:b/c"},
        // The authority ends at '?' or '#' too; a target always starts with '/'.
        {"http://h?x=1", true, "h", 80, "/?x=1"},
        {"http://h:8080?x=1", true, "h", 8080, "/?x=1"},
        {"http://h?x=1/y", true, "h", 80, "/?x=1/y"},
        // Fragments are the client's own business and never sent.
        {"http://h/a?b#frag", true, "h", 80, "/a?b"},
        {"http://h#frag", true, "h", 80, "/"},
        {"http://h:81#frag/x", true, "h", 81, "/"},
        // No TLS in the transport: an https URL must not go out in plain text.
        {"https://h/x", false, "", 0, ""},
        {"https://h:443/x", false, "", 0, ""},
        {"http://", false, "", 0, ""},
        {"https://", false, "", 0, ""},
        {"ftp://h", false, "", 0, ""},
        {"HTTP://h", false, "", 0, ""},
        {" http://h", false, "", 0, ""},
        {"", false, "", 0, ""},
        {"http:///x", false, "", 0, ""},
        {"http://:8080/x", false, "", 0, ""},
        {"http://?x=1", false, "", 0, ""},
        // A port is 1..65535 in digits only, never truncated or read as 0.
        {"http://h:/x", false, "", 0, ""},
        {"http://h:0", false, "", 0, ""},
        {"http://h:0/x", false, "", 0, ""},
        {"http://h:99999/", false, "", 0, ""},
        {"http://h:65536/", false, "", 0, ""},
        {"http://h:18446744073709551697/", false, "", 0, ""},
        {"http://h:8o", false, "", 0, ""},
        {"http://h:+80/", false, "", 0, ""},
        {"http://h:-1/", false, "", 0, ""},
        {"http://h: 80/", false, "", 0, ""},
        {"http://h:80:81/", false, "", 0, ""},
        // Bytes that would break the request line or split the message.
        {"http://h/a b", false, "", 0, ""},
        {"http://h/a\r\nX-Injected: 1", false, "", 0, ""},
        {"http://h\r\nX: y/", false, "", 0, ""},
        {"http://h/\t", false, "", 0, ""},
    };
    const HttpClient client;
    for (const UrlCase& c : cases) {
        HttpRequest request;
        request.url = c.url;
        ASSERT_EQ(c.accepted, client.parseUrl(request)) << "url: " << c.url;
        if (c.accepted) {
            EXPECT_EQ(c.host, request.host) << "url: " << c.url;
            EXPECT_EQ(c.port, request.port) << "url: " << c.url;
            EXPECT_EQ(c.path, request.path) << "url: " << c.url;
        } else {
            // A rejected URL leaves the record as it was.
            EXPECT_EQ("", request.host) << "url: " << c.url;
            EXPECT_EQ(80, request.port) << "url: " << c.url;
            EXPECT_EQ("/", request.path) << "url: " << c.url;
        }
    }
}

TEST(ParseUrl, EmbeddedNulIsRejected) {
    // The resolver would see only "h"; the request would reach another host
    // than the one named.
    HttpRequest request;
    request.url = std::string("http://h\0.example/x", 19);
    EXPECT_FALSE(HttpClient().parseUrl(request));
}

TEST(ParseUrl, ReparseStartsFromTheUrlAlone) {
    const HttpClient client;
    HttpRequest request;
    request.url = "http://h:8080/a";
    ASSERT_TRUE(client.parseUrl(request));
    request.url = "http://g";
    ASSERT_TRUE(client.parseUrl(request));
    EXPECT_EQ("g", request.host);
    EXPECT_EQ(80, request.port);
    EXPECT_EQ("/", request.path);
}

std::string requestBytes(const std::string& url) {
    const HttpClient client;
    HttpRequest request;
    request.url = url;
    EXPECT_TRUE(client.parseUrl(request)) << url;
    std::string out;
    client.buildRequest(HttpMethod::Get, request, out);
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

TEST(BuildRequest, QueryWithoutPathAndFragment) {
    const std::string bytes = requestBytes("http://h:8080?x=1#top");
    EXPECT_EQ(0u, bytes.rfind("GET /?x=1 HTTP/1.1\r\nHost: h:8080\r\n", 0)) << bytes;
    EXPECT_EQ(std::string::npos, bytes.find("top"));
}

TEST(BuildRequest, MethodWords) {
    const HttpClient client;
    HttpRequest request;
    const std::pair<HttpMethod, const char*> methods[] = {
        {HttpMethod::Get, "GET / "},
        {HttpMethod::Post, "POST / "},
        {HttpMethod::Put, "PUT / "},
        {HttpMethod::Delete, "DELETE / "},
    };
    for (const auto& [method, start] : methods) {
        std::string out;
        client.buildRequest(method, request, out);
        EXPECT_EQ(0u, out.rfind(start, 0)) << out;
    }
}

}  // namespace
}  // namespace appcheck
