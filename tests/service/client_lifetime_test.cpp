// What a client does when the application around it makes a mistake: it is
// freed while calls on it run and wait, it is used after a move, its trace
// throws, it is made while the process has no descriptor left. Each through
// the C++ and the C interface where both have it; run under AddressSanitizer
// by the asan preset, which is what sees a client freed under a call.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appcheck/appcheck.h"
#include "appcheck/client.h"
#include "http/unique_fd.h"
#include "tests/support/c_settings.h"
#include "tests/support/loopback.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_key.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFreedWhileWaiting =
    "the client was freed (or destroyed) while this call waited for its turn; it contacted no one";
constexpr const char* kMovedFrom = "this client was moved from: it holds no settings and no connection";

struct CallResult {
    Outcome outcome = Outcome::NotChecked;
    TransportKind transportKind = TransportKind::None;
    std::string reason;
};

std::string describe(const CallResult& result) {
    return std::string(toString(result.outcome)) + " (" + toString(result.transportKind) + "): " + result.reason;
}

CallResult resultOf(const CheckResult& result) { return {result.outcome, result.transportKind, result.reason}; }

CallResult resultOf(const appcheck_result& result) {
    return {static_cast<Outcome>(result.outcome), static_cast<TransportKind>(result.transport_kind),
            result.reason != nullptr ? result.reason : "(null)"};
}

// Settings for a peer that takes the connection and never answers: a call
// to it lasts until its deadline unless something stops it.
Settings silentPeerSettings(const test::Listener& silent, std::chrono::milliseconds timeout) {
    Settings settings = test::testSettings(test::testKey(), test::loopbackUrl(silent.port()));
    settings.timeout = timeout;
    return settings;
}

// Turns true once a trace line that starts with marker has been seen; never
// holds the call up.
class Seen {
public:
    explicit Seen(std::string marker) : marker_(std::move(marker)) {}
    void line(std::string_view text) {
        if (text.substr(0, marker_.size()) != marker_) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return seen_; });
    }

private:
    const std::string marker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool seen_ = false;
};

// One client through either interface, freed on demand.
class OwnedClient {
public:
    virtual ~OwnedClient() = default;
    virtual CallResult call(bool version) = 0;
    virtual bool cancel() = 0;
    virtual void setTrace(std::function<void(std::string_view)> trace) = 0;
    virtual void free() = 0;
};

class CxxOwned : public OwnedClient {
public:
    explicit CxxOwned(const Settings& settings) : client_(std::make_unique<Client>(settings)), raw_(client_.get()) {}
    CallResult call(bool version) override {
        return version ? resultOf(raw_->checkVersion()) : resultOf(raw_->fetchAnnouncement());
    }
    bool cancel() override { return raw_->cancel(); }
    void setTrace(std::function<void(std::string_view)> trace) override { raw_->setTrace(std::move(trace)); }
    void free() override { client_.reset(); }

private:
    std::unique_ptr<Client> client_;
    Client* raw_;  // as the calling threads hold it
};

class COwned : public OwnedClient {
public:
    explicit COwned(const Settings& settings) {
        const appcheck_settings c = test::cSettingsOf(settings);
        client_ = appcheck_client_new(&c);
    }
    ~COwned() override { free(); }
    COwned(const COwned&) = delete;
    COwned& operator=(const COwned&) = delete;

    CallResult call(bool version) override {
        appcheck_result result = APPCHECK_RESULT_INIT;
        if (version) {
            appcheck_check_version(client_, &result);
        } else {
            appcheck_fetch_announcement(client_, &result);
        }
        CallResult out = resultOf(result);
        appcheck_result_free(&result);
        return out;
    }
    bool cancel() override { return appcheck_cancel(client_) == 1; }
    void setTrace(std::function<void(std::string_view)> trace) override {
        trace_ = std::move(trace);
        appcheck_set_trace(client_, &COwned::cTrace, this);
    }
    void free() override {
        if (freed_) return;
        freed_ = true;
        appcheck_client_free(client_);
    }

private:
    static void cTrace(const char* line, void* self) { static_cast<COwned*>(self)->trace_(line); }

    appcheck_client* client_ = nullptr;  // as the calling threads hold it
    bool freed_ = false;
    std::function<void(std::string_view)> trace_;
};

enum class Interface { Cxx, C };

std::unique_ptr<OwnedClient> makeOwned(Interface interface, const Settings& settings) {
    if (interface == Interface::Cxx) return std::make_unique<CxxOwned>(settings);
    return std::make_unique<COwned>(settings);
}

class ClientLifetime : public ::testing::TestWithParam<Interface> {};

TEST_P(ClientLifetime, FreedWhileACallRunsAndOthersWaitEndsThemAllAndWaitsForThem) {
    // The running call waits on a peer that never answers, with a deadline
    // far off; two more wait for their turn. Freeing the client must stop
    // the first, end the others without contact, and return only after all
    // three have left it (AddressSanitizer sees any touch after that).
    const test::Listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    std::unique_ptr<OwnedClient> client = makeOwned(GetParam(), silentPeerSettings(silent, 20s));
    Seen sent("sent the request");
    client->setTrace([&](std::string_view line) { sent.line(line); });

    std::vector<CallResult> results(3);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { results[0] = client->call(true); });
    ASSERT_TRUE(sent.wait());
    callers.emplace_back([&] { results[1] = client->call(false); });
    callers.emplace_back([&] { results[2] = client->call(true); });
    // Long enough for both to be in line; nothing else tells from outside.
    std::this_thread::sleep_for(300ms);

    const auto start = Clock::now();
    client->free();
    const auto took = Clock::now() - start;
    for (std::thread& caller : callers) caller.join();

    EXPECT_LT(took, 3s) << "the freeing waited for the running call's deadline";
    EXPECT_EQ(results[0].outcome, Outcome::RequestFailed) << describe(results[0]);
    EXPECT_EQ(results[0].transportKind, TransportKind::Cancelled) << describe(results[0]);
    for (const int waiting : {1, 2}) {
        EXPECT_EQ(results[waiting].outcome, Outcome::CallFailed) << describe(results[waiting]);
        EXPECT_EQ(results[waiting].reason, kFreedWhileWaiting);
    }
    // Only the running call reached the peer.
    EXPECT_TRUE(silent.accept(100ms).valid());
    EXPECT_FALSE(silent.accept(100ms).valid());
}

TEST_P(ClientLifetime, ACancelStopsTheRunningCallNeverOneWaitingForItsTurn) {
    // What cancel reaches, as the headers say: the call that runs. The one
    // in line goes on to contact the peer and ends at its own deadline.
    const test::Listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    const std::unique_ptr<OwnedClient> client = makeOwned(GetParam(), silentPeerSettings(silent, 1500ms));
    Seen sent("sent the request");
    client->setTrace([&](std::string_view line) { sent.line(line); });
    CallResult running;
    CallResult waiting;
    std::thread first([&] { running = client->call(true); });
    ASSERT_TRUE(sent.wait());
    std::thread second([&] { waiting = client->call(false); });
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(client->cancel());
    first.join();
    second.join();
    EXPECT_EQ(running.transportKind, TransportKind::Cancelled) << describe(running);
    EXPECT_EQ(waiting.transportKind, TransportKind::Timeout) << describe(waiting);
}

TEST_P(ClientLifetime, ATraceThatThrowsLosesItsLineAndNothingElse) {
    // A refused connection, traced by a trace that throws on every other
    // line: the call ends as it would untraced, and every line is offered.
    const test::Refuser refuser("127.0.0.1");
    ASSERT_TRUE(refuser.ok());
    Settings settings = test::testSettings(test::testKey(), test::loopbackUrl(refuser.port()));
    settings.timeout = 5s;
    const std::unique_ptr<OwnedClient> client = makeOwned(GetParam(), settings);
    const CallResult untraced = client->call(true);
    ASSERT_EQ(untraced.transportKind, TransportKind::Refused) << describe(untraced);

    int offered = 0;
    client->setTrace([&](std::string_view /*line*/) {
        if (++offered % 2 == 1) throw std::runtime_error("a trace written carelessly");
    });
    CallResult traced;
    EXPECT_NO_THROW(traced = client->call(true));
    EXPECT_EQ(traced.outcome, untraced.outcome) << describe(traced);
    EXPECT_EQ(traced.transportKind, untraced.transportKind) << describe(traced);
    EXPECT_EQ(traced.reason, untraced.reason);
    EXPECT_GT(offered, 2) << "the lines after the first that threw were not offered";
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ClientLifetime, ::testing::Values(Interface::Cxx, Interface::C),
                         [](const ::testing::TestParamInfo<Interface>& info) {
                             return info.param == Interface::Cxx ? "Cxx" : "C";
                         });

TEST(ClientLifetime, AMovedFromClientGivesADefinedResultForEveryMember) {
    const test::Refuser refuser("127.0.0.1");
    ASSERT_TRUE(refuser.ok());
    const Settings settings = test::testSettings(test::testKey(), test::loopbackUrl(refuser.port()));
    Client client(settings);
    Client taken(std::move(client));

    const VersionResult version = client.checkVersion();  // NOLINT(bugprone-use-after-move): the point
    EXPECT_EQ(version.outcome, Outcome::CallFailed);
    EXPECT_EQ(version.reason, kMovedFrom);
    const AnnouncementResult announcement = client.fetchAnnouncement();
    EXPECT_EQ(announcement.outcome, Outcome::CallFailed);
    EXPECT_EQ(announcement.reason, kMovedFrom);
    EXPECT_FALSE(client.cancel());
    client.setTrace([](std::string_view /*line*/) {});
    client.setTrace(nullptr);
    EXPECT_EQ(client.settings().baseUrl, "");

    // The one it moved to works, and the moved-from one takes a client again.
    EXPECT_EQ(taken.checkVersion().transportKind, TransportKind::Refused);
    client = std::move(taken);
    EXPECT_EQ(client.checkVersion().transportKind, TransportKind::Refused);
    EXPECT_EQ(taken.checkVersion().reason, kMovedFrom);  // NOLINT(bugprone-use-after-move)
}

// Every descriptor the process may still open, held until it goes.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int i = 0; i < 4096; ++i) {
            const int descriptor = ::dup(STDERR_FILENO);
            if (descriptor < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            held_.emplace_back(descriptor);
        }
    }
    ~DescriptorsExhausted() {
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    std::vector<UniqueFd> held_;
    bool exhausted_ = false;
};

TEST(ClientLifetime, AClientIsNotMadeWithoutADescriptorToCancelItsCalls) {
    // A client made anyway would ignore every cancel: its calls (and a Java
    // close) would wait for their deadline.
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check of a polymorphic object probes memory through a
    // pipe, which it cannot make while every descriptor is taken, and then
    // reports the exception being made as of no type.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own; the test preset runs this";
#endif
    const test::Refuser refuser("127.0.0.1");
    ASSERT_TRUE(refuser.ok());
    const Settings settings = test::testSettings(test::testKey(), test::loopbackUrl(refuser.port()));
    const appcheck_settings c = test::cSettingsOf(settings);
    appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
    std::exception_ptr failure;
    appcheck_client* made = nullptr;
    {
        const DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.exhausted());
        try {
            const Client client(settings);
        } catch (...) {
            failure = std::current_exception();
        }
        made = appcheck_client_create(&c, &problem);
    }
    std::string thrown;
    try {
        if (failure) std::rethrow_exception(failure);
        ADD_FAILURE() << "the client was made";
    } catch (const std::system_error& refused) {
        EXPECT_EQ(refused.code().value(), EMFILE);
        thrown = refused.what();
    }
    EXPECT_NE(thrown.find("no descriptor for cancelling the client's calls"), std::string::npos) << thrown;
    EXPECT_NE(thrown.find(std::strerror(EMFILE)), std::string::npos) << thrown;
    EXPECT_EQ(made, nullptr);
    appcheck_client_free(made);
    EXPECT_STREQ(problem.setting, "");
    EXPECT_EQ(std::string(problem.rule), thrown);
    // With descriptors to spare, the same settings make a client.
    EXPECT_NO_THROW(Client{settings});
}

}  // namespace
}  // namespace appcheck
