// send: one signed request to a loopback service and the stored answer.

#include <chrono>
#include <optional>
#include <variant>
#include <string>

#include <gtest/gtest.h>

#include "primitives/clock.h"
#include "service/service_request.h"
#include "serviceside/dev_service.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

// Letters and digits only, so the code reads the same inside the URL and after the service has
// parsed it; the URL comparison below relies on that.
constexpr const char* kCode = "0123456789ABCDEF";

TEST(Send, SendsTheSignedTextAndStoresTheBodyAsReceived) {
    LoopbackService service;
    // Sealed once, before the handler is set, so the same string is answered and compared below.
    // It carries neither safe_code nor time: send has to store a body, not judge it.
    const std::string body = service.seal("{\"code\":200}");
    service.setHandler([&](const ReceivedRequest&) { return CannedAnswer{200, body}; });

    ServiceRequest request(service.settings());
    request.setApiCode(kCode);
    // The clock is read on both sides of send, so the sent time is checked as a range: with 100
    // before and 101 after, both 100 and 101 pass.
    const std::int64_t before = now();
    ASSERT_TRUE(request.send());
    const std::int64_t after = now();

    EXPECT_EQ(request.responseBody(), body);
    // Fatal on a mismatch, because front() on an empty list is undefined behaviour.
    ASSERT_EQ(service.requestCount(), 1);
    const ReceivedRequest seen = service.received().front();
    EXPECT_EQ(seen.apiCode, kCode);
    // An exact length, so a field added, dropped or encoded to another size fails here even when
    // the service could still read the request.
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
    // The body is not sealed. A true result from send means that an answer came; its status and
    // content are left to the caller.
    service.setHandler([](const ReceivedRequest&) { return CannedAnswer{500, "oops"}; });
    ServiceRequest request(service.settings());
    request.setApiCode(kCode);
    EXPECT_TRUE(request.send());
    EXPECT_EQ(request.response().status, 500);
    EXPECT_EQ(request.responseBody(), "oops");
}

TEST(Send, NoServiceFailsAndLeavesTheBodyEmpty) {
    const Refuser refusing("127.0.0.1");
    const ServiceSettings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    ServiceRequest request(settings);
    request.setApiCode(kCode);
    // An upper bound for a machine where the refusal is slow to arrive; a refused connection
    // normally fails long before it.
    request.client().timeout = std::chrono::seconds(10);
    EXPECT_FALSE(request.send());
    EXPECT_EQ(request.responseBody(), "");
}

// A key that does not load makes every encrypted value empty; such a
// request could only be refused, so none is sent and send reports failure.
TEST(Send, AKeyThatDoesNotLoadSendsNothing) {
    LoopbackService service;
    ServiceSettings broken = service.settings();
    // The PEM markers are intact and only the content between them is no key, so the failure comes
    // from loading the key.
    broken.publicKey = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----";
    ServiceRequest request(broken);
    request.setApiCode(kCode);

    // The capture covers just the send call; GetCapturedStderr returns the text and also ends the
    // capture.
    testing::internal::CaptureStderr();
    const bool sent = request.send();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(sent);
    EXPECT_EQ(service.requestCount(), 0);
    EXPECT_EQ(request.request().url, "");
    EXPECT_EQ(request.responseBody(), "");
    EXPECT_NE(errors.find("无法加载RSA公钥"), std::string::npos) << errors;
}

TEST(Send, AnswerOfAnHonestServicePassesEveryCheck) {
    LoopbackService service;
    ServiceRequest request(service.settings());
    // No handler is set, so the service gives its default answer, which for this code carries
    // kVersionMsg.
    request.setApiCode(service.settings().versionApiCode);
    ASSERT_TRUE(request.send());
    Json::Value response = request.readResponse();
    EXPECT_EQ(response["code"].asInt(), 200);
    EXPECT_EQ(response["msg"].asString(), LoopbackService::kVersionMsg);
    EXPECT_TRUE(request.checkSafeCode());
    EXPECT_TRUE(request.checkTime());
    // The checks read the stored body again and change nothing.
    EXPECT_TRUE(request.checkSafeCode());
}

// The client and the service's own reading of a request agree, operation
// parameters with characters that a URL would escape included.
TEST(Send, TheServiceSideOpensTheRequestAsSent) {
    LoopbackService service;
    std::optional<OpenResult> opened;
    service.setHandler([&](const ReceivedRequest& received) {
        // Written while send waits for the answer, so the result is in place once send has
        // returned true.
        opened = openRequest(received.rawQuery, service.key(), service.settings().appKey);
        return CannedAnswer{200, ""};
    });

    ServiceRequest request(service.settings());
    request.setApiCode(kCode);
    // Decoding once too often would show here: "%20" would become a space, and "+" could too. The
    // last three bytes are one UTF-8 character.
    request.setParam("note", "a+b/c=d&e f%20\xE4\xB8\xAD");
    ASSERT_TRUE(request.send());

    ASSERT_TRUE(opened.has_value());
    const OpenedRequest* accepted = std::get_if<OpenedRequest>(&*opened);
    // The detail is read only when the assertion fails, which is when the variant holds a
    // RequestError; on success that std::get would throw.
    ASSERT_NE(accepted, nullptr) << "detail: " << std::get<RequestError>(*opened).detail;
    EXPECT_EQ(accepted->safeCode, request.safeCode());
    EXPECT_EQ(accepted->params.at("note"), "a+b/c=d&e f%20\xE4\xB8\xAD");
}

}  // namespace
}  // namespace appcheck
