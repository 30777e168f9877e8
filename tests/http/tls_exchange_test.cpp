// https exchanges through the whole client: resolving, connecting, the
// handshake, the request and the answer, against a real OpenSSL server on
// loopback with a CA made at test time. A peer that fails verification never
// sees a byte of the request, and the query reports "请求失败".

#include <chrono>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "tests/support/fetch.h"
#include "tests/support/queries.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;
using test::CertificateFields;
using test::TestCa;
using test::TestCertificate;
using test::testKey;
using test::testSettings;
using test::TlsPeer;
using test::TlsPeerConfig;
using test::TlsPeerEnding;
using test::TlsPeerMode;
using test::TlsPeerProtocols;
using Clock = std::chrono::steady_clock;

// Runs whole HttpClient exchanges against a scripted TlsPeer and compares what the client reports
// with what the peer recorded. A test builds a TlsPeerConfig, usually through serving() and
// goodLeaf(), starts the peer on it, and fetches a urlOf() address with a client that trusts the
// CA returned here. That CA is a function-local static, made on first use and shared, so the
// helpers and the clients agree on one anchor. Two tables feed the parameterised suites: peers
// refused during the handshake, and peers that misbehave once it is done. Where a test reads the
// peer's records, it calls finish() or stop() first.
const TestCa& testCa() {
    static const TestCa ca("appcheck exchange test CA");
    return ca;
}

// The length is counted from the body in bytes, so "hello" is announced as 5 and the client knows
// where the answer ends without waiting for the connection to close.
std::string lengthAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The chain holds the leaf alone, which is enough for a certificate issued directly by the trusted
// CA. Tests change the returned config before they move it into a TlsPeer.
TlsPeerConfig serving(const TestCertificate& leaf, std::vector<std::string> responses = {lengthAnswer("hello")}) {
    TlsPeerConfig config;
    config.certificateChainPem = leaf.certificatePem();
    config.privateKeyPem = leaf.keyPem();
    config.responses = std::move(responses);
    return config;
}

// Issues a new certificate on each call. It lists localhost and both loopback addresses, so it
// verifies under each host these tests put in a URL; a test that also needs the leaf's pin must
// keep the returned object.
TestCertificate goodLeaf() { return testCa().issue(test::serverFields({"localhost"}, {"127.0.0.1", "::1"})); }

struct TlsClient : HttpClient {
    // Empty pins leave the key unpinned. The 10s default is for exchanges expected to succeed;
    // tests that expect a failure or a timeout pass a shorter deadline.
    explicit TlsClient(std::string pins = {}, std::chrono::milliseconds deadline = 10s)
        : HttpClient(Environment::real()) {
        timeout = deadline;
        setTlsTrust(test::trustOf(testCa().certificatePem(), pins));
    }
};

using test::fetch;
using test::Fetched;

std::string urlOf(const TlsPeer& peer, const std::string& host = "127.0.0.1") {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "https://" + shown + ":" + std::to_string(peer.port()) + "/v";
}

TEST(TlsExchange, TwoRequestsShareOneConnectionAndOneHandshake) {
    TlsPeer peer(serving(goodLeaf(), {lengthAnswer("first"), lengthAnswer("second")}));
    TlsClient client;
    const Fetched first = fetch(client, urlOf(peer, "localhost"));
    ASSERT_TRUE(first.failure.ok()) << toString(first.failure.error) << ": " << first.failure.detail;
    EXPECT_EQ("first", first.body);
    // The peer accepts one connection only: a second one would never be
    // answered.
    const Fetched second = fetch(client, urlOf(peer, "localhost"));
    ASSERT_TRUE(second.failure.ok()) << toString(second.failure.error) << ": " << second.failure.detail;
    EXPECT_EQ("second", second.body);
    EXPECT_EQ(1, client.connectionsOpened());
    // The client gives up its kept connection before finish(), so the peer sees the exchange end;
    // the server name and the received bytes are read after that.
    client.closeConnection();
    peer.finish();
    EXPECT_EQ("localhost", peer.serverName());
    const std::string received = peer.applicationBytes();
    EXPECT_EQ(2u, [&] {
        std::size_t count = 0;
        // Each search starts one character past the last match, so the loop moves on and ends at
        // npos. The space after /v keeps a longer path from being counted.
        for (std::size_t at = received.find("GET /v "); at != std::string::npos; at = received.find("GET /v ", at + 1))
            ++count;
        return count;
    }());
    // The port belongs in Host because it is not the https default. Matching the line breaks on
    // both sides checks the whole header line, not a part of a longer one.
    EXPECT_NE(received.find("\r\nHost: localhost:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
}

// Certificates given as the CA are anchors wherever they sit in the
// server's chain, as curl's --cacert takes them; an unrelated one is not.
TEST(TlsExchange, GivenCertificatesAreAnchorsEvenWhenNotRoots) {
    // The chain runs root, intermediate, leaf. The unrelated CA signs nothing here, so a row that
    // trusts it alone has no path to an anchor.
    const TestCa root("appcheck partial chain root");
    const TestCa intermediate = root.subordinate("appcheck partial chain intermediate");
    const TestCertificate leaf = intermediate.issue(test::serverFields({"localhost"}, {"127.0.0.1"}));
    const TestCa unrelated("appcheck unrelated CA");
    const struct {
        const char* why;
        std::string ca;
        bool trusted;
    } rows[] = {
        {"the root", root.certificatePem(), true},
        {"the intermediate", intermediate.certificatePem(), true},
        {"the server's own certificate", leaf.certificatePem(), true},
        {"an unrelated CA", unrelated.certificatePem(), false},
        {"an unrelated CA and the intermediate", unrelated.certificatePem() + intermediate.certificatePem(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        TlsPeerConfig config;
        // The leaf comes first and its issuer follows, the order TLS expects. The root is not
        // sent: with the root as anchor the client joins leaf and intermediate to it, and with the
        // intermediate as anchor the path must end there without the root being known.
        config.certificateChainPem = leaf.certificatePem() + intermediate.certificatePem();
        config.privateKeyPem = leaf.keyPem();
        config.responses = {lengthAnswer("hello")};
        TlsPeer peer(std::move(config));
        // A plain HttpClient is used because TlsClient's constructor would install the shared test
        // CA, while each row needs its own trust.
        HttpClient client{Environment::real()};
        client.timeout = 10s;
        client.setTlsTrust(test::trustOf(row.ca));
        const Fetched fetched = fetch(client, urlOf(peer));
        if (row.trusted) {
            EXPECT_TRUE(fetched.failure.ok()) << toString(fetched.failure.error) << ": " << fetched.failure.detail;
            EXPECT_EQ(fetched.body, "hello");
        } else {
            EXPECT_EQ(fetched.failure.error, HttpError::TlsVerification) << fetched.failure.detail;
        }
        client.closeConnection();
        peer.stop();
    }
}

TEST(TlsExchange, AddressLiteralsVerifyWithoutServerName) {
    for (const bool ipv6 : {false, true}) {
        // A machine without an IPv6 loopback still runs the IPv4 pass; skipping the whole test
        // here would hide that result.
        if (ipv6 && !TlsPeer::ipv6Available()) continue;
        TlsPeerConfig config = serving(goodLeaf());
        config.ipv6 = ipv6;
        TlsPeer peer(std::move(config));
        TlsClient client;
        const Fetched result = fetch(client, urlOf(peer, peer.address()));
        ASSERT_TRUE(result.failure.ok()) << peer.address() << ": " << result.failure.detail;
        EXPECT_EQ("hello", result.body);
        client.closeConnection();
        peer.finish();
        // The server name extension carries DNS names and not address literals, so the peer must
        // have seen none, although the certificate is still checked against the address.
        EXPECT_FALSE(peer.sawServerName()) << peer.address();
    }
}

TEST(TlsExchange, CloseDelimitedBodyNeedsCloseNotify) {
    for (const TlsPeerEnding ending : {TlsPeerEnding::CloseNotify, TlsPeerEnding::NoCloseNotify}) {
        // With neither Content-Length nor chunked coding, the end of the stream is the one mark of
        // the body's end. The bytes are the same in both passes, so the ending alone decides the
        // result.
        TlsPeerConfig config = serving(goodLeaf(), {"HTTP/1.1 200 OK\r\n\r\nthe whole body"});
        config.ending = ending;
        TlsPeer peer(std::move(config));
        TlsClient client;
        const Fetched result = fetch(client, urlOf(peer));
        if (ending == TlsPeerEnding::CloseNotify) {
            EXPECT_TRUE(result.failure.ok()) << result.failure.detail;
            EXPECT_EQ("the whole body", result.body);
        } else {
            // The truncation attack: a cut stream is not an end.
            EXPECT_EQ(HttpError::Truncated, result.failure.error);
        }
    }
}

TEST(TlsExchange, ContentLengthBodyIsCompleteWithoutCloseNotify) {
    TlsPeerConfig config = serving(goodLeaf());
    // The answer announces 5 bytes and all 5 arrive, so the body is complete before the bare end
    // of the connection is met. This is the counterpart of the close-delimited case above.
    config.ending = TlsPeerEnding::NoCloseNotify;
    TlsPeer peer(std::move(config));
    TlsClient client;
    const Fetched result = fetch(client, urlOf(peer));
    EXPECT_TRUE(result.failure.ok()) << result.failure.detail;
    EXPECT_EQ("hello", result.body);
}

// Peers the client must refuse before it sends a byte of its request.
struct RefusedPeer {
    const char* name;
    // A function instead of a ready config, so that keys and certificates are made when a test
    // runs and not while the program's static objects are set up. Both tests of the suite call it,
    // each getting a fresh config.
    std::function<TlsPeerConfig()> config;
    HttpError error;
    // Empty for rows that fail for another reason; otherwise handed to the client, or to the
    // settings, as the list of accepted keys.
    std::string pins;
};

CertificateFields expired() {
    CertificateFields fields = test::serverFields({"localhost"}, {"127.0.0.1"});
    // Both ends are offsets from now: valid from 48 hours ago until 24 hours ago. Names and issuer
    // stay right, so the date is the one reason for refusal.
    fields.notBefore = -std::chrono::hours(48);
    fields.notAfter = -std::chrono::hours(24);
    return fields;
}

TlsPeerConfig withProtocols(TlsPeerProtocols protocols) {
    TlsPeerConfig config = serving(goodLeaf());
    config.protocols = protocols;
    return config;
}

TlsPeerConfig withMode(TlsPeerMode mode) {
    TlsPeerConfig config = serving(goodLeaf());
    config.mode = mode;
    return config;
}

const RefusedPeer kRefusedPeers[] = {
    {"CertificateForAnotherName",
     [] { return serving(testCa().issue(test::serverFields({"other.example"}, {"192.0.2.1"}))); },
     HttpError::TlsVerification, ""},
    {"ExpiredCertificate", [] { return serving(testCa().issue(expired())); }, HttpError::TlsVerification, ""},
    {"UnknownCa", [] { return serving(TestCa("another CA").issue(test::serverFields({"localhost"}, {"127.0.0.1"}))); },
     HttpError::TlsVerification, ""},
    {"SelfSigned", [] { return serving(test::selfSigned(test::serverFields({"localhost"}, {"127.0.0.1"}))); },
     HttpError::TlsVerification, ""},
    {"PlainHttpOnTheTlsPort", [] { return withMode(TlsPeerMode::PlainHttp); }, HttpError::TlsHandshake, ""},
    {"OnlyTlsOnePointZero", [] { return withProtocols(TlsPeerProtocols::Tls10Only); }, HttpError::TlsHandshake, ""},
    {"OnlyTlsOnePointOne", [] { return withProtocols(TlsPeerProtocols::Tls11Only); }, HttpError::TlsHandshake, ""},
    {"StallsMidHandshake", [] { return withMode(TlsPeerMode::StallHandshake); }, HttpError::Timeout, ""},
    {"KeyMatchesNoPin", [] { return serving(goodLeaf()); }, HttpError::TlsPinMismatch,
     "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// RefusedPeer. Without it a parameter would be shown as raw bytes.
void PrintTo(const RefusedPeer& c, std::ostream* out) { *out << c.name; }

class RefusedTlsPeer : public ::testing::TestWithParam<RefusedPeer> {};

TEST_P(RefusedTlsPeer, ExchangeFailsBeforeTheRequest) {
    const RefusedPeer& c = GetParam();
    TlsPeer peer(c.config());
    TlsClient client(c.pins, 2s);
    // The clock starts after the peer and its certificates exist, so making keys does not count
    // against the bound.
    const auto start = Clock::now();
    const Fetched result = fetch(client, urlOf(peer));
    // The 2s deadline plus 2s of slack for a slow machine. A wait that ignored the deadline would
    // pass 4s and show up here, above all in the stalled handshake.
    EXPECT_LT(Clock::now() - start, 2s + 2s);
    EXPECT_EQ(c.error, result.failure.error) << toString(result.failure.error) << ": " << result.failure.detail;
    EXPECT_FALSE(result.failure.detail.empty());
    peer.stop();
    EXPECT_EQ("", peer.applicationBytes());
    // The TCP connection was made, yet the counter stays at 0: a connection counts as opened only
    // once its handshake has been accepted.
    EXPECT_EQ(0, client.connectionsOpened());
}

TEST_P(RefusedTlsPeer, QueryPrintsRequestFailed) {
    const RefusedPeer& c = GetParam();
    TlsPeer peer(c.config());
    Settings settings = testSettings(testKey(), "https://127.0.0.1:" + std::to_string(peer.port()));
    settings.caCertificates = testCa().certificatePem();
    settings.pinnedKeys = c.pins;
    // The same CA and pins travel as settings text here, so this test also covers reading them and
    // handing the results to configureClient.
    const SettingsReading reading = readSettings(settings);
    HttpClient transport{Environment::real()};
    configureClient(transport, settings, reading.caCertificates, reading.pins, reading.proxy);
    // Set after configureClient, so that the short deadline holds whatever the configuration put
    // there.
    transport.timeout = 2s;
    std::ostringstream console;
    queryVersion(settings, console, &transport);
    // The output is compared whole: each kind of refusal prints the same line and the detailed
    // reason stays off this stream.
    EXPECT_EQ("请求失败\n", console.str());
    peer.stop();
    EXPECT_EQ("", peer.applicationBytes());
}

// ValuesIn copies the table while the suite is registered, so this must stay below the table in
// the file. The name becomes part of the test's name and must be unique, made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, RefusedTlsPeer, ::testing::ValuesIn(kRefusedPeers),
                         [](const ::testing::TestParamInfo<RefusedPeer>& info) {
                             return std::string(info.param.name);
                         });

// A peer with a good certificate that turns hostile after the handshake:
// the exchange fails within its deadline, for the reason the bytes give.
struct HostileAfterHandshake {
    const char* name;
    // Written one after another once the handshake is done; an empty list means the peer goes
    // straight to its ending without an answer.
    std::vector<std::string> responses;
    TlsPeerEnding ending;
    HttpError error;
    // A reset may meet the request still being written.
    HttpError orError = HttpError::None;
    // Written without end after the responses.
    std::string endlessPiece = {};
};

// Chunks of 1 byte whose extensions take most of the line bound: data that
// never stops and a body that hardly grows. Four to a record, so that the
// peer writes faster than the client reads.
std::string chunkWithLongExtension() {
    std::string piece;
    // One chunk takes 4 + 4000 + 5 = 4009 bytes and four take 16036, just under the 16384 bytes a
    // TLS record can carry. Each piece adds only 4 bytes to the body, so the size limit is not
    // what stops the exchange.
    for (int i = 0; i < 4; ++i) piece += "1;e=" + std::string(4000, 'x') + "\r\nx\r\n";
    return piece;
}

// The sizes are chosen so that one rule fires per row. The oversized head has 70 * 1024 = 71680
// bytes of filler. The oversized body is refused by its announced length, as none of it is sent.
// The chunk announces 5 bytes and brings 3, and the cut body announces 10 and brings 5. The reset
// row allows two errors, since the client may be writing or reading when the reset arrives.
const HostileAfterHandshake kHostileAfterHandshake[] = {
    {"SilentAfterTheRequest", {}, TlsPeerEnding::Hold, HttpError::Timeout},
    {"ResetAfterTheHandshake", {}, TlsPeerEnding::Reset, HttpError::Receive, HttpError::Send},
    {"CutWithoutCloseNotifyBeforeAnyAnswer", {}, TlsPeerEnding::NoCloseNotify, HttpError::Truncated},
    {"HeadBeyondTheLimit",
     {"HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
     TlsPeerEnding::CloseNotify,
     HttpError::TooLarge},
    {"BodyAnnouncedBeyondTheLimit",
     {"HTTP/1.1 200 OK\r\nContent-Length: 17000000\r\n\r\n"},
     TlsPeerEnding::CloseNotify,
     HttpError::TooLarge},
    {"ChunkedBodyEndedByCloseNotify",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
     TlsPeerEnding::CloseNotify,
     HttpError::Truncated},
    {"LengthBodyCutShort",
     {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
     TlsPeerEnding::NoCloseNotify,
     HttpError::Truncated},
    {"TwoFramings",
     {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
     TlsPeerEnding::CloseNotify,
     HttpError::MalformedResponse},
    // Records keep coming, so the socket never runs dry and no wait ever
    // looks at the clock: the deadline must be checked on every receive.
    {"ChunkLinesThatNeverStop",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
     TlsPeerEnding::CloseNotify,
     HttpError::Timeout,
     HttpError::None,
     chunkWithLongExtension()},
};

// Prints the name alone; the responses of some rows run to tens of kilobytes.
void PrintTo(const HostileAfterHandshake& c, std::ostream* out) { *out << c.name; }

class HostileTlsPeer : public ::testing::TestWithParam<HostileAfterHandshake> {};

TEST_P(HostileTlsPeer, FailsWithinTheDeadline) {
    const HostileAfterHandshake& c = GetParam();
    TlsPeerConfig config = serving(goodLeaf(), c.responses);
    config.ending = c.ending;
    config.endlessPiece = c.endlessPiece;
    TlsPeer peer(std::move(config));
    TlsClient client({}, 2s);
    const auto start = Clock::now();
    const Fetched result = fetch(client, urlOf(peer));
    EXPECT_LT(Clock::now() - start, 2s + 2s);
    // The alternative counts only where a row names one. Without that guard, an exchange that
    // wrongly succeeded would match the default None and pass.
    EXPECT_TRUE(result.failure.error == c.error || (c.orError != HttpError::None && result.failure.error == c.orError))
        << toString(result.failure.error) << ": " << result.failure.detail;
    // Checked on failure too: whatever part of the body was collected before the error stays
    // within the client's limit.
    EXPECT_LE(result.body.size(), client.maxBodyBytes);
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileTlsPeer, ::testing::ValuesIn(kHostileAfterHandshake),
                         [](const ::testing::TestParamInfo<HostileAfterHandshake>& info) {
                             return std::string(info.param.name);
                         });

// A trace that keeps its lines.
struct TracedTlsClient : TlsClient {
    TracedTlsClient() {
        // The callback holds a pointer to this object, so a client must stay where it was made; a
        // copy would go on writing into the original's lines.
        trace = [this](const std::string& line) { lines.push_back(line); };
    }
    std::vector<std::string> handshakes() const {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            // rfind with position 0 can match only at the start, so this keeps lines that begin
            // with the text and passes over those that merely contain it.
            if (line.rfind("TLS handshake", 0) == 0) found.push_back(line);
        }
        return found;
    }
    std::vector<std::string> lines;
};

TEST(TlsExchange, RecordReadAheadPastTheAnswerIsNeverTheNextAnswer) {
    // The first answer and a second, stale one leave in two records of one
    // segment: OpenSSL reads both at once, so the stale one waits inside the
    // TLS layer, where no check on the socket or the reader's buffer sees it.
    TlsPeerConfig config = serving(goodLeaf(), {lengthAnswer("first")});
    config.unaskedRecord = lengthAnswer("stale");
    // The first connection stays open, so the client cannot learn from a close that it must not be
    // reused. It has to notice the leftover data and open a second one; a reused connection would
    // yield "stale".
    config.ending = TlsPeerEnding::Hold;
    config.laterConnections = {{{lengthAnswer("second")}, TlsPeerEnding::CloseNotify}};
    TlsPeer peer(std::move(config));
    TlsClient client({}, 5s);

    const Fetched first = fetch(client, urlOf(peer));
    ASSERT_TRUE(first.failure.ok()) << first.failure.detail;
    EXPECT_EQ("first", first.body);
    const Fetched second = fetch(client, urlOf(peer));
    ASSERT_TRUE(second.failure.ok()) << toString(second.failure.error) << ": " << second.failure.detail;
    EXPECT_EQ("second", second.body);
    EXPECT_EQ(2, client.connectionsOpened());
    client.closeConnection();
    peer.finish();
    EXPECT_EQ(2, peer.connectionsAccepted());
}

TEST(TlsExchange, ReconnectAfterTheServerClosedResumesTheSession) {
    // The server closes the kept connection right after its answer, so the
    // second request needs a new one; with close_notify, or with a bare FIN
    // as a proxy tunnel that idles out ends.
    struct Case {
        TlsPeerProtocols protocols;
        TlsPeerEnding ending;
        const char* what;
    };
    // Both versions are covered because they hand out sessions at different moments: TLS 1.2
    // within the handshake, TLS 1.3 in messages after it, which the client takes in while it reads
    // the answer.
    const Case cases[] = {
        {TlsPeerProtocols::Default, TlsPeerEnding::CloseNotify, "TLS 1.3, close_notify"},
        {TlsPeerProtocols::Tls12Only, TlsPeerEnding::CloseNotify, "TLS 1.2, close_notify"},
        {TlsPeerProtocols::Default, TlsPeerEnding::NoCloseNotify, "TLS 1.3, no close_notify"},
        {TlsPeerProtocols::Tls12Only, TlsPeerEnding::NoCloseNotify, "TLS 1.2, no close_notify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsPeerConfig config = withProtocols(c.protocols);
        // Replaces the default "hello", so that the body shows which of the two connections
        // answered.
        config.responses = {lengthAnswer("first")};
        config.ending = c.ending;
        config.laterConnections = {{{lengthAnswer("second")}, TlsPeerEnding::CloseNotify}};
        TlsPeer peer(std::move(config));
        TracedTlsClient client;

        ASSERT_TRUE(fetch(client, urlOf(peer, "localhost")).failure.ok());
        const Fetched second = fetch(client, urlOf(peer, "localhost"));
        ASSERT_TRUE(second.failure.ok()) << toString(second.failure.error) << ": " << second.failure.detail;
        EXPECT_EQ("second", second.body);
        EXPECT_EQ(2, client.connectionsOpened());
        client.closeConnection();
        peer.finish();
        // The server's count and the client's trace must agree: one resumption in all, on the
        // second handshake and not on the first.
        EXPECT_EQ(1, peer.resumedHandshakes());
        const std::vector<std::string> handshakes = client.handshakes();
        ASSERT_EQ(2u, handshakes.size());
        EXPECT_EQ(std::string::npos, handshakes[0].find("resumed")) << handshakes[0];
        EXPECT_NE(std::string::npos, handshakes[1].find(", resumed")) << handshakes[1];
    }
}

TEST(TlsExchange, SessionsAreNotSharedBetweenHosts) {
    // A session verified for one name does not stand in for another.
    TlsPeerConfig config = serving(goodLeaf(), {lengthAnswer("first")});
    // Both requests go to the same port and the certificate covers both hosts, so the host is all
    // that differs. Each connection must make a full handshake.
    config.laterConnections = {{{lengthAnswer("second")}, TlsPeerEnding::CloseNotify}};
    TlsPeer peer(std::move(config));
    TracedTlsClient client;
    ASSERT_TRUE(fetch(client, urlOf(peer, "localhost")).failure.ok());
    ASSERT_TRUE(fetch(client, urlOf(peer, "127.0.0.1")).failure.ok());
    client.closeConnection();
    peer.finish();
    EXPECT_EQ(0, peer.resumedHandshakes());
}

TEST(TlsExchange, RenegotiationAskedByTheServerIsRefusedAndSaidSo) {
    // Renegotiation ends with TLS 1.2; version 1.3 has no such message, so the peer has to be held
    // to the older one.
    TlsPeerConfig config = withProtocols(TlsPeerProtocols::Tls12Only);
    config.renegotiate = true;
    TlsPeer peer(std::move(config));
    TlsClient client({}, 5s);
    const Fetched result = fetch(client, urlOf(peer));
    EXPECT_FALSE(result.failure.ok());
    EXPECT_NE(std::string::npos, result.failure.detail.find("the server asked to renegotiate and the client refused"))
        << toString(result.failure.error) << ": " << result.failure.detail;
}

TEST(TlsExchange, MatchingPinIsAccepted) {
    const TestCertificate leaf = goodLeaf();
    TlsPeer peer(serving(leaf));
    // Entries are joined by a semicolon and one match is enough. The first is the entry that fails
    // alone in the refused-peer table, so the leaf's own pin is what lets this handshake through.
    TlsClient client("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;" + leaf.pin());
    const Fetched result = fetch(client, urlOf(peer));
    EXPECT_TRUE(result.failure.ok()) << result.failure.detail;
}

TEST(TlsExchange, PlainHttpUrlNeverStartsTls) {
    // The scheme decides: http:// to a TLS port is plain text the TLS server
    // refuses, and the client does not upgrade on its own.
    TlsPeer peer(serving(goodLeaf()));
    TlsClient client({}, 2s);
    // The URL is written out because urlOf() makes https addresses. Trust is configured on the
    // client all the same, which shows that it does not switch TLS on.
    const Fetched result = fetch(client, "http://127.0.0.1:" + std::to_string(peer.port()) + "/v");
    EXPECT_FALSE(result.failure.ok());
    peer.stop();
    EXPECT_FALSE(peer.handshakeCompleted());
}

}  // namespace
}  // namespace appcheck
