// A Client with kept answers and pacing: which failures hand back the kept
// answer and which never do, Retry-After in both forms from a scripted peer,
// the pause kept across clients, backoff, the minimum interval, and nothing
// of it with the default settings.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/file.h>
#include <unistd.h>

#include "appcheck/client.h"
#include "http/unique_fd.h"
#include "primitives/clock.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"

namespace appcheck {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Serves both queries with one answer function, choosing the message by API code: the version code
// gets kVersionMsg, any other code kAnnouncementMsg. The handler holds copies of settings and
// answer, because callers pass temporaries that are gone before the first request arrives.
void answerWith(LoopbackService& service, const Answer& answer) {
    const ServiceSettings settings = service.settings();
    service.setHandler([settings, answer](const ReceivedRequest& request) {
        const bool version = request.apiCode == settings.versionApiCode;
        return answer(request, version ? LoopbackService::kVersionMsg : LoopbackService::kAnnouncementMsg);
    });
}

// Ignores the request and the message, so the body goes out exactly as given and unsealed; a
// client cannot open it as a genuine answer.
Answer withStatus(int status, std::string body) {
    return [status, body](const ReceivedRequest&, const std::string&) { return CannedAnswer{status, body}; };
}

// Both queries verified once, so that each has a kept answer.
void keepBoth(const ServiceSettings& settings) {
    Client client(settings);
    ASSERT_TRUE(client.checkVersion().verified());
    ASSERT_TRUE(client.fetchAnnouncement().verified());
}

// Each row makes both queries fail in one way and expects the same kept flag from both. The kept
// answer comes back when no answer arrived or a 5xx carried nothing that opens. An answer that
// opens, or a 200 that does not, leaves the result without one.
TEST(KeptAnswers, FailuresOnTheWayHandBackTheKeptAnswerAndNoOtherFailureDoes) {
    LoopbackService service;
    const TempDir kept;
    ServiceSettings settings = service.settings();
    // Pacing stays off here: with it, the failure of one row would hold back the calls of the rows
    // after it.
    settings.keptAnswersDirectory = kept.path();
    keepBoth(settings);

    const Refuser refusing("127.0.0.1");
    const Dropper dropping("127.0.0.1");
    ASSERT_TRUE(refusing.ok() && dropping.ok());
    const std::string plainPort = std::to_string(service.port());
    const struct {
        const char* why;
        std::string baseUrl;  // empty: the loopback service, answering with answer
        Answer answer;
        bool kept;
    } rows[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(refusing.port()), nullptr, true},
        {"timed out", "http://127.0.0.1:" + std::to_string(portOf(dropping.address)), nullptr, true},
        {"TLS failed (the service speaks plain HTTP)", "https://127.0.0.1:" + plainPort, nullptr, true},
        {"503 with a page that does not open", "", withStatus(503, "<html>busy</html>"), true},
        {"502 with no body", "", withStatus(502, ""), true},
        {"business failure", "", edited([](Json::Value& a) {
             // The rest of the answer stays genuine, so this is the service's own refusal, and a
             // kept answer beside it would hide that.
             a["code"] = 403;
             a["msg"] = "签名校验失败";
         }),
         false},
        {"tampered", "", edited([](Json::Value& a) { a["safe_code"] = "abcdefghijklmnopqrstuvwxyzabcdef"; }), false},
        {"stale", "", edited([](Json::Value& a) { a["time"] = Json::Int64(now() - 120); }), false},
        {"200 with a body that does not open", "", withStatus(200, "not sealed"), false},
        {"a genuine failure answer under a 503", "",
         [](const ReceivedRequest& request, const std::string&) {
             // Sealed with the test key and answering this very request, so it opens despite the
             // 503. Compared with the HTML page under the same status, it shows that the content
             // decides, not the status alone.
             return CannedAnswer{503, testKey().seal(jsonText(LoopbackService::answerTo(request, 500, "维护中")))};
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // A copy for each row, so one row's address does not reach the next. Inside the loop this
        // name hides the clock function now(); the row lambdas above were written outside it and
        // still call the function.
        ServiceSettings now = settings;
        if (!row.baseUrl.empty()) now.baseUrl = row.baseUrl;
        // Bounds the row whose peer never answers: its two calls wait about 500 ms each.
        now.timeout = milliseconds(500);
        // Rows without an answer fail before a handler could run, so the handler left in place
        // does not matter to them.
        if (row.answer) answerWith(service, row.answer);
        Client client(now);
        const VersionResult version = client.checkVersion();
        const AnnouncementResult announcement = client.fetchAnnouncement();
        // A kept answer does not turn a failure into a success: verified() stays false and callers
        // have to look at kept as well.
        EXPECT_FALSE(version.verified());
        EXPECT_FALSE(version.reason.empty()) << "the failure's own reason stays";
        EXPECT_EQ(version.kept, row.kept) << toString(version.outcome) << ": " << version.reason;
        EXPECT_EQ(announcement.kept, row.kept) << toString(announcement.outcome) << ": " << announcement.reason;
        if (row.kept) {
            EXPECT_EQ(version.latestVersion, LoopbackService::kVersionMsg);
            EXPECT_TRUE(version.tooLow);
            EXPECT_EQ(announcement.text, LoopbackService::kAnnouncementMsg);
            // A range, because this runs on the real clock and the age grows from row to row; the
            // timed-out row alone adds about a second.
            EXPECT_GE(version.keptAgeSeconds, 0);
            EXPECT_LE(version.keptAgeSeconds, 5);
        } else {
            EXPECT_EQ(version.latestVersion, "");
            EXPECT_EQ(announcement.text, "");
        }
    }
}

TEST(KeptAnswers, AVerifiedAnswerReplacesTheKeptOne) {
    LoopbackService service;
    const TempDir kept;
    ServiceSettings settings = service.settings();
    settings.keptAnswersDirectory = kept.path();
    keepBoth(settings);
    answerWith(service, edited([](Json::Value& a) { a["msg"] = "2000"; }));
    // A new client for each call, so the new answer can reach the later one only through the
    // directory.
    ASSERT_TRUE(Client(settings).checkVersion().verified());

    const Refuser refusing("127.0.0.1");
    // Only the address changes. The kept answer is still found, so it must not be tied to the base
    // URL it came from.
    settings.baseUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
    const VersionResult version = Client(settings).checkVersion();
    EXPECT_TRUE(version.kept);
    EXPECT_EQ(version.latestVersion, "2000");
}

TEST(KeptAnswers, TooOldByTheServicesTimeIsNotHandedBack) {
    LoopbackService service;
    const TempDir kept;
    ServiceSettings settings = service.settings();
    settings.keptAnswersDirectory = kept.path();
    // Within the clock window, but 25 s old by its own time.
    answerWith(service, edited([](Json::Value& a) { a["time"] = Json::Int64(now() - 25); }));
    // keepBoth asserts that both answers verify, so an age of 25 s passes the time check, unlike
    // the 120 s of the stale row above.
    keepBoth(settings);
    const Refuser refusing("127.0.0.1");
    settings.baseUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
    // The age counts from the answer's own time: 25 s is over 20 and refused, then under 60 and
    // handed back. Counted from the moment of saving it would be near 0, and the first check would
    // fail.
    settings.keptAnswerMaxAge = seconds(20);
    EXPECT_FALSE(Client(settings).checkVersion().kept);
    settings.keptAnswerMaxAge = seconds(60);
    const VersionResult version = Client(settings).checkVersion();
    EXPECT_TRUE(version.kept);
    EXPECT_GE(version.keptAgeSeconds, 25);
}

TEST(KeptAnswers, AnUnusableDirectoryCostsTheKeptAnswerNeverTheCall) {
    LoopbackService service;
    ServiceSettings settings = service.settings();
    // procfs lets nobody create a directory there, not even root, so the setup fails whoever runs
    // the test.
    settings.keptAnswersDirectory = "/proc/appcheck-cannot-be-made";
    // Pacing keeps its pause in the same directory, so both users of it meet the unusable path.
    settings.pacing = true;
    Client client(settings);
    EXPECT_TRUE(client.checkVersion().verified());
    EXPECT_TRUE(client.fetchAnnouncement().verified());
}

// --- the service's pace -------------------------------------------------------

std::string httpDate(std::time_t when) {
    // The finished text has 29 characters and a terminator, so strftime has room to spare.
    char text[64];
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    // The day and month names follow the process locale; HTTP dates need the English ones, which
    // the default "C" locale gives.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

TEST(Pacing, RetryAfterInBothFormsPausesEveryClientOfTheDirectory) {
    const struct {
        const char* why;
        int status;
        std::string retryAfter;
        // Ranges allow for real time passing between the answer and the check. The date row has
        // more slack below because its date is fixed when the table is built and holds whole
        // seconds only. In the last row 86400 s is cut to 3600.
        milliseconds least, most;  // the pause reported by the next call
    } rows[] = {
        {"429, seconds", 429, "120", seconds(118), seconds(121)},
        {"503, an HTTP date", 503, httpDate(std::time(nullptr) + 300), seconds(297), seconds(301)},
        {"429, more than the cap", 429, "86400", seconds(3597), seconds(3601)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const TempDir kept;
        const std::string status = row.status == 429 ? "429 Too Many Requests" : "503 Service Unavailable";
        // Raw bytes from a script, because the header has to be exact; Content-Length 4 matches
        // the body "busy".
        ScriptedPeer peer(PeerScript{true, 1024 * 1024,
                                     wholeWrite("HTTP/1.1 " + status + "\r\nRetry-After: " + row.retryAfter +
                                                "\r\nContent-Length: 4\r\n\r\nbusy"),
                                     PeerEnding::Close});
        ServiceSettings settings = testSettings(testKey(), peer.url(""));
        settings.keptAnswersDirectory = kept.path();
        settings.pacing = true;
        settings.backoffBase = milliseconds(1);  // the jitter on top stays below a millisecond
        settings.backoffCap = milliseconds(1);
        Client client(settings);
        const VersionResult answered = client.checkVersion();
        EXPECT_NE(answered.outcome, Outcome::Verified);
        EXPECT_GE(answered.retryAfter, row.least);
        EXPECT_LE(answered.retryAfter, row.most);
        // With the peer gone, a call that still tried to connect would end in a failed request
        // instead of Throttled, so the outcome below proves that there was no contact.
        peer.stop();

        // Every later call returns at once without contact, in this client
        // and in another one on the same directory (another process alike).
        for (Client* next : {&client, new Client(settings)}) {
            const auto start = std::chrono::steady_clock::now();
            // The pause came from a version check but holds back the announcement too: it belongs
            // to the directory, not to one query.
            const AnnouncementResult throttled = next->fetchAnnouncement();
            EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
            EXPECT_EQ(throttled.outcome, Outcome::Throttled);
            EXPECT_NE(throttled.reason.find("the service asked for a pause"), std::string::npos) << throttled.reason;
            EXPECT_GE(throttled.retryAfter, row.least);
            EXPECT_LE(throttled.retryAfter, row.most);
            // Only the second client in the list was made with new; the first lives on the stack.
            if (next != &client) delete next;
        }
    }
}

TEST(Pacing, ThrottledCallsCarryTheKeptAnswerAndNeverReachTheService) {
    LoopbackService service;
    const TempDir kept;
    ServiceSettings settings = service.settings();
    settings.keptAnswersDirectory = kept.path();
    settings.pacing = true;
    keepBoth(settings);
    // Taken after keepBoth, whose own requests must not count.
    const int before = service.requestCount();
    answerWith(service, [](const ReceivedRequest&, const std::string&) { return CannedAnswer{429, ""}; });
    Client client(settings);
    EXPECT_TRUE(client.checkVersion().kept);  // the 429 itself, without Retry-After: backoff
    EXPECT_EQ(service.requestCount(), before + 1);
    // Backoff's first window is a minute by default: a random wait in it.
    // Whichever call meets it returns Throttled with the kept answer.
    for (int i = 0; i < 4; ++i) {
        const VersionResult version = client.checkVersion();
        // The random wait can be so short that it is over by the next call. That call then goes
        // out, meets another 429 and draws a new wait, hence several tries and no request count in
        // this loop.
        if (version.outcome != Outcome::Throttled) continue;
        EXPECT_TRUE(version.kept);
        EXPECT_EQ(version.latestVersion, LoopbackService::kVersionMsg);
        EXPECT_GT(version.retryAfter, milliseconds(0));
        EXPECT_NE(version.reason.find("backing off"), std::string::npos) << version.reason;
        return;
    }
    ADD_FAILURE() << "no call was throttled";
}

TEST(Pacing, BackoffAfterFailuresOnTheWayAndASuccessEndsIt) {
    const Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    const TempDir kept;
    ServiceSettings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    settings.keptAnswersDirectory = kept.path();
    settings.pacing = true;
    // Base and cap are equal, so the window stays 600 s wide however many failures are counted.
    settings.backoffBase = seconds(600);
    settings.backoffCap = seconds(600);
    Client client(settings);
    const VersionResult refused = client.checkVersion();
    EXPECT_EQ(refused.outcome, Outcome::RequestFailed);
    // No lower bound: the wait is random within the window and may be close to 0.
    EXPECT_LE(refused.retryAfter, seconds(600));
    // A wait of less than a second has one chance in 600; then the next
    // failure draws again in a window as wide.
    int throttled = 0;
    // Stops at the first throttled call, so the sum is 0 or 1 and the check below asks whether one
    // was met.
    for (int i = 0; i < 3 && throttled == 0; ++i) {
        throttled += client.checkVersion().outcome == Outcome::Throttled ? 1 : 0;
    }
    EXPECT_EQ(throttled, 1);

    // The service back (here: settings pointing at one) and the pause over:
    // a success forgets the failures.
    LoopbackService service;
    ServiceSettings back = service.settings();
    back.keptAnswersDirectory = kept.path();
    back.pacing = true;
    // Removing the file stands in for waiting out the pause, which could last up to 600 s and
    // would throttle the next client.
    std::system(("rm -f '" + kept.path() + "/pace'").c_str());
    Client recovered(back);
    EXPECT_TRUE(recovered.checkVersion().verified());
    // A second call straight after the first: it would be throttled had the success left a pause
    // behind.
    EXPECT_TRUE(recovered.fetchAnnouncement().verified());
}

TEST(Pacing, WithinTheMinimumIntervalTheKeptAnswerIsTheAnswer) {
    LoopbackService service;
    const TempDir kept;
    ServiceSettings settings = service.settings();
    settings.keptAnswersDirectory = kept.path();
    // Set without pacing, so the interval has to work from the kept answers alone. An hour is far
    // longer than the test can run.
    settings.minInterval = seconds(3600);
    Client client(settings);
    const VersionResult first = client.checkVersion();
    ASSERT_TRUE(first.verified());
    EXPECT_FALSE(first.kept);
    const int contacts = service.requestCount();
    const VersionResult second = client.checkVersion();
    // Verified together with kept tells this case from a failure, where the kept answer comes
    // beside a failed outcome.
    EXPECT_EQ(second.outcome, Outcome::Verified);
    EXPECT_TRUE(second.kept);
    EXPECT_EQ(second.latestVersion, LoopbackService::kVersionMsg);
    EXPECT_EQ(service.requestCount(), contacts) << "no contact within the interval";
    // The other query has no kept answer yet: it asks.
    EXPECT_FALSE(client.fetchAnnouncement().kept);
    EXPECT_EQ(service.requestCount(), contacts + 1);
}

// Another process holds the directory's lock (a slow device, or a process
// stopped while holding it): the pause's update waits for it, but a cancel
// ends the wait at once instead of after its few seconds.
TEST(Pacing, ACancelEndsTheWaitForTheDirectorysLock) {
    const Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    const TempDir kept;
    // The client locks this same file name. flock belongs to the open file description, so the
    // client's own open of the file conflicts with this one as another process's would. O_CREAT is
    // needed because no client has made the file yet.
    const UniqueFd lockFile(::open((kept.path() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lockFile.valid());
    ASSERT_EQ(::flock(lockFile.get(), LOCK_EX), 0);

    ServiceSettings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    settings.keptAnswersDirectory = kept.path();
    settings.pacing = true;
    Client client(settings);
    const auto began = std::chrono::steady_clock::now();
    // std::launch::async forces a thread of its own; a deferred call would start only at get(),
    // after the cancel.
    std::future<VersionResult> call = std::async(std::launch::async, [&] { return client.checkVersion(); });
    // A refused connection takes a moment; by then the call waits for the lock.
    std::this_thread::sleep_for(milliseconds(300));
    client.cancel();
    // The 30 s only keep a broken cancel from hanging this check; the real limit is measured
    // below.
    ASSERT_EQ(call.wait_for(seconds(30)), std::future_status::ready);
    const VersionResult result = call.get();
    const auto took = std::chrono::steady_clock::now() - began;
    // The connection was refused before the cancel came, so the result still reports that failure.
    EXPECT_EQ(result.outcome, Outcome::RequestFailed);
    // Three seconds lie well above the 300 ms sleep and below the lock's bound, so a cancel that
    // did nothing would fail here.
    EXPECT_LT(took, seconds(3)) << "the lock's own bound is 5 s";
}

TEST(Pacing, TheDefaultsKeepNothingAndNeverThrottle) {
    LoopbackService service;
    answerWith(service, [](const ReceivedRequest&, const std::string&) { return CannedAnswer{429, ""}; });
    // cpp-httplib's handler cannot add the header here; a scripted peer does.
    ScriptedPeer peer(PeerScript{true, 1024 * 1024,
                                 wholeWrite("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n"
                                            "Content-Length: 0\r\n\r\n"),
                                 PeerEnding::Close});
    const VersionResult paused = Client(testSettings(testKey(), peer.url(""))).checkVersion();
    // Exactly the header's value: without pacing no jitter is added, while the paced test above
    // has to allow for some.
    EXPECT_EQ(paused.retryAfter, seconds(120)) << "reported, not obeyed";
    Client client(service.settings());
    for (int i = 0; i < 3; ++i) EXPECT_NE(client.checkVersion().outcome, Outcome::Throttled);
    // Three calls and three contacts: repeated 429 answers hold nothing back when no directory or
    // pacing is set.
    EXPECT_EQ(service.requestCount(), 3);
}

}  // namespace
}  // namespace appcheck
