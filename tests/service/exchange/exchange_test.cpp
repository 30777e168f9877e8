// send: one signed request to a loopback service and the stored answer.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "primitives/clock.h"
#include "service/exchange/service_request.h"
#include "serviceside/dev_service.h"
#include "tests/support/loopback.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

constexpr const char* kCode = "0123456789ABCDEF";

TEST(Send, SendsTheSignedTextAndStoresTheBodyAsReceived) {
    LoopbackService service;
    const std::string body = service.seal("{\"code\":200}");
    service.setHandler([&](const ReceivedRequest&) { return CannedAnswer{200, body}; });

    ServiceRequest request(service.settings());
    request.setApiCode(kCode);
    const std::int64_t before = now();
    ASSERT_TRUE(request.send());
    const std::int64_t after = now();

    EXPECT_EQ(request.responseBody(), body);
    ASSERT_EQ(service.requestCount(), 1);
    const ReceivedRequest seen = service.received().front();
    EXPECT_EQ(seen.apiCode, kCode);
    EXPECT_EQ(seen.rawQuery.size(), 532u);
    EXPECT_EQ(request.request().url, service.settings().baseUrl + "/" + kCode + "?" + seen.rawQuery)
        << "the URL reaches the wire unchanged, Base64 characters unescaped";
    EXPECT_TRUE(seen.signatureValid);
    EXPECT_EQ(seen.safeCode, request.safeCode());
    ASSERT_TRUE(seen.time.has_value());
    const std::int64_t sentTime = std::stoll(*seen.time);
    EXPECT_GE(sentTime, before);
    EXPECT_LE(sentTime, after);
}

TEST(Send, AnHttpErrorStatusWithABodyStillCountsAsAnExchange) {
    LoopbackService service;
    service.setHandler([](const ReceivedRequest&) { return CannedAnswer{500, "oops"}; });
    ServiceRequest request(service.settings());
    request.setApiCode(kCode);
    EXPECT_TRUE(request.send());
    EXPECT_EQ(request.response().status, 500);
    EXPECT_EQ(request.responseBody(), "oops");
}

TEST(Send, NoServiceFailsWithTheTransportsReasonAndLeavesTheBodyEmpty) {
    const Refuser refusing("127.0.0.1");
    const ServiceSettings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    ServiceRequest request(settings);
    request.setApiCode(kCode);
    request.client().timeout = std::chrono::seconds(10);
    const SendResult sent = request.send();
    EXPECT_FALSE(sent);
    EXPECT_EQ(sent.failure.error, HttpError::Refused);
    EXPECT_EQ(sent.reason.rfind("connection refused: ", 0), 0u) << sent.reason;
    EXPECT_EQ(request.responseBody(), "");
}

// A key that does not load makes every encrypted value empty; such a
// request could only be refused, so none is sent and send says why.
// Nothing is printed.
TEST(Send, AKeyThatDoesNotLoadSendsNothingAndSaysWhy) {
    LoopbackService service;
    ServiceSettings broken = service.settings();
    broken.publicKey = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----";
    ServiceRequest request(broken);
    request.setApiCode(kCode);

    testing::internal::CaptureStderr();
    const SendResult sent = request.send();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(sent);
    EXPECT_EQ(sent.failure.error, HttpError::None) << "no exchange ran";
    EXPECT_EQ(sent.reason.rfind("the RSA public key could not be loaded", 0), 0u) << sent.reason;
    EXPECT_EQ(service.requestCount(), 0);
    EXPECT_EQ(request.request().url, "");
    EXPECT_EQ(request.responseBody(), "");
    EXPECT_EQ(errors, "");
}

TEST(Send, AnswerOfAnHonestServicePassesEveryCheck) {
    LoopbackService service;
    ServiceRequest request(service.settings());
    request.setApiCode(service.settings().versionApiCode);
    ASSERT_TRUE(request.send());
    const Result<Json::Value>& response = request.readResponse();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ((*response)["code"].asInt(), 200);
    EXPECT_EQ((*response)["msg"].asString(), LoopbackService::kVersionMsg);
    EXPECT_EQ(request.checkSafeCode(), true);
    const Result<ClockReading> clock = request.checkTime();
    ASSERT_TRUE(clock.has_value()) << clock.error();
    EXPECT_TRUE(clock->withinWindow);
    // The checks read the stored answer again and change nothing.
    EXPECT_EQ(request.checkSafeCode(), true);
}

// Counts how often the answer is opened.
class CountingRequest : public ServiceRequest {
public:
    using ServiceRequest::ServiceRequest;
    Result<std::string> decrypt(const std::string& text) override {
        ++opened;
        return ServiceRequest::decrypt(text);
    }
    int opened = 0;
};

// One RSA opening and one parse per answer, however many checks read it;
// the next send opens its own answer.
TEST(Send, EachAnswerIsOpenedOnceForAllItsChecks) {
    LoopbackService service;
    CountingRequest request(service.settings());
    request.setApiCode(service.settings().versionApiCode);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(request.send());
        const Json::Value* first = &*request.readResponse();
        EXPECT_EQ(request.checkSafeCode(), true);
        EXPECT_TRUE(request.checkTime().has_value());
        EXPECT_EQ(&*request.readResponse(), first) << "the same value, not a copy read again";
        EXPECT_EQ(request.opened, round);
    }
}

// A second send on the same request whose exchange fails must not leave
// the first answer to be read and checked as if it were the second's.
TEST(Send, AFailedSendLeavesNothingOfTheSendBefore) {
    std::optional<LoopbackService> service;
    service.emplace();
    const ServiceSettings settings = service->settings();
    ServiceRequest request(settings);
    request.setApiCode(settings.versionApiCode);
    request.client().timeout = std::chrono::seconds(10);
    ASSERT_TRUE(request.send());
    ASSERT_TRUE(request.readResponse().has_value());
    ASSERT_EQ(request.checkSafeCode(), true);

    service.reset();  // the port now refuses
    const SendResult sent = request.send();
    EXPECT_FALSE(sent);
    EXPECT_NE(sent.failure.error, HttpError::None);
    EXPECT_EQ(request.responseBody(), "");
    EXPECT_EQ(request.response().status, 0);
    EXPECT_FALSE(request.readResponse().has_value());
    EXPECT_FALSE(request.checkSafeCode().has_value());
    EXPECT_FALSE(request.checkTime().has_value());
}

// The client and the service's own reading of a request agree, operation
// parameters with characters that a URL would escape included.
TEST(Send, TheServiceSideOpensTheRequestAsSent) {
    LoopbackService service;
    std::optional<OpenResult> opened;
    service.setHandler([&](const ReceivedRequest& received) {
        opened = openRequest(received.rawQuery, service.key(), service.settings().appKey);
        return CannedAnswer{200, ""};
    });

    ServiceRequest request(service.settings());
    request.setApiCode(kCode);
    request.setParam("note", "a+b/c=d&e f%20\xE4\xB8\xAD");
    ASSERT_TRUE(request.send());

    ASSERT_TRUE(opened.has_value());
    const OpenedRequest* accepted = std::get_if<OpenedRequest>(&*opened);
    ASSERT_NE(accepted, nullptr) << "detail: " << std::get<RequestError>(*opened).detail;
    EXPECT_EQ(accepted->safeCode, request.safeCode());
    EXPECT_EQ(accepted->params.at("note"), "a+b/c=d&e f%20\xE4\xB8\xAD");
}

}  // namespace
}  // namespace appcheck
