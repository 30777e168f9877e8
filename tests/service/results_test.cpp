// What a result says happened: the answer's HTTP status, the transport's
// kind of failure, an error page or an encoded body that is not the
// service's answer, and a business code read strictly from a document with
// no repeated member. Exact response bytes come from a scripted peer.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "appcheck/appcheck.h"
#include "appcheck/client.h"
#include "tests/support/c_settings.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/service_fixture.h"

namespace appcheck {
namespace {

using test::LoopbackService;
using test::PeerScript;
using test::ScriptedPeer;
using test::testKey;
using test::testSettings;

bool isPlainAscii(const std::string& text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

VersionResult checkAgainst(const std::string& responseBytes) {
    PeerScript script;
    script.writes = test::wholeWrite(responseBytes);
    ScriptedPeer peer(std::move(script));
    Client client(testSettings(testKey(), peer.url("")));
    return client.checkVersion();
}

TEST(Results, StatusAndTransportKindSayWhatHappened) {
    const std::string longPhrase = std::string(200, 'x') + "\t\xc3\xa9";
    const struct {
        const char* why;
        std::string response;
        Outcome outcome;
        int status;
        TransportKind kind;
        std::string reason;  // the whole reason, or a part of it when partOnly
        bool partOnly;
    } rows[] = {
        {"a proxy's error page",
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 24\r\n\r\n"
         "<html>bad gateway</html>",
         Outcome::RequestFailed, 502, TransportKind::HttpStatus, "HTTP 502 Bad Gateway", false},
        {"an empty error", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", Outcome::RequestFailed, 503,
         TransportKind::HttpStatus, "HTTP 503 Service Unavailable", false},
        {"no reason phrase", "HTTP/1.1 404 \r\nContent-Length: 3\r\n\r\nnop", Outcome::RequestFailed, 404,
         TransportKind::HttpStatus, "HTTP 404", false},
        {"a redirect is no answer either",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", Outcome::RequestFailed, 301,
         TransportKind::HttpStatus, "HTTP 301 Moved Permanently", false},
        {"a long phrase is cut, its controls dropped", "HTTP/1.1 500 " + longPhrase + "\r\nContent-Length: 0\r\n\r\n",
         Outcome::RequestFailed, 500, TransportKind::HttpStatus, "HTTP 500 " + std::string(64, 'x') + "...", false},
        {"gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08"
         "x",
         Outcome::RequestFailed, 200, TransportKind::ContentEncoding, "\"gzip\"", true},
        {"a list of codings, in any case",
         "HTTP/1.1 200 OK\r\ncontent-encoding: identity, BR\r\nContent-Length: 1\r\n\r\nx", Outcome::RequestFailed, 200,
         TransportKind::ContentEncoding, "\"identity, BR\"", true},
        {"a coding on an error page",
         "HTTP/1.1 502 Bad Gateway\r\nContent-Encoding: deflate\r\nContent-Length: 1\r\n\r\nx", Outcome::RequestFailed,
         502, TransportKind::ContentEncoding, "deflate", true},
        {"identity is no coding",
         "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 10\r\n\r\nplain text", Outcome::Malformed,
         200, TransportKind::None, "Base64", true},
        {"200 that is not the service's", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nplain text", Outcome::Malformed,
         200, TransportKind::None, "Base64", true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", Outcome::RequestFailed, 200,
         TransportKind::Truncated, "response truncated", true},
        {"no status line", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", Outcome::RequestFailed, 0,
         TransportKind::Malformed, "malformed response", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const VersionResult result = checkAgainst(row.response);
        EXPECT_EQ(toString(result.outcome), std::string(toString(row.outcome)));
        EXPECT_EQ(result.httpStatus, row.status);
        EXPECT_EQ(toString(result.transportKind), std::string(toString(row.kind)));
        if (row.partOnly) {
            EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
        } else {
            EXPECT_EQ(result.reason, row.reason);
        }
        EXPECT_TRUE(isPlainAscii(result.reason)) << result.reason;
        EXPECT_EQ(result.transportError,
                  row.kind == TransportKind::None ? std::string() : std::string(toString(row.kind)));
    }
}

TEST(Results, ARefusedConnectionHasNoStatus) {
    const test::Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    Client client(testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port())));
    const AnnouncementResult result = client.fetchAnnouncement();
    EXPECT_EQ(result.transportKind, TransportKind::Refused);
    EXPECT_EQ(result.httpStatus, 0);
}

// The service may send its answer with any status: one that opens is its
// answer, checked as ever.
TEST(Results, AGenuineAnswerWithAnErrorStatusKeepsItsOutcome) {
    LoopbackService service;
    service.setHandler([&](const test::ReceivedRequest& request) {
        return test::CannedAnswer{500, service.sealJson(LoopbackService::answerTo(request, 200, "1001"))};
    });
    Client client(service.settings());
    const VersionResult result = client.checkVersion();
    EXPECT_TRUE(result.verified()) << result.reason;
    EXPECT_EQ(result.httpStatus, 500);
    EXPECT_EQ(result.transportKind, TransportKind::None);
}

TEST(Results, TheCResultCarriesStatusAndKind) {
    PeerScript script;
    script.writes = test::wholeWrite("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ScriptedPeer peer(std::move(script));
    const Settings s = testSettings(testKey(), peer.url(""));
    const appcheck_settings c = test::cSettingsOf(s);
    appcheck_client* client = appcheck_client_new(&c);
    ASSERT_NE(client, nullptr);
    appcheck_result result = APPCHECK_RESULT_INIT;
    EXPECT_EQ(appcheck_check_version(client, &result), APPCHECK_REQUEST_FAILED);
    EXPECT_EQ(result.http_status, 502);
    EXPECT_EQ(result.transport_kind, APPCHECK_TRANSPORT_HTTP_STATUS);
    EXPECT_STREQ(result.reason, "HTTP 502 Bad Gateway");
    EXPECT_STREQ(appcheck_transport_kind_name(result.transport_kind), toString(TransportKind::HttpStatus));
    EXPECT_STREQ(appcheck_transport_kind_name(APPCHECK_TRANSPORT_REFUSED), "connection refused");
    EXPECT_STREQ(appcheck_transport_kind_name(static_cast<appcheck_transport_kind>(99)), "unknown");
    appcheck_result_free(&result);
    appcheck_client_free(client);
}

// Each kind's words, as callers read them in transportError and from
// appcheck_transport_kind_name: they stay as they are.
TEST(Results, EveryTransportKindHasItsWordsInCAndCpp) {
    struct KindWords {
        TransportKind kind;
        appcheck_transport_kind c;
        const char* words;
    };
    const KindWords cases[] = {
        {TransportKind::None, APPCHECK_TRANSPORT_NONE, "none"},
        {TransportKind::BadUrl, APPCHECK_TRANSPORT_BAD_URL, "URL rejected"},
        {TransportKind::NameNotResolved, APPCHECK_TRANSPORT_NAME_NOT_RESOLVED, "host name not resolved"},
        {TransportKind::Refused, APPCHECK_TRANSPORT_REFUSED, "connection refused"},
        {TransportKind::Unreachable, APPCHECK_TRANSPORT_UNREACHABLE, "network or host unreachable"},
        {TransportKind::ConnectFailed, APPCHECK_TRANSPORT_CONNECT_FAILED, "connection failed"},
        {TransportKind::SendFailed, APPCHECK_TRANSPORT_SEND_FAILED, "sending the request failed"},
        {TransportKind::Timeout, APPCHECK_TRANSPORT_TIMEOUT, "deadline passed"},
        {TransportKind::ReceiveFailed, APPCHECK_TRANSPORT_RECEIVE_FAILED, "receiving the response failed"},
        {TransportKind::Malformed, APPCHECK_TRANSPORT_MALFORMED, "malformed response"},
        {TransportKind::TooLarge, APPCHECK_TRANSPORT_TOO_LARGE, "response too large"},
        {TransportKind::Truncated, APPCHECK_TRANSPORT_TRUNCATED, "response truncated"},
        {TransportKind::TlsHandshake, APPCHECK_TRANSPORT_TLS_HANDSHAKE, "TLS handshake failed"},
        {TransportKind::TlsVerification, APPCHECK_TRANSPORT_TLS_VERIFICATION, "server certificate not trusted"},
        {TransportKind::TlsPinMismatch, APPCHECK_TRANSPORT_TLS_PIN_MISMATCH, "server key matches no pinned key"},
        {TransportKind::TlsTrustStore, APPCHECK_TRANSPORT_TLS_TRUST_STORE, "no trust anchors loaded"},
        {TransportKind::HttpStatus, APPCHECK_TRANSPORT_HTTP_STATUS, "error status without the service's answer"},
        {TransportKind::ContentEncoding, APPCHECK_TRANSPORT_CONTENT_ENCODING, "unsupported content coding"},
        {TransportKind::ProxyUnreachable, APPCHECK_TRANSPORT_PROXY_UNREACHABLE, "proxy not reachable"},
        {TransportKind::ProxyAuthentication, APPCHECK_TRANSPORT_PROXY_AUTHENTICATION, "proxy authentication required"},
        {TransportKind::ProxyRefused, APPCHECK_TRANSPORT_PROXY_REFUSED, "proxy refused the tunnel"},
        {TransportKind::ProxyAnswerTooLarge, APPCHECK_TRANSPORT_PROXY_ANSWER_TOO_LARGE, "proxy answer too large"},
        {TransportKind::ProxyProtocol, APPCHECK_TRANSPORT_PROXY_PROTOCOL, "proxy answer malformed"},
        {TransportKind::Cancelled, APPCHECK_TRANSPORT_CANCELLED, "cancelled"},
    };
    for (const KindWords& c : cases) {
        EXPECT_STREQ(c.words, toString(c.kind));
        EXPECT_STREQ(c.words, appcheck_transport_kind_name(c.c));
    }
    EXPECT_STREQ("unknown", toString(static_cast<TransportKind>(99)));
}

// A result no call filled never reads as verified: default-made, value-
// initialised, or an outcome of zero (a zeroed C result); its name says so
// the same way in C and C++.
TEST(Results, AResultNoCallFilledIsNotVerified) {
    EXPECT_EQ(CheckResult().outcome, Outcome::NotChecked);
    EXPECT_FALSE(CheckResult().verified());
    EXPECT_FALSE(CheckResult{}.verified());
    EXPECT_FALSE(VersionResult().verified());
    EXPECT_FALSE(VersionResult{}.verified());
    EXPECT_FALSE(AnnouncementResult{}.verified());
    EXPECT_EQ(static_cast<Outcome>(0), Outcome::NotChecked);
    EXPECT_STREQ(toString(Outcome::NotChecked), "NotChecked");
    EXPECT_STREQ(appcheck_outcome_name(APPCHECK_NOT_CHECKED), toString(Outcome::NotChecked));
    EXPECT_STREQ(appcheck_outcome_name(APPCHECK_CALL_FAILED), toString(Outcome::CallFailed));

    const appcheck_result initial = APPCHECK_RESULT_INIT;
    EXPECT_EQ(initial.outcome, APPCHECK_NOT_CHECKED);
}

// The honest answer's JSON text with one edit made to the text itself.
test::Answer textEdited(std::string from, std::string to) {
    return [from, to](const test::ReceivedRequest& request, const std::string& msg) {
        std::string text = test::jsonText(LoopbackService::answerTo(request, 200, msg));
        const std::size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return test::CannedAnswer{200, testKey().seal(text)};
    };
}

// A member named twice anywhere (a spliced block overriding an earlier one)
// makes the answer malformed. How the code's value is read: the table in
// tests/app/queries_test.cpp.
TEST(Results, NoMemberMayRepeat) {
    const struct {
        const char* why;
        test::Answer answer;
        Outcome outcome;
        int code;
    } rows[] = {
        {"the integer 200", textEdited("", ""), Outcome::Verified, 200},
        {"code repeated, the last one 200", textEdited("\"code\":200", "\"code\":500,\"code\":200"), Outcome::Malformed,
         0},
        {"code repeated through an escape", textEdited("\"code\":200", "\"code\":500,\"\\u0063ode\":200"),
         Outcome::Malformed, 0},
        {"safe_code repeated", textEdited("\"code\":200", "\"code\":200,\"safe_code\":\"x\""), Outcome::Malformed, 0},
        {"a member repeated in a nested object", textEdited("\"code\":200", "\"code\":200,\"x\":{\"a\":1,\"a\":2}"),
         Outcome::Malformed, 0},
        {"an object nested in an array", textEdited("\"code\":200", "\"code\":200,\"x\":[{\"a\":1,\"a\":2}]"),
         Outcome::Malformed, 0},
    };
    LoopbackService service;
    Client client(service.settings());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        service.setHandler([&](const test::ReceivedRequest& request) { return row.answer(request, "1001"); });
        const VersionResult result = client.checkVersion();
        EXPECT_EQ(toString(result.outcome), std::string(toString(row.outcome))) << result.reason;
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.httpStatus, 200);
    }
}

}  // namespace
}  // namespace appcheck
