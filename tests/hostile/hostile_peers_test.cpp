// Peers that misbehave on purpose: silent, slow, endless, resetting, closing,
// answering before they listen, replaying. Whatever they do, an exchange ends
// within its deadline with a failure, memory stays within the header and body
// bounds, the process lives (SIGPIPE keeps its default action here, which
// would end it), and a query prints its failure line.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include "http/http_client.h"
#include "http/response_reader.h"
#include "service/exchange/service_request.h"
#include "tests/support/clock.h"
#include "tests/support/fetch.h"
#include "tests/support/loopback.h"
#include "tests/support/queries.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/service_fixture.h"
#include "tests/support/sigpipe.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::CannedAnswer;
using test::jsonText;
using test::LoopbackService;
using test::PeerEnding;
using test::PeerScript;
using test::PeerWrite;
using test::ReceivedRequest;
using test::ScriptedPeer;
using test::testKey;
using test::testSettings;

constexpr auto kDeadline = 1s;        // the shortened exchange deadline
constexpr auto kSlack = 5s;           // generous: shared machines, sanitizers
constexpr auto kQueryDeadline = 30s;  // the queries keep the default deadline
const char* const kRequestFailed = "请求失败";
const char* const kVersionAnswered = "服务器响应获取版本号成功，开始验证";
const char* const kAnnouncementAnswered = "服务器响应公告成功，开始验证";
const char* const kNonceFailed = "检测到数据被劫持篡改了";

// A peer that, once it has read the request head, writes a prefix and then
// generated pieces without end, until the client goes away (or a bound of
// time and bytes that no passing test reaches).
class EndlessPeer {
public:
    using Piece = std::function<std::string(std::uint64_t index)>;
    static constexpr auto kMaxWait = 20s;
    static constexpr std::uint64_t kMaxBytes = 256ull * 1024 * 1024;

    EndlessPeer(std::string prefix, Piece piece)
        : prefix_(std::move(prefix)), piece_(std::move(piece)), listener_("127.0.0.1", 0, 1) {
        if (!listener_.ok()) throw std::runtime_error("endless peer: cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { run(); });
    }

    ~EndlessPeer() {
        stopping_ = true;
        thread_.join();
    }

    EndlessPeer(const EndlessPeer&) = delete;
    EndlessPeer& operator=(const EndlessPeer&) = delete;

    std::string baseUrl() const { return test::loopbackUrl(listener_.port()); }
    bool acceptedConnection() const { return accepted_; }
    std::uint64_t bytesSent() const { return sent_; }

private:
    static bool readable(int descriptor) { return test::readableWithin(descriptor, 20ms); }

    // Counts what it sends, and gives up on a stop request or a passed
    // deadline between sends, which test::sendAll does not.
    bool sendAll(int connection, std::string_view bytes, Clock::time_point giveUp) {
        while (!bytes.empty()) {
            if (stopping_ || Clock::now() >= giveUp) return false;
            const ssize_t count = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (count <= 0) return false;  // the client left
            bytes.remove_prefix(static_cast<std::size_t>(count));
            sent_ += static_cast<std::uint64_t>(count);
        }
        return true;
    }

    void run() {
        const auto giveUp = Clock::now() + kMaxWait;
        UniqueFd accepted;
        while (!accepted && !stopping_ && Clock::now() < giveUp) accepted = listener_.accept(20ms);
        if (!accepted) return;
        const int connection = accepted.get();
        accepted_ = true;
        // Short send time-outs, so a client that stopped reading never holds
        // this thread past a stop request.
        const timeval sendTimeout{0, 100000};
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stopping_ &&
               Clock::now() < giveUp) {
            if (!readable(connection)) continue;
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        if (sendAll(connection, prefix_, giveUp)) {
            for (std::uint64_t index = 0; sent_ < kMaxBytes; ++index) {
                if (!sendAll(connection, piece_(index), giveUp)) break;
            }
        }
    }

    std::string prefix_;
    Piece piece_;
    test::Listener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// One hostile peer of either kind, started fresh for each exchange.
class HostilePeer {
public:
    explicit HostilePeer(PeerScript script) : scripted_(std::make_unique<ScriptedPeer>(std::move(script))) {}
    HostilePeer(std::string prefix, EndlessPeer::Piece piece)
        : endless_(std::make_unique<EndlessPeer>(std::move(prefix), std::move(piece))) {}

    std::string baseUrl() const { return endless_ ? endless_->baseUrl() : scripted_->url(""); }
    bool acceptedConnection() const {
        return endless_ ? endless_->acceptedConnection() : scripted_->acceptedConnection();
    }

private:
    std::unique_ptr<ScriptedPeer> scripted_;
    std::unique_ptr<EndlessPeer> endless_;
};

PeerScript scripted(std::vector<PeerWrite> writes, PeerEnding ending) {
    PeerScript script;
    script.writes = std::move(writes);
    script.ending = ending;
    return script;
}

std::string filler(std::size_t size) { return std::string(size, 'x'); }

struct HostileCase {
    const char* name;
    std::function<std::unique_ptr<HostilePeer>()> start;
    HttpError error;
    // Fails long before the default deadline, so a query meets it as is.
    bool failsFast;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::vector<HostileCase> hostileCases() {
    return {
        {"SilentAfterAccepting", [] { return std::make_unique<HostilePeer>(scripted({}, PeerEnding::StaySilent)); },
         HttpError::Timeout, false},
        {"OneByteASecond",
         [] {
             std::vector<PeerWrite> writes;
             for (const char byte : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) {
                 writes.push_back({std::string(1, byte), 1s});
             }
             return std::make_unique<HostilePeer>(scripted(std::move(writes), PeerEnding::Close));
         },
         HttpError::Timeout, false},
        {"EndlessHeaderLines",
         [] {
             return std::make_unique<HostilePeer>("HTTP/1.1 200 OK\r\n", [](std::uint64_t index) {
                 return "X-Filler-" + std::to_string(index) + ": " + filler(100) + "\r\n";
             });
         },
         HttpError::TooLarge, true},
        {"ChunkOf4GiB",
         [] {
             return std::make_unique<HostilePeer>("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n",
                                                  [](std::uint64_t) { return filler(16 * 1024); });
         },
         HttpError::TooLarge, true},
        {"EndlessCloseDelimitedBody",
         [] {
             return std::make_unique<HostilePeer>("HTTP/1.1 200 OK\r\n\r\n",
                                                  [](std::uint64_t) { return filler(64 * 1024); });
         },
         HttpError::TooLarge, true},
        {"ResetInTheBody",
         [] {
             return std::make_unique<HostilePeer>(scripted(
                 {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + filler(5000), 50ms}}, PeerEnding::Reset));
         },
         HttpError::Receive, true},
        {"CloseBeforeAnyByte", [] { return std::make_unique<HostilePeer>(scripted({}, PeerEnding::Close)); },
         HttpError::Truncated, true},
    };
}

using test::SigpipeDefault;

class HostileExchange : public SigpipeDefault, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileExchange, FailsWithinTheDeadlineWithinTheBounds) {
    const HostileCase& c = GetParam();
    const auto peer = c.start();
    HttpClient client{Environment::real()};
    client.timeout = kDeadline;
    // Smaller than the default so that a body bound is reached within the
    // short deadline; the queries below meet the default one.
    client.maxBodyBytes = 1024 * 1024;
    const HttpRequest request = test::requestFor(peer->baseUrl() + "/0123456789ABCDEF?t=1").value();
    HttpResponse response;
    std::string body;

    const auto start = Clock::now();
    const TransportFailure failure = client.fetch(request, response, body);
    const auto elapsed = Clock::now() - start;

    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(c.error, failure.error) << toString(failure.error) << ": " << failure.detail;
    EXPECT_LT(elapsed, kDeadline + kSlack);
    EXPECT_TRUE(peer->acceptedConnection());

    // Memory: what was kept of the head and of the body stays within the
    // bounds (a string may hold up to twice its size while it grows).
    std::size_t headerBytes = 0;
    for (const auto& [name, value] : response.headers) headerBytes += name.size() + value.size();
    EXPECT_LE(headerBytes, client.maxHeaderBytes);
    EXPECT_LE(body.size(), client.maxBodyBytes);
    EXPECT_LE(body.capacity(), 2 * (client.maxBodyBytes + ResponseReader::kReceiveBytes));
}

TEST_P(HostileExchange, ServiceRequestFailsWithinTheDeadline) {
    // The same peer through the service layer's send, which signs, builds the
    // URL and keeps no body from a failed exchange.
    const HostileCase& c = GetParam();
    const auto peer = c.start();
    const Settings settings = testSettings(testKey(), peer->baseUrl());
    ClientPath path(settings, Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(settings.versionApiCode);
    path.transport.timeout = kDeadline;
    path.transport.maxBodyBytes = 1024 * 1024;

    const auto start = Clock::now();
    const SendResult sent = path.send();
    EXPECT_FALSE(sent);
    EXPECT_LT(Clock::now() - start, kDeadline + kSlack);
    EXPECT_EQ(c.error, sent.failure.error) << sent.reason;
    EXPECT_TRUE(request.responseBody().empty());
}

// The queries keep the default deadline: only the peers that fail fast go
// through them; the others are covered by the shortened deadline above.
class HostileQuery : public SigpipeDefault, public ::testing::WithParamInterface<HostileCase> {};

std::vector<HostileCase> fastFailingCases() {
    std::vector<HostileCase> cases = hostileCases();
    cases.erase(std::remove_if(cases.begin(), cases.end(), [](const HostileCase& c) { return !c.failsFast; }),
                cases.end());
    return cases;
}

TEST_P(HostileQuery, PrintsRequestFailed) {
    const HostileCase& c = GetParam();
    using Query = void (*)(const Settings&, std::ostream&);
    for (const Query query : {Query{&queryVersion}, Query{&queryAnnouncement}}) {
        const auto peer = c.start();
        const Settings settings = testSettings(testKey(), peer->baseUrl());
        std::ostringstream console;
        const auto start = Clock::now();
        query(settings, console);
        EXPECT_LT(Clock::now() - start, kQueryDeadline);
        EXPECT_EQ(std::string(kRequestFailed) + "\n", console.str());
        // The failure came from the peer, not from a request never sent.
        EXPECT_TRUE(peer->acceptedConnection());
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileExchange, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Peers, HostileQuery, ::testing::ValuesIn(fastFailingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that answers at once, without reading the request: it cannot know
// the request's nonce, so whatever it sends is at best a well-formed answer
// for another request.
std::string answerWithoutListening(const std::string& sealedBody) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sealedBody.size()) + "\r\n\r\n" + sealedBody;
}

std::string sealedAnswerForAnotherRequest() {
    Json::Value answer;
    answer["code"] = 200;
    answer["msg"] = "1001";
    answer["safe_code"] = "abcdefghijklmnopqrstuvwxyzabcdef";
    answer["time"] = Json::Int64{now()};
    return testKey().seal(jsonText(answer));
}

TEST_F(SigpipeDefault, AnswerBeforeTheRequestIsReadEndsTheExchangeWithThoseBytes) {
    const std::string body = sealedAnswerForAnotherRequest();
    PeerScript script = scripted(test::wholeWrite(answerWithoutListening(body)), PeerEnding::Close);
    script.readRequest = false;
    ScriptedPeer peer(std::move(script));
    HttpClient client{Environment::real()};
    client.timeout = kDeadline;
    const HttpRequest request = test::requestFor(peer.url("/0123456789ABCDEF?t=1")).value();
    HttpResponse response;
    std::string received;

    const auto start = Clock::now();
    // Framed by its Content-Length, the answer is complete without waiting
    // for the close; it is the check that refuses it.
    const TransportFailure failure = client.fetch(request, response, received);
    EXPECT_TRUE(failure.ok()) << toString(failure.error) << ": " << failure.detail;
    EXPECT_LT(Clock::now() - start, kDeadline + kSlack);
    EXPECT_EQ(body, received);
}

TEST_F(SigpipeDefault, QueriesRefuseAnAnswerSentBeforeTheRequestWasRead) {
    using Query = void (*)(const Settings&, std::ostream&);
    const struct {
        Query query;
        const char* answered;
    } queries[] = {{&queryVersion, kVersionAnswered}, {&queryAnnouncement, kAnnouncementAnswered}};
    for (const auto& q : queries) {
        PeerScript script =
            scripted(test::wholeWrite(answerWithoutListening(sealedAnswerForAnotherRequest())), PeerEnding::Close);
        script.readRequest = false;
        ScriptedPeer peer(std::move(script));
        std::ostringstream console;
        q.query(testSettings(testKey(), peer.url("")), console);
        EXPECT_EQ(std::string(q.answered) + "\n" + kNonceFailed + "\n", console.str());
    }
}

// A genuine answer, sealed by the real key for an earlier request, replayed
// to a later one: everything about it is valid except the nonce.
TEST_F(SigpipeDefault, ReplayedAnswerFailsTheNonceCheck) {
    using Query = void (*)(const Settings&, std::ostream&);
    const struct {
        const char* name;
        Query capturedFrom;
        Query replayedTo;
        std::string expected;
    } cases[] = {
        {"version to version", &queryVersion, &queryVersion,
         std::string(kVersionAnswered) + "\n" + kNonceFailed + "\n"},
        {"announcement to version", &queryAnnouncement, &queryVersion,
         std::string(kVersionAnswered) + "\n" + kNonceFailed + "\n"},
        {"version to announcement", &queryVersion, &queryAnnouncement,
         std::string(kAnnouncementAnswered) + "\n" + kNonceFailed + "\n"},
    };
    for (const auto& c : cases) {
        LoopbackService service;
        std::mutex mutex;
        std::optional<std::string> captured;
        service.setHandler([&](const ReceivedRequest& request) {
            std::lock_guard<std::mutex> lock(mutex);
            if (captured) return CannedAnswer{200, *captured};
            const std::string body = service.sealJson(LoopbackService::answerTo(request, 200, "1001"));
            captured = body;
            return CannedAnswer{200, body};
        });

        std::ostringstream first;
        c.capturedFrom(service.settings(), first);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_TRUE(captured.has_value()) << c.name;
        }
        EXPECT_EQ(std::string::npos, first.str().find(kNonceFailed)) << c.name << ": the honest answer passes";

        std::ostringstream replayed;
        c.replayedTo(service.settings(), replayed);
        EXPECT_EQ(c.expected, replayed.str()) << c.name;
        EXPECT_EQ(2, service.requestCount()) << c.name;
    }
}

}  // namespace
}  // namespace appcheck
