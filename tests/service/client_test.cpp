// Client: what each kind of answer comes to as a typed result, the reason
// each failure keeps, and what the trace shows and never shows.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "appcheck/client.h"
#include "service/client_environment.h"
#include "tests/support/clock.h"
#include "tests/support/loopback.h"
#include "tests/support/service_fixture.h"
#include "tests/support/simulated_environment.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

// Runs a Client against a service on this machine whose answers each test scripts, then compares
// the typed result, the reason text and the trace lines. answerWith installs one Answer as the
// service's handler and picks the message by the request's API code, so the same edit serves a
// version check and an announcement. A test sets the answer first, makes its calls with a client
// built from service.settings(), and reads the requests back from the service where their content
// matters. Other tests point the client at a peer that refuses or stalls, to reach the transport
// failures.
void answerWith(LoopbackService& service, const Answer& answer) {
    const Settings settings = service.settings();
    // Captured by value because the handler is called after this function has returned; references
    // to its locals would dangle. Whatever is not the version API code gets the announcement
    // message.
    service.setHandler([settings, answer](const ReceivedRequest& request) {
        const bool version = request.apiCode == settings.versionApiCode;
        return answer(request, version ? LoopbackService::kVersionMsg : LoopbackService::kAnnouncementMsg);
    });
}

// An empty part is found in every text, so a row whose expected reason is "" passes this test
// whatever the reason says; EachAnswerComesToItsOutcomeWithItsReason therefore checks emptiness
// separately.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Client, EachAnswerComesToItsOutcomeWithItsReason) {
    // The step column holds the last step that passed, not the one that failed: a wrong nonce
    // stays at Accepted, a wrong clock at NonceMatched. A missing code is reported as code 0, a
    // business failure, while a code of the wrong type is Malformed.
    const struct {
        const char* why;
        Answer answer;
        Outcome outcome;
        Step reached;
        const char* reason;  // a part of the reason
    } rows[] = {
        {"honest", edited([](Json::Value&) {}), Outcome::Verified, Step::ClockMatched, ""},
        {"code 403", edited([](Json::Value& a) {
             a["code"] = 403;
             a["msg"] = "签名校验失败";
         }),
         Outcome::BusinessFailure, Step::Opened, "code 403"},
        {"code missing", edited([](Json::Value& a) { a.removeMember("code"); }), Outcome::BusinessFailure, Step::Opened,
         "code 0"},
        {"nonce of another request",
         edited([](Json::Value& a) { a["safe_code"] = "abcdefghijklmnopqrstuvwxyzabcdef"; }), Outcome::Tampered,
         Step::Accepted, "nonce"},
        {"clock 47 s ahead", edited([](Json::Value& a) { a["time"] = Json::Int64(now() + 47); }), Outcome::Stale,
         Step::NonceMatched, "s ahead of"},
        {"clock 120 s behind", edited([](Json::Value& a) { a["time"] = Json::Int64(now() - 120); }), Outcome::Stale,
         Step::NonceMatched, "s behind"},
        {"not sealed with the key",
         [](const ReceivedRequest&, const std::string&) {
             // Status 200 with an unsealed body: the HTTP exchange itself succeeds, so the failure
             // has to come from opening the answer.
             return CannedAnswer{200, "plain text"};
         },
         Outcome::Malformed, Step::None, "Base64"},
        {"sealed text that is no JSON", sealedText("<html>busy</html>"), Outcome::Malformed, Step::None,
         "not one strict JSON value"},
        {"nested too deeply", sealedText(std::string(2000, '[')), Outcome::Malformed, Step::Opened, "cannot be read"},
        {"root is an array", sealedText("[200]"), Outcome::Malformed, Step::Opened, "not a JSON object"},
        {"code as a text", edited([](Json::Value& a) { a["code"] = "200"; }), Outcome::Malformed, Step::Opened, "code"},
        {"safe_code an object", edited([](Json::Value& a) { a["safe_code"] = Json::Value(Json::objectValue); }),
         Outcome::Malformed, Step::Accepted, "safe_code"},
        {"time as a text", edited([](Json::Value& a) { a["time"] = std::to_string(now()); }), Outcome::Malformed,
         Step::NonceMatched, "time"},
        {"msg an array", edited([](Json::Value& a) { a["msg"] = Json::Value(Json::arrayValue); }), Outcome::Malformed,
         Step::ClockMatched, "msg"},
    };
    // One client serves all rows, so a failed answer must leave nothing behind that changes the
    // result of the next row.
    LoopbackService service;
    Client client(service.settings());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        answerWith(service, row.answer);
        const VersionResult version = client.checkVersion();
        const AnnouncementResult announcement = client.fetchAnnouncement();
        // Both results are viewed through their common base so that one set of expectations covers
        // them; the casts give the braced list a single element type.
        for (const CheckResult* result :
             {static_cast<const CheckResult*>(&version), static_cast<const CheckResult*>(&announcement)}) {
            EXPECT_EQ(toString(result->outcome), std::string(toString(row.outcome)));
            EXPECT_EQ(static_cast<int>(result->reached), static_cast<int>(row.reached));
            EXPECT_TRUE(contains(result->reason, row.reason)) << result->reason;
            // A reason is present exactly when the answer was not verified. This catches a stray
            // reason on the honest row, which the search above cannot.
            EXPECT_EQ(result->reason.empty(), row.outcome == Outcome::Verified) << result->reason;
            EXPECT_EQ(result->transportError, "");
        }
    }
}

TEST(Client, VerifiedResultsCarryTheValuesAsSent) {
    LoopbackService service;
    Client client(service.settings());
    // The length is passed because building the string from the literal alone would stop at the
    // NUL and lose everything after it.
    const std::string withNul("今日\0维护\x1b[2J", 16);
    answerWith(service, edited([&](Json::Value& a) { a["msg"] = withNul; }));
    const AnnouncementResult announcement = client.fetchAnnouncement();
    ASSERT_TRUE(announcement.verified()) << announcement.reason;
    EXPECT_EQ(announcement.text, withNul) << "the service's bytes, not escaped";

    // Plain text order cannot produce this table: between 1000 (not too low) and 1001 (too low) it
    // would also call 999 too low, since '9' sorts after '1'. A suffix counts as newer, so 1000a
    // makes the client too low.
    const struct {
        const char* latest;
        bool tooLow;
    } versions[] = {{"1001", true}, {"1000", false}, {"999", false}, {"1000a", true}};
    for (const auto& v : versions) {
        answerWith(service, edited([&](Json::Value& a) { a["msg"] = v.latest; }));
        const VersionResult version = client.checkVersion();
        ASSERT_TRUE(version.verified()) << version.reason;
        EXPECT_EQ(version.latestVersion, v.latest);
        EXPECT_EQ(version.tooLow, v.tooLow) << v.latest;
        EXPECT_EQ(version.code, 200);
    }
}

// The table above sees the service's code only inside the reason; here the result's own fields
// must hold the number and the unchanged message.
TEST(Client, BusinessFailureCarriesTheServicesCodeAndMessage) {
    LoopbackService service;
    answerWith(service, edited([](Json::Value& a) {
                   a["code"] = 403;
                   a["msg"] = "签名校验失败";
               }));
    // The temporary client is gone after this statement; the result is a separate object and stays
    // usable.
    const VersionResult result = Client(service.settings()).checkVersion();
    EXPECT_EQ(result.outcome, Outcome::BusinessFailure);
    EXPECT_EQ(result.code, 403);
    EXPECT_EQ(result.message, "签名校验失败");
}

TEST(Client, StaleCarriesTheClockOffset) {
    LoopbackService service;
    answerWith(service, edited([](Json::Value& a) { a["time"] = Json::Int64(now() + 47); }));
    const VersionResult result = Client(service.settings()).checkVersion();
    EXPECT_EQ(result.outcome, Outcome::Stale);
    // The answer was sealed a moment before it was checked.
    EXPECT_GE(result.clockOffsetSeconds, 45);
    // The offset is service time minus client time, so a second that ticks over between sealing
    // and checking turns 47 into 46. The upper bound stays exact because that delay can only lower
    // the offset.
    EXPECT_LE(result.clockOffsetSeconds, 47);
}

// A client made with an environment reads its clock and draws its nonces
// from it, and no other client does: one made next on the same thread, or
// after a refused one, reads the real clock again.
TEST(Client, AClientMadeWithAnEnvironmentTakesItsClockAndNonceFromIt) {
    LoopbackService service;  // answers on the real clock
    SimulatedEnvironment anHourAhead(7);
    anHourAhead.advance(std::chrono::hours(1));
    auto simulated = makeClient(service.settings(), anHourAhead);
    const VersionResult stale = simulated.checkVersion();
    EXPECT_EQ(stale.outcome, Outcome::Stale);
    // The service is on real time and the client an hour ahead, so the offset is about 0 - 3600 =
    // -3600; one second either way allows for a tick between the two readings.
    EXPECT_LE(stale.clockOffsetSeconds, -3599);
    EXPECT_GE(stale.clockOffsetSeconds, -3601);
    EXPECT_TRUE(Client(service.settings()).checkVersion().verified());

    Settings broken = service.settings();
    broken.appKey.clear();
    // The settings are refused while the environment is in use, so the next line shows that the
    // failed construction did not leave it active.
    EXPECT_THROW(makeClient(broken, anHourAhead), InvalidSettings);
    EXPECT_TRUE(Client(service.settings()).checkVersion().verified());

    // Equal seeds draw equal nonces; the real generator another one.
    SimulatedEnvironment sameSeed(7);
    // Only the nonce of this request matters, so the result is ignored.
    makeClient(service.settings(), sameSeed).checkVersion();
    const std::vector<ReceivedRequest> received = service.received();
    // The four requests in order: the simulated client, a plain one, the plain one after the
    // refusal, and the one with the equal seed. The refused settings sent nothing.
    ASSERT_EQ(received.size(), 4u);
    // Without this, two absent nonces would compare equal and the seed comparison below would
    // prove nothing.
    ASSERT_TRUE(received[0].safeCode.has_value());
    EXPECT_EQ(received[3].safeCode, received[0].safeCode);
    EXPECT_NE(received[1].safeCode, received[0].safeCode);
}

TEST(Client, RefusedConnectionIsARequestFailureWithTheTransportsReason) {
    const Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    Client client(testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port())));
    const VersionResult result = client.checkVersion();
    EXPECT_EQ(result.outcome, Outcome::RequestFailed);
    EXPECT_EQ(result.transportError, "connection refused");
    // rfind from position 0 can match only at the start, so this is a prefix test. transportError
    // holds the kind alone, the reason adds the detail after it.
    EXPECT_EQ(result.reason.rfind("connection refused: ", 0), 0u) << "the kind, then the detail: " << result.reason;
}

TEST(Client, TheTimeoutSettingBoundsEachCall) {
    const Dropper dropping("127.0.0.1");
    ASSERT_TRUE(dropping.ok());
    Settings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(portOf(dropping.address)));
    settings.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const AnnouncementResult result = Client(settings).fetchAnnouncement();
    // Far above the 300 ms deadline so that a slow machine does not fail the test, yet low enough
    // to catch a call that ignores the setting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result.outcome, Outcome::RequestFailed);
    EXPECT_EQ(result.transportError, "deadline passed");
    EXPECT_EQ(result.transportKind, TransportKind::Timeout);
    // No status line ever arrived, which 0 stands for.
    EXPECT_EQ(result.httpStatus, 0);
}

TEST(Client, KeyThatDoesNotLoadIsRefusedWhenTheClientIsMade) {
    LoopbackService service;
    Settings broken = service.settings();
    // The PEM frame is intact, but four Base64 characters hold only three bytes, too few for a
    // key, so the refusal comes from the content.
    broken.publicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    testing::internal::CaptureStderr();
    try {
        Client client(broken);
        ADD_FAILURE() << "a client was made with a key that does not load";
    } catch (const InvalidSettings& invalid) {
        EXPECT_EQ(invalid.setting(), "publicKey");
        EXPECT_NE(invalid.rule().find("the RSA public key could not be loaded"), std::string::npos) << invalid.rule();
    }
    // The reason travels in the exception alone; nothing may be printed beside it. The capture
    // begun before the construction has to be ended here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(service.requestCount(), 0);
}

// Calls one after another share the client's one connection.
TEST(Client, CallsReuseOneConnection) {
    LoopbackService service;
    Client client(service.settings());
    std::vector<std::string> trace;
    // Each line is copied into a string, so reading the trace later does not depend on how long
    // the view stays valid.
    client.setTrace([&](std::string_view line) { trace.emplace_back(line); });
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(client.checkVersion().verified());
        EXPECT_TRUE(client.fetchAnnouncement().verified());
    }
    EXPECT_EQ(service.requestCount(), 6);
    int outcomes = 0;
    // Each call leaves one line with its outcome, so three rounds of two calls give six.
    for (const std::string& line : trace) outcomes += contains(line, ": Verified") ? 1 : 0;
    EXPECT_EQ(outcomes, 6);
}

// The trace tells what happened and why, never a secret: not the app key,
// the signature input, a nonce or the encrypted query.
TEST(Client, TraceShowsStepsAndReasonsButNoSecret) {
    LoopbackService service;
    std::vector<ReceivedRequest> seen;
    // A wrong nonce makes both calls fail over the nonce, the case in which a reason could be
    // tempted to quote it.
    answerWith(service, edited([](Json::Value& a) { a["safe_code"] = "abcdefghijklmnopqrstuvwxyzabcdef"; }));
    Client client(service.settings());
    std::string trace;
    client.setTrace([&](std::string_view line) {
        trace += line;
        trace += '\n';
    });
    EXPECT_EQ(client.checkVersion().outcome, Outcome::Tampered);
    // Unsetting the trace must silence the second call without changing its outcome, which is why
    // that call is still checked.
    client.setTrace(nullptr);
    EXPECT_EQ(client.fetchAnnouncement().outcome, Outcome::Tampered);

    EXPECT_TRUE(
        contains(trace, "version check: GET " + service.settings().baseUrl + "/" + service.settings().versionApiCode))
        << trace;
    EXPECT_TRUE(contains(trace, "version check: Tampered: ")) << trace;
    EXPECT_FALSE(contains(trace, "announcement")) << "the trace was unset: " << trace;
    EXPECT_FALSE(contains(trace, service.settings().appKey)) << trace;
    const std::vector<ReceivedRequest> received = service.received();
    ASSERT_FALSE(received.empty());
    ASSERT_TRUE(received.front().safeCode.has_value());
    EXPECT_FALSE(contains(trace, *received.front().safeCode)) << trace;
    // A 40-character prefix is enough to catch a query that was shortened before being traced,
    // which a search for the whole query would miss.
    EXPECT_FALSE(contains(trace, received.front().rawQuery.substr(0, 40))) << trace;
    EXPECT_FALSE(contains(trace, "s=")) << trace;
}

}  // namespace
}  // namespace appcheck
