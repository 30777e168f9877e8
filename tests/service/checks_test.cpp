// Reading the stored answer and the two checks that accept it.

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "service/service_request.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

// The local time most cases start from; service times are written as distances from it.
constexpr std::int64_t kClock = 1700000000;
// The ends of the 64-bit range, where adding or subtracting the 30 seconds carelessly would
// overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A request with a fixed clock whose stored body is set directly, as if an
// exchange had brought it.
class AnsweredRequest : public ServiceRequest {
public:
    AnsweredRequest() : ServiceRequest(settings()) {}
    // Replaces the system clock, so a case can sit exactly on the edge of the window whatever the
    // real time is.
    std::int64_t now() override { return clock; }

    // Seals the text as the service would, so readResponse has to open and parse it; answerRaw
    // stores the body untouched, for bodies that must fail to open.
    void answer(const std::string& jsonText) { responseBody_ = testKey().seal(jsonText); }
    void answerRaw(const std::string& body) { responseBody_ = body; }

    // Open to the tests, which may change it between two checks of the same answer.
    std::int64_t clock = kClock;

private:
    // Static because it runs before the base class is built. The settings are made once and shared
    // by every request here, which saves building them for each case.
    static const ServiceSettings& settings() {
        static const ServiceSettings value = testSettings(testKey(), "http://127.0.0.1:9");
        return value;
    }
};

// The text goes in unquoted, so a caller can pass a number, a quoted string, an array or an object
// as the time.
std::string withTime(const std::string& timeText) { return "{\"time\":" + timeText + "}"; }

TEST(CheckTime, WindowIsThirtySecondsEachWayBothEndsIncluded) {
    const struct {
        std::int64_t offset;
        bool passes;
    } cases[] = {{-31, false}, {-30, true}, {0, true}, {30, true}, {31, false}};
    // At offset 30 the service time is 1700000030 and passes; at 31 it is one second outside. The
    // same holds on the other side, so the limits are included both ways.
    for (const auto& c : cases) {
        AnsweredRequest request;
        request.answer(withTime(std::to_string(kClock + c.offset)));
        ServiceRequest& base = request;  // the check reaches now() through the table
        EXPECT_EQ(base.checkTime(), c.passes) << "service time = local time " << c.offset;
    }
}

// The fraction is dropped before the comparison: 1700000030.9 is 30.9 seconds ahead, yet passes as
// 30. The negative clock tells truncation from floor, which agree for positive times.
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

// The distance between the two ends of the range does not fit in 64 bits, so a plain subtraction
// would be undefined behaviour and might wrap to a small number that passes. The rows 30 and 31
// seconds from an end show that the window keeps its exact width there. 4102444800 is above
// 2147483647; cut to a signed 32-bit number it would become -192522496.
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

// Such a time raises instead of returning false, so a caller of checkTime has to expect
// Json::LogicError. 9223372036854775808 would fit an unsigned 64-bit number, but not the signed
// one the check reads.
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

// jsoncpp reads a missing or null member as 0 and true as 1. Against kClock that is about
// 1700000000 seconds off and fails.
TEST(CheckTime, MissingNullOrBooleanTimeReadsAsSmallNumberAndFails) {
    for (const char* body : {"{}", "{\"time\":null}", "{\"time\":true}", "null"}) {
        AnsweredRequest request;
        request.answer(body);
        EXPECT_FALSE(request.checkTime()) << body;
        // With the clock at 0 the same bodies fall inside the 30 seconds, which shows that they
        // were refused for their value and not for their type.
        request.clock = 0;
        EXPECT_TRUE(request.checkTime()) << body << " reads as 0 or 1";
    }
}

TEST(CheckSafeCode, AcceptsOnlyTheExactNonce) {
    using Make = std::string (*)(const std::string& nonce);
    // Each row is a function of the nonce because every request has its own, known just once the
    // request exists. The near misses guard against a comparison that ignores case, trims spaces,
    // stops at a NUL or compares a part.
    const struct {
        const char* why;
        Make safeCodeJson;
        bool passes;
    } cases[] = {
        {"the nonce", [](const std::string& n) { return "\"" + n + "\""; }, true},
        {"upper case",
         [](const std::string& n) {
             std::string upper = n;
             // Moves a letter down by 32, 'a' (97) to 'A' (65). This is right for a to z alone, so
             // the row relies on a nonce made of lower-case letters.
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
        // The answer is built from the nonce of the same request that then checks it. Null and 5
        // do not raise here: jsoncpp gives them a text form, which simply differs from the nonce.
        request.answer("{\"safe_code\":" + c.safeCodeJson(request.safeCode()) + "}");
        EXPECT_EQ(request.checkSafeCode(), c.passes) << c.why;
    }

    // A well-formed nonce is not enough; it has to be the one this request made, or an answer to
    // one request would do for another.
    AnsweredRequest other;
    AnsweredRequest request;
    request.answer("{\"safe_code\":\"" + other.safeCode() + "\"}");
    EXPECT_FALSE(request.checkSafeCode()) << "another request's nonce";
}

// The missing members read as an empty text and as 0, which match neither the nonce nor a time
// near kClock.
TEST(Checks, BodyWithoutTheMembersFailsBothWithoutRaising) {
    AnsweredRequest request;
    request.answer("{\"code\":200,\"msg\":\"1001\"}");
    EXPECT_FALSE(request.checkSafeCode());
    EXPECT_FALSE(request.checkTime());
}

TEST(Checks, BodyThatDoesNotOpenOrParseFailsBothWithoutRaising) {
    // The rows fail at different stages: some bodies cannot be opened, while "hello" opens and
    // then fails to parse. Each ends as a null value, in which the checks find no members.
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

// Looking up a member by name is allowed on an object or on null; on any other value jsoncpp
// raises. An empty array is no exception.
TEST(Checks, RootThatIsNeitherObjectNorNullRaises) {
    for (const char* body : {"[1,2]", "[]", "5", "\"text\"", "true"}) {
        AnsweredRequest request;
        request.answer(body);
        EXPECT_THROW(request.checkSafeCode(), Json::LogicError) << body;
        EXPECT_THROW(request.checkTime(), Json::LogicError) << body;
    }
}

// Arrays and objects have no text form in jsoncpp, so reading them as the nonce raises, unlike the
// null and the number in the table above.
TEST(Checks, SafeCodeThatIsNoTextRaises) {
    for (const char* safeCode : {"[]", "{}"}) {
        AnsweredRequest request;
        request.answer(std::string("{\"safe_code\":") + safeCode + "}");
        EXPECT_THROW(request.checkSafeCode(), Json::LogicError) << safeCode;
    }
}

// Every block is signed on its own, so the opened text must be one JSON
// value and nothing else: a comment or a tail after the value is where
// blocks spliced in from another answer would hide.
TEST(ReadResponse, OpenedTextMustBeOneStrictJsonValue) {
    const std::string answer = R"({"code":200,"msg":"ok","safe_code":"n","time":1})";
    const struct {
        const char* why;
        std::string text;
        bool parses;
    } cases[] = {
        {"the value alone", answer, true},
        {"whitespace around it", " \t\r\n" + answer + " \r\n\t ", true},
        {"a line comment before", "// note\n" + answer, false},
        {"a block comment between members", R"({"code":200, /* note */ "msg":"ok"})", false},
        {"a block comment before the first member", R"({/* note */"code":200,"msg":"ok"})", false},
        {"a line comment between members", "{\"code\":200, // note\n\"msg\":\"ok\"}", false},
        {"a comment inside an array", R"({"code":200,"msg":"ok","list":[1, /* 2, */ 3]})", false},
        {"a NUL byte between members", std::string(R"({"code":200,)") + '\0' + R"("msg":"ok"})", false},
        {"a NUL byte, then a spliced tail", answer + std::string(1, '\0') + R"({"code":500})", false},
        {"a line comment after", answer + "// note", false},
        {"a second object after", answer + R"({"code":500,"msg":"old"})", false},
        {"text after", answer + "garbage", false},
        {"a NUL byte after", answer + std::string(1, '\0'), false},
        {"a closing brace too many", answer + "}", false},
        {"a trailing comma", R"({"code":200,})", false},
        {"a byte-order mark", "\xEF\xBB\xBF" + answer, false},
        {"single quotes", "{'code':200}", false},
        {"nothing", "", false},
        {"a slash outside strings", R"({"code":200,"msg":"ok"}/)", false},
        {"comment marks inside a string are text", R"({"code":200,"msg":"ok","note":"/* not */ // a comment"})", true},
        {"escaped quotes inside a string", R"({"code":200,"msg":"ok","note":"\"}/*\\"})", true},
    };
    for (const auto& c : cases) {
        AnsweredRequest request;
        request.answer(c.text);
        const Json::Value response = request.readResponse();
        // A refused text must give null, not the part that was read before the error. In the row
        // with one brace too many the first object is complete and still has to be dropped.
        if (c.parses) {
            ASSERT_TRUE(response.isObject()) << c.why;
            EXPECT_EQ(response["code"].asInt(), 200) << c.why;
            EXPECT_EQ(response["msg"].asString(), "ok") << c.why;
        } else {
            EXPECT_TRUE(response.isNull()) << c.why;
            // The refusal carries through to the check, which sees no nonce in the null value.
            EXPECT_FALSE(request.checkSafeCode()) << c.why;
        }
    }
}

// The root need not be an object: any other value is read, and reading a
// member of it then raises, as the queries expect.
TEST(ReadResponse, AnyValueIsAStrictDocument) {
    // One request serves all the texts, since answer() overwrites the stored body and readResponse
    // reads it anew.
    AnsweredRequest request;
    for (const char* text : {"[1,2,3]", "5", "\"text\"", "true"}) {
        request.answer(text);
        const Json::Value response = request.readResponse();
        EXPECT_FALSE(response.isNull()) << text;
        EXPECT_FALSE(response.isObject()) << text;
    }
    // A proper null document looks the same to the caller as a body that failed to open or parse.
    request.answer("null");
    EXPECT_TRUE(request.readResponse().isNull());
}

TEST(ReadResponse, OpenedTextIsParsedWholeNulBytesIncluded) {
    AnsweredRequest request;
    // The length is spelled out because the constructor would otherwise stop at the NUL, after 20
    // of the 24 characters.
    request.answer(std::string("{\"code\":200,\"msg\":\"a\0b\"}", 24));
    const Json::Value response = request.readResponse();
    ASSERT_TRUE(response.isObject());
    // Again with a length: all 3 characters have to come back, so the text was not cut at the NUL
    // on its way through sealing, opening and parsing.
    EXPECT_EQ(response["msg"].asString(), std::string("a\0b", 3));
}

TEST(ReadResponse, NestingBeyondTheReadersLimitRaises) {
    AnsweredRequest request;
    // The brackets are not closed, but an ordinary syntax error would give null. The exception
    // shows that the depth limit was reached first, so callers of readResponse have to expect it.
    request.answer(std::string(2000, '['));
    EXPECT_THROW(request.readResponse(), std::exception);
}

// A 1024-bit pair with public exponent 3, as a service might have made it.
PrivateKey exponentThreeKey() {
    // Each OpenSSL object gets an owner with its matching free function, so the throws below leak
    // nothing.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> three(BN_new(), BN_free);
    EVP_PKEY* made = nullptr;
    // The order is fixed: the context must be set up for key generation before it takes the key
    // size and exponent, and both must be set before the key is made. The chain stops at the first
    // failure, so a null context or number is not used.
    if (!context || !three || BN_set_word(three.get(), 3) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), three.get()) != 1 ||
        EVP_PKEY_generate(context.get(), &made) != 1) {
        throw std::runtime_error("RSA key generation failed");
    }
    // Generation hands over a raw pointer, which is taken into ownership as soon as it is known to
    // be good.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher and password arguments write the key unencrypted, so fromPem needs no
    // password.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("writing the key failed");
    }
    char* data = nullptr;
    // data points into the memory of the BIO and has no terminating NUL. The string is made with
    // the length, while the BIO still exists.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return PrivateKey::fromPem(std::string(data, static_cast<std::size_t>(length))).value();
}

// With a key that lets anyone make blocks that open, no request bytes leave
// the client, and an answer sealed with that key is not opened either.
TEST(WeakServiceKey, NothingIsSentAndNothingOpened) {
    const PrivateKey e3 = exponentThreeKey();
    // The first key has a 1024-bit modulus, so its exponent is what has to be refused; the second
    // is refused for its size.
    const struct {
        const char* why;
        PrivateKey key;
    } cases[] = {
        {"exponent 3", e3},
        {"512-bit modulus", PrivateKey::generate(512)},
    };
    for (const auto& c : cases) {
        LoopbackService service;
        // A copy with one change, the public key. The address still leads to the running service,
        // so a request that did go out would be counted.
        ServiceSettings weak = service.settings();
        weak.publicKey = c.key.publicPem();
        ServiceRequest request(weak);
        request.setApiCode(weak.versionApiCode);

        // Captures the message that send() prints. googletest allows one capture at a time, so
        // this one is read before the next begins.
        testing::internal::CaptureStderr();
        const bool sent = request.send();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(sent) << c.why;
        // The refusal has to come before the exchange: a failed send that had reached the service
        // would show up here.
        EXPECT_EQ(service.requestCount(), 0) << c.why;
        // Checks the start of the output alone, so further lines may follow the message.
        EXPECT_EQ(errors.rfind("无法加载RSA公钥\n", 0), 0u) << c.why << ": " << errors;

        testing::internal::CaptureStderr();
        // The text is sealed with the private half of the configured key, so the pair matches and
        // the empty result comes from refusing the key.
        EXPECT_EQ(request.decrypt(c.key.seal(R"({"code":200})")), "") << c.why;
        // Ends the second capture and drops its text, which keeps it out of the test output.
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace appcheck
