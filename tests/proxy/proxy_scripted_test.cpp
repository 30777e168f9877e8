// The client's side of a forward proxy against scripted proxies on loopback:
// the proxy URL, the exact CONNECT and absolute-form messages, 2xx answers
// whose framing fields are ignored, and proxies that misbehave (silent,
// garbage after the 200, a 200 with a body, an endless head, refusals, each
// named for its cause). None of them may get TLS started on a bad tunnel,
// stretch the deadline, or see the credentials end up in a reason or the
// trace.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "appcheck/settings.h"
#include "http/http_client.h"
#include "http/proxy.h"
#include "tests/support/fetch.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using test::PeerEnding;
using test::PeerScript;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// Credentials that must never show: the user, the password and the Basic
// token they make ("secretuser:s3cr3t@pw").
constexpr const char* kUser = "secretuser";
constexpr const char* kPassword = "s3cr3t@pw";
constexpr const char* kEncodedCredentials = "secretuser:s3cr3t%40pw";
constexpr const char* kBasicToken = "c2VjcmV0dXNlcjpzM2NyM3RAcHc=";

struct UrlCase {
    const char* url;
    const char* host;  // null: refused
    int port;
    const char* credentials;  // decoded "user:password", or null for none
};

TEST(ProxyUrl, ReadsTheFormsInUseAndRefusesTheRest) {
    const UrlCase cases[] = {
        {"http://proxy.example:3128", "proxy.example", 3128, nullptr},
        {"HTTP://proxy.example", "proxy.example", 1080, nullptr},        // curl's default port
        {"http://proxy.example:3128/", "proxy.example", 3128, nullptr},  // as variables are often written
        {"http://10.0.0.1:8080", "10.0.0.1", 8080, nullptr},
        {"http://[::1]:8080", "::1", 8080, nullptr},
        {"http://user:pass@proxy:1", "proxy", 1, "user:pass"},
        {"http://user@proxy:1", "proxy", 1, "user:"},
        {"http://us%40er:p%3Aa%25ss@proxy:1", "proxy", 1, "us@er:p:a%ss"},  // percent-decoded
        {"http://user:p@ss@proxy:1", "proxy", 1, "user:p@ss"},              // the last '@' ends the credentials
        {"http://%E7%94%A8:p%C3%A9@proxy:1", "proxy", 1, "用:pé"},          // UTF-8 is no control character
        {"http://user:a%3Ab@proxy:1", "proxy", 1, "user:a:b"},              // a ':' in the password is its own
        {"http://proxy_1.example:1", "proxy_1.example", 1, nullptr},
        {"https://proxy:443", nullptr, 0, nullptr},  // TLS to the proxy is not supported
        {"socks5://proxy:1080", nullptr, 0, nullptr},
        {"proxy.example:3128", nullptr, 0, nullptr},  // the setting names its scheme
        {"http://:3128", nullptr, 0, nullptr},
        {"http://user:pass@", nullptr, 0, nullptr},
        {"http://proxy:0", nullptr, 0, nullptr},
        {"http://proxy:65536", nullptr, 0, nullptr},
        {"http://proxy:31x8", nullptr, 0, nullptr},
        {"http://proxy:3128/path", nullptr, 0, nullptr},
        {"http://proxy:3128?x=1", nullptr, 0, nullptr},
        {"http://[::1:8080", nullptr, 0, nullptr},
        {"http://[proxy]:8080", nullptr, 0, nullptr},
        {"http://us%zzer:pw@proxy:1", nullptr, 0, nullptr},
        {"http://user:pw%4@proxy:1", nullptr, 0, nullptr},
        {"http://proxy:3128\r\nX-Injected: 1", nullptr, 0, nullptr},
        {"http://pro xy:3128", nullptr, 0, nullptr},
        {"http://a%00b%0d%0a:x%01@proxy:1", nullptr, 0, nullptr},  // control bytes once decoded
        {"http://user:pw%7F@proxy:1", nullptr, 0, nullptr},
        {"http://u%3Ar:pw@proxy:1", nullptr, 0, nullptr},  // the first ':' ends the user
        {"http://\xff\xfe:3128", nullptr, 0, nullptr},     // not UTF-8
        {"http://pro%78y:3128", nullptr, 0, nullptr},
        {"http://prox\x01y:3128", nullptr, 0, nullptr},
    };
    for (const UrlCase& c : cases) {
        const Result<ProxyConfig> proxy = parseProxyUrl(c.url);
        const std::string& problem = proxy.error();
        if (c.host == nullptr) {
            EXPECT_FALSE(proxy.has_value()) << c.url;
            EXPECT_FALSE(problem.empty()) << c.url;
            continue;
        }
        ASSERT_TRUE(proxy.has_value()) << c.url << ": " << problem;
        EXPECT_EQ(c.host, proxy->host) << c.url;
        EXPECT_EQ(c.port, proxy->port) << c.url;
        if (c.credentials == nullptr) {
            EXPECT_EQ("", proxy->authorization) << c.url;
        } else {
            std::string expected = "Basic ";
            // The token is checked by decoding it, so the table stays readable.
            const std::string token = proxy->authorization.substr(6);
            std::string decoded(token.size(), '\0');
            const int length =
                EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
            ASSERT_GE(length, 0) << c.url;
            decoded.resize(static_cast<std::size_t>(length));
            while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
            EXPECT_EQ(0u, proxy->authorization.rfind(expected, 0)) << c.url;
            EXPECT_EQ(c.credentials, decoded) << c.url;
        }
        EXPECT_EQ(std::string::npos, proxy->display().find('@')) << c.url;
    }
}

TEST(ProxyUrl, RefusalSaysWhatIsWrong) {
    struct Case {
        const char* url;
        const char* problem;
    };
    const Case cases[] = {
        {"http://::1:8080", "IPv6 address without brackets"},
        {"http://::1", "IPv6 address without brackets"},
        {"http://2001:db8::7:3128", "IPv6 address without brackets"},
        {"http://user:pw@fe80::1:3128/", "IPv6 address without brackets"},
        {"http://:3128", "has no host"},
        {"http://proxy:80:81", "port is not a number"},
        {"http://[::1:8080", "no closing ']'"},
        {"http://a%00b%0d%0a:x%01@proxy:1", "control character once percent-decoded"},
        {"http://us%3Aer:pw@proxy:1", "user holds ':'"},
        {"http://\xff\xfe:3128", "host holds a byte other than letters, digits"},
        {"http://代理.example:3128", "host holds a byte other than letters, digits"},
    };
    for (const Case& c : cases) {
        const Result<ProxyConfig> proxy = parseProxyUrl(c.url);
        const std::string& problem = proxy.error();
        EXPECT_FALSE(proxy.has_value()) << c.url;
        EXPECT_NE(std::string::npos, problem.find(c.problem)) << c.url << ": " << problem;
        // Printable whatever the setting held: it reaches logs and terminals.
        EXPECT_TRUE(std::all_of(problem.begin(), problem.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
            << problem;
    }
}

TEST(ProxyUrl, RefusalNeverRepeatsTheCredentials) {
    for (const char* url : {"http://secretuser:s3cr3t%4pw@proxy:1", "http://secretuser:s3cr3tpw@proxy:99999",
                            "http://secretuser:s3cr3tpw@proxy:1/path"}) {
        const Result<ProxyConfig> proxy = parseProxyUrl(url);
        const std::string& problem = proxy.error();
        EXPECT_FALSE(proxy.has_value()) << url;
        EXPECT_EQ(std::string::npos, problem.find("secretuser")) << problem;
        EXPECT_EQ(std::string::npos, problem.find("s3cr3t")) << problem;
    }
}

// A client whose trace is kept, through the proxy at proxyUrl.
struct ProxiedClient {
    HttpClient client{Environment::real()};
    std::vector<std::string> trace;

    explicit ProxiedClient(const std::string& proxyUrl, std::chrono::milliseconds deadline = 10s) {
        client.timeout = deadline;
        client.trace = [this](const std::string& line) { trace.push_back(line); };
        std::optional<ProxyConfig> proxy = parseProxyUrl(proxyUrl);
        EXPECT_TRUE(proxy.has_value()) << proxyUrl;
        client.setProxy(std::move(proxy));
    }

    // Every word the caller could see: the reason and the trace.
    void expectNoCredentials(const TransportFailure& failure) const {
        std::vector<std::string> texts = trace;
        texts.push_back(failure.detail);
        for (const std::string& text : texts) {
            for (const char* secret : {kUser, kPassword, kBasicToken, "s3cr3t"}) {
                EXPECT_EQ(std::string::npos, text.find(secret)) << "\"" << text << "\" shows " << secret;
            }
        }
    }
};

std::string proxyUrlOf(const ScriptedPeer& peer) {
    return std::string("http://") + kEncodedCredentials + "@127.0.0.1:" + std::to_string(peer.port());
}

// The CONNECT head the client must send for service.example:8443.
const std::string kConnectHead = std::string("CONNECT service.example:8443 HTTP/1.1\r\n") +
                                 "Host: service.example:8443\r\n" + "Proxy-Authorization: Basic " + kBasicToken +
                                 "\r\n" + "User-Agent: SDK C++ http client\r\n\r\n";
constexpr const char* kServiceUrl = "https://service.example:8443/v?q=1";

TEST(ProxyConnect, MessageNamesTheServiceAndCarriesTheCredentials) {
    struct Case {
        const char* url;
        const char* requestLine;
        const char* host;
    };
    const Case cases[] = {
        {"https://service.example:8443/v?q=1", "CONNECT service.example:8443 HTTP/1.1", "service.example:8443"},
        // The authority form always names the port, and keeps an IPv6
        // literal in brackets.
        {"https://service.example/v", "CONNECT service.example:443 HTTP/1.1", "service.example:443"},
        {"https://[2001:db8::7]:8443/v", "CONNECT [2001:db8::7]:8443 HTTP/1.1", "[2001:db8::7]:8443"},
    };
    for (const Case& c : cases) {
        PeerScript script;
        script.writes = test::wholeWrite("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        ScriptedPeer peer(script);
        ProxiedClient proxied(proxyUrlOf(peer));
        const test::Fetched fetched = test::fetch(proxied.client, c.url);
        EXPECT_EQ(HttpError::ProxyRefused, fetched.failure.error) << c.url;
        peer.stop();
        const std::string expected = std::string(c.requestLine) + "\r\nHost: " + c.host +
                                     "\r\nProxy-Authorization: Basic " + kBasicToken +
                                     "\r\nUser-Agent: SDK C++ http client\r\n\r\n";
        // Nothing but the CONNECT head: no byte of TLS or of the request.
        EXPECT_EQ(expected, peer.receivedRequest()) << c.url;
    }
}

struct HostileCase {
    const char* name;
    std::string answer;
    PeerEnding ending;
    HttpError error;
    const char* detail;  // a part of the reason
};

TEST(ProxyConnect, MisbehavingProxyNeverGetsTlsStarted) {
    std::string endlessHead = "HTTP/1.1 200 Connection established\r\n";
    while (endlessHead.size() < 256 * 1024) endlessHead += "X-Filler: " + std::string(100, 'a') + "\r\n";
    const HostileCase cases[] = {
        {"silent after CONNECT", "", PeerEnding::StaySilent, HttpError::Timeout,
         "waiting for the proxy's answer to CONNECT"},
        {"200 then garbage", "HTTP/1.1 200 Connection established\r\n\r\nGARBAGE\x16\x03\x01", PeerEnding::StaySilent,
         HttpError::ProxyProtocol, "sent bytes after its 200 answer to CONNECT, before TLS began"},
        // A 2xx to CONNECT has no content, whatever its Content-Length says.
        {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", PeerEnding::StaySilent,
         HttpError::ProxyProtocol, "sent bytes after its 200 answer"},
        {"endless head", endlessHead, PeerEnding::StaySilent, HttpError::ProxyAnswerTooLarge,
         "did not end within 65536 bytes"},
        // RFC 9110 section 9.3.6: framing fields of a 2xx to CONNECT are
        // ignored, never taken as the length of something to skip.
        {"200 with Transfer-Encoding, then a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyProtocol, "sent bytes after its 200 answer"},
        {"HTTP/1.0 200 with Transfer-Encoding, then bytes",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", PeerEnding::StaySilent,
         HttpError::ProxyProtocol, "sent bytes after its 200 answer"},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyAuthentication, "refused the credentials of the proxy setting"},
        // Only Basic is sent: a proxy that asks for nothing else is told so.
        {"407 Digest only",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"n1\", "
         "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyAuthentication,
         "asks for Digest authentication; only Basic is supported (status 407"},
        {"407 Negotiate and NTLM, a line each",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyAuthentication, "asks for Negotiate or NTLM authentication"},
        {"407 Digest, then Basic on a line of its own",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\"\r\n"
         "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyAuthentication, "refused the credentials of the proxy setting"},
        {"407 Digest and Basic in one field, a comma inside a quoted realm",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"a, Basic b\", "
         "nonce=\"n\", Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyAuthentication, "refused the credentials of the proxy setting"},
        {"407 Digest, realm quoting Basic",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"x, Basic y\"\r\n"
         "Content-Length: 0\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyAuthentication, "asks for Digest authentication"},
        {"407 after an interim 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyAuthentication, "refused the credentials"},
        // Only the proxy answers CONNECT: a 401 is its refusal as well.
        {"401", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"p\"\r\n\r\n", PeerEnding::Close,
         HttpError::ProxyAuthentication, "refused the credentials of the proxy setting (status 401 \"Unauthorized\")"},
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!", PeerEnding::Close, HttpError::ProxyRefused,
         "answered CONNECT service.example:8443 with status 403"},
        {"403 with its text", "HTTP/1.1 403 Forbidden by rule\r\nContent-Length: 0\r\n\r\n", PeerEnding::Close,
         HttpError::ProxyRefused, "with status 403 \"Forbidden by rule\""},
        // The proxy could not resolve or reach the service: said so, with
        // the status and its text.
        {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", PeerEnding::Close,
         HttpError::ProxyRefused,
         "could not reach the service service.example:8443 (status 500 \"Internal Server Error\")"},
        {"502", "HTTP/1.0 502 Bad Gateway\r\n\r\n", PeerEnding::Close, HttpError::ProxyRefused,
         "could not reach the service service.example:8443 (status 502 \"Bad Gateway\")"},
        {"503 from squid", "HTTP/1.1 503 Service Unavailable\r\nX-Squid-Error: ERR_DNS_FAIL 0\r\n\r\n",
         PeerEnding::Close, HttpError::ProxyRefused,
         "could not reach the service service.example:8443 (status 503 \"Service Unavailable\")"},
        {"504 without a text", "HTTP/1.1 504\r\n\r\n", PeerEnding::Close, HttpError::ProxyRefused,
         "could not reach the service service.example:8443 (status 504)"},
        {"a text with control bytes, quoted", "HTTP/1.1 502 Bad\tGate\xffway\r\n\r\n", PeerEnding::Close,
         HttpError::ProxyRefused, "(status 502 \"Bad\\x09Gate\\xffway\")"},
        // A text that repeats the credentials is left out (the check on
        // every row below makes sure of it).
        {"a text repeating the password", "HTTP/1.1 502 s3cr3t@pw\r\n\r\n", PeerEnding::Close, HttpError::ProxyRefused,
         "(status 502)"},
        {"a text repeating the token", std::string("HTTP/1.1 502 ") + kBasicToken + "\r\n\r\n", PeerEnding::Close,
         HttpError::ProxyRefused, "(status 502)"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", PeerEnding::Close, HttpError::ProxyProtocol,
         "is not an HTTP/1.x response head"},
        // Well-formed, but no answer to CONNECT: said as what it is.
        {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
         PeerEnding::StaySilent, HttpError::ProxyProtocol,
         "answered CONNECT service.example:8443 with 101 Switching Protocols: a switch to another protocol, not a "
         "tunnel"},
        {"closes without an answer", "", PeerEnding::Close, HttpError::ProxyProtocol,
         "closed the connection before its answer to CONNECT ended"},
        {"head cut short", "HTTP/1.1 200 Connection established\r\nVia: x\r\n", PeerEnding::Close,
         HttpError::ProxyProtocol, "closed the connection before"},
    };
    for (const HostileCase& c : cases) {
        PeerScript script;
        if (!c.answer.empty()) script.writes = test::wholeWrite(c.answer);
        script.ending = c.ending;
        ScriptedPeer peer(script);
        ProxiedClient proxied(proxyUrlOf(peer), 1500ms);
        const auto started = Clock::now();
        const test::Fetched fetched = test::fetch(proxied.client, kServiceUrl);
        const auto elapsed = Clock::now() - started;
        EXPECT_EQ(c.error, fetched.failure.error)
            << c.name << ": " << toString(fetched.failure.error) << ": " << fetched.failure.detail;
        EXPECT_NE(std::string::npos, fetched.failure.detail.find(c.detail)) << c.name << ": " << fetched.failure.detail;
        // The deadline covers the proxy's part (bounded loosely: a loaded
        // machine may be slow, but never by the 20 s a silent peer waits).
        EXPECT_LT(elapsed, 10s) << c.name;
        proxied.expectNoCredentials(fetched.failure);
        peer.stop();
        EXPECT_EQ(kConnectHead, peer.receivedRequest()) << c.name << ": bytes beyond the CONNECT head";
    }
}

TEST(ProxyConnect, A2xxOpensTheTunnelAndTlsStartsThroughIt) {
    // The proxy says 2xx and then closes; what it received after the head
    // is the client's TLS ClientHello, addressed (SNI) to the service.
    // Content-Length and Transfer-Encoding in a 2xx to CONNECT are ignored
    // (RFC 9110 section 9.3.6), whatever they say and whichever version.
    const char* answers[] = {
        "HTTP/1.1 200 Connection established\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
        "HTTP/1.1 204 No Content\r\nContent-Length: -1\r\n\r\n",
    };
    for (const char* answer : answers) {
        PeerScript script;
        script.writes = test::wholeWrite(answer);
        script.ending = PeerEnding::Close;
        ScriptedPeer peer(script);
        ProxiedClient proxied(proxyUrlOf(peer));
        const test::Fetched fetched = test::fetch(proxied.client, kServiceUrl);
        EXPECT_EQ(HttpError::TlsHandshake, fetched.failure.error) << answer << fetched.failure.detail;
        // The peer drains what the client sent until stopped: give it the
        // ClientHello first (bounded), or stop() may come before its read.
        const auto giveUp = Clock::now() + 5s;
        while (peer.receivedRequest().size() <= kConnectHead.size() + 5 && Clock::now() < giveUp) {
            std::this_thread::sleep_for(5ms);
        }
        peer.stop();
        const std::string received = peer.receivedRequest();
        ASSERT_GT(received.size(), kConnectHead.size() + 5) << answer;
        EXPECT_EQ(kConnectHead, received.substr(0, kConnectHead.size()));
        const std::string hello = received.substr(kConnectHead.size());
        EXPECT_EQ('\x16', hello[0]) << "a TLS handshake record";
        EXPECT_NE(std::string::npos, hello.find("service.example")) << "SNI names the service";
        EXPECT_EQ(std::string::npos, hello.find(kBasicToken)) << "the credentials went to the proxy only";
    }
}

TEST(ProxyPlainHttp, AbsoluteFormWithTheServicesOwnHeaders) {
    PeerScript script;
    script.writes = test::wholeWrite("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ScriptedPeer peer(script);
    ProxiedClient proxied(proxyUrlOf(peer));
    // The service's name is never looked up here: that is the proxy's job.
    const test::Fetched fetched = test::fetch(proxied.client, "http://service.example:8080/v?q=1");
    ASSERT_TRUE(fetched.failure.ok()) << toString(fetched.failure.error) << ": " << fetched.failure.detail;
    EXPECT_EQ("ok", fetched.body);
    peer.stop();
    EXPECT_EQ(std::string("GET http://service.example:8080/v?q=1 HTTP/1.1\r\n") + "Host: service.example:8080\r\n" +
                  "Proxy-Authorization: Basic " + kBasicToken + "\r\n" +
                  "Accept: */*\r\nAccept-Language: zh-CN\r\nConnection: Keep-Alive\r\n" +
                  "User-Agent: SDK C++ http client\r\n\r\n",
              peer.receivedRequest());
    proxied.expectNoCredentials(fetched.failure);
}

TEST(ProxyPlainHttp, A407IsTheProxysRefusal) {
    struct Case {
        const char* challenge;
        const char* detail;
    };
    const Case cases[] = {
        {"", "asks for credentials and the proxy setting holds none"},
        {"Proxy-Authenticate: Basic realm=\"p\"\r\n", "asks for credentials and the proxy setting holds none"},
        {"Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\r\n",
         "asks for Digest authentication; only Basic is supported"},
    };
    for (const Case& c : cases) {
        PeerScript script;
        script.writes = test::wholeWrite(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") + c.challenge +
                                         "Content-Length: 0\r\n\r\n");
        ScriptedPeer peer(script);
        ProxiedClient proxied("http://127.0.0.1:" + std::to_string(peer.port()));
        const test::Fetched fetched = test::fetch(proxied.client, "http://service.example/v");
        EXPECT_EQ(HttpError::ProxyAuthentication, fetched.failure.error) << c.challenge;
        EXPECT_NE(std::string::npos, fetched.failure.detail.find(c.detail)) << fetched.failure.detail;
    }
}

TEST(ProxyDown, NamedAsTheProxys) {
    test::Refuser refuser("127.0.0.1");
    ASSERT_TRUE(refuser.ok());
    for (const char* url : {"https://service.example/v", "http://service.example/v"}) {
        ProxiedClient proxied(std::string("http://") + kEncodedCredentials +
                              "@127.0.0.1:" + std::to_string(refuser.port()));
        const test::Fetched fetched = test::fetch(proxied.client, url);
        EXPECT_EQ(HttpError::ProxyUnreachable, fetched.failure.error) << url;
        EXPECT_NE(std::string::npos,
                  fetched.failure.detail.find("proxy http://127.0.0.1:" + std::to_string(refuser.port())))
            << fetched.failure.detail;
        proxied.expectNoCredentials(fetched.failure);
    }
}

// A proxy setting the one reader refuses never becomes a client that goes
// around the proxy: the settings check refuses it, so no client is made and
// nothing is contacted.
TEST(ProxySetting, ARefusedSettingFailsEveryExchangeInsteadOfGoingAround) {
    test::Refuser refuser("127.0.0.1");
    const Result<ProxyConfig> proxy = parseProxyUrl("socks5://127.0.0.1:1080");
    EXPECT_FALSE(proxy.has_value());
    const std::string& problem = proxy.error();
    Settings settings = test::testSettings(test::testKey(), "http://127.0.0.1:" + std::to_string(refuser.port()));
    settings.proxy = "socks5://127.0.0.1:1080";
    const std::optional<InvalidSettings> refused = findSettingProblem(settings);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ("proxy", refused->setting());
    EXPECT_NE(std::string::npos, std::string(refused->what()).find(problem)) << refused->what();
}

}  // namespace
}  // namespace appcheck
