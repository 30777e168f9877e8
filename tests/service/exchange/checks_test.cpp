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

#include "service/exchange/service_request.h"
#include "tests/support/queries.h"
#include "tests/support/service_fixture.h"
#include "tests/support/simulated_environment.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

// Checks how a request reads a stored answer: opening it, parsing it as strict JSON, comparing its
// nonce and placing its time in a window around the local clock. AnsweredRequest stores an answer
// directly, sealed with the test key or raw, under a simulated clock and a seeded nonce, so these
// tests need no network. The answer must be stored before readResponse, checkSafeCode or checkTime
// is called; the two checks pass on the reader's error when it could not be opened or parsed. The
// last test turns to the key itself and shows weak ones refused before any request exists.
constexpr std::int64_t kClock = 1700000000;
// The ends of the 64-bit range, where adding the window to a clock or subtracting two times would
// overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A request on the client's path with a fixed clock, whose answer is set
// directly, as if an exchange had brought it.
struct AnsweredRequest {
    // seed: the random numbers the nonce is drawn from.
    explicit AnsweredRequest(std::uint64_t seed = 1) : environment(seed), path(settings(), environment) {
        // Set in the body, once environment and path exist; each test starts at this clock unless
        // it calls setClock.
        environment.setWallSeconds(kClock);
    }

    // Sealed with the key whose public half is in settings(), so the request can open it and a
    // failure comes from the text inside.
    void answer(const std::string& jsonText) { answerRaw(testKey().seal(jsonText)); }
    // The request's own nonce is handed over with the body, which marks the answer as the one to
    // this request. The body goes in unsealed, for answers that must not open.
    void answerRaw(const std::string& body) { path.request.takeAnswer(path.request.safeCode(), body); }
    // Works before or after an answer is stored: checkTime reads the clock when it is called, so
    // the same answer can be judged at two times.
    void setClock(std::int64_t clock) { environment.setWallSeconds(clock); }

    // Members are built in this order: path takes the environment, and request refers into path,
    // so neither may move above what it depends on.
    SimulatedEnvironment environment;
    ClientPath path;
    ServiceRequest& request = path.request;

private:
    // Static so that the constructor's initializer list can call it before any member exists. The
    // settings are built once and shared; the address is never contacted, since answers are set
    // directly.
    static const Settings& settings() {
        static const Settings value = testSettings(testKey(), "http://127.0.0.1:9");
        return value;
    }
};

// The text goes in without quotes, so the caller chooses the JSON type: 1700000000 makes a number,
// "\"1700000000\"" a text.
std::string withTime(const std::string& timeText) { return "{\"time\":" + timeText + "}"; }

// Whether the time was read and is within the window; a check that could
// not read it fails the test.
bool inWindow(const Result<ClockReading>& reading) {
    EXPECT_TRUE(reading.has_value()) << reading.error();
    // An unread time returns false, but the expectation above has already failed the test, so a
    // case that expects false cannot pass merely because the time was unreadable.
    return reading.has_value() && reading->withinWindow;
}

// rfind limited to position 0 compares the start only and does not search the rest of the text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The table sits on both edges: 1699999970 and 1700000030 are accepted at clock 1700000000, one
// second further out on either side is not.
TEST(CheckTime, WindowIsThirtySecondsEachWayBothEndsIncluded) {
    const struct {
        std::int64_t offset;
        bool passes;
    } cases[] = {{-31, false}, {-30, true}, {0, true}, {30, true}, {31, false}};
    for (const auto& c : cases) {
        // A new request for each row, so no answer or reading from the row before can decide this
        // one.
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.answer(withTime(std::to_string(kClock + c.offset)));
        const Result<ClockReading> reading = request.checkTime();
        EXPECT_EQ(inWindow(reading), c.passes) << "service time = local time " << c.offset;
        // The offset can be read only when there is a value. It is expected outside the window
        // too, as -31 and 31 show.
        if (reading) {
            EXPECT_EQ(reading->offsetSeconds, c.offset);
        }
    }
}

// The fraction is dropped before the window is applied. A time 30.9 s ahead becomes 30 and passes,
// while one 30.1 s behind, 1699999969.9, becomes 1699999969, which is 31 s behind, and fails.
TEST(CheckTime, RealTimeIsTruncatedTowardZero) {
    const struct {
        std::int64_t clock;
        // Kept as text so that the fraction or exponent reaches the parser exactly as written.
        const char* time;
        bool passes;
    } cases[] = {
        {kClock, "1700000030.9", true},                                   // reads 1700000030
        {kClock, "1700000031.0", false}, {kClock, "1699999970.5", true},  // reads 1699999970
        {kClock, "1699999969.9", false},                                  // reads 1699999969, not rounded up
        {-100, "-130.9", true},  // toward zero: -130, where floor would give -131
        {-100, "-131.1", false},         {kClock, "1.7e9", true},
    };
    for (const auto& c : cases) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.setClock(c.clock);
        answered.answer(withTime(c.time));
        EXPECT_EQ(inWindow(request.checkTime()), c.passes) << "time " << c.time << " at clock " << c.clock;
    }
}

// Signed overflow is undefined, so neither the clock plus 30 nor the plain difference may be
// computed blindly: at kMax the first overflows, and between kMin and kMax the difference is 2^64
// - 1. The rows at 30 and 31 from each end show that the window keeps its exact edges there.
// 4102444800 lies above the signed 32-bit limit of 2147483647.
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
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.setClock(c.clock);
        answered.answer(withTime(c.time));
        EXPECT_EQ(inWindow(request.checkTime()), c.passes) << "time " << c.time << " at clock " << c.clock;
    }
}

TEST(CheckTime, TimeThatIsNoSixtyFourBitNumberFailsWithItsReason) {
    // 9223372036854775808 still fits an unsigned 64-bit number, so it has to be refused for
    // leaving the signed range. As a real it is the first value outside: 2^63 - 1 converted to
    // double rounds up to 2^63, so comparing against the converted maximum would let it through.
    const char* cases[] = {
        "\"1700000000\"",  // a text, even a numeric one
        "[1700000000]",
        "{\"t\":1700000000}",
        "9223372036854775808",    // one past the 64-bit range
        "9223372036854775808.0",  // 2^63 as a real
        "1e300",
        "-1e300",
    };
    for (const char* time : cases) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.answer(withTime(time));
        const Result<ClockReading> reading = request.checkTime();
        EXPECT_FALSE(reading.has_value()) << "time " << time;
        // A wrong type and a number out of range give the same reason, so a caller cannot tell
        // them apart by it.
        EXPECT_EQ(reading.error(), "the answer's time is not a 64-bit count of seconds") << "time " << time;
    }
}

// The offset says how far off the service's clock is, whichever way, and
// saturates where the difference leaves 64 bits.
TEST(CheckTime, OffsetIsServiceTimeMinusLocalTimeSaturating) {
    // With the clock at -1 and the largest time the difference is 2^63, just one too many, and is
    // held at kMax. From kMin to the largest time it is 2^64 - 1, held at kMax as well; the
    // reverse is held at kMin.
    const struct {
        std::int64_t clock;
        const char* time;
        std::int64_t offset;
    } cases[] = {
        {kClock, "1700000047", 47},           {kClock, "1699999953", -47},       {kMin, "9223372036854775807", kMax},
        {kMax, "-9223372036854775808", kMin}, {-1, "9223372036854775807", kMax},
    };
    for (const auto& c : cases) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.setClock(c.clock);
        answered.answer(withTime(c.time));
        const Result<ClockReading> reading = request.checkTime();
        // Stops before the offset is read from a result that has none.
        ASSERT_TRUE(reading.has_value()) << c.time;
        EXPECT_EQ(reading->offsetSeconds, c.offset) << "time " << c.time << " at clock " << c.clock;
    }
}

TEST(CheckTime, MissingNullOrBooleanTimeReadsAsSmallNumberAndFails) {
    for (const char* body : {"{}", "{\"time\":null}", "{\"time\":true}", "null"}) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.answer(body);
        EXPECT_FALSE(inWindow(request.checkTime())) << body;
        // Only the clock moves, the stored answer stays. At 0 the offset is 0 or 1, inside the
        // window, which shows that the value was read as a number.
        answered.setClock(0);
        EXPECT_TRUE(inWindow(request.checkTime())) << body << " reads as 0 or 1";
    }
}

TEST(CheckSafeCode, AcceptsOnlyTheExactNonce) {
    using Make = std::string (*)(const std::string& nonce);
    // Each row builds its JSON value from the nonce at run time, since the nonce is drawn when the
    // request is made. The trailing NUL row would pass a comparison that stops at the first NUL,
    // so the lengths have to count. Null and a number are expected as a plain mismatch, unlike the
    // array and object in SafeCodeThatIsNoTextFails.
    const struct {
        const char* why;
        Make safeCodeJson;
        bool passes;
    } cases[] = {
        {"the nonce", [](const std::string& n) { return "\"" + n + "\""; }, true},
        {"upper case",
         [](const std::string& n) {
             std::string upper = n;
             // Relies on the nonce being lower-case ASCII letters; the shift would turn a digit
             // into an unrelated character.
             for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
             return "\"" + upper + "\"";
         },
         false},
        {"trailing space", [](const std::string& n) { return "\"" + n + " \""; }, false},
        {"leading space", [](const std::string& n) { return "\" " + n + "\""; }, false},
        {"trailing NUL", [](const std::string& n) { return "\"" + n + "\\u0000\""; }, false},
        {"one character short", [](const std::string& n) { return "\"" + n.substr(1) + "\""; }, false},
        {"one character changed",
         [](const std::string& n) { return "\"" + std::string(n[0] == 'a' ? "b" : "a") + n.substr(1) + "\""; }, false},
        {"empty", [](const std::string&) { return std::string("\"\""); }, false},
        {"null", [](const std::string&) { return std::string("null"); }, false},
        {"a number", [](const std::string&) { return std::string("5"); }, false},
    };
    for (const auto& c : cases) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.answer("{\"safe_code\":" + c.safeCodeJson(request.safeCode()) + "}");
        EXPECT_EQ(request.checkSafeCode(), c.passes) << c.why;
    }

    // Seed 2 against the default 1 gives a different nonce of the same form, so only its value can
    // make the check fail.
    AnsweredRequest other(2);
    AnsweredRequest answered;
    ServiceRequest& request = answered.request;
    answered.answer("{\"safe_code\":\"" + other.request.safeCode() + "\"}");
    EXPECT_EQ(request.checkSafeCode(), false) << "another request's nonce";
}

TEST(Checks, BodyWithoutTheMembersFailsBoth) {
    AnsweredRequest answered;
    ServiceRequest& request = answered.request;
    // Missing members are not an error here: the nonce merely does not match, and the time reads
    // as 0, far outside the window.
    answered.answer("{\"code\":200,\"msg\":\"1001\"}");
    EXPECT_EQ(request.checkSafeCode(), false);
    EXPECT_FALSE(inWindow(request.checkTime()));
}

// An answer that cannot be read gives no check a value: each fails with
// the reason the answer could not be read.
TEST(Checks, BodyThatDoesNotOpenOrParseFailsBothWithItsReason) {
    // In the last row 100 Base64 characters decode to 100 / 4 * 3 = 75 bytes. Because 100 is a
    // multiple of 4 the text is still valid Base64, so the size is what refuses it, not the
    // encoding.
    const struct {
        const char* why;
        std::string body;
        std::string reason;
    } cases[] = {
        {"nothing stored", "", "the answer is 0 bytes"},
        {"plain text", "not base64 at all", "the answer is not one line of canonical Base64"},
        {"sealed text that is no JSON", testKey().seal("hello"), "the opened answer is not one strict JSON value"},
        {"one block cut short", testKey().seal("{}").substr(0, 100), "the answer is 75 bytes"},
    };
    for (const auto& c : cases) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        // Stored raw because these bodies are already in their final form; sealing them again
        // would turn each into an answer that opens.
        answered.answerRaw(c.body);
        const Result<Json::Value>& response = request.readResponse();
        EXPECT_FALSE(response.has_value()) << c.why;
        EXPECT_TRUE(startsWith(response.error(), c.reason)) << c.why << ": " << response.error();
        const Result<bool> nonce = request.checkSafeCode();
        const Result<ClockReading> clock = request.checkTime();
        EXPECT_FALSE(nonce.has_value()) << c.why;
        EXPECT_FALSE(clock.has_value()) << c.why;
        EXPECT_EQ(nonce.error(), response.error()) << c.why;
        EXPECT_EQ(clock.error(), response.error()) << c.why;
    }
}

TEST(Checks, RootThatIsNeitherObjectNorNullFailsBoth) {
    // null is left out on purpose: as a root it reads like an object without members, which
    // MissingNullOrBooleanTimeReadsAsSmallNumberAndFails covers.
    for (const char* body : {"[1,2]", "[]", "5", "\"text\"", "true"}) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.answer(body);
        EXPECT_EQ(request.checkSafeCode().error(), "the answer is not a JSON object") << body;
        EXPECT_EQ(request.checkTime().error(), "the answer is not a JSON object") << body;
    }
}

TEST(Checks, SafeCodeThatIsNoTextFails) {
    // An array or object cannot be taken as a text, so the check yields an error rather than
    // false.
    for (const char* safeCode : {"[]", "{}"}) {
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.answer(std::string("{\"safe_code\":") + safeCode + "}");
        const Result<bool> nonce = request.checkSafeCode();
        EXPECT_FALSE(nonce.has_value()) << safeCode;
        EXPECT_EQ(nonce.error(), "the answer's safe_code is not a text") << safeCode;
    }
}

// Every block is signed on its own, so the opened text must be one JSON
// value and nothing else: a comment or a tail after the value is where
// blocks spliced in from another answer would hide.
TEST(ReadResponse, OpenedTextMustBeOneStrictJsonValue) {
    // The base that most rows extend; its code 200 and msg ok are what the rows that parse are
    // checked for.
    const std::string answer = R"({"code":200,"msg":"ok","safe_code":"n","time":1})";
    // The tail rows begin with a complete, valid value, so a parser that stops after the first
    // value would accept them. std::string(1, '\0') is used because appending "\0" as a C string
    // would add nothing. The last two rows guard the other side: comment marks, braces and escaped
    // quotes inside a string are content and must not be refused.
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
        AnsweredRequest answered;
        ServiceRequest& request = answered.request;
        answered.answer(c.text);
        const Result<Json::Value>& response = request.readResponse();
        if (c.parses) {
            // Has to hold before the members are read below: without a value there is nothing to
            // dereference.
            ASSERT_TRUE(response.has_value() && response->isObject()) << c.why << ": " << response.error();
            EXPECT_EQ((*response)["code"].asInt(), 200) << c.why;
            EXPECT_EQ((*response)["msg"].asString(), "ok") << c.why;
        } else {
            EXPECT_FALSE(response.has_value()) << c.why;
            // Text that does not parse must leave the nonce check without a value too, not with
            // false, which would read as a nonce that was compared.
            EXPECT_FALSE(request.checkSafeCode().has_value()) << c.why;
        }
    }
}

// The root need not be an object to be read: the checks then say it is
// not one.
TEST(ReadResponse, AnyValueIsAStrictDocument) {
    // One request takes each text in turn, so every call to answer has to replace the reading of
    // the one before.
    AnsweredRequest answered;
    ServiceRequest& request = answered.request;
    for (const char* text : {"[1,2,3]", "5", "\"text\"", "true"}) {
        answered.answer(text);
        const Result<Json::Value>& response = request.readResponse();
        ASSERT_TRUE(response.has_value()) << text;
        EXPECT_FALSE(response->isNull()) << text;
        EXPECT_FALSE(response->isObject()) << text;
    }
    // The last text differs in kind from the others: a reading kept from an earlier one would not
    // be null and would fail here.
    answered.answer("null");
    ASSERT_TRUE(request.readResponse().has_value());
    EXPECT_TRUE(request.readResponse()->isNull());
}

TEST(ReadResponse, OpenedTextIsParsedWholeNulBytesIncluded) {
    AnsweredRequest answered;
    ServiceRequest& request = answered.request;
    // The length of 24 counts the NUL, which is the 21st byte; without it the string would end
    // there. Inside a JSON string a raw NUL is kept, while between members or after the value it
    // is refused.
    answered.answer(std::string("{\"code\":200,\"msg\":\"a\0b\"}", 24));
    const Result<Json::Value>& response = request.readResponse();
    ASSERT_TRUE(response.has_value() && response->isObject());
    EXPECT_EQ((*response)["msg"].asString(), std::string("a\0b", 3));
}

TEST(ReadResponse, NestingBeyondTheReadersLimitFailsWithItsReason) {
    AnsweredRequest answered;
    ServiceRequest& request = answered.request;
    // The brackets are never closed, so this is not valid JSON either. The expected reason differs
    // from the one for text that is not strict JSON, which shows that the depth stops the reading
    // first.
    answered.answer(std::string(2000, '['));
    const Result<Json::Value>& response = request.readResponse();
    EXPECT_FALSE(response.has_value());
    EXPECT_TRUE(startsWith(response.error(), "the opened answer cannot be read: ")) << response.error();
}

// A 1024-bit pair with public exponent 3, as a service might have made it.
PrivateKey exponentThreeKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    // Owned here throughout: the set1 call below copies the exponent and does not take it over.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> three(BN_new(), BN_free);
    EVP_PKEY* made = nullptr;
    // The conditions run left to right and stop at the first failure, which keeps the required
    // order: initialise, set the size and exponent, then generate. Nothing has been generated when
    // this throws, so made needs no freeing.
    if (!context || !three || BN_set_word(three.get(), 3) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), three.get()) != 1 ||
        EVP_PKEY_generate(context.get(), &made) != 1) {
        throw std::runtime_error("RSA key generation failed");
    }
    // Takes ownership at once, so the key is freed even if writing it fails below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("writing the key failed");
    }
    char* data = nullptr;
    // Yields a pointer into the BIO's own buffer, which has no terminating NUL and lives only as
    // long as bio. The bytes are therefore copied by length before bio goes.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return PrivateKey::fromPem(std::string(data, static_cast<std::size_t>(length))).value();
}

// A key that lets anyone make blocks that open never reaches a request: the
// one key reader refuses it, and so the settings check, so no request bytes
// leave a client and no answer sealed with it is opened.
TEST(WeakServiceKey, NothingIsSentAndNothingOpened) {
    const PrivateKey e3 = exponentThreeKey();
    const struct {
        const char* why;
        PrivateKey key;
    } cases[] = {
        {"exponent 3", e3},
        {"512-bit modulus", PrivateKey::generate(512)},
    };
    for (const auto& c : cases) {
        LoopbackService service;
        Settings weak = service.settings();
        // Only the public half goes into the settings; everything else in them stays usable, so a
        // refusal can only be about the key.
        weak.publicKey = c.key.publicPem();

        testing::internal::CaptureStderr();
        // The reader is asked directly and then through the settings check, since both have to
        // refuse the key. Neither sends a request.
        const Result<RsaPublicKey> key = RsaPublicKey::parsePem(weak.publicKey);
        const std::optional<InvalidSettings> refused = findSettingProblem(weak);
        // Ends the capture before the expectations, so that their own output is not swallowed.
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(key.has_value()) << c.why;
        EXPECT_TRUE(startsWith(key.error(), "the RSA public key could not be loaded: "))
            << c.why << ": " << key.error();
        // refused is dereferenced next, so the test stops here if the settings were accepted.
        ASSERT_TRUE(refused.has_value()) << c.why;
        EXPECT_EQ(refused->setting(), "publicKey") << c.why;
        EXPECT_EQ(service.requestCount(), 0) << c.why;
        // The refusal is reported through the returned values alone; nothing may reach stderr.
        EXPECT_EQ(errors, "") << c.why;
    }
}

}  // namespace
}  // namespace appcheck
