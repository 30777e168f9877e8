// The platform trust store read lazily: directories named by the subject's
// hash (OpenSSL's current hash, and the old one Android's stores use), made
// at test time, against a real OpenSSL server on loopback. Only the
// certificates a chain needs may be read; a name that several files share
// must still find the certificate that verifies.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/tls.h"
#include "http/trust_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_peer.h"

namespace appcheck {
namespace {

using test::TempDir;
using namespace std::chrono_literals;
using test::serverFields;
using test::TestCa;
using test::TestCertificate;
using test::TlsPeer;
using test::TlsPeerConfig;

constexpr std::string_view kRequest = "GET /v HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Stores ca in directory as "<hash of nameOf's subject>.<index>": its own
// name, or, with nameOf another certificate, a collision made by naming.
void store(const TempDir& directory, const TestCa& ca, CertificateNaming naming, unsigned index,
           X509* nameOf = nullptr) {
    X509* named = nameOf != nullptr ? nameOf : ca.own().certificate.get();
    const unsigned long hash =
        naming == CertificateNaming::OldSubjectHash ? X509_subject_name_hash_old(named) : X509_subject_name_hash(named);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%u", hash, index);
    // Android's files carry a text dump after the PEM block.
    directory.write(name, ca.certificatePem() + "Certificate:\n    Data: (text form follows)\n");
}

// A socket connected to the peer, non-blocking as an exchange uses it.
int connectTo(const TlsPeer& peer) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer.port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

struct HandshakeResult {
    bool handshake = false;
    HttpError error = HttpError::None;
    std::string detail;
    std::string serverReceived;  // application bytes the server saw
};

// One handshake and, when it succeeds, one exchange.
HandshakeResult exchange(const TlsContext& context, const std::string& chainPem, const std::string& keyPem) {
    TlsPeerConfig config;
    config.certificateChainPem = chainPem;
    config.privateKeyPem = keyPem;
    config.responses = {std::string(kResponse)};
    TlsPeer peer(config);
    HandshakeResult outcome;
    const int descriptor = connectTo(peer);
    {
        TlsSession session(context, descriptor, std::chrono::steady_clock::now() + 5s, Environment::real());
        outcome.handshake = session.handshake("localhost");
        if (outcome.handshake && session.sendAll(kRequest)) {
            char buffer[256];
            session.receive(buffer, sizeof buffer);
        }
        outcome.error = session.error();
        outcome.detail = session.status().detail;
        session.close();
    }
    if (descriptor >= 0) ::close(descriptor);
    peer.finish();
    outcome.serverReceived = peer.applicationBytes();
    return outcome;
}

std::size_t certificatesIn(const TlsContext& context) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native()));
    return static_cast<std::size_t>(sk_X509_OBJECT_num(objects));
}

const char* nameOf(CertificateNaming naming) {
    return naming == CertificateNaming::OldSubjectHash ? "old subject hash" : "subject hash";
}

// The root, an intermediate under it and a leaf under that; the server
// sends the leaf and the intermediate, so the root is the one certificate
// the store must give.
struct Pki {
    TestCa root{"appcheck store test root"};
    TestCa intermediate = root.subordinate("appcheck store test intermediate");
    TestCertificate leaf = intermediate.issue(serverFields({"localhost"}, {"127.0.0.1"}));
    std::string chain = leaf.certificatePem() + intermediate.certificatePem();
};

const Pki& pki() {
    static const Pki made;
    return made;
}

class TrustStoreTest : public testing::TestWithParam<CertificateNaming> {};

INSTANTIATE_TEST_SUITE_P(BothNamings, TrustStoreTest,
                         testing::Values(CertificateNaming::SubjectHash, CertificateNaming::OldSubjectHash),
                         [](const testing::TestParamInfo<CertificateNaming>& info) {
                             return info.param == CertificateNaming::OldSubjectHash ? std::string("OldSubjectHash")
                                                                                    : std::string("SubjectHash");
                         });

TEST_P(TrustStoreTest, IssuerIsReadWhenTheChainNeedsItAndNothingElse) {
    const CertificateNaming naming = GetParam();
    TempDir directory;
    ASSERT_FALSE(directory.path().empty());
    const TestCa others[] = {TestCa("unrelated CA one"), TestCa("unrelated CA two"), TestCa("unrelated CA three")};
    for (const TestCa& other : others) store(directory, other, naming, 0);
    store(directory, pki().root, naming, 0);

    TlsContext context(TlsTrust{}, TrustStoreLocation{{directory.path()}, naming, {}, false});
    ASSERT_TRUE(context.status().ok()) << context.status().detail;
    EXPECT_EQ(0u, certificatesIn(context)) << "nothing is read before a chain needs it";

    const HandshakeResult outcome = exchange(context, pki().chain, pki().leaf.keyPem());
    EXPECT_TRUE(outcome.handshake) << outcome.detail;
    EXPECT_EQ(kRequest, outcome.serverReceived);
    EXPECT_EQ(1u, certificatesIn(context)) << "only the root was read";

    // A second connection finds the root already in the store.
    const HandshakeResult again = exchange(context, pki().chain, pki().leaf.keyPem());
    EXPECT_TRUE(again.handshake) << again.detail;
    EXPECT_EQ(1u, certificatesIn(context));
}

TEST_P(TrustStoreTest, MissingOrMisnamedIssuerFailsBeforeTheRequest) {
    const CertificateNaming naming = GetParam();
    const CertificateNaming other = naming == CertificateNaming::OldSubjectHash ? CertificateNaming::SubjectHash
                                                                                : CertificateNaming::OldSubjectHash;
    TempDir missing;
    store(missing, TestCa("unrelated CA"), naming, 0);
    TempDir misnamed;  // the root is there, under the other hash
    store(misnamed, pki().root, other, 0);
    TempDir gap;  // ".1" without ".0": the sequence ends at the gap
    store(gap, pki().root, naming, 1);

    for (const TempDir* directory : {&missing, &misnamed, &gap}) {
        SCOPED_TRACE(directory->path());
        TlsContext context(TlsTrust{}, TrustStoreLocation{{directory->path()}, naming, {}, false});
        ASSERT_TRUE(context.status().ok()) << context.status().detail;
        const HandshakeResult outcome = exchange(context, pki().chain, pki().leaf.keyPem());
        EXPECT_FALSE(outcome.handshake);
        EXPECT_EQ(HttpError::TlsVerification, outcome.error);
        EXPECT_NE(std::string::npos, outcome.detail.find("unable to get local issuer certificate")) << outcome.detail;
        EXPECT_EQ("", outcome.serverReceived);
    }
}

// Two certificates under one hash, in either order: one whose subject only
// shares the hash (a collision made by naming), and one with the very same
// subject but another key (a CA that was re-keyed, or an impostor).
TEST_P(TrustStoreTest, SharedHashFindsTheCertificateThatVerifies) {
    const CertificateNaming naming = GetParam();
    const TestCa otherSubject("another subject under the same hash");
    const TestCa sameSubject("appcheck store test root");  // same name, another key
    X509* rootName = pki().root.own().certificate.get();
    for (const TestCa* decoy : {&otherSubject, &sameSubject}) {
        for (const bool decoyFirst : {true, false}) {
            SCOPED_TRACE(std::string(nameOf(naming)) + (decoy == &sameSubject ? ", same subject" : ", other subject") +
                         (decoyFirst ? ", decoy at .0" : ", decoy at .1"));
            TempDir directory;
            store(directory, *decoy, naming, decoyFirst ? 0 : 1, rootName);
            store(directory, pki().root, naming, decoyFirst ? 1 : 0);
            TlsContext context(TlsTrust{}, TrustStoreLocation{{directory.path()}, naming, {}, false});
            ASSERT_TRUE(context.status().ok()) << context.status().detail;
            const HandshakeResult outcome = exchange(context, pki().chain, pki().leaf.keyPem());
            EXPECT_TRUE(outcome.handshake) << outcome.detail;
            EXPECT_EQ(kRequest, outcome.serverReceived);
        }
    }
    // The decoy alone under the root's hash is no anchor.
    TempDir decoyOnly;
    store(decoyOnly, sameSubject, naming, 0);
    TlsContext context(TlsTrust{}, TrustStoreLocation{{decoyOnly.path()}, naming, {}, false});
    const HandshakeResult outcome = exchange(context, pki().chain, pki().leaf.keyPem());
    EXPECT_FALSE(outcome.handshake);
    EXPECT_EQ(HttpError::TlsVerification, outcome.error);
}

// The bundle is the whole store: read only when no directory serves, or
// when it was named on purpose (SSL_CERT_FILE).
TEST(TrustStoreBundleTest, BundleIsReadOnlyWithoutAHashedDirectoryOrWhenNamed) {
    TempDir bundleDirectory;
    bundleDirectory.write("bundle.pem", TestCa("first bundled CA").certificatePem() + pki().root.certificatePem());
    const std::string bundle = bundleDirectory.path() + "/bundle.pem";
    TempDir hashed;  // serves, but not this chain
    store(hashed, TestCa("unrelated CA"), CertificateNaming::SubjectHash, 0);
    TempDir plain;  // no hashed names: does not count
    plain.write("root.pem", pki().root.certificatePem());

    const struct {
        const char* why;
        TrustStoreLocation location;
        bool trusted;
    } cases[] = {
        {"hashed directory serves, bundle not read",
         {{hashed.path()}, CertificateNaming::SubjectHash, bundle, false},
         false},
        {"bundle named on purpose is read beside it",
         {{hashed.path()}, CertificateNaming::SubjectHash, bundle, true},
         true},
        {"directory without hashed names", {{plain.path()}, CertificateNaming::SubjectHash, bundle, false}, true},
        {"old-hash directory that serves", {{hashed.path()}, CertificateNaming::OldSubjectHash, bundle, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TlsContext context(TlsTrust{}, c.location);
        ASSERT_TRUE(context.status().ok()) << context.status().detail;
        const HandshakeResult outcome = exchange(context, pki().chain, pki().leaf.keyPem());
        EXPECT_EQ(c.trusted, outcome.handshake) << outcome.detail;
    }

    TlsContext none(TlsTrust{}, TrustStoreLocation{{plain.path()}, CertificateNaming::SubjectHash, {}, false});
    EXPECT_EQ(HttpError::TlsTrustStore, none.status().error);
    EXPECT_NE(std::string::npos, none.status().detail.find(plain.path())) << none.status().detail;
}

// A bundle is indexed by name: only the certificates under the name a chain
// asks for are decoded and added, the impostor with the root's name among
// them (verification then picks the root).
TEST(TrustStoreBundleTest, BundleCertificatesAreDecodedWhenAChainNeedsThem) {
    TempDir directory;
    std::string text = "text before the first block is ignored\n";
    text += TestCa("appcheck store test root").certificatePem();  // same subject, another key
    for (const char* name : {"bundled CA one", "bundled CA two", "bundled CA three"}) {
        text += TestCa(name).certificatePem();
    }
    text += pki().root.certificatePem();
    directory.write("bundle.pem", text);
    TlsContext context(TlsTrust{},
                       TrustStoreLocation{{}, CertificateNaming::SubjectHash, directory.path() + "/bundle.pem", false});
    ASSERT_TRUE(context.status().ok()) << context.status().detail;
    EXPECT_EQ(0u, certificatesIn(context));
    const HandshakeResult outcome = exchange(context, pki().chain, pki().leaf.keyPem());
    EXPECT_TRUE(outcome.handshake) << outcome.detail;
    EXPECT_EQ(2u, certificatesIn(context)) << "the two certificates named as the root, nothing else";
    const HandshakeResult again = exchange(context, pki().chain, pki().leaf.keyPem());
    EXPECT_TRUE(again.handshake) << again.detail;
    EXPECT_EQ(2u, certificatesIn(context));
}

}  // namespace
}  // namespace appcheck
