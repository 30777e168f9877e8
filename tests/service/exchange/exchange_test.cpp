// send: one signed request to a loopback service and the stored answer.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "service/exchange/service_request.h"
#include "serviceside/dev_service.h"
#include "tests/support/clock.h"
#include "tests/support/loopback.h"
#include "tests/support/queries.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

// Sends requests through the client path to a loopback service and checks both ends: what arrived
// there and what the request object kept. A test scripts the answer with setHandler or leaves the
// service's default one, sets an API code, then calls path.send(). The request afterwards holds
// the status and body from which readResponse, checkSafeCode and checkTime work, so those calls
// come after a send. Failures are expected as a reason in the send result, or as an exception
// while the path is being built.
constexpr const char* kCode = "0123456789ABCDEF";

TEST(Send, SendsTheSignedTextAndStoresTheBodyAsReceived) {
    LoopbackService service;
    const std::string body = service.seal("{\"code\":200}");
    service.setHandler([&](const ReceivedRequest&) { return CannedAnswer{200, body}; });

    ClientPath path(service.settings(), Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(kCode);
    // The real clock may tick during the send, so the time that was sent is held between two
    // readings instead of being compared with one.
    const std::int64_t before = now();
    ASSERT_TRUE(path.send());
    const std::int64_t after = now();

    // The service sealed this body, and the request must keep it in that form; opening it is left
    // to readResponse.
    EXPECT_EQ(request.responseBody(), body);
    ASSERT_EQ(service.requestCount(), 1);
    const ReceivedRequest seen = service.received().front();
    EXPECT_EQ(seen.apiCode, kCode);
    // "safe_code=" takes 10 characters, "&t=" and "&s=" take 3 each, and the three encrypted
    // values take 172 each: 10 + 6 + 516 = 532.
    EXPECT_EQ(seen.rawQuery.size(), 532u);
    EXPECT_EQ(
        "http://" + request.request().host + ":" + std::to_string(request.request().port) + request.request().path,
        service.settings().baseUrl + "/" + kCode + "?" + seen.rawQuery)
        << "the URL reaches the wire unchanged, Base64 characters unescaped";
    EXPECT_TRUE(seen.signatureValid);
    EXPECT_EQ(seen.safeCode, request.safeCode());
    ASSERT_TRUE(seen.time.has_value());
    const std::int64_t sentTime = std::stoll(*seen.time);
    EXPECT_GE(sentTime, before);
    EXPECT_LE(sentTime, after);
}

// The result of send tells whether an answer came back, not whether the service was content, so a
// caller has to look at the status separately.
TEST(Send, AnHttpErrorStatusWithABodyStillCountsAsAnExchange) {
    LoopbackService service;
    service.setHandler([](const ReceivedRequest&) { return CannedAnswer{500, "oops"}; });
    ClientPath path(service.settings(), Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(kCode);
    EXPECT_TRUE(path.send());
    EXPECT_EQ(request.response().status, 500);
    EXPECT_EQ(request.responseBody(), "oops");
}

TEST(Send, NoServiceFailsWithTheTransportsReasonAndLeavesTheBodyEmpty) {
    // Has to stay alive through the send, because the settings below point at its port.
    const Refuser refusing("127.0.0.1");
    const Settings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    ClientPath path(settings, Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(kCode);
    path.transport.timeout = std::chrono::seconds(10);
    const SendResult sent = path.send();
    EXPECT_FALSE(sent);
    EXPECT_EQ(sent.failure.error, HttpError::Refused);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the reason open.
    EXPECT_EQ(sent.reason.rfind("connection refused: ", 0), 0u) << sent.reason;
    EXPECT_EQ(request.responseBody(), "");
}

// A key that does not load never makes a request: the settings check
// refuses it, so no client holds it, and nothing is sent or printed.
TEST(Send, AKeyThatDoesNotLoadSendsNothingAndSaysWhy) {
    LoopbackService service;
    Settings broken = service.settings();
    broken.publicKey = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----";

    // The capture spans both the direct parse and the building of the path, so a message printed
    // by either one would show up in errors.
    testing::internal::CaptureStderr();
    const Result<RsaPublicKey> key = RsaPublicKey::parsePem(broken.publicKey);
    std::optional<InvalidSettings> refused;
    try {
        const ClientPath path(broken, Environment::real());
    } catch (const InvalidSettings& problem) {
        // Copied out of the handler so that the setting name and text can be checked after the
        // capture has ended.
        refused = problem;
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(key.has_value());
    EXPECT_EQ(key.error().rfind("the RSA public key could not be loaded", 0), 0u) << key.error();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->setting(), "publicKey");
    EXPECT_NE(std::string(refused->what()).find(key.error()), std::string::npos) << refused->what();
    EXPECT_EQ(service.requestCount(), 0);
    EXPECT_EQ(errors, "");
}

TEST(Send, AnswerOfAnHonestServicePassesEveryCheck) {
    LoopbackService service;
    // No handler is set, so the service's default answer to the version API code is what gets
    // opened and checked.
    ClientPath path(service.settings(), Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(service.settings().versionApiCode);
    ASSERT_TRUE(path.send());
    const Result<Json::Value>& response = request.readResponse();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ((*response)["code"].asInt(), 200);
    EXPECT_EQ((*response)["msg"].asString(), LoopbackService::kVersionMsg);
    // checkSafeCode returns an optional. Comparing it with true demands both a verdict and a
    // positive one, while testing it as a condition would also accept a stored false.
    EXPECT_EQ(request.checkSafeCode(), true);
    const Result<ClockReading> clock = request.checkTime();
    ASSERT_TRUE(clock.has_value()) << clock.error();
    EXPECT_TRUE(clock->withinWindow);
    // The checks read the stored answer again and change nothing.
    EXPECT_EQ(request.checkSafeCode(), true);
}

TEST(Send, EachAnswerIsOpenedOnceForAllItsChecks) {
    LoopbackService service;
    // Each answer says which it is.
    int answered = 0;
    // The counter is raised before it is used, so the first answer carries "1" and matches round 1
    // of the loop below.
    service.setHandler([&](const ReceivedRequest& received) {
        return CannedAnswer{200,
                            service.sealJson(LoopbackService::answerTo(received, 200, std::to_string(++answered)))};
    });
    ClientPath path(service.settings(), Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(service.settings().versionApiCode);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(path.send());
        // The address is kept, not the value: if a check opened the body again into a new object,
        // an equal value would hide it but the pointer comparison would not.
        const Json::Value* first = &*request.readResponse();
        EXPECT_EQ(request.checkSafeCode(), true);
        EXPECT_TRUE(request.checkTime().has_value());
        EXPECT_EQ(&*request.readResponse(), first) << "the same value, not a copy read again";
        EXPECT_EQ((*first)["msg"].asString(), std::to_string(round)) << "each send opens its own answer";
    }
}

// A second send on the same request whose exchange fails must not leave
// the first answer to be read and checked as if it were the second's.
TEST(Send, AFailedSendLeavesNothingOfTheSendBefore) {
    // Held in an optional so that the service can be shut down in the middle of the test while the
    // request lives on.
    std::optional<LoopbackService> service;
    service.emplace();
    // A copy, since the path is still used after the service that supplied these settings is gone.
    const Settings settings = service->settings();
    ClientPath path(settings, Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(settings.versionApiCode);
    path.transport.timeout = std::chrono::seconds(10);
    ASSERT_TRUE(path.send());
    ASSERT_TRUE(request.readResponse().has_value());
    ASSERT_EQ(request.checkSafeCode(), true);

    service.reset();  // the port now refuses
    const SendResult sent = path.send();
    EXPECT_FALSE(sent);
    EXPECT_NE(sent.failure.error, HttpError::None);
    EXPECT_EQ(request.responseBody(), "");
    EXPECT_EQ(request.response().status, 0);
    EXPECT_FALSE(request.readResponse().has_value());
    // No value means no verdict could be reached, which differs from false, a nonce that was
    // compared and did not match.
    EXPECT_FALSE(request.checkSafeCode().has_value());
    EXPECT_FALSE(request.checkTime().has_value());
}

// The client and the service's own reading of a request agree, operation
// parameters with characters that a URL would escape included.
TEST(Send, TheServiceSideOpensTheRequestAsSent) {
    LoopbackService service;
    // Stays empty if the handler never runs, which keeps "nothing arrived" apart from "arrived but
    // was rejected".
    std::optional<OpenResult> opened;
    service.setHandler([&](const ReceivedRequest& received) {
        opened = openRequest(received.rawQuery, service.key(), service.settings().appKey);
        return CannedAnswer{200, ""};
    });

    ClientPath path(service.settings(), Environment::real());
    ServiceRequest& request = path.request;
    request.setApiCode(kCode);
    // The value mixes URL delimiters, a literal "%20" that must not turn into a space, and the
    // three UTF-8 bytes of one character.
    request.setParam("note", "a+b/c=d&e f%20\xE4\xB8\xAD");
    ASSERT_TRUE(path.send());

    ASSERT_TRUE(opened.has_value());
    // get_if gives null when the variant holds the error instead, and the assertion then stops the
    // test before accepted is dereferenced.
    const OpenedRequest* accepted = std::get_if<OpenedRequest>(&*opened);
    ASSERT_NE(accepted, nullptr) << "detail: " << std::get<RequestError>(*opened).detail;
    EXPECT_EQ(accepted->safeCode, request.safeCode());
    EXPECT_EQ(accepted->params.at("note"), "a+b/c=d&e f%20\xE4\xB8\xAD");
}

}  // namespace
}  // namespace appcheck
