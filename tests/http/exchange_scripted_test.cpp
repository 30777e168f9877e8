// Whole exchanges against a scripted loopback peer: exact response bytes,
// split at chosen points, and peers that stall, reset or are not there.

#include <csignal>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "tests/http/framing_cases.h"
#include "tests/support/fetch.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/sigpipe.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using test::CompleteCase;
using test::FailingCase;
using test::PeerEnding;
using test::PeerScript;
using test::ScriptedPeer;

using Clock = std::chrono::steady_clock;

// Each case has to give the same result however the stream is cut, so no parsing step may count on
// a line, a size or a chunk arriving in one receive.
enum class Delivery { Whole, BytePerWrite };

std::string deliveryName(Delivery delivery) { return delivery == Delivery::Whole ? "Whole" : "BytePerWrite"; }

// The ending defaults to Close because responses without a length, and those cut short, need the
// stream to end. Tests where the client must finish by itself pass StaySilent instead.
PeerScript answer(const std::string& response, Delivery delivery, PeerEnding ending = PeerEnding::Close) {
    PeerScript script;
    script.writes = delivery == Delivery::Whole ? test::wholeWrite(response) : test::bytePerWrite(response);
    script.ending = ending;
    return script;
}

struct Exchange {
    bool ok = false;
    HttpError error = HttpError::None;
    HttpResponse response;
    std::string body;
    Clock::duration elapsed{};
};

// Fetches url with the caller's client, whose timeout and maxBodyBytes are set beforehand. A URL
// that does not parse is reported as BadUrl without calling the client; ok is then false and
// elapsed stays zero.
Exchange run(HttpClient& client, const std::string& url) {
    Exchange result;
    const std::optional<HttpRequest> request = test::requestFor(url);
    if (!request) {
        result.error = HttpError::BadUrl;
        return result;
    }
    // Started after the URL is parsed, so elapsed covers the fetch alone. Changes of the system
    // time do not move the steady clock, which the deadline checks rely on.
    const auto start = Clock::now();
    const TransportFailure failure = client.fetch(*request, result.response, result.body);
    result.elapsed = Clock::now() - start;
    result.ok = failure.ok();
    result.error = failure.error;
    return result;
}

// For tests that need no special limits. The client keeps its default maxBodyBytes, and the size
// cases in failingCases() depend on that default.
Exchange run(const std::string& url) {
    HttpClient client{Environment::real()};
    client.timeout = 10s;  // far beyond any case; a hang fails instead of stalling
    return run(client, url);
}

class ScriptedComplete : public ::testing::TestWithParam<std::tuple<CompleteCase, Delivery>> {};

TEST_P(ScriptedComplete, ExchangeCompletes) {
    const auto& [c, delivery] = GetParam();
    ScriptedPeer peer(answer(c.response, delivery));
    const Exchange result = run(peer.url("/v?x=1"));
    ASSERT_TRUE(result.ok) << toString(result.error);
    EXPECT_EQ(HttpError::None, result.error);
    EXPECT_EQ(c.body, result.body);
    EXPECT_EQ(c.status, result.response.status);
    EXPECT_EQ(c.chunked, result.response.chunked);
    // An empty map means the case makes no claim about headers. Comparing it anyway would fail for
    // cases such as ContentLengthZero, whose response does carry one.
    if (!c.headers.empty()) {
        EXPECT_EQ(c.headers, result.response.headers);
    }
}

INSTANTIATE_TEST_SUITE_P(Framing, ScriptedComplete,
                         ::testing::Combine(::testing::ValuesIn(test::completeCases()),
                                            ::testing::Values(Delivery::Whole, Delivery::BytePerWrite)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    deliveryName(std::get<1>(info.param));
                         });

class ScriptedFailing : public ::testing::TestWithParam<std::tuple<FailingCase, Delivery>> {};

TEST_P(ScriptedFailing, ExchangeFails) {
    const auto& [c, delivery] = GetParam();
    ScriptedPeer peer(answer(c.response, delivery));
    const Exchange result = run(peer.url("/"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(c.error, result.error) << toString(result.error);
}

INSTANTIATE_TEST_SUITE_P(Framing, ScriptedFailing,
                         ::testing::Combine(::testing::ValuesIn(test::failingCases()),
                                            ::testing::Values(Delivery::Whole, Delivery::BytePerWrite)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    deliveryName(std::get<1>(info.param));
                         });

TEST(ScriptedExchange, SendsExactRequestBytes) {
    ScriptedPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Delivery::Whole));
    // The query must reach the request line, while the fragment belongs to the client's side of a
    // URL and must not be sent.
    const Exchange result = run(peer.url("/v?x=1#fragment"));
    ASSERT_TRUE(result.ok) << toString(result.error);
    peer.stop();
    // Compared as one string, so header order, spelling and the closing empty line are checked
    // too. Host carries the port, which is not fixed and is therefore taken from the peer.
    EXPECT_EQ(
        "GET /v?x=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1:" +
            std::to_string(peer.port()) +
            "\r\n"
            "Accept: */*\r\n"
            "Accept-Language: zh-CN\r\n"
            "Connection: Keep-Alive\r\n"
            "User-Agent: SDK C++ http client\r\n"
            "\r\n",
        peer.receivedRequest());
}

TEST(ScriptedExchange, HostNameIsResolved) {
    ScriptedPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Delivery::Whole));
    const Exchange result = run("http://localhost:" + std::to_string(peer.port()) + "/");
    ASSERT_TRUE(result.ok) << toString(result.error);
    EXPECT_EQ("ok", result.body);
    EXPECT_TRUE(peer.acceptedConnection());
}

TEST(ScriptedExchange, SplitsInsideLinesAndBetweenChunks) {
    const std::string response =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    // Split in the status line, inside CR LF pairs, inside a size line and
    // inside chunk data, with pauses so every piece is its own receive.
    PeerScript script;
    // Positions count from the first byte. The status line takes 17 bytes, so 16 falls between its
    // CR and LF, and the head ends at 47. 48 parts the size 5 from its line end, 53 cuts hello
    // into hel and lo, 56 falls between the CR and LF after it, and 63 and 64 cut the second
    // chunk. Changing the response text shifts all of this.
    script.writes = test::splitAt(response, {4, 16, 17, 47, 48, 50, 53, 56, 63, 64}, 15ms);
    ScriptedPeer peer(std::move(script));
    const Exchange result = run(peer.url("/"));
    ASSERT_TRUE(result.ok) << toString(result.error);
    EXPECT_EQ("hello world", result.body);
}

TEST(ScriptedExchange, CompleteBodyDoesNotWaitForTheClose) {
    // The server keeps the connection open, as asked; framing ends the body.
    for (const char* response : {
             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             "HTTP/1.1 204 No Content\r\n\r\n",
         }) {
        // With StaySilent no end of stream arrives, so a client that waits for one runs into its 5
        // s timeout and ok is false.
        ScriptedPeer peer(answer(response, Delivery::Whole, PeerEnding::StaySilent));
        HttpClient client{Environment::real()};
        client.timeout = 5s;
        const Exchange result = run(client, peer.url("/"));
        EXPECT_TRUE(result.ok) << response << ": " << toString(result.error);
    }
}

TEST(ScriptedExchange, DeclaredLengthPastLimitFailsAtOnce) {
    // 1001 is one byte over the limit set below, and no body byte is sent. The client has to
    // decide from the header; if it waited for the body, the error would be Timeout.
    ScriptedPeer peer(
        answer("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", Delivery::Whole, PeerEnding::StaySilent));
    HttpClient client{Environment::real()};
    client.timeout = 5s;
    client.maxBodyBytes = 1000;
    const Exchange result = run(client, peer.url("/"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(HttpError::TooLarge, result.error);
}

TEST(ScriptedExchange, CloseDelimitedBodyPastLimitFails) {
    // No length is declared, so the limit can be noticed only by counting what arrives, 50000
    // bytes against 20000. As the peer does not close, a check made only at the end of the body
    // would show up as Timeout.
    ScriptedPeer peer(
        answer("HTTP/1.1 200 OK\r\n\r\n" + test::patternBytes(50000), Delivery::Whole, PeerEnding::StaySilent));
    HttpClient client{Environment::real()};
    client.timeout = 5s;
    client.maxBodyBytes = 20000;
    const Exchange result = run(client, peer.url("/"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(HttpError::TooLarge, result.error);
}

// The deadline tests: nothing may take much longer than the deadline.
constexpr auto kDeadline = 1s;
// Room for a busy machine. Together with kDeadline it bounds an exchange at 5 s, which catches a
// client that hangs, not one that is slightly late.
constexpr auto kSlack = 4s;

TEST(ScriptedDeadline, SilentPeerTimesOut) {
    PeerScript script;
    script.ending = PeerEnding::StaySilent;
    ScriptedPeer peer(std::move(script));
    HttpClient client{Environment::real()};
    client.timeout = kDeadline;
    const Exchange result = run(client, peer.url("/"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(HttpError::Timeout, result.error);
    // Catches a timeout reported too early; the 50 ms allow for timer rounding.
    EXPECT_GE(result.elapsed, kDeadline - 50ms);
    EXPECT_LT(result.elapsed, kDeadline + kSlack);
}

TEST(ScriptedDeadline, PeerSilentInsideTheResponseTimesOut) {
    // The peer falls silent in the header section, after 2 of 5 declared body bytes, and in a body
    // that only a close can end. The last must not count as complete just because data stopped
    // coming.
    for (const char* partial : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe",
                                "HTTP/1.1 200 OK\r\n\r\nstill going"}) {
        ScriptedPeer peer(answer(partial, Delivery::Whole, PeerEnding::StaySilent));
        HttpClient client{Environment::real()};
        client.timeout = kDeadline;
        const Exchange result = run(client, peer.url("/"));
        EXPECT_FALSE(result.ok) << partial;
        EXPECT_EQ(HttpError::Timeout, result.error) << partial;
        EXPECT_LT(result.elapsed, kDeadline + kSlack) << partial;
    }
}

TEST(ScriptedDeadline, OneDeadlineCoversTheWholeExchange) {
    // Every byte comes well within the deadline of its own receive, but the
    // response as a whole would take four deadlines.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
    PeerScript script;
    script.writes = test::wholeWrite(response);
    // 20 bytes at 200 ms each take 4 s against a deadline of 1 s. A timeout restarted for each
    // receive would not fire, and the exchange would succeed after about 4 s. That is below the 5
    // s bound, so the checks on ok and error catch it, not the one on elapsed.
    for (int i = 0; i < 20; ++i) script.writes.push_back({"x", 200ms});
    ScriptedPeer peer(std::move(script));
    HttpClient client{Environment::real()};
    client.timeout = kDeadline;
    const Exchange result = run(client, peer.url("/"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(HttpError::Timeout, result.error);
    EXPECT_LT(result.elapsed, kDeadline + kSlack);
}

using test::SigpipeDefault;

TEST_F(SigpipeDefault, PeerLeavingMidRequestFailsTheExchange) {
    // A request far larger than the socket buffers: the peer reads a little,
    // then leaves while the client is still sending. After a FIN the reset
    // surfaces as EPIPE, which raises SIGPIPE unless the send suppresses it.
    for (const PeerEnding ending : {PeerEnding::Reset, PeerEnding::CloseThenReset}) {
        PeerScript script;
        script.requestByteLimit = 1024;
        script.ending = ending;
        ScriptedPeer peer(std::move(script));
        // The path must stay far larger than the socket buffers. A short one could be sent in
        // full, and the failure would then surface as Receive instead of Send.
        const Exchange result = run(peer.url("/" + std::string(16 * 1024 * 1024, 'a')));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(HttpError::Send, result.error) << toString(result.error);
    }
}

TEST_F(SigpipeDefault, PeerResettingMidBodyFailsTheExchange) {
    // One body of declared length, one that ends at the close, one chunked. In the second an
    // orderly close would complete the body, so the client must tell a reset from a close.
    for (const char* partial :
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "HTTP/1.1 200 OK\r\n\r\n0123456789",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}) {
        PeerScript script = answer(partial, Delivery::Whole, PeerEnding::Reset);
        script.writes.front().delayBefore = 50ms;
        ScriptedPeer peer(std::move(script));
        const Exchange result = run(peer.url("/"));
        EXPECT_FALSE(result.ok) << partial;
        EXPECT_EQ(HttpError::Receive, result.error) << partial << ": " << toString(result.error);
    }
}

TEST(ScriptedConnect, RefusedConnectionFails) {
    // A bound socket that never listens: its port refuses, and no other
    // program can take it meanwhile.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(-1, holder);
    // Zeroed, so sin_port is 0 and bind() lets the system choose a free port, which getsockname()
    // then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length));
    const Exchange result = run("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
    ::close(holder);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(HttpError::Refused, result.error);
}

TEST(ScriptedConnect, UnresolvableHostFailsWithoutConnecting) {
    // A 64-byte label is beyond what DNS allows, so the resolver refuses the
    // name on this machine; a plain unknown name would send a query to the
    // configured name server, and tests stay on loopback. ".invalid" never
    // resolves anyway (RFC 6761).
    const Exchange result = run("http://" + std::string(64, 'a') + ".invalid/");
    EXPECT_FALSE(result.ok);
    // Resolve also shows that the URL itself was accepted; otherwise run() would report BadUrl.
    EXPECT_EQ(HttpError::Resolve, result.error);
}

TEST(ScriptedConnect, RejectedUrlOpensNothing) {
    PeerScript script;
    script.readRequest = false;
    ScriptedPeer peer(std::move(script));
    const std::string port = std::to_string(peer.port());
    // Another scheme, a port with a letter, user information, and brackets around an IPv4 address.
    // All name the port of a live peer, so a URL let through by mistake could connect and be
    // noticed below.
    for (const std::string& url : {"ftp://127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "x/",
                                   "http://user@127.0.0.1:" + port + "/", "http://[127.0.0.1]:" + port + "/"}) {
        const Exchange result = run(url);
        EXPECT_FALSE(result.ok) << url;
        EXPECT_EQ(HttpError::BadUrl, result.error) << url;
    }
    peer.stop();
    EXPECT_FALSE(peer.acceptedConnection());
}

}  // namespace
}  // namespace appcheck
