#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace appcheck {

// How the files of a certificate directory are named: "<hash>.<n>", where
// <hash> is the subject name's hash in eight hexadecimal digits and <n>
// counts certificates whose subjects share it. OpenSSL 1.0 and later hash
// the canonical name with SHA-1 (X509_NAME_hash, `openssl rehash`); Android
// names its stores with the older MD5 hash (X509_NAME_hash_old).
enum class CertificateNaming { SubjectHash, OldSubjectHash };

// Where a platform keeps its trust anchors.
struct TrustStoreLocation {
    // Directories searched lazily: only the files named for an issuer the
    // chain needs are ever read. Only those that hold hashed names count.
    std::vector<std::string> directories;
    CertificateNaming naming = CertificateNaming::SubjectHash;
    // A PEM file of certificates, used only when no directory serves, unless
    // bundleRequired (it was asked for by name). It is indexed by subject
    // name, and a certificate is decoded only when a chain asks for it.
    std::string bundle;
    bool bundleRequired = false;
};

// This platform's store. Linux: OpenSSL's default directory and file,
// replaced by SSL_CERT_DIR (a ':'-separated list) and SSL_CERT_FILE when
// those are set, as every OpenSSL program in the process sees them; a file
// named by SSL_CERT_FILE is always used, unless it is the default file.
// Android (a Bionic build, or a glibc build that finds itself in Android's
// file layout with neither variable set): androidTrustStore().
TrustStoreLocation platformTrustStore();

// Android's store: the updatable one (/apex/com.android.conscrypt/cacerts)
// when it holds certificates, else the system image's
// (/system/etc/security/cacerts); no environment, and not the user-added
// store.
TrustStoreLocation androidTrustStore();

// Whether this process runs in Android's file layout: always in a Bionic
// build; otherwise when one of Android's certificate directories exists
// and OpenSSL's default store (Debian: /etc/ssl/certs, /usr/lib/ssl/cert.pem)
// does not.
bool androidFileLayout();

// Whether a directory holds at least one "<8 hex digits>.<digits>" entry.
bool holdsHashedCertificateNames(const std::string& directory);

// Makes location's anchors available to store. Empty when some directory
// or the bundle serves; otherwise why none does (nothing is trusted then).
std::string addTrustStore(X509_STORE* store, const TrustStoreLocation& location);

}  // namespace appcheck
