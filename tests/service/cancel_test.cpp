// Client::cancel and appcheck_cancel: a call that waits for the service ends
// at the cancel with a result that says so, and the client's next call is
// verified; a cancel while no call runs changes nothing. (Each step of the
// exchange is held by tests/http/cancel_test.cpp.)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "appcheck/appcheck.h"
#include "appcheck/client.h"
#include "tests/support/c_settings.h"
#include "tests/support/canceller.h"
#include "tests/support/loopback.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using namespace test;  // the loopback service, the test key and settings
using Clock = std::chrono::steady_clock;

// The service holds its answer to the first request until opened (at most
// kMaxHold), then answers every request honestly.
class HeldService {
public:
    // Shorter than the 30 second client timeouts below: if a cancel had no effect, the held call
    // would get an honest answer after 20 seconds and the test would fail on its outcome.
    static constexpr auto kMaxHold = 20s;

    HeldService() {
        const Settings settings = service_.settings();
        service_.setHandler([this, settings](const ReceivedRequest& request) {
            // exchange returns the old value, so just the first request finds false and waits;
            // later ones pass straight through, even while the first is still held.
            if (!answeredOnce_.exchange(true)) {
                std::unique_lock<std::mutex> lock(mutex_);
                // The wait gives up the mutex while it sleeps, so open() can take it. If open()
                // came first, the predicate is already true and nothing waits.
                opened_.wait_for(lock, kMaxHold, [this] { return open_; });
            }
            // The answer must fit the question: the version code gets the version message, any
            // other code the announcement.
            const bool version = request.apiCode == settings.versionApiCode;
            return CannedAnswer{
                200, service_.sealJson(LoopbackService::answerTo(
                         request, 200, version ? LoopbackService::kVersionMsg : LoopbackService::kAnnouncementMsg))};
        });
    }
    // Releases a handler that is still waiting, so that stopping the service's thread does not
    // have to sit out the hold.
    ~HeldService() { open(); }

    void open() {
        {
            // Setting the flag under the mutex keeps the change from falling between the waiter's
            // look at open_ and its sleep, where the notification would be lost.
            const std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    const Settings& settings() const { return service_.settings(); }

private:
    std::atomic<bool> answeredOnce_{false};
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    LoopbackService service_;  // last: its thread stops before the state above goes
};

TEST(ClientCancel, ACallWaitingForTheServiceEndsAtTheCancelAndTheNextIsVerified) {
    HeldService service;
    Settings settings = service.settings();
    // Far above the 2 second limit checked below, so a timeout cannot pass for a prompt cancel.
    settings.timeout = 30s;
    Client client(settings);
    VersionResult held;
    {
        // checkVersion blocks this thread, so the cancel is driven by the trace: each line goes to
        // the canceller, which is told to act at "sent the request". By then the service is
        // holding its answer.
        Canceller canceller("sent the request", [&] { EXPECT_TRUE(client.cancel()); });
        client.setTrace([&](std::string_view line) { canceller.see(line); });
        held = client.checkVersion();
        // Taken right after the call, so the checks that follow do not count towards the measured
        // delay.
        const auto returned = Clock::now();
        EXPECT_TRUE(canceller.reachedStep());
        EXPECT_LT(returned - canceller.cancelledAt(), 2s);
        // The trace refers to the canceller, which ends with this block; later calls must not
        // reach it.
        client.setTrace(nullptr);
    }
    EXPECT_EQ(held.outcome, Outcome::RequestFailed);
    EXPECT_EQ(held.transportError, "cancelled");
    EXPECT_EQ(held.transportKind, TransportKind::Cancelled);
    // No status line arrived before the cancel, so the result carries neither a status nor a
    // verified step.
    EXPECT_EQ(held.httpStatus, 0);
    EXPECT_EQ(held.reason.rfind("cancelled: ", 0), 0u) << held.reason;
    EXPECT_EQ(held.reached, Step::None);
    EXPECT_TRUE(held.latestVersion.empty());

    // Frees the handler of the abandoned request. The next request would not be held in any case,
    // as answeredOnce_ is already true.
    service.open();
    const VersionResult next = client.checkVersion();
    EXPECT_TRUE(next.verified()) << next.reason;
    EXPECT_TRUE(client.fetchAnnouncement().verified());
}

TEST(ClientCancel, ACancelWhileNoCallRunsDoesNotReachTheNextCall) {
    LoopbackService service;
    Client client(service.settings());
    // False means there was no call to cancel. Asking twice shows that the request is not stored
    // up for the call that follows.
    EXPECT_FALSE(client.cancel());
    EXPECT_FALSE(client.cancel());
    EXPECT_TRUE(client.checkVersion().verified());
    EXPECT_FALSE(client.cancel());
    EXPECT_TRUE(client.fetchAnnouncement().verified());
}

TEST(ClientCancel, AMovedFromClientIgnoresACancel) {
    LoopbackService service;
    Client client(service.settings());
    // The running state now belongs to the new object; the old one must answer false and leave the
    // new one able to work.
    Client moved(std::move(client));
    EXPECT_FALSE(client.cancel());  // NOLINT(bugprone-use-after-move): what is tested
    EXPECT_TRUE(moved.checkVersion().verified());
}

TEST(ClientCancel, TheCInterfaceCancelsFromAnotherThread) {
    HeldService service;
    const Settings& values = service.settings();
    appcheck_settings settings = test::cSettingsOf(values);
    // The same 30 seconds as in the C++ test, given here in milliseconds.
    settings.timeout_ms = 30000;
    appcheck_client* client = appcheck_client_new(&settings);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(appcheck_cancel(nullptr), 0);
    EXPECT_EQ(appcheck_cancel(client), 0);  // no call runs: forgotten

    appcheck_result result = APPCHECK_RESULT_INIT;
    {
        Canceller canceller("sent the request", [&] { EXPECT_EQ(appcheck_cancel(client), 1); });
        // A lambda without captures converts to the plain function pointer the C interface takes,
        // so the canceller travels through the void pointer instead.
        const auto see = [](const char* line, void* canceller) { static_cast<Canceller*>(canceller)->see(line); };
        ASSERT_EQ(appcheck_set_trace(client, see, &canceller), 1);
        const appcheck_outcome outcome = appcheck_check_version(client, &result);
        const auto returned = Clock::now();
        EXPECT_TRUE(canceller.reachedStep());
        EXPECT_LT(returned - canceller.cancelledAt(), 2s);
        EXPECT_EQ(outcome, APPCHECK_REQUEST_FAILED);
        // Same reason as in the C++ test: the pointer handed over would outlive the canceller.
        appcheck_set_trace(client, nullptr, nullptr);
    }
    EXPECT_STREQ(result.transport_error, "cancelled");
    EXPECT_EQ(result.transport_kind, APPCHECK_TRANSPORT_CANCELLED);
    EXPECT_STREQ(appcheck_transport_kind_name(result.transport_kind), "cancelled");
    EXPECT_EQ(std::string(result.reason).rfind("cancelled: ", 0), 0u) << result.reason;
    // The texts checked above belong to the result, so it is freed after them and before the next
    // call fills it again.
    appcheck_result_free(&result);

    service.open();
    EXPECT_EQ(appcheck_check_version(client, &result), APPCHECK_VERIFIED) << result.reason;
    appcheck_result_free(&result);
    appcheck_client_free(client);
}

}  // namespace
}  // namespace appcheck
