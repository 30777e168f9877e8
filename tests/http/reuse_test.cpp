// One connection for a run of requests: when the client keeps a connection,
// when it must not, and what happens when the peer closes a kept one.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "tests/support/fetch.h"
#include "tests/support/keepalive_peer.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using test::ConnectionScript;
using test::KeepAlivePeer;
using Ending = ConnectionScript::Ending;

std::string lengthAnswer(const std::string& body, const std::string& extraHeaders = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string chunkedAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::to_string(body.size()) + "\r\n" + body +
           "\r\n0\r\n\r\n";
}

using test::fetch;
using test::Fetched;

struct BoundedClient : HttpClient {
    BoundedClient() : HttpClient(Environment::real()) {
        timeout = 10s;
    }  // far beyond any case; a hang fails instead of stalling
};

// The first answer decides whether the second request may ride on its
// connection.
struct ReuseCase {
    const char* name;
    std::string firstAnswer;
    bool reused;
};

class FirstAnswerDecidesReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(FirstAnswerDecidesReuse, SecondRequestGoesWhereItMay) {
    const ReuseCase& c = GetParam();
    // Where the first connection is not reused it is closed after the first
    // answer; the second request then needs a second connection.
    std::vector<ConnectionScript> scripts;
    if (c.reused) {
        scripts.push_back({{c.firstAnswer, lengthAnswer("second")}, Ending::Close});
    } else {
        scripts.push_back({{c.firstAnswer}, Ending::Close});
        scripts.push_back({{lengthAnswer("second")}, Ending::Close});
    }
    KeepAlivePeer peer(std::move(scripts));
    BoundedClient client;

    const Fetched first = fetch(client, peer.url("/a"));
    ASSERT_TRUE(first.failure.ok()) << toString(first.failure.error) << ": " << first.failure.detail;
    const Fetched second = fetch(client, peer.url("/b"));
    ASSERT_TRUE(second.failure.ok()) << toString(second.failure.error) << ": " << second.failure.detail;
    EXPECT_EQ("second", second.body);
    client.closeConnection();
    peer.stop();

    EXPECT_EQ(c.reused ? 1 : 2, client.connectionsOpened());
    EXPECT_EQ(c.reused ? 1 : 2, peer.connectionsAccepted());
    const auto requests = peer.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0, requests[0].first);
    EXPECT_EQ(c.reused ? 0 : 1, requests[1].first);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FirstAnswerDecidesReuse,
    ::testing::Values(ReuseCase{"ContentLength", lengthAnswer("first"), true},
                      ReuseCase{"Chunked", chunkedAnswer("first"), true},
                      ReuseCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", true},
                      ReuseCase{"KeepAliveSpelledOut", lengthAnswer("first", "Connection: keep-alive\r\n"), true},
                      ReuseCase{"ConnectionClose", lengthAnswer("first", "Connection: close\r\n"), false},
                      ReuseCase{"ConnectionCloseInAList", lengthAnswer("first", "Connection: Upgrade, CLOSE\r\n"),
                                false},
                      ReuseCase{"CloseDelimited", "HTTP/1.1 200 OK\r\n\r\nfirst", false},
                      ReuseCase{"HttpOnePointZero", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst", false},
                      ReuseCase{"BytesBeyondTheAnswer", lengthAnswer("first") + "HTTP/1.1 200 OK\r\n", false}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });

// The service drops a kept connection between two requests: the second
// request still succeeds, on a fresh connection, sent once more at most.
struct DroppedCase {
    const char* name;
    Ending ending;
    int requestsSeen;  // heads the peer read in all
};

class KeptConnectionDropped : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(KeptConnectionDropped, SecondRequestSucceedsOnAFreshConnection) {
    const DroppedCase& c = GetParam();
    KeepAlivePeer peer({{{lengthAnswer("first")}, c.ending}, {{lengthAnswer("second")}, Ending::Close}});
    BoundedClient client;

    ASSERT_TRUE(fetch(client, peer.url("/a")).failure.ok());
    const Fetched second = fetch(client, peer.url("/b"));
    ASSERT_TRUE(second.failure.ok()) << toString(second.failure.error) << ": " << second.failure.detail;
    EXPECT_EQ("second", second.body);
    client.closeConnection();
    peer.stop();

    EXPECT_EQ(2, client.connectionsOpened());
    EXPECT_EQ(2, peer.connectionsAccepted());
    EXPECT_EQ(c.requestsSeen, static_cast<int>(peer.requests().size()));
}

INSTANTIATE_TEST_SUITE_P(Endings, KeptConnectionDropped,
                         ::testing::Values(
                             // Closed while idle: seen before sending, or met by the first read.
                             DroppedCase{"ClosedWhileIdle", Ending::Close, 2},
                             // Closed as the request arrives: it was read, never answered.
                             DroppedCase{"ClosedOnTheNextRequest", Ending::CloseOnNextRequest, 3},
                             DroppedCase{"ResetOnTheNextRequest", Ending::ResetOnNextRequest, 3}),
                         [](const ::testing::TestParamInfo<DroppedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(KeptConnection, AnswerCutShortIsNotSentAgain) {
    // Part of an answer arrived: the request may have taken effect, and the
    // failure stands.
    KeepAlivePeer peer({{{lengthAnswer("first"), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nsho"}, Ending::Close},
                        {{lengthAnswer("never")}, Ending::Close}});
    BoundedClient client;
    ASSERT_TRUE(fetch(client, peer.url("/a")).failure.ok());
    const Fetched second = fetch(client, peer.url("/b"));
    EXPECT_EQ(HttpError::Truncated, second.failure.error);
    peer.stop();
    EXPECT_EQ(1, peer.connectionsAccepted());
    EXPECT_EQ(2u, peer.requests().size());
}

TEST(KeptConnection, RetriedRequestThatFailsAgainReportsTheFreshFailure) {
    // The second connection is refused as well: one retry, then the reason.
    KeepAlivePeer peer({{{lengthAnswer("first")}, Ending::CloseOnNextRequest}, {{}, Ending::Close}});
    BoundedClient client;
    ASSERT_TRUE(fetch(client, peer.url("/a")).failure.ok());
    const Fetched second = fetch(client, peer.url("/b"));
    EXPECT_FALSE(second.failure.ok());
    EXPECT_EQ(HttpError::Truncated, second.failure.error);
    peer.stop();
    EXPECT_EQ(2, peer.connectionsAccepted());
}

TEST(KeptConnection, OtherOriginGetsItsOwnConnection) {
    KeepAlivePeer first({{{lengthAnswer("first")}, Ending::Close}});
    KeepAlivePeer other({{{lengthAnswer("other")}, Ending::Close}});
    BoundedClient client;
    ASSERT_TRUE(fetch(client, first.url("/a")).failure.ok());
    const Fetched second = fetch(client, other.url("/b"));
    ASSERT_TRUE(second.failure.ok());
    EXPECT_EQ("other", second.body);
    EXPECT_EQ(2, client.connectionsOpened());
    first.stop();
    other.stop();
    EXPECT_EQ(1u, first.requests().size());
}

TEST(KeptConnection, ClosedByTheClientOnRequest) {
    KeepAlivePeer peer({{{lengthAnswer("first")}, Ending::Close}, {{lengthAnswer("second")}, Ending::Close}});
    BoundedClient client;
    ASSERT_TRUE(fetch(client, peer.url("/a")).failure.ok());
    client.closeConnection();
    ASSERT_TRUE(fetch(client, peer.url("/b")).failure.ok());
    EXPECT_EQ(2, client.connectionsOpened());
}

}  // namespace
}  // namespace appcheck
