// One client, C++ or C, shared by several threads: calls take turns, each
// bounded by its own deadline, while other threads cancel calls and replace
// the trace; a call from inside the client's own trace callback is refused
// at once. Against the development service over TLS, as an application
// would use it. The tsan preset runs this program under ThreadSanitizer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appcheck/appcheck.h"
#include "appcheck/client.h"
#include "tests/proxy/processes.h"
#include "tests/support/c_settings.h"
#include "tests/support/loopback.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_key.h"
#include "tests/support/test_pki.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 50;
constexpr const char* kOwnTraceReason = "the call was made from this client's own trace callback, inside another call";
constexpr const char* kPastDeadlineReason = "another call on this client ran past this call's deadline";

// What a call came to, as either interface reports it.
struct CallResult {
    Outcome outcome = Outcome::NotChecked;
    TransportKind transportKind = TransportKind::None;
    std::string reason;
};

// Receives trace lines; counts a line that arrives after it was replaced.
class Recorder {
public:
    void line(std::string_view /*text*/) {
        lines_.fetch_add(1);
        if (retired_.load()) lateLines_.fetch_add(1);
    }
    // After the setTrace that replaced it has returned.
    void retire() { retired_.store(true); }
    int lines() const { return lines_.load(); }
    int lateLines() const { return lateLines_.load(); }

    static void cLine(const char* text, void* recorder) { static_cast<Recorder*>(recorder)->line(text); }

private:
    std::atomic<int> lines_{0};
    std::atomic<int> lateLines_{0};
    std::atomic<bool> retired_{false};
};

// One client through the C++ or the C interface, the same operations.
class SharedClient {
public:
    using Trace = std::function<void(std::string_view)>;
    virtual ~SharedClient() = default;
    virtual CallResult call(bool version) = 0;
    virtual bool cancel() = 0;
    virtual void setTrace(Recorder* recorder) = 0;
    // A trace of any kind (nullptr: none).
    virtual void setTraceFunction(Trace trace) = 0;
};

class CxxClient : public SharedClient {
public:
    explicit CxxClient(const Settings& settings) : client_(settings) {}

    CallResult call(bool version) override {
        const CheckResult result = version ? static_cast<CheckResult>(client_.checkVersion())
                                           : static_cast<CheckResult>(client_.fetchAnnouncement());
        return CallResult{result.outcome, result.transportKind, result.reason};
    }
    bool cancel() override { return client_.cancel(); }
    void setTrace(Recorder* recorder) override {
        if (recorder == nullptr) {
            client_.setTrace(nullptr);
        } else {
            client_.setTrace([recorder](std::string_view line) { recorder->line(line); });
        }
    }
    void setTraceFunction(Trace trace) override { client_.setTrace(std::move(trace)); }

private:
    Client client_;
};

class CClient : public SharedClient {
public:
    explicit CClient(const Settings& settings) {
        const appcheck_settings c = test::cSettingsOf(settings);
        client_ = appcheck_client_new(&c);
    }
    ~CClient() override { appcheck_client_free(client_); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    bool made() const { return client_ != nullptr; }

    CallResult call(bool version) override {
        appcheck_result result = APPCHECK_RESULT_INIT;
        if (version) {
            appcheck_check_version(client_, &result);
        } else {
            appcheck_fetch_announcement(client_, &result);
        }
        CallResult out{static_cast<Outcome>(result.outcome), static_cast<TransportKind>(result.transport_kind),
                       result.reason != nullptr ? result.reason : "(null)"};
        appcheck_result_free(&result);
        return out;
    }
    bool cancel() override { return appcheck_cancel(client_) == 1; }
    void setTrace(Recorder* recorder) override {
        appcheck_set_trace(client_, recorder != nullptr ? &Recorder::cLine : nullptr, recorder);
    }
    void setTraceFunction(Trace trace) override {
        trace_ = std::move(trace);
        appcheck_set_trace(client_, trace_ ? &CClient::cTrace : nullptr, this);
    }

private:
    static void cTrace(const char* line, void* self) { static_cast<CClient*>(self)->trace_(line); }

    appcheck_client* client_ = nullptr;
    Trace trace_;  // set only while no call runs
};

enum class Interface { Cxx, C };

std::unique_ptr<SharedClient> makeClient(Interface interface, const Settings& settings) {
    if (interface == Interface::Cxx) return std::make_unique<CxxClient>(settings);
    auto client = std::make_unique<CClient>(settings);
    if (!client->made()) return nullptr;
    return client;
}

// The development service over TLS, one for the whole program.
class DevelopmentService {
public:
    static const Settings& settings() {
        static const DevelopmentService service;
        return service.settings_;
    }

private:
    DevelopmentService()
        : ca_("appcheck shared client test CA"),
          leaf_(ca_.issue(test::serverFields({"localhost"}))),
          service_(leaf_.certificatePem(), leaf_.keyPem()) {
        settings_ = test::testSettings(test::testKey(), "https://localhost:" + std::to_string(service_.port()));
        settings_.caCertificates = ca_.certificatePem();
        settings_.timeout = 30s;
    }

    test::TestCa ca_;
    test::TestCertificate leaf_;
    test::DevService service_;
    Settings settings_;
};

// Runs body(thread index) on kThreads threads at once and joins them.
void onThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (std::thread& thread : threads) thread.join();
}

std::string describe(const CallResult& result) {
    return std::string(toString(result.outcome)) + " (" + toString(result.transportKind) + "): " + result.reason;
}

// Holds a call inside its trace until released (at most kMaxHold): the
// first line that starts with marker (any line when empty); later lines
// pass.
class TraceGate {
public:
    static constexpr auto kMaxHold = 10s;

    explicit TraceGate(std::string marker = {}) : marker_(std::move(marker)) {}

    void line(std::string_view text) {
        if (text.substr(0, marker_.size()) != marker_) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (entered_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kMaxHold, [this] { return released_; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kMaxHold, [this] { return entered_; });
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    const std::string marker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

class SharedClientTest : public ::testing::TestWithParam<Interface> {};

TEST_P(SharedClientTest, CallsFromEightThreadsAreAllVerified) {
    const std::unique_ptr<SharedClient> client = makeClient(GetParam(), DevelopmentService::settings());
    ASSERT_NE(client, nullptr);
    std::vector<std::vector<CallResult>> results(kThreads);
    onThreads(kThreads, [&](int thread) {
        for (int i = 0; i < kCallsPerThread; ++i) results[thread].push_back(client->call((thread + i) % 2 == 0));
    });
    int verified = 0;
    for (const auto& perThread : results) {
        for (const CallResult& result : perThread) {
            EXPECT_EQ(result.outcome, Outcome::Verified) << describe(result);
            verified += result.outcome == Outcome::Verified ? 1 : 0;
        }
    }
    EXPECT_EQ(verified, kThreads * kCallsPerThread);
}

TEST_P(SharedClientTest, ACallWaitsUntilTheRunningOneHasEnded) {
    // The first call is held inside its exchange, its request sent; a second
    // call from another thread must not touch the client meanwhile.
    const std::unique_ptr<SharedClient> client = makeClient(GetParam(), DevelopmentService::settings());
    ASSERT_NE(client, nullptr);
    TraceGate gate("sent the request");
    client->setTraceFunction([&](std::string_view line) { gate.line(line); });
    CallResult first;
    std::thread holder([&] { first = client->call(true); });
    EXPECT_TRUE(gate.waitEntered());

    std::mutex mutex;
    std::condition_variable ended;
    bool secondEnded = false;
    CallResult second;
    std::thread waiter([&] {
        CallResult result = client->call(false);
        const std::lock_guard<std::mutex> lock(mutex);
        second = std::move(result);
        secondEnded = true;
        ended.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_FALSE(ended.wait_for(lock, 500ms, [&] { return secondEnded; }))
            << "the second call ran beside the first: " << describe(second);
    }
    gate.release();
    holder.join();
    waiter.join();
    client->setTraceFunction(nullptr);
    EXPECT_EQ(first.outcome, Outcome::Verified) << describe(first);
    EXPECT_EQ(second.outcome, Outcome::Verified) << describe(second);
}

TEST_P(SharedClientTest, TraceAndCancelFromOtherThreadsWhileCallsRun) {
    const std::unique_ptr<SharedClient> client = makeClient(GetParam(), DevelopmentService::settings());
    ASSERT_NE(client, nullptr);
    constexpr int kCallers = 4;
    std::atomic<int> callersLeft{kCallers};
    std::vector<std::vector<CallResult>> results(kCallers);

    // One thread replaces the trace, again and again; each recorder that was
    // replaced must receive no further line.
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::thread tracer([&] {
        while (callersLeft.load() > 0) {
            recorders.push_back(std::make_unique<Recorder>());
            Recorder* previous = recorders.size() > 1 ? recorders[recorders.size() - 2].get() : nullptr;
            client->setTrace(recorders.back().get());
            if (previous != nullptr) previous->retire();
            std::this_thread::sleep_for(2ms);
        }
        client->setTrace(nullptr);
        if (!recorders.empty()) recorders.back()->retire();
    });
    // Another cancels whatever call runs, now and then.
    std::atomic<int> cancels{0};
    std::thread canceller([&] {
        while (callersLeft.load() > 0) {
            if (client->cancel()) cancels.fetch_add(1);
            std::this_thread::sleep_for(7ms);
        }
    });
    onThreads(kCallers, [&](int thread) {
        for (int i = 0; i < kCallsPerThread; ++i) results[thread].push_back(client->call(i % 2 == 0));
        callersLeft.fetch_sub(1);
    });
    tracer.join();
    canceller.join();

    int verified = 0;
    int cancelled = 0;
    for (const auto& perThread : results) {
        for (const CallResult& result : perThread) {
            const bool wasCancelled =
                result.outcome == Outcome::RequestFailed && result.transportKind == TransportKind::Cancelled;
            EXPECT_TRUE(result.outcome == Outcome::Verified || wasCancelled) << describe(result);
            verified += result.outcome == Outcome::Verified ? 1 : 0;
            cancelled += wasCancelled ? 1 : 0;
        }
    }
    // A cancel stops at most one call (one whose answer had come finishes).
    EXPECT_LE(cancelled, cancels.load());
    EXPECT_EQ(verified + cancelled, kCallers * kCallsPerThread);
    int lines = 0;
    for (const auto& recorder : recorders) {
        EXPECT_EQ(recorder->lateLines(), 0) << "a trace was called after it was replaced";
        lines += recorder->lines();
    }
    EXPECT_GT(lines, 0);
    // The client is whole afterwards.
    EXPECT_EQ(client->call(true).outcome, Outcome::Verified);
}

TEST_P(SharedClientTest, ACallFromTheTraceCallbackIsRefusedAtOnce) {
    const std::unique_ptr<SharedClient> client = makeClient(GetParam(), DevelopmentService::settings());
    ASSERT_NE(client, nullptr);
    const std::unique_ptr<SharedClient> other = makeClient(GetParam(), DevelopmentService::settings());
    ASSERT_NE(other, nullptr);
    bool calledInside = false;
    CallResult inside;
    CallResult onOther;
    Clock::duration insideTook{};
    client->setTraceFunction([&](std::string_view /*line*/) {
        if (calledInside) return;
        calledInside = true;
        const auto start = Clock::now();
        inside = client->call(false);
        insideTook = Clock::now() - start;
        // Another client may be called from here.
        onOther = other->call(true);
    });
    const CallResult outer = client->call(true);
    client->setTraceFunction(nullptr);

    ASSERT_TRUE(calledInside);
    EXPECT_EQ(inside.outcome, Outcome::CallFailed) << describe(inside);
    EXPECT_EQ(inside.reason, kOwnTraceReason);
    EXPECT_EQ(inside.transportKind, TransportKind::None);
    EXPECT_LT(insideTook, 1s);
    EXPECT_EQ(onOther.outcome, Outcome::Verified) << describe(onOther);
    EXPECT_EQ(outer.outcome, Outcome::Verified) << describe(outer);
    // Refused only from inside: the next call runs.
    EXPECT_EQ(client->call(false).outcome, Outcome::Verified);
}

TEST_P(SharedClientTest, TheTraceMayReplaceItself) {
    const std::unique_ptr<SharedClient> client = makeClient(GetParam(), DevelopmentService::settings());
    ASSERT_NE(client, nullptr);
    Recorder after;
    int firstLines = 0;
    client->setTraceFunction([&](std::string_view /*line*/) {
        ++firstLines;
        client->setTrace(&after);
    });
    EXPECT_EQ(client->call(true).outcome, Outcome::Verified);
    EXPECT_EQ(firstLines, 1);
    EXPECT_GT(after.lines(), 0);
    client->setTrace(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, SharedClientTest, ::testing::Values(Interface::Cxx, Interface::C),
                         [](const ::testing::TestParamInfo<Interface>& info) {
                             return info.param == Interface::Cxx ? "Cxx" : "C";
                         });

// A peer that takes connections and never answers: every call to it lasts
// until its deadline.
Settings silentPeerSettings(const test::Listener& silent, std::chrono::milliseconds timeout) {
    Settings settings = test::testSettings(test::testKey(), test::loopbackUrl(silent.port()));
    settings.timeout = timeout;
    return settings;
}

TEST(SharedClientTurns, ACallStillWaitingAtItsDeadlineEndsWithoutContactingTheService) {
    const test::Listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    Client client(silentPeerSettings(silent, 500ms));
    TraceGate gate;
    client.setTrace([&](std::string_view line) { gate.line(line); });

    VersionResult first;
    std::thread holder([&] { first = client.checkVersion(); });
    ASSERT_TRUE(gate.waitEntered());
    const auto start = Clock::now();
    const AnnouncementResult waited = client.fetchAnnouncement();
    const auto took = Clock::now() - start;
    // The first call, held in its trace, is stopped before it connects.
    EXPECT_TRUE(client.cancel());
    gate.release();
    holder.join();

    EXPECT_EQ(waited.outcome, Outcome::CallFailed) << waited.reason;
    EXPECT_EQ(waited.reason, kPastDeadlineReason);
    EXPECT_EQ(waited.transportKind, TransportKind::None);
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(first.transportKind, TransportKind::Cancelled) << first.reason;
    // Neither call reached the peer.
    EXPECT_FALSE(silent.accept(100ms).valid());
    // The call that gave up holds up no later one: this one reaches the peer.
    const VersionResult next = client.checkVersion();
    EXPECT_EQ(next.transportKind, TransportKind::Timeout) << next.reason;
    EXPECT_TRUE(silent.accept(100ms).valid());
}

TEST(SharedClientTurns, TheWaitForTheTurnCountsAgainstTheCallsDeadline) {
    // The first call holds the client for kHeld, then ends (cancelled); the
    // second has kTimeout - kHeld left for an exchange that never gets an
    // answer, and ends at its own deadline, not kHeld after it.
    constexpr auto kTimeout = 2000ms;
    constexpr auto kHeld = 1200ms;
    const test::Listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    Client client(silentPeerSettings(silent, kTimeout));
    TraceGate gate;
    client.setTrace([&](std::string_view line) { gate.line(line); });

    std::thread holder([&] { client.checkVersion(); });
    ASSERT_TRUE(gate.waitEntered());
    std::thread releaser([&] {
        std::this_thread::sleep_for(kHeld);
        client.cancel();
        gate.release();
    });
    const auto start = Clock::now();
    const AnnouncementResult second = client.fetchAnnouncement();
    const auto took = Clock::now() - start;
    releaser.join();
    holder.join();

    EXPECT_EQ(second.outcome, Outcome::RequestFailed) << second.reason;
    EXPECT_EQ(second.transportKind, TransportKind::Timeout) << second.reason;
    EXPECT_GE(took, kTimeout - 100ms);
    EXPECT_LT(took, kTimeout + kHeld / 2) << "the wait for the turn was not counted";
}

}  // namespace
}  // namespace appcheck
