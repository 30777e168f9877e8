/*
 * Builds throwaway certificate authorities and certificates in memory with OpenSSL, and the trust
 * settings to go with them. The public functions fill in CertificateFields and pass them to
 * makeCertificate, which sets the names, validity, key and extensions and signs last. A TestCa
 * holds its own certificate and key and lends them as the issuer for subordinates and leaves; with
 * no issuer a certificate signs itself. OpenSSL failures become exceptions through throwOpenSsl.
 */
#include "tests/support/test_pki.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "http/tls.h"

namespace appcheck::test {
namespace {

// Reports the earliest error in OpenSSL's queue and empties the rest, so that a later failure is
// not blamed on a stale entry.
[[noreturn]] void throwOpenSsl(const char* what) {
    char reason[256] = "unknown";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(std::string("test PKI: ") + what + ": " + reason);
}

// The BIO keeps ownership of its buffer, so the bytes are copied out before the caller frees it.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, size > 0 ? static_cast<std::size_t>(size) : 0);
}

void addExtension(X509* certificate, X509V3_CTX& context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throwOpenSsl("extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so the original is freed whether or not adding worked, and
    // before the throw.
    X509_EXTENSION_free(extension);
    if (added <= 0) throwOpenSsl("add extension");
}

// Decides which extensions makeCertificate writes. NonAuthority is for a certificate placed where
// an issuer belongs but marked CA:FALSE.
enum class Role { Authority, NonAuthority, Leaf };

// Makes a certificate for subjectKey. Without an issuer it signs itself.
X509Ptr makeCertificate(const CertificateFields& fields, Role role, EVP_PKEY* subjectKey,
                        const TestCertificate* issuer) {
    static std::atomic<std::uint64_t> counter{1};
    X509Ptr certificate(X509_new());
    if (!certificate) throwOpenSsl("X509_new");
    X509* cert = certificate.get();
    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) <= 0) throwOpenSsl("serial");
    // The mask keeps 46 random bits, the counter fills the low 16, and adding 1 rules out zero.
    // The largest result is 0x4000000000000000, still positive as a signed 64-bit number. Serials
    // from one run differ until the counter has gone through 65536 values.
    serial = ((serial & 0x3fffffffffff0000ULL) | (counter++ & 0xffff)) + 1;
    if (X509_set_version(cert, X509_VERSION_3) <= 0 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) <= 0) {
        throwOpenSsl("version or serial");
    }
    X509_NAME* subject = X509_get_subject_name(cert);
    if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("appcheck tests"), -1, -1, 0) <= 0 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(fields.commonName.c_str()), -1, -1, 0) <= 0) {
        throwOpenSsl("subject");
    }
    // A self-signed certificate is its own issuer, so its subject must be complete before it is
    // copied as the issuer name below.
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : cert;
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : subjectKey;
    // The validity bounds are offsets in seconds from now, so a negative notAfter makes a
    // certificate that has already expired.
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCertificate)) <= 0 ||
        X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(fields.notBefore.count())) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(fields.notAfter.count())) == nullptr ||
        X509_set_pubkey(cert, subjectKey) <= 0) {
        throwOpenSsl("issuer, validity or key");
    }

    X509V3_CTX context;
    X509V3_set_ctx(&context, issuerCertificate, cert, nullptr, nullptr, 0);
    // "hash" is computed from the public key, which must therefore be set by now.
    addExtension(cert, context, NID_subject_key_identifier, "hash");
    // Copied from the issuer's subject key identifier, which certificates made here carry;
    // "always" turns its absence into an error.
    if (issuer != nullptr) addExtension(cert, context, NID_authority_key_identifier, "keyid:always");
    switch (role) {
        case Role::Authority:
            addExtension(cert, context, NID_basic_constraints, "critical,CA:TRUE");
            addExtension(cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
            break;
        case Role::NonAuthority:
            addExtension(cert, context, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(cert, context, NID_key_usage, "critical,digitalSignature");
            break;
        case Role::Leaf: {
            addExtension(cert, context, NID_basic_constraints, "critical,CA:FALSE");
            // An empty usage string leaves the extension out altogether, which differs from an
            // extension that permits nothing.
            if (!fields.keyUsage.empty()) addExtension(cert, context, NID_key_usage, fields.keyUsage);
            if (!fields.extendedKeyUsage.empty()) {
                addExtension(cert, context, NID_ext_key_usage, fields.extendedKeyUsage);
            }
            std::string names;
            for (const std::string& name : fields.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
            for (const std::string& address : fields.ipAddresses) {
                names += (names.empty() ? "IP:" : ",IP:") + address;
            }
            if (!names.empty()) addExtension(cert, context, NID_subject_alt_name, names);
            break;
        }
    }
    // The signature covers all the fields and extensions above, so nothing may be changed after
    // it.
    if (X509_sign(cert, signingKey, EVP_sha256()) <= 0) throwOpenSsl("sign");
    return certificate;
}

}  // namespace

TestKey::TestKey() : TestKey("P-256") {}

// Another algorithm is passed on by name alone, so it must be one that needs no size or curve,
// such as ED25519.
TestKey::TestKey(const std::string& algorithm)
    : key_(algorithm == "P-256" ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm.c_str())) {
    if (!key_) throwOpenSsl("key generation");
}

// No cipher or passphrase is given, so the PEM text is unencrypted.
std::string TestKey::privateKeyPem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        throwOpenSsl("private key PEM");
    }
    return drain(bio.get());
}

std::string TestKey::pin() const {
    KeyPin hash{};
    if (!keyPinOf(key_.get(), hash)) throwOpenSsl("key hash");
    // Base64 turns 32 bytes into 44 characters: ten full groups of three, then two bytes with one
    // "=". EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
    // terminator.
    std::string text(44, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), hash.data(), static_cast<int>(hash.size()));
    return "sha256//" + text;
}

std::string certificatePem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) <= 0) throwOpenSsl("certificate PEM");
    return drain(bio.get());
}

// The qualifier picks the free function; the bare name would find this member.
std::string TestCertificate::certificatePem() const { return test::certificatePem(certificate.get()); }

TestCa::TestCa(std::string name) {
    CertificateFields fields;
    fields.commonName = std::move(name);
    fields.notAfter = std::chrono::hours(24 * 30);
    own_.certificate = makeCertificate(fields, Role::Authority, own_.key.get(), nullptr);
}

// The result is signed by this CA either way. With markedAsCa false it can still issue
// certificates, since makeCertificate does not check its issuer, which gives a chain that a
// verifier should refuse.
TestCa TestCa::subordinate(std::string name, bool markedAsCa) const {
    CertificateFields fields;
    fields.commonName = std::move(name);
    fields.notAfter = std::chrono::hours(24 * 30);
    TestCertificate own;
    own.certificate = makeCertificate(fields, markedAsCa ? Role::Authority : Role::NonAuthority, own.key.get(), &own_);
    return TestCa(std::move(own));
}

TestCertificate TestCa::issue(const CertificateFields& fields) const {
    TestCertificate leaf;
    // The key is replaced before the certificate is made, because the certificate embeds its
    // public half.
    if (fields.keyAlgorithm != "P-256") leaf.key = TestKey(fields.keyAlgorithm);
    leaf.certificate = makeCertificate(fields, Role::Leaf, leaf.key.get(), &own_);
    return leaf;
}

// Uses the leaf extensions, so the certificate is marked CA:FALSE although it is its own issuer.
TestCertificate selfSigned(const CertificateFields& fields) {
    TestCertificate leaf;
    leaf.certificate = makeCertificate(fields, Role::Leaf, leaf.key.get(), nullptr);
    return leaf;
}

CertificateFields serverFields(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses) {
    CertificateFields fields;
    fields.dnsNames = std::move(dnsNames);
    fields.ipAddresses = std::move(ipAddresses);
    return fields;
}

// Text that cannot be read throws invalid_argument, so a mistake in a test's input is not taken
// for a TLS failure. Empty pins are not parsed and leave trust.pins at its default.
TlsTrust trustOf(std::string_view caPem, std::string_view pins) {
    TlsTrust trust;
    Result<CaCertificates> certificates = readCaCertificates(caPem);
    if (!certificates) throw std::invalid_argument("caCertificates " + certificates.error());
    trust.caCertificates = std::move(*certificates);
    if (!pins.empty()) {
        Result<std::vector<KeyPin>> read = parseKeyPins(pins);
        if (!read) throw std::invalid_argument("pinnedKeys " + read.error());
        trust.pins = std::move(*read);
    }
    return trust;
}

}  // namespace appcheck::test
