// The TLS layer against a real OpenSSL server on loopback, with certificates
// made at test time: what it trusts, what it refuses, and how a connection
// ends. A refused handshake must leave the server without a byte of the
// request.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/key_pins.h"
#include "http/response_reader.h"
#include "http/tls.h"
#include "primitives/bounded_text.h"
#include "tests/support/simulated_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"

namespace appcheck {
namespace {

using test::TempDir;
using namespace std::chrono_literals;
using test::CertificateFields;
using test::serverFields;
using test::TestCa;
using test::TestCertificate;
using test::TlsPeer;
using test::TlsPeerConfig;
using test::TlsPeerEnding;
using test::TlsPeerMode;
using test::TlsPeerProtocols;
using Clock = std::chrono::steady_clock;

// Tests TlsContext, TlsSession and the readers of pins and CA certificates below the HTTP client,
// against a TlsPeer on loopback. The usual path is a TlsTrust made into a context, a peer started
// from serving(), and a Client that joins a connected socket to a session; then come handshake,
// sendAll and receive. The context's status has to be good before a handshake can succeed, and a
// refused session must also refuse to send. Client::closeAndFinish ends the exchange in the order
// that lets the peer's record be compared with this request. One CA and one localhost leaf are
// shared by the tests.
constexpr std::string_view kRequest = "GET /v HTTP/1.1\r\nHost: localhost\r\n\r\n";
// The session knows nothing of HTTP and hands over these bytes as they are. The length matches the
// 5 bytes of the body for the tests that put a ResponseReader or a whole answer on top.
constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// The CA the tests' clients trust, made once for the whole program.
const TestCa& testCa() {
    static const TestCa ca("appcheck TLS test CA");
    return ca;
}

// Malformed pins make this throw std::invalid_argument before a context exists, which the pin
// tests rely on. Without pins, the chain alone decides.
TlsTrust trustTestCa(const std::string& pins = {}) { return test::trustOf(testCa().certificatePem(), pins); }

// A connected socket, made non-blocking as an exchange uses it.
class ClientSocket {
public:
    ClientSocket(const char* address, std::uint16_t port) {
        // Zeroed and large enough for both families, so the fields not set below, such as the IPv6
        // scope, are 0.
        sockaddr_storage storage{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        // inet_pton returns 1 only for a valid literal of the family asked, so the address text
        // itself picks IPv4 or IPv6. No name is looked up.
        if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof *v4;
        } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof *v6;
        } else {
            // Neither family matched: the descriptor stays -1, and the session's handshake is
            // where that shows.
            return;
        }
        descriptor_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor_ < 0) return;
        // Connecting while the socket still blocks means it is connected, or has failed, before
        // the session gets it. Non-blocking mode is added to the existing flags afterwards, so
        // that the session's waits obey its deadline and not the kernel.
        if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            ::fcntl(descriptor_, F_SETFL, ::fcntl(descriptor_, F_GETFL) | O_NONBLOCK) != 0) {
            // A half-prepared socket is given up, so get() yields either a connected non-blocking
            // descriptor or -1.
            close();
        }
    }
    ~ClientSocket() { close(); }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Lends the descriptor; the ClientSocket goes on owning and closing it.
    int get() const { return descriptor_; }
    void close() {
        if (descriptor_ >= 0) ::close(descriptor_);
        // Forgetting the number makes a second close harmless. closeAndFinish closes before the
        // destructor does, and by then the number may belong to another socket.
        descriptor_ = -1;
    }

private:
    int descriptor_ = -1;
};

// One client connection to a peer: the socket and the session over it.
struct Client {
    // The deadline is fixed here, at construction, and covers the handshake and everything after
    // it unless a test moves it with setDeadline.
    Client(const TlsContext& context, const TlsPeer& peer, std::chrono::milliseconds timeout = 5s)
        : socket(peer.address(), peer.port()),
          session(context, socket.get(), Clock::now() + timeout, Environment::real()) {}

    // Ends the session and the socket, then lets the peer finish, so that
    // everything the client sent has reached it.
    void closeAndFinish(TlsPeer& peer) {
        // The order matters: the session needs an open socket for whatever it sends at its end,
        // and the peer can finish only once the client's side is gone.
        session.close();
        socket.close();
        peer.finish();
    }

    // Must be declared before the session: members are built in this order and the session takes
    // the descriptor. Destruction runs the other way, so the session goes while its socket is
    // still open.
    ClientSocket socket;
    TlsSession session;
};

struct Received {
    std::string bytes;
    // None means that the stream ended properly; another value is the error that stopped it. The
    // bytes before it are kept in both cases.
    HttpError end = HttpError::None;
};

// Receives until the stream ends or fails (bounded: a peer cannot keep
// this going).
Received receiveAll(TlsSession& session) {
    Received received;
    char buffer[1024];
    // At most 10000 rounds of 1024 bytes, about 10 MB, far more than the answers read through this
    // helper.
    for (int round = 0; round < 10000; ++round) {
        const ReceiveResult result = session.receive(buffer, sizeof buffer);
        // A count of 0 stands for both a clean end and a failure; the error beside it tells which.
        if (result.count == 0) {
            received.end = result.error;
            return received;
        }
        received.bytes.append(buffer, result.count);
    }
    // Reached only when the rounds ran out. TooLarge is set by this helper and not by the session,
    // so that a stream without end fails the comparison in the test.
    received.end = HttpError::TooLarge;
    return received;
}

// Receives until at least wanted bytes have arrived.
std::string receiveBytes(TlsSession& session, std::size_t wanted) {
    // For a connection that stays open between two answers, where receiveAll would wait for an end
    // that does not come.
    std::string bytes;
    char buffer[1024];
    while (bytes.size() < wanted) {
        const ReceiveResult result = session.receive(buffer, sizeof buffer);
        // An end or a failure gives a short result. A read may also bring more than was wanted,
        // and nothing is cut off, so callers that compare the whole text notice either.
        if (result.count == 0) break;
        bytes.append(buffer, result.count);
    }
    return bytes;
}

// By default the peer sends one answer and ends with close_notify, the case in which receiveAll
// reports None.
TlsPeerConfig serving(const TestCertificate& leaf, std::vector<std::string> responses = {std::string(kResponse)},
                      TlsPeerEnding ending = TlsPeerEnding::CloseNotify) {
    TlsPeerConfig config;
    config.certificateChainPem = leaf.certificatePem();
    config.privateKeyPem = leaf.keyPem();
    config.responses = std::move(responses);
    config.ending = ending;
    return config;
}

const TestCertificate& localhostLeaf() {
    // Kept for the whole program, so its pin is the same wherever a test asks for it. Both
    // loopback addresses are listed beside the name.
    static const TestCertificate leaf = testCa().issue(serverFields({"localhost"}, {"127.0.0.1", "::1"}));
    return leaf;
}

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string at once, because the pointer from getenv may not survive the setenv
        // below.
        if (const char* old = std::getenv(name)) old_ = old;
        // An empty string and nullopt differ: the first sets the variable to nothing, the second
        // removes it.
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        // A variable that was absent before is removed again instead of being left empty, since
        // readers can tell the two apart.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// --- A good certificate ------------------------------------------------------

TEST(TlsSessionTest, GoodCertificateCarriesTheExchangeAndEndsCleanly) {
    TlsContext context(trustTestCa());
    // A context that failed to load its trust says so here; checking first keeps that apart from a
    // handshake failure.
    ASSERT_TRUE(context.status().ok()) << context.status().detail;
    TlsPeer peer(serving(localhostLeaf()));
    Client client(context, peer);

    ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
    // Neither side is restricted in this test, so the newest version both support must be the one
    // agreed on.
    EXPECT_EQ("TLSv1.3", client.session.info().protocol);
    EXPECT_FALSE(client.session.info().cipher.empty());
    // The protocol name is settled in the handshake: the client has to offer it and the peer has
    // to choose it for it to appear here.
    EXPECT_EQ("http/1.1", client.session.info().alpn);
    EXPECT_NE(std::string::npos, client.session.info().peerSubject.find("CN=appcheck test server"))
        << client.session.info().peerSubject;
    EXPECT_FALSE(client.session.info().peerNotAfter.empty());
    ASSERT_TRUE(client.session.sendAll(kRequest)) << client.session.status().detail;
    const Received received = receiveAll(client.session);
    EXPECT_EQ(kResponse, received.bytes);
    // None after the full answer means that close_notify was received. A bare end of the
    // connection would be Truncated.
    EXPECT_EQ(HttpError::None, received.end);
    // After the end, the session keeps saying so.
    char byte = 0;
    EXPECT_EQ(0u, client.session.receive(&byte, 1).count);

    client.closeAndFinish(peer);
    // Equality, not a search: the peer received the request once and nothing before or after it.
    EXPECT_EQ(kRequest, peer.applicationBytes());
    EXPECT_TRUE(peer.sawServerName());
    EXPECT_EQ("localhost", peer.serverName());
}

TEST(TlsSessionTest, TlsOnePointTwoServerIsAccepted) {
    TlsContext context(trustTestCa());
    TlsPeerConfig config = serving(localhostLeaf());
    // The server alone is restricted. The client keeps its defaults and has to step down to 1.2 by
    // itself.
    config.protocols = TlsPeerProtocols::Tls12Only;
    TlsPeer peer(std::move(config));
    Client client(context, peer);

    ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
    EXPECT_EQ("TLSv1.2", client.session.info().protocol);
    ASSERT_TRUE(client.session.sendAll(kRequest));
    EXPECT_EQ(kResponse, receiveAll(client.session).bytes);
}

TEST(TlsSessionTest, ChainThroughAnIntermediateVerifies) {
    const TestCa intermediate = testCa().subordinate("appcheck TLS test intermediate");
    const TestCertificate leaf = intermediate.issue(serverFields({"localhost"}));
    TlsPeerConfig config = serving(leaf);
    // The client's anchor is the top CA, so the server must supply the link between it and the
    // leaf. Without this certificate no path could be built. The leaf stays first, as TLS
    // requires.
    config.certificateChainPem += intermediate.certificatePem();
    TlsContext context(trustTestCa());
    TlsPeer peer(std::move(config));
    Client client(context, peer);

    EXPECT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
}

// --- Certificates that must be refused ---------------------------------------

struct CertificateCase {
    const char* why;
    // Called inside the loop, so the certificate is issued when its case runs and not during
    // static initialisation.
    std::function<TlsPeerConfig()> peer;
    // The identity the handshake must find in the certificate. It is independent of the address
    // connected to, which is the peer's own, so name and address can be mixed freely.
    const char* host;
    const char* detail;  // part of the reason the session gives
};

TlsPeerConfig servingLeaf(const TestCertificate& leaf) { return serving(leaf); }

CertificateFields expiredFields() {
    CertificateFields fields = serverFields({"localhost"});
    // Offsets from now: the certificate was valid from 48 to 24 hours ago. The name is right, so
    // the date is what fails.
    fields.notBefore = -std::chrono::hours(48);
    fields.notAfter = -std::chrono::hours(24);
    return fields;
}

CertificateFields notYetValidFields() {
    CertificateFields fields = serverFields({"localhost"});
    // The mirror case: validity starts in 24 hours and ends in 48.
    fields.notBefore = std::chrono::hours(24);
    fields.notAfter = std::chrono::hours(48);
    return fields;
}

CertificateFields commonNameOnly() {
    // Starts from empty fields and not from serverFields, so that the certificate carries no
    // subjectAltName. OpenSSL's own check falls back to the common name in that case, so the
    // refusal depends on the session having switched the fallback off.
    CertificateFields fields;
    fields.commonName = "localhost";
    return fields;
}

CertificateFields clientOnly() {
    CertificateFields fields = serverFields({"localhost"});
    // Chain, dates and name all hold; only the purpose excludes use as a server.
    fields.extendedKeyUsage = "clientAuth";
    return fields;
}

TlsPeerConfig leafUnderNonAuthority() {
    // An ordinary leaf the CA issued (CA:FALSE) signs a certificate for the
    // name it wants to impersonate, and sends its own along as the chain.
    const TestCa impostor = testCa().subordinate("attacker.example", false);
    TlsPeerConfig config = serving(impostor.issue(serverFields({"localhost"})));
    // With this certificate sent along, each signature up to the test CA is valid, so the chain
    // fails on the missing CA right and not on a missing link.
    config.certificateChainPem += impostor.certificatePem();
    return config;
}

const CertificateCase kRefusedCertificates[] = {
    {"certificate for another name", [] { return servingLeaf(testCa().issue(serverFields({"other.example"}))); },
     "localhost", "hostname mismatch"},
    {"expired certificate", [] { return servingLeaf(testCa().issue(expiredFields())); }, "localhost",
     "certificate has expired"},
    {"certificate not yet valid", [] { return servingLeaf(testCa().issue(notYetValidFields())); }, "localhost",
     "not yet valid"},
    {"certificate from an unknown CA",
     [] { return servingLeaf(TestCa("another CA").issue(serverFields({"localhost"}))); }, "localhost",
     "unable to get local issuer certificate"},
    {"self-signed certificate", [] { return servingLeaf(test::selfSigned(serverFields({"localhost"}))); }, "localhost",
     "self-signed certificate"},
    {"name only in the common name, no subjectAltName", [] { return servingLeaf(testCa().issue(commonNameOnly())); },
     "localhost", "hostname mismatch"},
    {"certificate for clients only", [] { return servingLeaf(testCa().issue(clientOnly())); }, "localhost",
     "unsuitable certificate purpose"},
    {"leaf signed by a certificate that is no CA", leafUnderNonAuthority, "localhost", "invalid CA certificate"},
    {"DNS name in the certificate, address asked",
     [] { return servingLeaf(testCa().issue(serverFields({"localhost"}))); }, "127.0.0.1", "IP address mismatch"},
    {"address in the certificate, name asked",
     [] { return servingLeaf(testCa().issue(serverFields({}, {"127.0.0.1"}))); }, "localhost", "hostname mismatch"},
    {"certificate for another address", [] { return servingLeaf(testCa().issue(serverFields({}, {"127.0.0.2"}))); },
     "127.0.0.1", "IP address mismatch"},
    {"address written as a name in the certificate",
     [] { return servingLeaf(testCa().issue(serverFields({"127.0.0.1"}))); }, "127.0.0.1", "IP address mismatch"},
};

TEST(TlsSessionTest, RefusedCertificatesFailBeforeTheRequest) {
    // One context serves all the cases, so this also shows that a refused session leaves the
    // context fit for the next.
    TlsContext context(trustTestCa());
    ASSERT_TRUE(context.status().ok()) << context.status().detail;
    for (const CertificateCase& c : kRefusedCertificates) {
        SCOPED_TRACE(c.why);
        TlsPeer peer(c.peer());
        Client client(context, peer);

        EXPECT_FALSE(client.session.handshake(c.host));
        EXPECT_EQ(HttpError::TlsVerification, client.session.error()) << toString(client.session.error());
        EXPECT_NE(std::string::npos, client.session.status().detail.find(c.detail)) << client.session.status().detail;
        // Nothing can be sent over a refused session.
        EXPECT_FALSE(client.session.sendAll(kRequest));
        client.closeAndFinish(peer);
        // The client breaks off before its last handshake message, so the server does not count
        // the handshake as completed.
        EXPECT_FALSE(peer.handshakeCompleted());
        EXPECT_EQ("", peer.applicationBytes());
    }
}

TEST(TlsSessionTest, LeafKeyUsageMustAllowTheHandshakeSignature) {
    // TLS 1.3 proves the server by a signature with the leaf's key, which
    // RFC 5280's key usage must allow; OpenSSL itself does not look.
    struct {
        const char* keyUsage;
        bool accepted;
    } const cases[] = {
        {"critical,keyEncipherment", false},
        {"critical,keyAgreement", false},
        {"critical,digitalSignature,keyEncipherment", true},
        {"", true},  // no key usage extension: any use
    };
    TlsContext context(trustTestCa());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyUsage);
        CertificateFields fields = serverFields({"localhost"});
        // Overrides the key usage that serverFields may have set; names and purpose stay valid for
        // each row.
        fields.keyUsage = c.keyUsage;
        TlsPeer peer(serving(testCa().issue(fields)));
        Client client(context, peer);

        EXPECT_EQ(c.accepted, client.session.handshake("localhost")) << client.session.status().detail;
        if (!c.accepted) {
            EXPECT_EQ(HttpError::TlsVerification, client.session.error());
            EXPECT_NE(std::string::npos, client.session.status().detail.find("does not include digitalSignature"))
                << client.session.status().detail;
            EXPECT_FALSE(client.session.sendAll(kRequest));
        }
        client.closeAndFinish(peer);
        // Holds for the accepted rows as well, as they send nothing after the handshake.
        EXPECT_EQ("", peer.applicationBytes());
    }
}

// --- Peers that do not speak acceptable TLS ------------------------------------

TEST(TlsSessionTest, PlainHttpOnTheTlsPortFailsTheHandshake) {
    TlsContext context(trustTestCa());
    // No certificate is set: this peer answers in plain HTTP and has no use for one.
    TlsPeerConfig config;
    config.mode = TlsPeerMode::PlainHttp;
    TlsPeer peer(std::move(config));
    Client client(context, peer);

    EXPECT_FALSE(client.session.handshake("localhost"));
    EXPECT_EQ(HttpError::TlsHandshake, client.session.error());
    EXPECT_FALSE(client.session.status().detail.empty());
    EXPECT_FALSE(client.session.sendAll(kRequest));
    client.closeAndFinish(peer);
    // Only the ClientHello (and perhaps an alert) reached it: no request in
    // clear text.
    EXPECT_EQ("", peer.applicationBytes());
}

TEST(TlsSessionTest, ServerAnsweringWithTlsOneOrOnePointOneIsRefused) {
    TlsContext context(trustTestCa());
    for (const TlsPeerProtocols protocols : {TlsPeerProtocols::Tls10Only, TlsPeerProtocols::Tls11Only}) {
        // Traced as a number because the enumeration has no text form here.
        SCOPED_TRACE(static_cast<int>(protocols));
        TlsPeerConfig config = serving(localhostLeaf());
        // The certificate is the good one, so the protocol version is the only ground for refusal.
        config.protocols = protocols;
        TlsPeer peer(std::move(config));
        Client client(context, peer);

        EXPECT_FALSE(client.session.handshake("localhost"));
        EXPECT_EQ(HttpError::TlsHandshake, client.session.error());
        // The server went along; the client is the side that refused.
        EXPECT_NE(std::string::npos, client.session.status().detail.find("unsupported protocol"))
            << client.session.status().detail;
        client.closeAndFinish(peer);
        EXPECT_FALSE(peer.handshakeCompleted());
        EXPECT_EQ("", peer.applicationBytes());
    }
}

TEST(TlsSessionTest, StalledHandshakeFailsAtTheDeadline) {
    TlsContext context(trustTestCa());
    TlsPeerConfig config;
    config.mode = TlsPeerMode::StallHandshake;
    TlsPeer peer(std::move(config));
    // Short, because the test must wait for all of it: the peer keeps the connection open and does
    // not carry the handshake on.
    const auto timeout = 700ms;
    Client client(context, peer, timeout);

    const auto started = Clock::now();
    EXPECT_FALSE(client.session.handshake("localhost"));
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(HttpError::Timeout, client.session.error()) << client.session.status().detail;
    // The deadline counts from the Client's construction, slightly before started is taken, so the
    // measured time may fall a little below 700ms. The 50ms absorb that, and an early failure
    // would still be caught.
    EXPECT_GE(elapsed, timeout - 50ms);
    // Three seconds of slack for a slow machine; the bound is there to catch a wait without a
    // deadline, not to measure precision.
    EXPECT_LT(elapsed, timeout + 3s);
    client.closeAndFinish(peer);
    EXPECT_EQ("", peer.applicationBytes());
}

TEST(TlsSessionTest, SilentServerMeetsTheDeadlineOnReceive) {
    TlsContext context(trustTestCa());
    // No responses and a held connection: the handshake succeeds, then nothing comes and nothing
    // closes, so the deadline alone can end the receive.
    TlsPeer peer(serving(localhostLeaf(), {}, TlsPeerEnding::Hold));
    // One second for the whole life of the session, handshake included, and not for the receive
    // alone.
    const auto timeout = 1s;
    Client client(context, peer, timeout);
    const auto started = Clock::now();

    ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
    ASSERT_TRUE(client.session.sendAll(kRequest));
    char buffer[64];
    const ReceiveResult result = client.session.receive(buffer, sizeof buffer);
    EXPECT_EQ(0u, result.count);
    EXPECT_EQ(HttpError::Timeout, result.error);
    EXPECT_LT(Clock::now() - started, timeout + 3s);
}

// --- How the stream ends ----------------------------------------------------------

TEST(TlsSessionTest, EndWithoutCloseNotifyIsTruncationNotAnEnd) {
    struct {
        TlsPeerEnding ending;
        HttpError end;
    } const cases[] = {
        {TlsPeerEnding::CloseNotify, HttpError::None},
        // A cut at the TCP level, which anyone on the path can make.
        {TlsPeerEnding::NoCloseNotify, HttpError::Truncated},
    };
    TlsContext context(trustTestCa());
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        TlsPeer peer(serving(localhostLeaf(), {std::string(kResponse)}, c.ending));
        Client client(context, peer);
        ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
        ASSERT_TRUE(client.session.sendAll(kRequest));
        const Received received = receiveAll(client.session);
        // The bytes are the same in both rows: data that arrived before the cut is still
        // delivered, and the cut is reported after it.
        EXPECT_EQ(kResponse, received.bytes);
        EXPECT_EQ(c.end, received.end) << client.session.status().detail;
    }
}

TEST(TlsSessionTest, ReaderRefusesACloseDelimitedBodyCutWithoutCloseNotify) {
    // No length is given, so the reader takes everything up to the end of the stream and depends
    // on the session to tell a proper end from a cut.
    const std::string response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe whole body";
    struct {
        TlsPeerEnding ending;
        bool complete;
    } const cases[] = {
        {TlsPeerEnding::CloseNotify, true},
        {TlsPeerEnding::NoCloseNotify, false},
    };
    TlsContext context(trustTestCa());
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        TlsPeer peer(serving(localhostLeaf(), {response}, c.ending));
        Client client(context, peer);
        ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
        ASSERT_TRUE(client.session.sendAll(kRequest));
        // The reader takes its bytes straight from the session, with room for 64 KiB of headers
        // and 1 MiB of body, so neither limit plays a part here.
        ResponseReader reader(client.session, 64 * 1024, 1024 * 1024);
        HttpResponse head;
        std::string body;
        // The headers arrive whole in both rows; the ending can affect the body alone.
        ASSERT_TRUE(reader.readHeaders(head));
        EXPECT_EQ(c.complete, reader.readBody(head, body));
        EXPECT_EQ(c.complete ? HttpError::None : HttpError::Truncated, reader.error());
        // After a failed read only the error is promised, so the body is compared for the complete
        // row alone.
        if (c.complete) {
            EXPECT_EQ("the whole body", body);
        }
    }
}

TEST(TlsSessionTest, PassedDeadlineEndsAReceiveEvenWithDataWaiting) {
    // A peer that never lets the socket run dry never makes the session
    // wait, so the deadline must be looked at on every receive, not only
    // before a wait.
    const std::string body(256 * 1024, 'x');
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    TlsContext context(trustTestCa());
    // The peer holds the connection open, so the readiness polled for below comes from data and
    // not from a close.
    TlsPeer peer(serving(localhostLeaf(), {response}, TlsPeerEnding::Hold));
    Client client(context, peer);
    ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
    ASSERT_TRUE(client.session.sendAll(kRequest));
    char buffer[1024];
    ASSERT_GT(client.session.receive(buffer, sizeof buffer).count, 0u) << client.session.status().detail;
    // The rest of the answer is on its way: more of it waits on the socket
    // (more than one receive holds), within a bounded wait.
    pollfd waiting{client.socket.get(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&waiting, 1, 5000)) << "no more of the answer arrived";

    // One millisecond in the past. The receive must give Timeout and no bytes, although it could
    // be served without waiting.
    client.session.setDeadline(Clock::now() - 1ms);
    const ReceiveResult late = client.session.receive(buffer, sizeof buffer);
    EXPECT_EQ(0u, late.count);
    EXPECT_EQ(HttpError::Timeout, late.error) << client.session.status().detail;
}

TEST(TlsSessionTest, MovedDeadlineServesASecondExchange) {
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
    TlsContext context(trustTestCa());
    TlsPeer peer(serving(localhostLeaf(), {std::string(kResponse), second}));
    // The session's deadlines are read on a steady clock the test moves on.
    test::SimulatedEnvironment environment;
    // Socket and session are made separately because Client ties its session to the real clock.
    ClientSocket socket(peer.address(), peer.port());
    // The handshake has time to spare (an emulator is slow); the first
    // exchange then gets a short deadline of its own.
    TlsSession session(context, socket.get(), environment.steadyNow() + 5s, environment);
    ASSERT_TRUE(session.handshake("localhost")) << session.status().detail;
    const auto timeout = 800ms;
    session.setDeadline(environment.steadyNow() + timeout);
    ASSERT_TRUE(session.sendAll(kRequest));
    // Reads exactly by length: the connection stays open for the next answer, so there is no end
    // to wait for.
    EXPECT_EQ(kResponse, receiveBytes(session, kResponse.size()));
    // The first exchange's deadline passes; the second has its own.
    environment.advanceSteady(timeout + 100ms);
    // The simulated clock now stands 900ms after the first exchange began, 100ms past its 800ms
    // deadline. Without this call the next send would meet that old deadline.
    session.setDeadline(environment.steadyNow() + 5s);
    ASSERT_TRUE(session.sendAll(kRequest)) << session.status().detail;
    EXPECT_EQ(second, receiveBytes(session, second.size())) << session.status().detail;
}

TEST(TlsSessionTest, WritingToAResetConnectionFailsWithoutSigpipe) {
    TlsContext context(trustTestCa());
    TlsPeer peer(serving(localhostLeaf(), {}, TlsPeerEnding::Reset));
    Client client(context, peer);
    ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
    // Waiting here puts the reset before the writes, so that they meet a broken connection and not
    // a live one.
    peer.finish();  // the peer has reset the connection

    // SIGPIPE's default action would end this program here.
    const std::string block(64 * 1024, 'x');
    bool sent = true;
    // The kernel may still accept early writes before the reset is noticed, so up to 100 blocks,
    // about 6.5 MB, are tried and the loop stops at the first failure.
    for (int round = 0; round < 100 && sent; ++round) sent = client.session.sendAll(block);
    EXPECT_FALSE(sent);
    EXPECT_EQ(HttpError::Send, client.session.error());
    EXPECT_FALSE(client.session.status().detail.empty());
}

TEST(TlsSessionTest, WritingToAClosedPipeFailsWithoutSigpipe) {
    TlsContext context(trustTestCa());
    TlsPeer peer(serving(localhostLeaf(), {}, TlsPeerEnding::Hold));
    Client client(context, peer);
    ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
    // Every write now meets EPIPE, the case that raises SIGPIPE.
    ASSERT_EQ(0, ::shutdown(client.socket.get(), SHUT_WR));

    EXPECT_FALSE(client.session.sendAll(kRequest));
    EXPECT_EQ(HttpError::Send, client.session.error());
    // The expected text comes from the C library itself, so the comparison holds whatever wording
    // the platform uses for EPIPE.
    EXPECT_NE(std::string::npos, client.session.status().detail.find(std::strerror(EPIPE)))
        << client.session.status().detail;
    client.closeAndFinish(peer);
    // The write side was shut beneath the session, so not even part of the request can have
    // reached the peer.
    EXPECT_EQ("", peer.applicationBytes());
}

// --- Pinned keys -------------------------------------------------------------------

TEST(TlsSessionTest, PinnedKeysDecideAfterTheChainVerifies) {
    const TestCertificate& leaf = localhostLeaf();
    // A key with no certificate in the chain, so its pin cannot match anything the server shows.
    const test::TestKey otherKey;
    struct {
        const char* why;
        std::string pins;
        bool accepted;
    } const cases[] = {
        {"the leaf's key", leaf.pin(), true},
        {"another key", otherKey.pin(), false},
        {"the CA's key: only the leaf's counts", testCa().own().pin(), false},
        {"one of several", otherKey.pin() + ";" + leaf.pin(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Pins are part of the trust a context is built from, so each row needs a context of its
        // own.
        TlsContext context(trustTestCa(c.pins));
        ASSERT_TRUE(context.status().ok()) << context.status().detail;
        TlsPeer peer(serving(leaf));
        Client client(context, peer);

        EXPECT_EQ(c.accepted, client.session.handshake("localhost"));
        if (c.accepted) {
            EXPECT_TRUE(client.session.sendAll(kRequest));
            EXPECT_EQ(kResponse, receiveAll(client.session).bytes);
        } else {
            EXPECT_EQ(HttpError::TlsPinMismatch, client.session.error());
            // The reason names the key the server showed.
            EXPECT_NE(std::string::npos, client.session.status().detail.find(leaf.pin()))
                << client.session.status().detail;
            EXPECT_FALSE(client.session.sendAll(kRequest));
        }
        client.closeAndFinish(peer);
        // Both branches are made std::string because kRequest is a string_view and the conditional
        // needs a common type. On refusal the peer must have received nothing.
        EXPECT_EQ(c.accepted ? std::string(kRequest) : std::string(), peer.applicationBytes());
    }
}

TEST(TlsSessionTest, MatchingPinDoesNotReplaceVerification) {
    // The pin matches, but the certificate is self-signed: still refused.
    const TestCertificate leaf = test::selfSigned(serverFields({"localhost"}));
    // Pins and CA are both configured: the chain is checked against the test CA, which did not
    // issue this certificate, and the matching key does not make up for that.
    TlsContext context(trustTestCa(leaf.pin()));
    TlsPeer peer(serving(leaf));
    Client client(context, peer);

    EXPECT_FALSE(client.session.handshake("localhost"));
    EXPECT_EQ(HttpError::TlsVerification, client.session.error());
    client.closeAndFinish(peer);
    EXPECT_EQ("", peer.applicationBytes());
}

// A malformed pin list never reaches a context: the one reader refuses it.
TEST(TlsContextTest, MalformedPinsMakeNoContext) {
    const std::string good = localhostLeaf().pin();
    // The prefix "sha256//" is 8 characters long. What remains is the base64 of 32 bytes: 43
    // characters and one "=", 44 in all, which the cut and lengthened cases below start from.
    const std::string hash = good.substr(8);
    const std::string cases[] = {
        "sha1//" + hash,
        "sha256/" + hash,
        "SHA256//" + hash,
        "sha256//" + hash.substr(0, 43),         // one character short
        "sha256//" + hash.substr(0, 42) + "==",  // 31 bytes
        "sha256//" + hash + "AAAA",              // 35 bytes
        "sha256//" + hash.substr(0, 43) + "!",
        good + ";sha256//",
        good + ",sha256//" + hash,
        ";",
        " ",
        // The settings check refuses blanks, and the context reads the list
        // by the same rules.
        " " + good,
        good + " ",
        good + "; " + good,
    };
    for (const std::string& pins : cases) {
        EXPECT_FALSE(parseKeyPins(pins).has_value()) << pins;
        // The same text is refused on the way to a context: the exception comes out of building
        // the trust, before a TlsContext is constructed.
        EXPECT_THROW(trustTestCa(pins), std::invalid_argument) << pins;
    }
}

// One reader for the settings check and the context: what it accepts is what
// the settings accept, and a refusal names the entry refused, quoted within
// a bounded reason whatever its length.
TEST(KeyPinsTest, ReadsExactlyTheSettingsForm) {
    const std::string good = localhostLeaf().pin();
    const std::string hash = good.substr(8);
    // The same hash with an unused bit set before "=" (canonical characters
    // stand at multiples of 4 in the alphabet): EVP_DecodeBlock alone reads
    // it as the same hash, the settings refuse it.
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 32 bytes are 256 bits: 42 characters carry 252 and the 43rd carries the last 4, leaving its
    // two low bits unused. Adding 1 sets one of them, so "A" (0) becomes "B" (1). A canonical
    // character is at most 60, so the index stays within the alphabet.
    const std::string loose = "sha256//" + hash.substr(0, 42) + kAlphabet[kAlphabet.find(hash[42]) + 1] + "=";
    // The list is split at semicolons without trimming: the blank in "; " belongs to the entry
    // after it and makes that entry wrong. A repeated pin counts twice, and empty text is refused
    // as an empty entry instead of being read as no pins.
    struct {
        std::string pins;
        std::size_t count;  // 0: refused
        std::string refused;
    } const cases[] = {
        {good, 1, ""},
        {good + ";" + good, 2, ""},
        {"", 0, ""},
        {good + ";", 0, ""},
        {";" + good, 0, ""},
        {" " + good, 0, " " + good},
        {good + "; " + good, 0, " " + good},
        {"sha256//" + hash.substr(0, 43), 0, "sha256//" + hash.substr(0, 43)},
        {good + ";sha256/" + hash, 0, "sha256/" + hash},
        {good + ";" + loose, 0, loose},
        {good + ";" + std::string(100000, 'A'), 0, std::string(100000, 'A')},
    };
    for (const auto& c : cases) {
        const Result<std::vector<KeyPin>> pins = parseKeyPins(c.pins);
        EXPECT_EQ(c.count, pins ? pins->size() : 0) << c.pins;
        if (!pins) {
            // An empty refused field stands for an empty entry, which has no text to quote.
            // Otherwise the reason must begin with the offending entry, passed through the same
            // quoting the reader uses.
            const std::string named = c.refused.empty() ? "has an empty entry; each is sha256//"
                                                        : appcheck::quoted(c.refused) + " is not sha256//";
            EXPECT_EQ(pins.error().rfind(named, 0), 0u) << pins.error();
            // The row of 100000 characters is the one that tests this: the quoted entry has to be
            // shortened for the reason to fit.
            EXPECT_LE(pins.error().size(), kMaxReasonBytes);
        }
    }
}

// --- Address literals ---------------------------------------------------------------

TEST(TlsSessionTest, AddressLiteralsVerifyAgainstAddressEntriesWithoutSni) {
    struct {
        bool ipv6;
        const char* host;
    } const cases[] = {
        {false, "127.0.0.1"},
        {true, "::1"},
        {true, "[::1]"},
    };
    TlsContext context(trustTestCa());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.ipv6 && !TlsPeer::ipv6Available()) {
            // Printed and passed over, because GTEST_SKIP would leave the whole test and mark the
            // IPv4 row as skipped with it.
            std::printf("skipped %s: ::1 is not available\n", c.host);
            continue;
        }
        // The certificate holds the one address under test and no DNS name, so only an address
        // entry can have matched. The bracketed form must be taken as the same address as the bare
        // one.
        TlsPeerConfig config = serving(testCa().issue(serverFields({}, {c.ipv6 ? "::1" : "127.0.0.1"})));
        config.ipv6 = c.ipv6;
        TlsPeer peer(std::move(config));
        Client client(context, peer);

        ASSERT_TRUE(client.session.handshake(c.host)) << client.session.status().detail;
        ASSERT_TRUE(client.session.sendAll(kRequest));
        EXPECT_EQ(kResponse, receiveAll(client.session).bytes);
        client.closeAndFinish(peer);
        EXPECT_FALSE(peer.sawServerName()) << peer.serverName();
    }
}

TEST(TlsSessionTest, IpVersionSixLiteralMustMatchItsOwnEntry) {
    if (!TlsPeer::ipv6Available()) GTEST_SKIP() << "::1 is not available";
    TlsContext context(trustTestCa());
    // The certificate covers the name and the IPv4 loopback, but not ::1. Both addresses mean this
    // machine, yet one does not stand for the other.
    TlsPeerConfig config = serving(testCa().issue(serverFields({"localhost"}, {"127.0.0.1"})));
    config.ipv6 = true;
    TlsPeer peer(std::move(config));
    Client client(context, peer);

    EXPECT_FALSE(client.session.handshake("::1"));
    EXPECT_EQ(HttpError::TlsVerification, client.session.error());
    client.closeAndFinish(peer);
    EXPECT_EQ("", peer.applicationBytes());
}

TEST(TlsSessionTest, HostThatIsNeitherNameNorAddressIsRefused) {
    TlsContext context(trustTestCa());
    // An empty name, a lone dot, an address with two "::" and a link-local address with a zone.
    // The peer's certificate is good, so the refusal comes from the host text.
    for (const char* host : {"", ".", "::1::2", "fe80::1%lo"}) {
        SCOPED_TRACE(host);
        TlsPeer peer(serving(localhostLeaf()));
        Client client(context, peer);
        EXPECT_FALSE(client.session.handshake(host));
        // Which error is reported is left open; what matters is that the session does not go on
        // without an identity to check.
        EXPECT_NE(HttpError::None, client.session.error());
        client.closeAndFinish(peer);
        EXPECT_EQ("", peer.applicationBytes());
    }
}

// --- Trust anchors ------------------------------------------------------------------

TEST(TlsContextTest, GivenAnchorsAreAllLoadedAndNothingElse) {
    const TestCa other("other CA");
    // The test CA second: every certificate of the text counts, not only
    // the first.
    TlsContext both(test::trustOf(other.certificatePem() + "\n# comment\n" + testCa().certificatePem()));
    ASSERT_TRUE(both.status().ok()) << both.status().detail;
    {
        TlsPeer peer(serving(localhostLeaf()));
        Client client(both, peer);
        // Success shows two things: the second certificate was loaded, and the text between the
        // two PEM blocks was passed over.
        EXPECT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
    }
    // Given anchors replace the platform store: nothing else is trusted.
    TlsContext onlyOther(test::trustOf(other.certificatePem()));
    TlsPeer peer(serving(localhostLeaf()));
    Client client(onlyOther, peer);
    // The same leaf that was accepted above, so the difference lies in the anchors alone.
    EXPECT_FALSE(client.session.handshake("localhost"));
    EXPECT_EQ(HttpError::TlsVerification, client.session.error());
}

// Anchors and pins as a check read them are used as read.
TEST(TlsContextTest, AnchorsAndPinsAlreadyReadAreUsedAsRead) {
    const TestCa other("other CA");
    const auto anchorsOf = [](std::initializer_list<const TestCa*> authorities) {
        auto anchors = std::make_shared<std::vector<X509Ptr>>();
        for (const TestCa* authority : authorities) {
            X509* certificate = authority->own().certificate.get();
            // X509Ptr releases one reference when it is destroyed, and the TestCa goes on holding
            // its own. Without the extra reference the certificate would be freed twice.
            X509_up_ref(certificate);
            anchors->emplace_back(certificate);
        }
        return anchors;
    };
    // The pins come from real keys and are well formed, so the result is used without a check.
    const KeyPin leafPin = parseKeyPins(localhostLeaf().pin())->front();
    const KeyPin otherPin = parseKeyPins(other.own().pin())->front();
    const struct {
        const char* why;
        std::shared_ptr<const std::vector<X509Ptr>> anchors;
        std::vector<KeyPin> pins;
        // Names the expected stage as well: TlsTrustStore is met at the context, the other errors
        // at the session's handshake.
        HttpError end;  // None: the handshake succeeds
    } cases[] = {
        {"the test CA", anchorsOf({&testCa()}), {}, HttpError::None},
        {"another CA, then the test CA", anchorsOf({&other, &testCa()}), {}, HttpError::None},
        {"another CA only", anchorsOf({&other}), {}, HttpError::TlsVerification},
        {"the leaf's pin among others", anchorsOf({&testCa()}), std::vector<KeyPin>{otherPin, leafPin},
         HttpError::None},
        {"another key's pin", anchorsOf({&testCa()}), std::vector<KeyPin>{otherPin}, HttpError::TlsPinMismatch},
        {"no certificate", anchorsOf({}), {}, HttpError::TlsTrustStore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TlsContext context(TlsTrust{c.anchors, c.pins});
        // An empty list of anchors is an error and not a request for the platform store; a default
        // TlsTrust asks for that. There is no native context, so no session is tried.
        if (c.end == HttpError::TlsTrustStore) {
            EXPECT_EQ(HttpError::TlsTrustStore, context.status().error);
            EXPECT_EQ(nullptr, context.native());
            continue;
        }
        ASSERT_TRUE(context.status().ok()) << context.status().detail;
        TlsPeer peer(serving(localhostLeaf()));
        Client client(context, peer);
        const bool accepted = client.session.handshake("localhost");
        EXPECT_EQ(c.end == HttpError::None, accepted) << client.session.status().detail;
        EXPECT_EQ(c.end, client.session.error());
        if (accepted) {
            EXPECT_TRUE(client.session.sendAll(kRequest));
        }
        client.closeAndFinish(peer);
        EXPECT_EQ(accepted ? std::string(kRequest) : std::string(), peer.applicationBytes());
    }
}

// Unusable CA certificates never reach a context: the one reader refuses
// them, saying why.
TEST(TlsContextTest, UnusableGivenAnchorsMakeNoContext) {
    std::string damaged = testCa().certificatePem();
    // Forty characters are taken from the middle, leaving the BEGIN and END lines in place around
    // contents that no longer decode.
    damaged.erase(damaged.size() / 2, 40);
    // The last entry puts a good certificate before the damaged one: the text is refused as a
    // whole, and the part that could be read is not used alone.
    const std::string cases[] = {
        "not a certificate",
        localhostLeaf().keyPem(),  // PEM, but no certificate
        damaged,
        testCa().certificatePem() + damaged,
    };
    for (const std::string& pem : cases) {
        const Result<CaCertificates> read = readCaCertificates(pem);
        EXPECT_FALSE(read.has_value()) << pem;
        EXPECT_FALSE(read.error().empty());
    }
}

TEST(TlsContextTest, PlatformStoreFromTheEnvironmentFileOrDirectory) {
    TempDir directory;
    ASSERT_FALSE(directory.path().empty());
    const std::string caFile = directory.write("ca.pem", testCa().certificatePem());
    TempDir hashed;
    char hashName[32];
    // OpenSSL finds a certificate in a directory by file name: the hash of its subject as eight
    // hex digits, then a dot and a counter. A hash of 0x1a2b3c gives "001a2b3c.0". Under another
    // name the file would not be found.
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(testCa().own().certificate.get()));
    hashed.write(hashName, testCa().certificatePem());
    TempDir empty;

    // In each row the other variable points at something without certificates instead of being
    // unset. The system's default location therefore stays out of play, and success can come only
    // from the place under test. The list row puts the empty directory first, so the search must
    // go on to the second.
    struct {
        const char* why;
        std::string file;
        std::string directory;
    } const cases[] = {
        {"SSL_CERT_FILE", caFile, empty.path()},
        {"SSL_CERT_DIR", directory.path() + "/absent.pem", hashed.path()},
        {"SSL_CERT_DIR list", directory.path() + "/absent.pem", empty.path() + ":" + hashed.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Both variables are set before the context is built, since that is when the store is
        // located, and they are restored after the peer and the client are gone.
        ScopedVariable file("SSL_CERT_FILE", c.file);
        ScopedVariable dir("SSL_CERT_DIR", c.directory);
        TlsContext context(TlsTrust{});
        ASSERT_TRUE(context.status().ok()) << context.status().detail;
        TlsPeer peer(serving(localhostLeaf()));
        Client client(context, peer);
        ASSERT_TRUE(client.session.handshake("localhost")) << client.session.status().detail;
        ASSERT_TRUE(client.session.sendAll(kRequest));
        EXPECT_EQ(kResponse, receiveAll(client.session).bytes);
    }
}

// The platform store keeps OpenSSL's default: a certificate there that is
// not a self-signed root ends no chain (given CA certificates do).
TEST(TlsContextTest, PlatformStoreAnchorsChainsAtRootsOnly) {
    const TestCa intermediate = testCa().subordinate("appcheck platform store intermediate");
    const TestCertificate leaf = intermediate.issue(serverFields({"localhost"}));
    TempDir directory;
    const std::string file = directory.write("intermediate.pem", intermediate.certificatePem());
    TempDir empty;
    // The same certificate is used twice and only the way it is trusted changes, so the result of
    // the handshake must equal given.
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "as the given CA" : "in the platform store");
        ScopedVariable fileVariable("SSL_CERT_FILE", file);
        ScopedVariable dirVariable("SSL_CERT_DIR", empty.path());
        TlsContext context(given ? test::trustOf(intermediate.certificatePem()) : TlsTrust{});
        ASSERT_TRUE(context.status().ok()) << context.status().detail;
        TlsPeerConfig config = serving(leaf);
        // The server sends the intermediate in both passes. From the platform store it would still
        // need its root, which is neither sent nor stored.
        config.certificateChainPem += intermediate.certificatePem();
        TlsPeer peer(std::move(config));
        Client client(context, peer);
        EXPECT_EQ(client.session.handshake("localhost"), given) << client.session.status().detail;
        if (!given) {
            EXPECT_EQ(HttpError::TlsVerification, client.session.error());
        }
    }
}

TEST(TlsContextTest, NoPlatformStoreFailsTheExchange) {
    TempDir directory;
    const std::string garbage = directory.write("garbage.pem", "no certificates here\n");
    // Puts a file into the directory whose name is no subject hash, so the directory is not empty
    // and yet offers no certificate.
    directory.write("readme.txt", "a directory without hashed names");
    const struct {
        const char* why;
        std::string file;
        std::string directory;
    } cases[] = {
        {"neither exists", directory.path() + "/absent.pem", directory.path() + "/absent"},
        {"file without certificates, directory without hashed names", garbage, directory.path()},
        {"file is a directory", directory.path(), directory.path() + "/absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScopedVariable file("SSL_CERT_FILE", c.file);
        ScopedVariable dir("SSL_CERT_DIR", c.directory);
        TlsContext context(TlsTrust{});
        // The failure shows as soon as the context is built, before a peer or a host is involved.
        EXPECT_EQ(HttpError::TlsTrustStore, context.status().error);
        EXPECT_FALSE(context.status().detail.empty());

        // A session on it fails before anything is sent: no fallback to an
        // unverified connection.
        TlsPeer peer(serving(localhostLeaf()));
        Client client(context, peer);
        EXPECT_FALSE(client.session.handshake("localhost"));
        // The session passes on the context's own error, so the caller learns that the trust store
        // is missing and does not take it for a bad certificate.
        EXPECT_EQ(HttpError::TlsTrustStore, client.session.error());
        EXPECT_FALSE(client.session.sendAll(kRequest));
        client.closeAndFinish(peer);
        EXPECT_EQ("", peer.applicationBytes());
        EXPECT_FALSE(peer.handshakeCompleted());
    }
}

TEST(TlsContextTest, SystemStoreDoesNotTrustTheTestCa) {
    // Removing both variables brings back the default locations, so this is the one test here that
    // depends on the machine's own store.
    ScopedVariable file("SSL_CERT_FILE", std::nullopt);
    ScopedVariable dir("SSL_CERT_DIR", std::nullopt);
    TlsContext context(TlsTrust{});
    // Some machines have no such store. That says nothing about the test CA, so the test is
    // skipped and not failed.
    if (!context.status().ok()) GTEST_SKIP() << "no system trust store: " << context.status().detail;
    TlsPeer peer(serving(localhostLeaf()));
    Client client(context, peer);
    EXPECT_FALSE(client.session.handshake("localhost"));
    EXPECT_EQ(HttpError::TlsVerification, client.session.error());
    // The server sends its leaf alone and the system store does not hold the test CA, so the
    // search for the leaf's issuer is where verification must stop.
    EXPECT_NE(std::string::npos, client.session.status().detail.find("unable to get local issuer certificate"))
        << client.session.status().detail;
}

}  // namespace
}  // namespace appcheck
