// Cancelling an exchange from another thread at each step it can wait in:
// connecting to an address that drops the attempt, a TLS handshake the peer
// never answers, a request the peer never answers (plain and TLS), and an
// answer that stops halfway through its body. Each call has a 30 s deadline
// and must end at the cancel, with its own kind and the step in its detail;
// the same client then completes an exchange as if nothing had happened.
// (The lookup step is held by netns_resolve_test.cpp, where a name server
// can stay silent.)

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/cancel.h"
#include "http/http_client.h"
#include "tests/support/canceller.h"
#include "tests/support/fetch.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using test::Canceller;
using test::PeerEnding;
using test::PeerScript;
using test::ScriptedPeer;
using test::TlsPeer;
using test::TlsPeerConfig;
using test::TlsPeerEnding;
using test::TlsPeerMode;
using Clock = std::chrono::steady_clock;

// Far beyond any cancel's latency, far below the deadline.
constexpr auto kPromptly = 2s;
constexpr auto kDeadline = 30s;

const test::TestCa& testCa() {
    static const test::TestCa ca("appcheck cancel test CA");
    return ca;
}

const test::TestCertificate& leaf() {
    static const test::TestCertificate certificate = testCa().issue(test::serverFields({"localhost"}, {"127.0.0.1"}));
    return certificate;
}

TlsPeerConfig tlsPeer(TlsPeerMode mode, std::vector<std::string> responses, TlsPeerEnding ending) {
    TlsPeerConfig config;
    config.certificateChainPem = leaf().certificatePem();
    config.privateKeyPem = leaf().keyPem();
    config.mode = mode;
    config.responses = std::move(responses);
    config.ending = ending;
    return config;
}

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string kHalfBody = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe first part";

std::string httpsUrl(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/v"; }

// A client with a cancel signal, trusting the test CA, the trace fed to
// whoever watches for a step.
struct CancellableClient {
    CancelSignal signal;
    HttpClient client{Environment::real()};
    Canceller* watcher = nullptr;

    CancellableClient() {
        client.timeout = kDeadline;
        client.setTlsTrust(test::trustOf(testCa().certificatePem()));
        client.cancel = &signal;
        client.trace = [this](const std::string& line) {
            if (watcher != nullptr) watcher->see(line);
        };
    }

    test::Fetched call(const std::string& url) {
        const CancelSignal::Call running(&signal);
        return test::fetch(client, url);
    }
};

// A peer that stalls at one step, and where to reach it.
struct Stall {
    std::unique_ptr<ScriptedPeer> plain;
    std::unique_ptr<TlsPeer> tls;
    std::unique_ptr<test::Dropper> dropper;
    std::string url;
};

struct Row {
    const char* step;
    const char* marker;  // the trace line that shows the call has reached the step
    const char* detail;  // a part of the failure's detail naming the step
    Stall (*make)();
};

Stall silentPlainPeer(std::vector<test::PeerWrite> writes) {
    PeerScript script;
    script.writes = std::move(writes);
    script.ending = PeerEnding::StaySilent;
    Stall stall;
    stall.plain = std::make_unique<ScriptedPeer>(script);
    stall.url = stall.plain->url("/v");
    return stall;
}

const Row kRows[] = {
    {"connecting to an address that drops the attempt", "resolved", "connecting",
     [] {
         Stall stall;
         stall.dropper = std::make_unique<test::Dropper>("127.0.0.1");
         stall.url = "http://127.0.0.1:" + std::to_string(test::portOf(stall.dropper->address)) + "/v";
         return stall;
     }},
    {"a TLS handshake the peer never answers", "connected to", "handshake",
     [] {
         Stall stall;
         stall.tls = std::make_unique<TlsPeer>(tlsPeer(TlsPeerMode::StallHandshake, {}, TlsPeerEnding::Hold));
         stall.url = httpsUrl(stall.tls->port());
         return stall;
     }},
    {"a plain request the peer never answers", "sent the request", "waiting for the response",
     [] { return silentPlainPeer({}); }},
    {"a plain answer that stops halfway", "status 200", "waiting for the response",
     [] { return silentPlainPeer(test::wholeWrite(kHalfBody)); }},
    {"a TLS request the peer never answers", "sent the request", "receive",
     [] {
         Stall stall;
         stall.tls = std::make_unique<TlsPeer>(tlsPeer(TlsPeerMode::Serve, {}, TlsPeerEnding::Hold));
         stall.url = httpsUrl(stall.tls->port());
         return stall;
     }},
    {"a TLS answer that stops halfway", "status 200", "receive",
     [] {
         Stall stall;
         stall.tls = std::make_unique<TlsPeer>(tlsPeer(TlsPeerMode::Serve, {kHalfBody}, TlsPeerEnding::Hold));
         stall.url = httpsUrl(stall.tls->port());
         return stall;
     }},
};

TEST(Cancel, EachStepEndsAtTheCancelAndTheClientGoesOn) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.step);
        Stall stall = row.make();
        ASSERT_TRUE(!stall.dropper || stall.dropper->ok());
        CancellableClient cancellable;
        test::Fetched stalled;
        Clock::time_point returned;
        {
            Canceller canceller(row.marker, [&] { EXPECT_TRUE(cancellable.signal.cancel()); });
            cancellable.watcher = &canceller;
            stalled = cancellable.call(stall.url);
            returned = Clock::now();
            EXPECT_TRUE(canceller.reachedStep()) << "the trace never showed \"" << row.marker << "\"";
            const auto latency = returned - canceller.cancelledAt();
            EXPECT_LT(latency, kPromptly);
            std::printf("%s: returned %.1f ms after the cancel\n", row.step,
                        std::chrono::duration<double, std::milli>(latency).count());
            cancellable.watcher = nullptr;
        }
        EXPECT_EQ(HttpError::Cancelled, stalled.failure.error)
            << toString(stalled.failure.error) << ": " << stalled.failure.detail;
        EXPECT_NE(std::string::npos, stalled.failure.detail.find(row.detail)) << stalled.failure.detail;

        // The next call on the same client and signal runs as usual, over a
        // new connection (the cancelled one is never kept).
        if (stall.tls) {
            TlsPeer good(tlsPeer(TlsPeerMode::Serve, {kHello}, TlsPeerEnding::CloseNotify));
            const test::Fetched next = cancellable.call(httpsUrl(good.port()));
            ASSERT_TRUE(next.failure.ok()) << toString(next.failure.error) << ": " << next.failure.detail;
            EXPECT_EQ("hello", next.body);
        } else {
            PeerScript script;
            script.writes = test::wholeWrite(kHello);
            ScriptedPeer good(script);
            const test::Fetched next = cancellable.call(good.url("/v"));
            ASSERT_TRUE(next.failure.ok()) << toString(next.failure.error) << ": " << next.failure.detail;
            EXPECT_EQ("hello", next.body);
        }
        if (stall.plain) stall.plain->stop();
        if (stall.tls) stall.tls->stop();
    }
}

TEST(Cancel, ACancelWhileNoCallRunsIsForgotten) {
    CancellableClient cancellable;
    EXPECT_FALSE(cancellable.signal.cancel());
    PeerScript script;
    script.writes = test::wholeWrite(kHello);
    ScriptedPeer good(script);
    const test::Fetched next = cancellable.call(good.url("/v"));
    ASSERT_TRUE(next.failure.ok()) << toString(next.failure.error) << ": " << next.failure.detail;
    EXPECT_EQ("hello", next.body);
}

TEST(Cancel, ACancelBetweenTheStartOfACallAndItsExchangeStopsIt) {
    // The call has begun (its bracket is open) but has not reached the
    // network yet: nothing is sent.
    CancellableClient cancellable;
    PeerScript script;
    script.writes = test::wholeWrite(kHello);
    ScriptedPeer good(script);
    {
        const CancelSignal::Call running(&cancellable.signal);
        EXPECT_TRUE(cancellable.signal.cancel());
        const test::Fetched stopped = test::fetch(cancellable.client, good.url("/v"));
        EXPECT_EQ(HttpError::Cancelled, stopped.failure.error) << stopped.failure.detail;
    }
    EXPECT_FALSE(good.acceptedConnection());
    const test::Fetched next = cancellable.call(good.url("/v"));
    ASSERT_TRUE(next.failure.ok()) << toString(next.failure.error) << ": " << next.failure.detail;
}

TEST(Cancel, AKeptConnectionThatIsCancelledIsNotKept) {
    // The first answer leaves the connection kept; the second request on it
    // is never answered and is cancelled: it must not be sent again on a
    // fresh connection (the cancel is not a stale kept connection), and the
    // connection goes.
    PeerScript script;
    script.writes = test::wholeWrite(kHello);
    script.ending = PeerEnding::StaySilent;
    ScriptedPeer peer(script);
    CancellableClient cancellable;
    const test::Fetched first = cancellable.call(peer.url("/v"));
    ASSERT_TRUE(first.failure.ok()) << first.failure.detail;
    test::Fetched second;
    {
        Canceller canceller("sent the request", [&] { cancellable.signal.cancel(); });
        cancellable.watcher = &canceller;
        second = cancellable.call(peer.url("/v"));
        EXPECT_TRUE(canceller.reachedStep());
        EXPECT_LT(Clock::now() - canceller.cancelledAt(), kPromptly);
        cancellable.watcher = nullptr;
    }
    EXPECT_EQ(HttpError::Cancelled, second.failure.error) << second.failure.detail;
    EXPECT_EQ(1, cancellable.client.connectionsOpened());
    peer.stop();
}

TEST(Cancel, ManyCancelsFromManyThreadsEndOneCallOnce) {
    // Cancels race each other and the call's own end; the call ends
    // cancelled and the signal is clean for the next one.
    const test::Listener silent("127.0.0.1");  // accepted by the kernel, never answered
    ASSERT_TRUE(silent.ok());
    CancellableClient cancellable;
    test::Fetched stalled;
    {
        Canceller canceller("sent the request", [&] {
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) threads.emplace_back([&] { cancellable.signal.cancel(); });
            for (std::thread& thread : threads) thread.join();
        });
        cancellable.watcher = &canceller;
        stalled = cancellable.call(test::loopbackUrl(silent.port(), "/v"));
        EXPECT_TRUE(canceller.reachedStep());
        EXPECT_LT(Clock::now() - canceller.cancelledAt(), kPromptly);
        cancellable.watcher = nullptr;
    }
    EXPECT_EQ(HttpError::Cancelled, stalled.failure.error) << stalled.failure.detail;
    // Nothing left behind: a wake-up descriptor still readable would make
    // every later wait return at once and spin.
    EXPECT_FALSE(cancellable.signal.cancelled());
    ASSERT_GE(cancellable.signal.descriptor(), 0);
    EXPECT_FALSE(test::readableWithin(cancellable.signal.descriptor(), 0ms));
}

}  // namespace
}  // namespace appcheck
