/*
 * Checks the development service at three depths: opening a query, sealing an answer, and the
 * whole path from a request target to a sealed reply. The client-side helpers encrypt and sign
 * with the public half of one test key, the service opens and seals with the private half, and the
 * helpers then open the reply. The time is handed in as a number, so no result depends on the
 * system's clock. Encryption pads at random, so the same pairs give a new query text on each call,
 * and a test that needs one text twice has to keep it.
 */
#include "serviceside/dev_service.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/client_side.h"

namespace appcheck {
namespace {

using test::joinEncrypted;
using test::openAnswer;
using test::openAnswerText;
using test::Pairs;
using test::testKey;
using test::signatureFor;
using test::signedQuery;

// Both sides must hold the same key: the client mixes it into the signed text and the service
// checks with it. Tests that want a signature failure sign with a different one.
constexpr const char* kAppKey = "00112233445566778899aabbccddeeff";
// The capital letters matter: the routing test asks for the same code in lower case and expects no
// endpoint.
constexpr const char* kVersionCode = "0123456789ABCDEF";
constexpr const char* kAnnouncementCode = "FEDCBA9876543210";
// Searched for in error details and log lines, so it has to be text that no message would contain
// by chance.
constexpr const char* kNonce = "qwertyuiopasdfghjklzxcvbnmqwerty";
constexpr std::int64_t kNow = 1700000000;
// Longer than one 117-byte piece, and multi-byte characters straddle a cut.
constexpr const char* kAnnouncement = "系统维护通知：\n本周六凌晨两点至四点例行维护，期间暂停服务。\n给您带来的不便，敬请谅解。";

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::string& publicPem() {
    static const std::string pem = testKey().publicPem();
    return pem;
}

// A complete, correctly signed query by default; passing another t or appKey spoils just that one
// property. The values are encrypted anew on each call.
std::string clientQuery(std::int64_t t = kNow, const std::string& appKey = kAppKey) {
    return signedQuery({{"safe_code", kNonce}, {"t", std::to_string(t)}}, publicPem(), appKey);
}

// The service signs and checks with the same key and codes as the helpers above; "1001" is the
// text the version endpoint answers with.
DevService makeService() {
    return DevService(ServiceKeys{testKey(), kAppKey, kVersionCode, kAnnouncementCode}, "1001", kAnnouncement);
}

// --- openRequest ---------------------------------------------------------

TEST(OpenRequest, OpensARequestMadeTheClientsWay) {
    // Extra parameters sort among the two fixed ones; a parameter named "s"
    // is an ordinary pair before the signature.
    const std::string query = signedQuery(
        {{"a", "first"}, {"s", "not the signature"}, {"safe_code", kNonce}, {"t", "1700000000"}, {"zz", ""}},
        publicPem(), kAppKey);

    // The result holds either the opened request or an error, so tests check which one it is
    // before calling std::get, which throws on the other.
    const OpenResult result = openRequest(query, testKey(), kAppKey);

    ASSERT_TRUE(std::holds_alternative<OpenedRequest>(result));
    const auto& request = std::get<OpenedRequest>(result);
    EXPECT_EQ(request.safeCode, kNonce);
    EXPECT_EQ(request.time, kNow);
    EXPECT_EQ(request.params.at("a"), "first");
    EXPECT_EQ(request.params.at("s"), "not the signature");
    EXPECT_EQ(request.params.at("zz"), "");
    // The five signed pairs, with safe_code and t still among them; the closing signature pair is
    // not counted as a parameter.
    EXPECT_EQ(request.params.size(), 5u);
}

TEST(OpenRequest, KeepsPlusSignsAsSent) {
    // Base64 values carry "+"; decoding the query as a form would turn it
    // into a space and break the signature. Draw until a query holds one.
    std::string query;
    // A single query could by chance hold no plus sign. Its three encrypted values make that rare,
    // and a hundred draws make it practically impossible, so the assertion below does not fail at
    // random.
    for (int attempt = 0; attempt < 100 && query.find('+') == std::string::npos; ++attempt) query = clientQuery();
    ASSERT_NE(query.find('+'), std::string::npos);

    EXPECT_TRUE(std::holds_alternative<OpenedRequest>(openRequest(query, testKey(), kAppKey)));

    // Whichever value held the plus sign, the kind is the same: in a parameter the text no longer
    // matches what was signed, and in the signature the signature itself no longer opens.
    std::string formDecoded = query;
    for (char& c : formDecoded) {
        if (c == '+') c = ' ';
    }
    const OpenResult decoded = openRequest(formDecoded, testKey(), kAppKey);
    ASSERT_TRUE(std::holds_alternative<RequestError>(decoded));
    EXPECT_EQ(std::get<RequestError>(decoded).kind, RequestErrorKind::BadSignature);
}

// The cases follow the order in which faults show: the form of the query, then the signature, then
// values that do not open, then absent parameters, then the time. A case that expects a later kind
// must be right in all the earlier respects, which is why those queries carry a valid signature.
TEST(OpenRequest, RejectsEachFaultWithItsKind) {
    const std::string pem = publicPem();
    const auto signedPairs = [&](const Pairs& pairs) { return signedQuery(pairs, pem, kAppKey); };
    const std::string nonce = kNonce;
    const std::string time = std::to_string(kNow);

    struct Case {
        const char* name;
        // A function rather than a text, so a query is made only when its case runs. The lambdas
        // refer to the locals above and must not outlive this test.
        std::function<std::string()> query;
        RequestErrorKind want;
    };
    // "only the signature" drops the leading "&" and leaves a valid signature over an empty text,
    // so what fails is the lack of parameters. The time 9223372036854775808 is 2^63, one more than
    // a signed 64-bit number can hold.
    const Case cases[] = {
        {"empty query", [] { return std::string(); }, RequestErrorKind::MalformedQuery},
        {"no signature pair",
         [&] { return joinEncrypted({{"safe_code", nonce}, {"t", time}}, pem); },
         RequestErrorKind::MalformedQuery},
        {"signature not last",
         [&] {
             // The signature is right for the text before it, so the query is refused for the pair
             // that follows, not for a mismatch.
             const std::string joined = joinEncrypted({{"safe_code", nonce}}, pem);
             return joined + signatureFor(joined, pem, kAppKey) + "&" + joinEncrypted({{"t", time}}, pem);
         },
         RequestErrorKind::MalformedQuery},
        {"pair without =", [&] { return "safe_code&" + clientQuery(); }, RequestErrorKind::MalformedQuery},
        {"empty name", [&] { return "=abc&" + clientQuery(); }, RequestErrorKind::MalformedQuery},
        {"trailing &", [&] { return clientQuery() + "&"; }, RequestErrorKind::MalformedQuery},
        {"name given twice",
         [&] { return signedPairs({{"safe_code", nonce}, {"safe_code", "other"}, {"t", time}}); },
         RequestErrorKind::MalformedQuery},
        {"signed with another app key", [&] { return clientQuery(kNow, "ffeeddccbbaa99887766554433221100"); },
         RequestErrorKind::BadSignature},
        {"value replaced after signing",
         [&] {
             // A fresh encryption of the same time: the plaintext is right,
             // but the signature covers the text as sent.
             const std::string joined = joinEncrypted({{"safe_code", nonce}, {"t", time}}, pem);
             // Must be a second call: copying joined would give the very text that was signed, and
             // the query would be accepted.
             const std::string other = joinEncrypted({{"safe_code", nonce}, {"t", time}}, pem);
             return other + signatureFor(joined, pem, kAppKey);
         },
         RequestErrorKind::BadSignature},
        {"signature not Base64", [&] { return joinEncrypted({{"safe_code", nonce}, {"t", time}}, pem) + "&s=%%%"; },
         RequestErrorKind::BadSignature},
        {"signature of plain MD5 text",
         [&] { return joinEncrypted({{"safe_code", nonce}, {"t", time}}, pem) + "&s=0123456789abcdef"; },
         RequestErrorKind::BadSignature},
        {"signed value that does not open",
         [&] {
             // "AAAA" is well-formed Base64 but stands for only three bytes, far short of a
             // 128-byte block, so it cannot be decrypted. It is signed along with the rest, which
             // lets the query get past the signature check.
             const std::string joined = joinEncrypted({{"safe_code", nonce}}, pem) + "&t=AAAA";
             return joined + signatureFor(joined, pem, kAppKey);
         },
         RequestErrorKind::UnreadableValue},
        {"no safe_code", [&] { return signedPairs({{"t", time}}); }, RequestErrorKind::MissingParameter},
        {"no t", [&] { return signedPairs({{"safe_code", nonce}}); }, RequestErrorKind::MissingParameter},
        {"only the signature", [&] { return signatureFor("", pem, kAppKey).substr(1); },
         RequestErrorKind::MissingParameter},
        {"t with a letter", [&] { return signedPairs({{"safe_code", nonce}, {"t", "17000a"}}); },
         RequestErrorKind::InvalidTime},
        {"t empty", [&] { return signedPairs({{"safe_code", nonce}, {"t", ""}}); }, RequestErrorKind::InvalidTime},
        {"t with a plus sign", [&] { return signedPairs({{"safe_code", nonce}, {"t", "+1700000000"}}); },
         RequestErrorKind::InvalidTime},
        {"t with a space", [&] { return signedPairs({{"safe_code", nonce}, {"t", "1700000000 "}}); },
         RequestErrorKind::InvalidTime},
        {"t beyond 64 bits", [&] { return signedPairs({{"safe_code", nonce}, {"t", "9223372036854775808"}}); },
         RequestErrorKind::InvalidTime},
    };

    for (const Case& c : cases) {
        const OpenResult result = openRequest(c.query(), testKey(), kAppKey);
        // Stops the whole test at the first query that is accepted, because reading the error
        // below would throw.
        ASSERT_TRUE(std::holds_alternative<RequestError>(result)) << c.name;
        const auto& error = std::get<RequestError>(result);
        EXPECT_EQ(error.kind, c.want) << c.name << ": " << error.detail;
        // The nonce is a decrypted value, and error details go no further than naming the fault.
        EXPECT_EQ(error.detail.find(nonce), std::string::npos) << c.name << ": the detail shows a value";
    }
}

// Both queries carry a readable safe_code. In the first the signature holds and only t fails, so
// the error can name the nonce; in the second the signature fails, and the error leaves the nonce
// out even though it could be decrypted.
TEST(OpenRequest, NamesTheNonceOnlyOnceTheSignatureHolds) {
    const std::string joined = joinEncrypted({{"safe_code", kNonce}}, publicPem()) + "&t=AAAA";
    const OpenResult unreadable = openRequest(joined + signatureFor(joined, publicPem(), kAppKey), testKey(), kAppKey);
    ASSERT_TRUE(std::holds_alternative<RequestError>(unreadable));
    EXPECT_EQ(std::get<RequestError>(unreadable).safeCode, std::optional<std::string>(kNonce));

    const OpenResult forged = openRequest(clientQuery(kNow, "ffeeddccbbaa99887766554433221100"), testKey(), kAppKey);
    ASSERT_TRUE(std::holds_alternative<RequestError>(forged));
    EXPECT_EQ(std::get<RequestError>(forged).safeCode, std::nullopt);
}

// --- sealAnswer ----------------------------------------------------------

TEST(SealAnswer, IsCompactUtf8JsonThatThePublicKeyOpens) {
    // JsonCpp keeps an object's members sorted by name, so the text expected below runs code, msg,
    // safe_code, time whatever the order of assignment.
    Json::Value answer(Json::objectValue);
    answer["code"] = 200;
    answer["msg"] = kAnnouncement;
    answer["safe_code"] = kNonce;
    answer["time"] = Json::Int64(kNow);

    const std::string body = sealAnswer(answer, testKey());

    EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
    // The first 117-byte cut falls inside the third character of the announcement's last line, so
    // the text comes out whole only if the decrypted pieces are joined as bytes.
    const std::string text = openAnswerText(body, publicPem());
    EXPECT_EQ(text, std::string("{\"code\":200,\"msg\":\"") +
                        "系统维护通知：\\n本周六凌晨两点至四点例行维护，期间暂停服务。\\n给您带来的不便，敬请谅解。" +
                        "\",\"safe_code\":\"" + kNonce + "\",\"time\":1700000000}");
    // Pieces of at most 117 bytes, each one 128-byte block: 172 Base64
    // characters per 128 bytes of blocks in a whole number of blocks.
    const std::size_t blocks = (text.size() + 116) / 117;
    // Here the text is 216 bytes: (216 + 116) / 117 gives 2 blocks, hence 256 bytes, and (256 + 2)
    // / 3 * 4 gives 344 characters.
    EXPECT_EQ(body.size(), (blocks * 128 + 2) / 3 * 4);
}

// --- DevService ----------------------------------------------------------

TEST(DevService, AnswersEachEndpointWithItsTextTheNonceAndItsClock) {
    const DevService service = makeService();
    struct Case {
        const char* code;
        const char* msg;
    };
    // Both endpoints run through the same checks, so they may differ only in msg.
    for (const Case& c : {Case{kVersionCode, "1001"}, Case{kAnnouncementCode, kAnnouncement}}) {
        // The client's clock is 10 s behind: the answer carries the service's.
        const Reply reply = service.handle(c.code, clientQuery(kNow - 10), kNow);

        EXPECT_EQ(reply.httpStatus, 200) << c.code;
        const Json::Value answer = openAnswer(reply.body, publicPem());
        EXPECT_EQ(answer["code"].asInt(), 200) << c.code;
        EXPECT_EQ(answer["msg"].asString(), c.msg) << c.code;
        EXPECT_EQ(answer["safe_code"].asString(), kNonce) << c.code;
        EXPECT_EQ(answer["time"].asInt64(), kNow) << c.code;
        // Fails when a member is added to the answer, so the set the client sees cannot grow
        // unnoticed.
        EXPECT_EQ(answer.size(), 4u) << c.code;
    }
}

// Each case gives the client's time, the service's time and the expected code. The query itself is
// valid throughout, so only the distance between the two times decides.
TEST(DevService, AcceptsTheClientsTimeWithinThirtySecondsBothEndsIncluded) {
    const DevService service = makeService();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t t;
        std::int64_t now;
        int wantCode;
    };
    // For kMin against kMax the true distance is 2^64 - 1. A subtraction that wrapped around would
    // yield 1 or -1 and pass for a fresh request, so the distance has to be found without
    // overflow.
    const Case cases[] = {
        {kNow - 31, kNow, 403}, {kNow - 30, kNow, 200}, {kNow, kNow, 200},
        {kNow + 30, kNow, 200}, {kNow + 31, kNow, 403},
        // Distances that overflow a plain subtraction.
        {kMin, kNow, 403},      {kMax, kNow, 403},      {kMin, kMax, 403},
        {kMax, kMax - 30, 200}, {kMin, kMin + 31, 403},
    };
    for (const Case& c : cases) {
        const Reply reply = service.handle(kVersionCode, clientQuery(c.t), c.now);
        const Json::Value answer = openAnswer(reply.body, publicPem());
        EXPECT_EQ(answer["code"].asInt(), c.wantCode) << "t " << c.t << " now " << c.now;
        // A stale request was still correctly signed, so its refusal carries the nonce, and the
        // service's time beside it.
        EXPECT_EQ(answer["safe_code"].asString(), kNonce) << "t " << c.t << " now " << c.now;
        EXPECT_EQ(answer["time"].asInt64(), c.now) << "t " << c.t << " now " << c.now;
        if (c.wantCode != 200) {
            EXPECT_EQ(answer["msg"].asString(), "请求时间与服务器时间相差超过30秒");
            // rfind with position 0 looks only at the start, so this checks a prefix; the rest of
            // the log line is free to change.
            EXPECT_EQ(reply.verdict.rfind("version stale time", 0), 0u) << reply.verdict;
        }
    }
}

// Refusals are sealed like ordinary answers, so the client opens them in the same way. Code 401
// stands for a failed signature alone; the other faults here share 400 and are told apart by msg.
TEST(DevService, RejectsABadRequestWithASealedExplanation) {
    const DevService service = makeService();
    const std::string otherKey = "ffeeddccbbaa99887766554433221100";
    struct Case {
        const char* name;
        std::string query;
        int wantCode;
        const char* wantMsg;
    };
    // Kept in a variable because the query and its signature must use the same encrypted text.
    // Encrypting again for the signature would turn this case into a signature failure.
    const std::string unreadableJoined = joinEncrypted({{"safe_code", kNonce}}, publicPem()) + "&t=AAAA";
    const Case cases[] = {
        {"another app key", clientQuery(kNow, otherKey), 401, "签名校验失败"},
        {"no query", "", 400, "请求格式错误"},
        {"unreadable value", unreadableJoined + signatureFor(unreadableJoined, publicPem(), kAppKey), 400,
         "请求参数无法解密"},
        {"no t", signedQuery({{"safe_code", kNonce}}, publicPem(), kAppKey), 400, "缺少必要的请求参数"},
        {"bad t", signedQuery({{"safe_code", kNonce}, {"t", "soon"}}, publicPem(), kAppKey), 400,
         "请求时间格式错误"},
    };
    for (const Case& c : cases) {
        const Reply reply = service.handle(kAnnouncementCode, c.query, kNow);
        // The client ignores the HTTP status and reads the sealed code.
        EXPECT_EQ(reply.httpStatus, 200) << c.name;
        const Json::Value answer = openAnswer(reply.body, publicPem());
        EXPECT_EQ(answer["code"].asInt(), c.wantCode) << c.name;
        EXPECT_EQ(answer["msg"].asString(), c.wantMsg) << c.name;
        EXPECT_EQ(answer["time"].asInt64(), kNow) << c.name;
        // The log line tells the endpoint and why, and nothing secret.
        EXPECT_EQ(reply.verdict.rfind("announcement ", 0), 0u) << c.name << ": " << reply.verdict;
        EXPECT_EQ(reply.verdict.find(kAppKey), std::string::npos) << c.name;
        EXPECT_EQ(reply.verdict.find(kNonce), std::string::npos) << c.name;
    }
}

// The path must be one slash followed by exactly a known code, with the query starting at the
// question mark. A missing or doubled slash, a trailing slash or another letter case finds no
// endpoint.
TEST(DevService, RoutesByTheRawTarget) {
    const DevService service = makeService();
    // One query serves both endpoints, since the signature covers the parameters and the app key
    // but not the path.
    const std::string query = clientQuery();
    struct Case {
        std::string target;
        int wantStatus;
        int wantCode;  // 0: not a sealed answer
    };
    const Case cases[] = {
        {std::string("/") + kVersionCode + "?" + query, 200, 200},
        {std::string("/") + kAnnouncementCode + "?" + query, 200, 200},
        {std::string("/") + kVersionCode, 200, 400},  // known endpoint, no query
        {std::string(kVersionCode) + "?" + query, 404, 0},
        {"/0123456789abcdef?" + query, 404, 0},  // codes are matched exactly
        {std::string("//") + kVersionCode + "?" + query, 404, 0},
        {std::string("/") + kVersionCode + "/?" + query, 404, 0},
        {"/", 404, 0},
        {"", 404, 0},
    };
    for (const Case& c : cases) {
        const Reply reply = service.handleTarget(c.target, kNow);
        // A target with a query runs to more than 500 characters, so a failure message shows just
        // its beginning, enough to tell the cases apart.
        EXPECT_EQ(reply.httpStatus, c.wantStatus) << c.target.substr(0, 40);
        if (c.wantCode != 0) {
            EXPECT_EQ(openAnswer(reply.body, publicPem())["code"].asInt(), c.wantCode) << c.target.substr(0, 40);
        } else {
            // An unknown endpoint is answered in plain text with a real 404, unlike a bad request
            // to a known one, which is sealed and sent with status 200.
            EXPECT_EQ(reply.body, "Not Found\n");
            EXPECT_EQ(reply.verdict, "unknown endpoint");
        }
    }
}

}  // namespace
}  // namespace appcheck
