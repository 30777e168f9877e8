#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/tls.h"
#include "primitives/openssl_handles.h"

namespace appcheck::test {

// Certificates made at test time with the OpenSSL API: nothing is written to
// the source tree. Keys are EC P-256 (quick to make); signatures SHA-256.
// Every maker throws std::runtime_error if OpenSSL fails.

// A fresh key pair.
class TestKey {
public:
    // An EC P-256 key, or one of the algorithm named ("P-256", "ED25519").
    TestKey();
    explicit TestKey(const std::string& algorithm);
    EVP_PKEY* get() const { return key_.get(); }
    std::string privateKeyPem() const;
    // "sha256//<base64>" of the key's SubjectPublicKeyInfo, as pinnedKeys
    // takes it.
    std::string pin() const;

private:
    PkeyPtr key_;
};

// What a certificate says, besides its key and issuer.
struct CertificateFields {
    std::string commonName = "appcheck test server";
    std::vector<std::string> dnsNames;     // subjectAltName dNSName entries
    std::vector<std::string> ipAddresses;  // subjectAltName iPAddress entries ("127.0.0.1", "::1")
    // Validity, relative to now.
    std::chrono::seconds notBefore = -std::chrono::hours(1);
    std::chrono::seconds notAfter = std::chrono::hours(24);
    // For a leaf: the extended key usage (serverAuth unless changed).
    std::string extendedKeyUsage = "serverAuth";
    // For a leaf: the key usage extension; empty leaves it out.
    std::string keyUsage = "critical,digitalSignature";
    // For a leaf: the key's algorithm, "P-256" or "ED25519".
    std::string keyAlgorithm = "P-256";
};

// A certificate with its key.
struct TestCertificate {
    X509Ptr certificate;
    TestKey key;

    std::string certificatePem() const;
    std::string keyPem() const { return key.privateKeyPem(); }
    std::string pin() const { return key.pin(); }
};

// A certificate authority: a self-signed root, or a subordinate issued by
// another authority.
class TestCa {
public:
    explicit TestCa(std::string name = "appcheck test CA");

    // A subordinate authority; with markedAsCa false its certificate says
    // CA:FALSE (an ordinary leaf that tries to act as an authority).
    TestCa subordinate(std::string name, bool markedAsCa = true) const;

    // A leaf certificate for a server, signed by this authority.
    TestCertificate issue(const CertificateFields& fields) const;

    const TestCertificate& own() const { return own_; }
    std::string certificatePem() const { return own_.certificatePem(); }

private:
    TestCa(TestCertificate own) : own_(std::move(own)) {}

    TestCertificate own_;
};

// A server certificate that signs itself.
TestCertificate selfSigned(const CertificateFields& fields);

// PEM text of a certificate.
std::string certificatePem(X509* certificate);

// The fields of a leaf for the given DNS names and addresses.
CertificateFields serverFields(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses = {});

// What a client trusts for caPem and pins as the settings give them, read
// by the readers the settings check uses (readCaCertificates,
// parseKeyPins). Throws std::invalid_argument when either refuses its text.
TlsTrust trustOf(std::string_view caPem, std::string_view pins = {});

}  // namespace appcheck::test
