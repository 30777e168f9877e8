/*
 * Produces key, certificate and app key files in one directory, with makeTlsFiles, makeSigningKey
 * and makeAppKey as independent entry points that first look at what is already there. New
 * material goes from OpenSSL objects to PEM text in a memory BIO, and from there through
 * writeFile, which sets the mode of the result. issue builds both the self-signed CA and the
 * server certificate, so the CA and its key have to be in hand before the server's turn. Failures
 * come back as Result values, and OpenSSL's error queue is emptied along the way so that one
 * step's error isn't reported for another.
 */
#include "development_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "primitives/openssl_handles.h"

namespace appcheck::development {

namespace {

struct X509ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, X509ExtensionFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

// Both lifetimes count from the moment of issue. A server certificate issued late in the CA's life
// can carry an end date after the CA's own.
constexpr int kCaDays = 3650;
constexpr int kServerDays = 825;
constexpr long kSecondsPerDay = 86400;

// Takes the oldest error in the queue, which is usually the root cause, and drops the rest. Call
// it straight after the failing call; with an empty queue the text stays "unknown error".
Failure openSslFailure(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return Failure{what + " (OpenSSL: " + text + ")"};
}

std::string pathIn(const std::string& directory, const char* name) { return directory + "/" + name; }

// Tells only whether stat succeeds: a path that can't be reached counts as missing, and the
// contents aren't looked at.
bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// Sole owner of a descriptor. A negative one is accepted, so open's result can be passed in
// unchecked; copying is deleted because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Writes text as the whole of path with mode: a key is owner-only from the
// moment the file exists, whatever was there before.
Result<Done> writeFile(const std::string& path, const std::string& text, mode_t mode) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    // open applies its mode only to a file it creates, and the umask can narrow it. fchmod gives
    // an existing file the same exact mode, and does so before the first byte is written.
    if (file.get() < 0 || ::fchmod(file.get(), mode) != 0) {
        return Failure{"cannot write " + path + ": " + std::strerror(errno)};
    }
    std::size_t written = 0;
    // write may take only part of the text: if 600 of 1000 bytes go out, the next round offers the
    // 400 from offset 600. Empty text skips the loop and leaves an empty file.
    while (written < text.size()) {
        const ssize_t count = ::write(file.get(), text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A count of 0 is treated as failure too, since retrying it could loop forever.
        if (count <= 0) return Failure{"cannot write " + path + ": " + std::strerror(errno)};
        written += static_cast<std::size_t>(count);
    }
    return Done{};
}

// The pointer BIO_get_mem_data gives belongs to the BIO, so the bytes are copied out before the
// caller frees it.
std::string textOf(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// No cipher is passed, so the PEM is unencrypted and the file's mode is what keeps the key
// private.
Result<Done> writePrivateKey(const EVP_PKEY* key, const std::string& path) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return openSslFailure("cannot write the key " + path);
    }
    return writeFile(path, textOf(bio.get()), S_IRUSR | S_IWUSR);
}

Result<Done> writeCertificate(X509* certificate, const std::string& path) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        return openSslFailure("cannot write the certificate " + path);
    }
    return writeFile(path, textOf(bio.get()), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

// Returns null alike for a missing file and for one that doesn't parse. The queue is cleared
// because callers treat null as a normal case, and a leftover error would surface in a later
// openSslFailure.
PkeyPtr readPrivateKey(const std::string& path) {
    const BioPtr bio(BIO_new_file(path.c_str(), "r"));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

X509Ptr readCertificate(const std::string& path) {
    const BioPtr bio(BIO_new_file(path.c_str(), "r"));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return certificate;
}

// Readable, and valid for at least another day.
bool isCurrent(const X509* certificate) {
    // X509_cmp_time returns 0 for a time it can't read, so testing for more than 0 rejects a
    // malformed date as well as an early one. The null test has to stay first.
    std::time_t tomorrow = std::time(nullptr) + kSecondsPerDay;
    return certificate != nullptr && X509_cmp_time(X509_get0_notAfter(certificate), &tomorrow) > 0;
}

// The context supplies what the value strings refer to: "hash" is computed from the certificate's
// own public key, "keyid" is taken from the issuer. X509_add_ext adds a copy, so the local
// extension is still freed here.
Result<Done> addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        return openSslFailure(std::string("cannot add the extension ") + OBJ_nid2sn(nid));
    }
    return Done{};
}

struct Extension {
    int nid;
    const char* value;
};

// A certificate for key named commonName, issued by issuer (itself when
// null) and signed with issuerKey, with extensions in order.
Result<X509Ptr> issue(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, int days,
                      std::initializer_list<Extension> extensions) {
    X509Ptr certificate(X509_new());
    const BignumPtr serial(BN_new());
    // The chain stops at the first failure. The serial's top bit is forced to one, so it is a full
    // 64-bit number and can't be zero. The subject and public key set here are needed below, by
    // the issuer name of a self-signed certificate and by the "hash" extension.
    if (!certificate || !serial || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, nullptr) == nullptr ||
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) != 1 ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        return openSslFailure(std::string("cannot make the certificate for ") + commonName);
    }
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1) {
        return openSslFailure(std::string("cannot make the certificate for ") + commonName);
    }
    for (const Extension& extension : extensions) {
        if (Result<Done> added = addExtension(certificate.get(), signer, extension.nid, extension.value); !added) {
            return Failure{added.error()};
        }
    }
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // later change would invalidate it. X509_sign returns the signature's size, hence the test
    // against 0.
    if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) == 0) {
        return openSslFailure(std::string("cannot sign the certificate for ") + commonName);
    }
    return certificate;
}

PkeyPtr newP256Key() { return PkeyPtr(EVP_EC_gen("P-256")); }

}  // namespace

Result<Done> makeTlsFiles(const std::string& directory) {
    const std::string caFile = pathIn(directory, "dev-ca.pem");
    const std::string caKeyFile = pathIn(directory, "dev-ca-key.pem");
    const std::string serverFile = pathIn(directory, "server.pem");
    const std::string serverKeyFile = pathIn(directory, "server-key.pem");

    X509Ptr ca = readCertificate(caFile);
    PkeyPtr caKey = readPrivateKey(caKeyFile);
    bool newCa = false;
    // The CA is kept only as a matching pair. If a run stops after writing the new key but before
    // its certificate, the two disagree and the next run makes both again.
    if (!isCurrent(ca.get()) || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        // A failed key comparison leaves an error in the queue, which would otherwise be blamed on
        // the steps below.
        ERR_clear_error();
        caKey = newP256Key();
        if (!caKey) return openSslFailure("cannot make the development CA's key");
        // A null issuer makes it self-signed. pathlen:0 lets this CA issue end certificates but no
        // further CAs.
        Result<X509Ptr> made = issue(caKey.get(), "appcheck development CA", nullptr, caKey.get(), kCaDays,
                                     {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                      {NID_subject_key_identifier, "hash"}});
        if (!made) return Failure{made.error()};
        ca = std::move(*made);
        if (Result<Done> written = writePrivateKey(caKey.get(), caKeyFile); !written) return written;
        if (Result<Done> written = writeCertificate(ca.get(), caFile); !written) return written;
        newCa = true;
    }

    const X509Ptr server = readCertificate(serverFile);
    // A CA replaced in this run forces a new server certificate, since the old one was signed with
    // a key that is gone.
    if (!newCa && isCurrent(server.get()) && exists(serverKeyFile)) return Done{};
    const PkeyPtr serverKey = newP256Key();
    if (!serverKey) return openSslFailure("cannot make the development server's key");
    // The "keyid" extension repeats the CA's subject key identifier, which is why the CA is issued
    // with one.
    Result<X509Ptr> made = issue(serverKey.get(), "localhost", ca.get(), caKey.get(), kServerDays,
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                  {NID_subject_key_identifier, "hash"},
                                  {NID_authority_key_identifier, "keyid"}});
    if (!made) return Failure{made.error()};
    if (Result<Done> written = writePrivateKey(serverKey.get(), serverKeyFile); !written) return written;
    return writeCertificate(made->get(), serverFile);
}

// The private key decides: with both files present nothing changes, with only private.pem the
// public half is derived from it again, and without private.pem a new pair replaces any
// public.pem. An unreadable private key is an error and is left in place, not overwritten.
Result<Done> makeSigningKey(const std::string& directory) {
    const std::string privateFile = pathIn(directory, "private.pem");
    const std::string publicFile = pathIn(directory, "public.pem");
    PkeyPtr key;
    if (exists(privateFile)) {
        if (exists(publicFile)) return Done{};
        key = readPrivateKey(privateFile);
        if (!key) return Failure{"cannot read the development key " + privateFile};
    } else {
        // 1024 bits: the answers' signature is RSA-1024, as the service's.
        key.reset(EVP_RSA_gen(1024));
        if (!key) return openSslFailure("cannot make the development RSA key");
        if (Result<Done> written = writePrivateKey(key.get(), privateFile); !written) return written;
    }
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        return openSslFailure("cannot write the public key " + publicFile);
    }
    return writeFile(publicFile, textOf(bio.get()), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

Result<Done> makeAppKey(const std::string& directory) {
    const std::string file = pathIn(directory, "app_key.txt");
    if (exists(file)) return Done{};
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return openSslFailure("cannot make the development app key");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        // High half first: byte 0xa7 gives index 10, "a", then index 7, "7". Small bytes keep
        // their leading zero, so 16 bytes always give 32 digits.
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return writeFile(file, text + "\n", S_IRUSR | S_IWUSR);
}

}  // namespace appcheck::development
