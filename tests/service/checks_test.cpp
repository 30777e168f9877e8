// Reading the stored answer and the two checks that accept it.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "service/service_request.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

constexpr std::int64_t kClock = 1700000000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A request with a fixed clock whose stored body is set directly, as if an
// exchange had brought it.
class AnsweredRequest : public ServiceRequest {
public:
    AnsweredRequest() : ServiceRequest(settings()) {}
    std::int64_t now() override { return clock; }

    void answer(const std::string& jsonText) { responseBody_ = testKey().seal(jsonText); }
    void answerRaw(const std::string& body) { responseBody_ = body; }

    std::int64_t clock = kClock;

private:
    static const ServiceSettings& settings() {
        static const ServiceSettings value = testSettings(testKey(), "http://127.0.0.1:9");
        return value;
    }
};

std::string withTime(const std::string& timeText) { return "{\"time\":" + timeText + "}"; }

TEST(CheckTime, WindowIsThirtySecondsEachWayBothEndsIncluded) {
    const struct {
        std::int64_t offset;
        bool passes;
    } cases[] = {{-31, false}, {-30, true}, {0, true}, {30, true}, {31, false}};
    for (const auto& c : cases) {
        AnsweredRequest request;
        request.answer(withTime(std::to_string(kClock + c.offset)));
        ServiceRequest& base = request;  // the check reaches now() through the table
        EXPECT_EQ(base.checkTime(), c.passes) << "service time = local time " << c.offset;
    }
}

TEST(CheckTime, RealTimeIsTruncatedTowardZero) {
    const struct {
        std::int64_t clock;
        const char* time;
        bool passes;
    } cases[] = {
        {kClock, "1700000030.9", true},    // reads 1700000030
        {kClock, "1700000031.0", false},
        {kClock, "1699999970.5", true},    // reads 1699999970
        {kClock, "1699999969.9", false},   // reads 1699999969, not rounded up
        {-100, "-130.9", true},            // toward zero: -130, where floor would give -131
        {-100, "-131.1", false},
        {kClock, "1.7e9", true},
    };
    for (const auto& c : cases) {
        AnsweredRequest request;
        request.clock = c.clock;
        request.answer(withTime(c.time));
        EXPECT_EQ(request.checkTime(), c.passes) << "time " << c.time << " at clock " << c.clock;
    }
}

TEST(CheckTime, ExtremeTimesAndClocksDoNotOverflow) {
    const struct {
        std::int64_t clock;
        const char* time;
        bool passes;
    } cases[] = {
        {kMax, "9223372036854775807", true},
        {kMax - 30, "9223372036854775807", true},
        {kMax - 31, "9223372036854775807", false},
        {kMin, "-9223372036854775808", true},
        {kMin + 30, "-9223372036854775808", true},
        {kMin + 31, "-9223372036854775808", false},
        {kMin, "9223372036854775807", false},
        {kMax, "-9223372036854775808", false},
        {kClock, "9223372036854775807", false},
        {kClock, "-9223372036854775808", false},
        {kClock, "4102444800", false},  // a 2100 time is read whole, not wrapped
        {4102444800, "4102444800", true},
    };
    for (const auto& c : cases) {
        AnsweredRequest request;
        request.clock = c.clock;
        request.answer(withTime(c.time));
        EXPECT_EQ(request.checkTime(), c.passes) << "time " << c.time << " at clock " << c.clock;
    }
}

TEST(CheckTime, TimeThatIsNoSixtyFourBitNumberRaises) {
    const char* cases[] = {
        "\"1700000000\"",          // a text, even a numeric one
        "[1700000000]",
        "{\"t\":1700000000}",
        "9223372036854775808",     // one past the 64-bit range
        "9223372036854775808.0",   // 2^63 as a real
        "1e300",
        "-1e300",
    };
    for (const char* time : cases) {
        AnsweredRequest request;
        request.answer(withTime(time));
        EXPECT_THROW(request.checkTime(), Json::LogicError) << "time " << time;
    }
}

TEST(CheckTime, MissingNullOrBooleanTimeReadsAsSmallNumberAndFails) {
    for (const char* body : {"{}", "{\"time\":null}", "{\"time\":true}", "null"}) {
        AnsweredRequest request;
        request.answer(body);
        EXPECT_FALSE(request.checkTime()) << body;
        request.clock = 0;
        EXPECT_TRUE(request.checkTime()) << body << " reads as 0 or 1";
    }
}

TEST(CheckSafeCode, AcceptsOnlyTheExactNonce) {
    using Make = std::string (*)(const std::string& nonce);
    const struct {
        const char* why;
        Make safeCodeJson;
        bool passes;
    } cases[] = {
        {"the nonce", [](const std::string& n) { return "\"" + n + "\""; }, true},
        {"upper case",
         [](const std::string& n) {
             std::string upper = n;
             for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
             return "\"" + upper + "\"";
         },
         false},
        {"trailing space", [](const std::string& n) { return "\"" + n + " \""; }, false},
        {"leading space", [](const std::string& n) { return "\" " + n + "\""; }, false},
        {"trailing NUL", [](const std::string& n) { return "\"" + n + "\\u0000\""; }, false},
        {"one character short", [](const std::string& n) { return "\"" + n.substr(1) + "\""; }, false},
        {"one character changed",
         [](const std::string& n) { return "\"" + std::string(n[0] == 'a' ? "b" : "a") + n.substr(1) + "\""; },
         false},
        {"empty", [](const std::string&) { return std::string("\"\""); }, false},
        {"null", [](const std::string&) { return std::string("null"); }, false},
        {"a number", [](const std::string&) { return std::string("5"); }, false},
    };
    for (const auto& c : cases) {
        AnsweredRequest request;
        request.answer("{\"safe_code\":" + c.safeCodeJson(request.safeCode()) + "}");
        EXPECT_EQ(request.checkSafeCode(), c.passes) << c.why;
    }

    AnsweredRequest other;
    AnsweredRequest request;
    request.answer("{\"safe_code\":\"" + other.safeCode() + "\"}");
    EXPECT_FALSE(request.checkSafeCode()) << "another request's nonce";
}

TEST(Checks, BodyWithoutTheMembersFailsBothWithoutRaising) {
    AnsweredRequest request;
    request.answer("{\"code\":200,\"msg\":\"1001\"}");
    EXPECT_FALSE(request.checkSafeCode());
    EXPECT_FALSE(request.checkTime());
}

TEST(Checks, BodyThatDoesNotOpenOrParseFailsBothWithoutRaising) {
    const struct {
        const char* why;
        std::string body;
    } cases[] = {
        {"nothing stored", ""},
        {"plain text", "not base64 at all"},
        {"sealed text that is no JSON", testKey().seal("hello")},
        {"one block cut short", testKey().seal("{}").substr(0, 100)},
    };
    for (const auto& c : cases) {
        AnsweredRequest request;
        request.answerRaw(c.body);
        EXPECT_TRUE(request.readResponse().isNull()) << c.why;
        EXPECT_FALSE(request.checkSafeCode()) << c.why;
        EXPECT_FALSE(request.checkTime()) << c.why;
    }
}

TEST(Checks, RootThatIsNeitherObjectNorNullRaises) {
    for (const char* body : {"[1,2]", "[]", "5", "\"text\"", "true"}) {
        AnsweredRequest request;
        request.answer(body);
        EXPECT_THROW(request.checkSafeCode(), Json::LogicError) << body;
        EXPECT_THROW(request.checkTime(), Json::LogicError) << body;
    }
}

TEST(Checks, SafeCodeThatIsNoTextRaises) {
    for (const char* safeCode : {"[]", "{}"}) {
        AnsweredRequest request;
        request.answer(std::string("{\"safe_code\":") + safeCode + "}");
        EXPECT_THROW(request.checkSafeCode(), Json::LogicError) << safeCode;
    }
}

TEST(ReadResponse, ParsesAsTheClassicReaderDoes) {
    AnsweredRequest request;
    request.answer("// leading comment\n{\"code\":200, /* inline */ \"msg\":\"ok\"}");
    const Json::Value withComments = request.readResponse();
    EXPECT_EQ(withComments["code"].asInt(), 200);
    EXPECT_EQ(withComments["msg"].asString(), "ok");

    request.answer("[1,2,3]");
    EXPECT_TRUE(request.readResponse().isArray()) << "any value is a document";

    request.answer("{\"code\":200,}");
    EXPECT_TRUE(request.readResponse().isNull()) << "no trailing commas";

    request.answer("\xEF\xBB\xBF{\"code\":200}");
    EXPECT_TRUE(request.readResponse().isNull()) << "no byte-order mark";
}

TEST(ReadResponse, OpenedTextIsParsedWholeNulBytesIncluded) {
    AnsweredRequest request;
    request.answer(std::string("{\"code\":200,\"msg\":\"a\0b\"}", 24));
    const Json::Value response = request.readResponse();
    ASSERT_TRUE(response.isObject());
    EXPECT_EQ(response["msg"].asString(), std::string("a\0b", 3));
}

TEST(ReadResponse, NestingBeyondTheReadersLimitRaises) {
    AnsweredRequest request;
    request.answer(std::string(2000, '['));
    EXPECT_THROW(request.readResponse(), std::exception);
}

}  // namespace
}  // namespace appcheck
