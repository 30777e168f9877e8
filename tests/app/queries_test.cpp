// The two queries end to end against a loopback service that crafts each
// kind of answer, with the exact console lines they print.

#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "appcheck/client.h"
#include "tests/support/clock.h"
#include "tests/support/loopback.h"
#include "tests/support/queries.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

using Query = void (*)(const Settings&, std::ostream&);

const char* const kVersionAnswered = "服务器响应获取版本号成功，开始验证";
const char* const kAnnouncementAnswered = "服务器响应公告成功，开始验证";
const char* const kNoncePassed = "防劫持验证通过";
const char* const kNonceFailed = "检测到数据被劫持篡改了";
const char* const kTimePassed = "时间戳验证通过";
const char* const kTimeFailed = "响应数据异常，与服务器时差相差过多";
const char* const kException = "处理失败，出现异常";
const char* const kRequestFailed = "请求失败";
const char* const kBusinessFailed = "接口业务码响应失败：";

std::string lines(std::initializer_list<std::string> messages) {
    std::string text;
    for (const std::string& message : messages) text += message + "\n";
    return text;
}

std::string run(Query query, const Settings& settings) {
    std::ostringstream console;
    query(settings, console);
    return console.str();
}

std::string upperCased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string runAgainst(LoopbackService& service, Query query, const Answer& answer) {
    const Settings& settings = service.settings();
    service.setHandler([&](const ReceivedRequest& request) {
        const bool version = request.apiCode == settings.versionApiCode;
        return answer(request, version ? LoopbackService::kVersionMsg : LoopbackService::kAnnouncementMsg);
    });
    return run(query, settings);
}

struct OutcomeRow {
    const char* outcome;
    Answer answer;
    std::string versionLines;
    std::string announcementLines;
};

const std::string kVersionSuccess = lines({kVersionAnswered, kNoncePassed, kTimePassed,
                                           "获取版本号成功\n最新版本号：1001", "您当前版本\n版本号：1000", "版本过低"});
const std::string kAnnouncementSuccess =
    lines({kAnnouncementAnswered, kNoncePassed, kTimePassed, "获取公告成功\n公告内容：今日维护\n明日恢复"});

TEST(Queries, EachOutcomePrintsItsLines) {
    const OutcomeRow rows[] = {
        {"success", edited([](Json::Value&) {}), kVersionSuccess, kAnnouncementSuccess},
        // A proxy's error page is no answer of the service's.
        {"error status with a page that is not the service's",
         [](const ReceivedRequest&, const std::string&) {
             return CannedAnswer{502, "<html><body>502 Bad Gateway</body></html>"};
         },
         lines({"请求失败"}), lines({"请求失败"})},
        {"HTTP status is not examined",
         [](const ReceivedRequest& request, const std::string& msg) {
             return CannedAnswer{404, testKey().seal(jsonText(LoopbackService::answerTo(request, 200, msg)))};
         },
         kVersionSuccess, kAnnouncementSuccess},
        {"code not 200", edited([](Json::Value& a) {
             a["code"] = 403;
             a["msg"] = "签名校验失败";
         }),
         lines({std::string(kBusinessFailed) + "签名校验失败"}),
         lines({std::string(kBusinessFailed) + "签名校验失败"})},
        {"code not 200, no check runs even with a wrong nonce and time", edited([](Json::Value& a) {
             a["code"] = 500;
             a["msg"] = "服务忙";
             a["safe_code"] = "x";
             a["time"] = 0;
         }),
         lines({std::string(kBusinessFailed) + "服务忙"}), lines({std::string(kBusinessFailed) + "服务忙"})},
        {"code missing", edited([](Json::Value& a) { a.removeMember("code"); }),
         lines({std::string(kBusinessFailed) + "1001"}), lines({std::string(kBusinessFailed) + "今日维护\n明日恢复"})},
        {"nonce in another case",
         edited([](Json::Value& a) { a["safe_code"] = upperCased(a["safe_code"].asString()); }),
         lines({kVersionAnswered, kNonceFailed}), lines({kAnnouncementAnswered, kNonceFailed})},
        {"nonce missing", edited([](Json::Value& a) { a.removeMember("safe_code"); }),
         lines({kVersionAnswered, kNonceFailed}), lines({kAnnouncementAnswered, kNonceFailed})},
        {"time far ahead", edited([](Json::Value& a) { a["time"] = Json::Int64(now() + 120); }),
         lines({kVersionAnswered, kNoncePassed, kTimeFailed}),
         lines({kAnnouncementAnswered, kNoncePassed, kTimeFailed})},
        {"time far behind", edited([](Json::Value& a) { a["time"] = Json::Int64(now() - 120); }),
         lines({kVersionAnswered, kNoncePassed, kTimeFailed}),
         lines({kAnnouncementAnswered, kNoncePassed, kTimeFailed})},
        {"decrypted text is no JSON", sealedText("<html>busy</html>"), lines({kBusinessFailed}),
         lines({kBusinessFailed})},
        // Blocks are signed one by one: whatever is beside the value could
        // be blocks spliced in from another answer, so it is not read past.
        {"genuine answer with a comment inside",
         [](const ReceivedRequest& request, const std::string& msg) {
             std::string text = jsonText(LoopbackService::answerTo(request, 200, msg));
             text.insert(1, "/* note */");
             return CannedAnswer{200, testKey().seal(text)};
         },
         lines({kBusinessFailed}), lines({kBusinessFailed})},
        {"genuine answer with text after the closing brace",
         [](const ReceivedRequest& request, const std::string& msg) {
             return CannedAnswer{200, testKey().seal(jsonText(LoopbackService::answerTo(request, 200, msg)) + "x")};
         },
         lines({kBusinessFailed}), lines({kBusinessFailed})},
        {"genuine answer followed by a second one",
         [](const ReceivedRequest& request, const std::string& msg) {
             const std::string answer = jsonText(LoopbackService::answerTo(request, 200, msg));
             return CannedAnswer{200, testKey().seal(answer + answer)};
         },
         lines({kBusinessFailed}), lines({kBusinessFailed})},
        {"body is not sealed with the key",
         [](const ReceivedRequest&, const std::string&) {
             return CannedAnswer{200, "plain text"};
         },
         lines({kBusinessFailed}), lines({kBusinessFailed})},
        {"exception: root is an array", sealedText("[200]"), lines({kException}), lines({kException})},
        {"exception: nested too deeply", sealedText(std::string(2000, '[')), lines({kException}), lines({kException})},
        {"exception in the nonce check",
         edited([](Json::Value& a) { a["safe_code"] = Json::Value(Json::objectValue); }),
         lines({kVersionAnswered, kException}), lines({kAnnouncementAnswered, kException})},
        {"exception in the clock check", edited([](Json::Value& a) { a["time"] = std::to_string(now()); }),
         lines({kVersionAnswered, kNoncePassed, kException}), lines({kAnnouncementAnswered, kNoncePassed, kException})},
        {"exception: msg as an array", edited([](Json::Value& a) {
             a["msg"] = Json::Value(Json::arrayValue);
             a["msg"].append("1001");
         }),
         lines({kVersionAnswered, kNoncePassed, kTimePassed, kException}),
         lines({kAnnouncementAnswered, kNoncePassed, kTimePassed, kException})},
    };

    LoopbackService service;
    for (const OutcomeRow& row : rows) {
        EXPECT_EQ(runAgainst(service, queryVersion, row.answer), row.versionLines) << "version: " << row.outcome;
        EXPECT_EQ(runAgainst(service, queryAnnouncement, row.answer), row.announcementLines)
            << "announcement: " << row.outcome;
    }
}

// The honest answer with msg in place of its own; null: no "msg" member.
Answer withMsg(const Json::Value& msg) {
    return edited([msg](Json::Value& a) {
        if (msg.isNull()) {
            a.removeMember("msg");
        } else {
            a["msg"] = msg;
        }
    });
}

// The honest answer's JSON text with its code written as given.
Answer codeWritten(const std::string& written) {
    return [written](const ReceivedRequest& request, const std::string& msg) {
        std::string text = jsonText(LoopbackService::answerTo(request, 200, msg));
        const std::string honest = "\"code\":200";
        const std::size_t at = text.find(honest);
        if (at != std::string::npos) text.replace(at, honest.size(), "\"code\":" + written);
        return CannedAnswer{200, testKey().seal(text)};
    };
}

// The code is the number it is, however JSON writes it: any form of 200 is
// success, a number that is not a whole one is not believed, and a number
// that is not JSON at all makes the text no answer. What the library
// reports and what the program prints, row by row.
TEST(Queries, TheCodeIsTheNumberItIsHoweverWritten) {
    const std::string versionFailed = lines({std::string(kBusinessFailed) + LoopbackService::kVersionMsg});
    const std::string announcementFailed = lines({std::string(kBusinessFailed) + LoopbackService::kAnnouncementMsg});
    const std::string noAnswer = lines({kBusinessFailed});
    const std::string exception = lines({kException});
    const struct {
        std::string written;
        Outcome outcome;
        int code;
        std::string versionLines;
        std::string announcementLines;
    } rows[] = {
        {"200", Outcome::Verified, 200, kVersionSuccess, kAnnouncementSuccess},
        {"200.0", Outcome::Verified, 200, kVersionSuccess, kAnnouncementSuccess},
        {"2e2", Outcome::Verified, 200, kVersionSuccess, kAnnouncementSuccess},
        {"2.0E+2", Outcome::Verified, 200, kVersionSuccess, kAnnouncementSuccess},
        {"200e0", Outcome::Verified, 200, kVersionSuccess, kAnnouncementSuccess},
        {"2000e-1", Outcome::Verified, 200, kVersionSuccess, kAnnouncementSuccess},
        // Numbers inside a text are no numbers: nothing there is judged.
        {R"(200,"x":"0200 +1 1. -")", Outcome::Verified, 200, kVersionSuccess, kAnnouncementSuccess},
        {"403.0", Outcome::BusinessFailure, 403, versionFailed, announcementFailed},
        {"-0", Outcome::BusinessFailure, 0, versionFailed, announcementFailed},
        {"-0.0", Outcome::BusinessFailure, 0, versionFailed, announcementFailed},
        {"200.9", Outcome::Malformed, 0, exception, exception},
        {"0.5", Outcome::Malformed, 0, exception, exception},
        {"3e9", Outcome::Malformed, 0, exception, exception},
        {"4294967496", Outcome::Malformed, 0, exception, exception},  // 2^32 + 200
        {"\"200\"", Outcome::Malformed, 0, exception, exception},
        {"true", Outcome::Malformed, 0, exception, exception},
        // Not JSON numbers, though the JSON library would read them.
        {"0200", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"-0200", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"00", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"0200.0", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"200,\"x\":[1,01]", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"+200", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"200.", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"-", Outcome::Malformed, 0, noAnswer, noAnswer},
        {"1e400", Outcome::Malformed, 0, noAnswer, noAnswer},  // JSON, beyond a double
    };
    LoopbackService service;
    Client client(service.settings());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.written);
        const Answer answer = codeWritten(row.written);
        service.setHandler(
            [&](const ReceivedRequest& request) { return answer(request, LoopbackService::kVersionMsg); });
        const VersionResult result = client.checkVersion();
        EXPECT_EQ(toString(result.outcome), std::string(toString(row.outcome))) << result.reason;
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(runAgainst(service, queryVersion, answer), row.versionLines);
        EXPECT_EQ(runAgainst(service, queryAnnouncement, answer), row.announcementLines);
    }
}

// No service, or a key that cannot be used (one that does not load, one with
// which anyone could make blocks that open): both queries print that the
// request failed, the service hears nothing, and the reason is the result's,
// not a line on standard error.
TEST(Queries, NoServiceOrAnUnusableKeyPrintsRequestFailedAndSendsNothing) {
    const Refuser refusing("127.0.0.1");
    LoopbackService service;
    const Settings noService = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    Settings brokenKey = service.settings();
    brokenKey.publicKey = "not a key";
    Settings weakKey = service.settings();
    weakKey.publicKey = PrivateKey::generate(512).publicPem();
    const struct {
        const char* why;
        const Settings& settings;
    } cases[] = {
        {"no service", noService},
        {"a key that does not load", brokenKey},
        {"a key that allows forgery", weakKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(queryVersion, c.settings), lines({kRequestFailed}));
        EXPECT_EQ(run(queryAnnouncement, c.settings), lines({kRequestFailed}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(service.requestCount(), 0);
    }
}

TEST(Queries, EachMakesOneSignedExchangeAtItsOwnEndpoint) {
    LoopbackService service;
    EXPECT_EQ(run(queryVersion, service.settings()), kVersionSuccess);
    EXPECT_EQ(run(queryAnnouncement, service.settings()), kAnnouncementSuccess);
    const std::vector<ReceivedRequest> received = service.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].apiCode, service.settings().versionApiCode);
    EXPECT_EQ(received[1].apiCode, service.settings().announcementApiCode);
    for (const ReceivedRequest& request : received) {
        EXPECT_TRUE(request.signatureValid);
        EXPECT_EQ(request.pairs.size(), 3u);
    }
    EXPECT_NE(received[0].safeCode, received[1].safeCode);
}

TEST(VersionQuery, VerdictComparesAsVersions) {
    const struct {
        const char* why;
        Json::Value msg;  // null: no "msg" member at all
        const char* printed;
        const char* verdict;
    } cases[] = {
        {"newer", "1001", "1001", "版本过低"},
        {"longer number", "10000", "10000", "版本过低"},
        {"letter suffix is later", "1000a", "1000a", "版本过低"},
        {"same", "1000", "1000", "版本正常"},
        {"smaller number, larger first digit", "999", "999", "版本正常"},
        {"leading zero", "0999", "0999", "版本正常"},
        {"prefix", "100", "100", "版本正常"},
        {"tilde is earlier than the end", "1000~rc1", "1000~rc1", "版本正常"},
        {"empty", "", "", "版本正常"},
        {"missing", Json::Value(), "", "版本正常"},
        {"a JSON number", 1001, "1001", "版本过低"},
    };
    LoopbackService service;
    for (const auto& c : cases) {
        const Answer answer = withMsg(c.msg);
        const std::string expected =
            lines({kVersionAnswered, kNoncePassed, kTimePassed, std::string("获取版本号成功\n最新版本号：") + c.printed,
                   "您当前版本\n版本号：1000", c.verdict});
        EXPECT_EQ(runAgainst(service, queryVersion, answer), expected) << c.why;
    }
}

TEST(AnnouncementQuery, PrintsPrintableTextAsReceived) {
    const struct {
        const char* why;
        Json::Value msg;
        std::string printed;
    } cases[] = {
        {"several lines", "第一行\n第二行\n", "第一行\n第二行\n"},
        {"empty", "", ""},
        {"missing", Json::Value(), ""},
        {"a JSON number", 42, "42"},
        {"a NUL byte inside", std::string("a\0b", 3), "a\\x00b"},
        {"emoji", "🎉 新版本", "🎉 新版本"},
    };
    LoopbackService service;
    for (const auto& c : cases) {
        const Answer answer = withMsg(c.msg);
        const std::string expected =
            lines({kAnnouncementAnswered, kNoncePassed, kTimePassed, "获取公告成功\n公告内容：" + c.printed});
        EXPECT_EQ(runAgainst(service, queryAnnouncement, answer), expected) << c.why;
    }
}

// A genuine, fresh answer whose text would drive the terminal: every line
// that shows service text shows the control bytes, never sends them.
TEST(Queries, ServiceTextIsShownWithControlsMadeVisible) {
    const std::string hostile =
        "\x1b[2J\x1b]52;c;cm0gLXJmIH4=\x07\r\xC2\x9B"
        "31m\xC0\xAF好";
    const std::string shown = "\\x1b[2J\\x1b]52;c;cm0gLXJmIH4=\\x07\\x0d\\u009b31m\xEF\xBF\xBD\xEF\xBF\xBD好";
    const struct {
        const char* why;
        Query query;
        Answer answer;
        std::string expected;
    } cases[] = {
        {"announcement", queryAnnouncement, edited([&](Json::Value& a) { a["msg"] = hostile; }),
         lines({kAnnouncementAnswered, kNoncePassed, kTimePassed, "获取公告成功\n公告内容：" + shown})},
        {"latest version", queryVersion, edited([&](Json::Value& a) { a["msg"] = "1001" + hostile; }),
         lines({kVersionAnswered, kNoncePassed, kTimePassed, "获取版本号成功\n最新版本号：1001" + shown,
                "您当前版本\n版本号：1000", "版本过低"})},
        {"failure explanation", queryAnnouncement, edited([&](Json::Value& a) {
             a["code"] = 500;
             a["msg"] = hostile;
         }),
         lines({kBusinessFailed + shown})},
    };
    LoopbackService service;
    for (const auto& c : cases) EXPECT_EQ(runAgainst(service, c.query, c.answer), c.expected) << c.why;
}

}  // namespace
}  // namespace appcheck
