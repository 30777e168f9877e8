#include "http/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "primitives/openssl_handles.h"

namespace appcheck {
namespace {

bool isHashedName(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    for (std::size_t i = 9; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// --- Lookup by the old subject hash -----------------------------------------
// OpenSSL's directory lookup computes only the current hash; this one reads
// "<old hash>.0", ".1", ... up to the first missing file, and adds to the
// store every certificate whose subject is the wanted name. Files whose
// subject merely shares the hash are skipped. When several certificates
// carry the name, the store keeps them all and verification picks the one
// that issued the certificate (key identifiers, then signature).

// A lookup hands back a reference it does not own, as OpenSSL's own do: the
// store holds the certificate, and the caller takes a reference of its own.
int handBack(X509_OBJECT* found, X509* certificate) {
    if (certificate == nullptr || X509_OBJECT_set1_X509(found, certificate) != 1) return 0;
    X509_free(certificate);  // the reference set1 took
    return 1;
}

struct OldHashDirectories {
    std::mutex mutex;  // verifications on several threads share the store
    std::vector<std::string> directories;
    // Hashes already read: their certificates are in the store, and a name
    // that was not found is not looked for again.
    std::set<unsigned long> searched;
};

OldHashDirectories* directoriesOf(X509_LOOKUP* lookup) {
    return static_cast<OldHashDirectories*>(X509_LOOKUP_get_method_data(lookup));
}

void freeOldHashDirectories(X509_LOOKUP* lookup) {
    delete directoriesOf(lookup);
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

int oldHashBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    OldHashDirectories* data = directoriesOf(lookup);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || name == nullptr || data == nullptr || store == nullptr) return 0;
    const unsigned long hash = X509_NAME_hash_old(name);
    // The lock covers the reading, so that no thread looks in the store for
    // a name another one is still reading.
    const std::lock_guard<std::mutex> lock(data->mutex);
    if (!data->searched.insert(hash).second) return 0;
    X509Ptr first;
    for (const std::string& directory : data->directories) {
        for (unsigned index = 0;; ++index) {
            char file[16];
            std::snprintf(file, sizeof file, "/%08lx.%u", hash & 0xffffffffUL, index);
            BioPtr source(BIO_new_file((directory + file).c_str(), "r"));
            if (!source) break;
            X509Ptr certificate(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
            if (!certificate || X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) != 0) continue;
            if (X509_STORE_add_cert(store, certificate.get()) <= 0) continue;
            if (!first) first = std::move(certificate);
        }
    }
    ERR_clear_error();
    return handBack(found, first.get());
}

struct LookupMethodFree {
    void operator()(X509_LOOKUP_METHOD* method) const { X509_LOOKUP_meth_free(method); }
};
using LookupMethodPtr = std::unique_ptr<X509_LOOKUP_METHOD, LookupMethodFree>;

LookupMethodPtr makeOldHashMethod() {
    LookupMethodPtr method(X509_LOOKUP_meth_new("appcheck old subject hash directories"));
    if (!method || X509_LOOKUP_meth_set_get_by_subject(method.get(), oldHashBySubject) != 1 ||
        X509_LOOKUP_meth_set_free(method.get(), freeOldHashDirectories) != 1) {
        return nullptr;
    }
    return method;
}

X509_LOOKUP_METHOD* oldHashMethod() {
    static const LookupMethodPtr method = makeOldHashMethod();
    return method.get();
}

bool addOldHashDirectories(X509_STORE* store, const std::vector<std::string>& directories) {
    X509_LOOKUP_METHOD* method = oldHashMethod();
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr) return false;
    OldHashDirectories* data = directoriesOf(lookup);
    if (data == nullptr) {
        auto made = std::make_unique<OldHashDirectories>();
        if (X509_LOOKUP_set_method_data(lookup, made.get()) != 1) return false;
        data = made.release();
    }
    const std::lock_guard<std::mutex> lock(data->mutex);
    data->directories.insert(data->directories.end(), directories.begin(), directories.end());
    data->searched.clear();
    return true;
}

// --- A bundle searched by subject -------------------------------------------
// Decoding a certificate's public key is most of the cost of reading it, and
// a bundle holds the whole store. So the bundle is indexed by subject name
// only (the name's bytes found by walking the DER, no key decoded), and a
// certificate is decoded in full when a chain asks for its subject.

struct X509NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;

struct BundleEntry {
    X509NamePtr subject;
    std::string der;
    bool trustedForm = false;  // "TRUSTED CERTIFICATE": trust settings follow
};

struct IndexedBundle {
    std::mutex mutex;
    std::vector<BundleEntry> entries;
};

// Steps over one DER header at p (at most end); false when malformed.
bool enter(const unsigned char*& p, const unsigned char* end, long& length, int& tag, int& type) {
    if (p >= end) return false;
    const int result = ASN1_get_object(&p, &length, &tag, &type, end - p);
    return (result & 0x80) == 0 && length >= 0 && length <= end - p;
}

// The subject of a DER certificate, read without decoding the rest.
X509NamePtr subjectOf(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long length = 0;
    int tag = 0;
    int type = 0;
    // Certificate, then tbsCertificate: both entered.
    if (!enter(p, end, length, tag, type) || tag != V_ASN1_SEQUENCE) return nullptr;
    if (!enter(p, end, length, tag, type) || tag != V_ASN1_SEQUENCE) return nullptr;
    end = p + length;
    // [0] version (optional), serial, signature algorithm, issuer, validity:
    // each skipped whole.
    for (int field = 0; field < 5; ++field) {
        const unsigned char* start = p;
        if (!enter(p, end, length, tag, type)) return nullptr;
        if (field == 0 && !(type == V_ASN1_CONTEXT_SPECIFIC && tag == 0)) {
            p = start;  // no version: this is the serial number
            continue;
        }
        p += length;
    }
    const unsigned char* subject = p;
    if (!enter(p, end, length, tag, type) || tag != V_ASN1_SEQUENCE) return nullptr;
    const unsigned char* cursor = subject;
    return X509NamePtr(d2i_X509_NAME(nullptr, &cursor, (p + length) - subject));
}

// The bundle's certificates, indexed; how many, or -1 when it cannot be read.
long indexBundle(const std::string& path, std::vector<BundleEntry>& entries) {
    BioPtr source(BIO_new_file(path.c_str(), "r"));
    if (!source) return -1;
    long added = 0;
    for (;;) {
        char* label = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long size = 0;
        if (PEM_read_bio(source.get(), &label, &header, &data, &size) != 1) break;
        const std::string_view kind = label;
        BundleEntry entry;
        entry.trustedForm = kind == PEM_STRING_X509_TRUSTED;
        if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || entry.trustedForm) {
            entry.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
            entry.subject = subjectOf(entry.der);
        }
        OPENSSL_free(label);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (entry.subject) {
            entries.push_back(std::move(entry));
            ++added;
        }
    }
    ERR_clear_error();
    return added;
}

IndexedBundle* bundleOf(X509_LOOKUP* lookup) {
    return static_cast<IndexedBundle*>(X509_LOOKUP_get_method_data(lookup));
}

void freeIndexedBundle(X509_LOOKUP* lookup) {
    delete bundleOf(lookup);
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    IndexedBundle* bundle = bundleOf(lookup);
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || name == nullptr || bundle == nullptr || store == nullptr) return 0;
    const std::lock_guard<std::mutex> lock(bundle->mutex);
    X509Ptr first;
    for (BundleEntry& entry : bundle->entries) {
        if (entry.der.empty() || X509_NAME_cmp(entry.subject.get(), name) != 0) continue;
        const auto* cursor = reinterpret_cast<const unsigned char*>(entry.der.data());
        const long size = static_cast<long>(entry.der.size());
        X509Ptr certificate(entry.trustedForm ? d2i_X509_AUX(nullptr, &cursor, size)
                                              : d2i_X509(nullptr, &cursor, size));
        // Decoded once: the store keeps it from now on.
        entry.der.clear();
        if (!certificate || X509_STORE_add_cert(store, certificate.get()) <= 0) continue;
        if (!first) first = std::move(certificate);
    }
    ERR_clear_error();
    return handBack(found, first.get());
}

LookupMethodPtr makeBundleMethod() {
    LookupMethodPtr method(X509_LOOKUP_meth_new("appcheck bundle by subject"));
    if (!method || X509_LOOKUP_meth_set_get_by_subject(method.get(), bundleBySubject) != 1 ||
        X509_LOOKUP_meth_set_free(method.get(), freeIndexedBundle) != 1) {
        return nullptr;
    }
    return method;
}

// Adds a bundle's certificates to the store as they are asked for; the
// count indexed (0 when none), or -1 when it cannot be read.
long addIndexedBundle(X509_STORE* store, const std::string& path) {
    auto bundle = std::make_unique<IndexedBundle>();
    const long count = indexBundle(path, bundle->entries);
    if (count <= 0) return count;
    static const LookupMethodPtr method = makeBundleMethod();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method.get()) : nullptr;
    if (lookup == nullptr) return -1;
    if (IndexedBundle* existing = bundleOf(lookup)) {
        const std::lock_guard<std::mutex> lock(existing->mutex);
        for (BundleEntry& entry : bundle->entries) existing->entries.push_back(std::move(entry));
        return count;
    }
    if (X509_LOOKUP_set_method_data(lookup, bundle.get()) != 1) return -1;
    // The lookup owns it from now on (freeIndexedBundle).
    static_cast<void>(bundle.release());
    return count;
}

#ifndef __ANDROID__
bool sameFile(const char* one, const char* other) {
    struct stat first {};
    struct stat second {};
    return ::stat(one, &first) == 0 && ::stat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool exists(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0;
}

std::vector<std::string> splitPathList(std::string_view list) {
    std::vector<std::string> parts;
    while (!list.empty()) {
        const std::size_t end = list.find(':');
        if (end != 0) parts.emplace_back(list.substr(0, end));
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return parts;
}
#endif

// Android's stores: the updatable one (Android 14 on) replaces the system
// image's where it holds certificates.
constexpr const char* kAndroidStores[] = {"/apex/com.android.conscrypt/cacerts", "/system/etc/security/cacerts"};

}  // namespace

bool holdsHashedCertificateNames(const std::string& directory) {
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(stream)) {
        if (isHashedName(entry->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(stream);
    return found;
}

TrustStoreLocation androidTrustStore() {
    // The user-added store is left out, as Android leaves it out for
    // applications unless they ask for it.
    TrustStoreLocation location;
    location.naming = CertificateNaming::OldSubjectHash;
    for (const char* directory : kAndroidStores) {
        if (holdsHashedCertificateNames(directory)) {
            location.directories.emplace_back(directory);
            break;
        }
    }
    return location;
}

bool androidFileLayout() {
#ifdef __ANDROID__
    return true;
#else
    if (exists(X509_get_default_cert_dir()) || exists(X509_get_default_cert_file())) return false;
    for (const char* directory : kAndroidStores) {
        if (exists(directory)) return true;
    }
    return false;
#endif
}

TrustStoreLocation platformTrustStore() {
#ifdef __ANDROID__
    return androidTrustStore();
#else
    const char* directories = std::getenv(X509_get_default_cert_dir_env());
    const char* file = std::getenv(X509_get_default_cert_file_env());
    // A program built for glibc started on Android (the static AArch64 one,
    // from adb shell) finds no OpenSSL store there, but Android's. The
    // variables still win: whoever sets them chose a store.
    if (directories == nullptr && file == nullptr && androidFileLayout()) return androidTrustStore();
    TrustStoreLocation location;
    location.directories = splitPathList(directories != nullptr ? directories : X509_get_default_cert_dir());
    location.bundle = file != nullptr ? file : X509_get_default_cert_file();
    // A file named on purpose is read beside the directory, unless it is the
    // default bundle itself under another name (environments often restate
    // it), which the default directory holds too.
    location.bundleRequired = file != nullptr && !sameFile(file, X509_get_default_cert_file());
    return location;
#endif
}

std::string addTrustStore(X509_STORE* store, const TrustStoreLocation& location) {
    std::vector<std::string> hashed;
    for (const std::string& directory : location.directories) {
        if (holdsHashedCertificateNames(directory)) hashed.push_back(directory);
    }
    bool served = false;
    if (!hashed.empty()) {
        if (location.naming == CertificateNaming::OldSubjectHash) {
            served = addOldHashDirectories(store, hashed);
        } else {
            X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
            for (const std::string& directory : hashed) {
                if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) == 1) {
                    served = true;
                }
            }
        }
        ERR_clear_error();
    }
    // The bundle is the whole store: only when no directory serves, or it
    // was asked for by name, and then only its names are read up front.
    if (!location.bundle.empty() && (!served || location.bundleRequired)) {
        struct stat status {};
        if (::stat(location.bundle.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            addIndexedBundle(store, location.bundle) > 0) {
            served = true;
        }
    }
    if (served) return std::string();
    std::string where;
    for (const std::string& directory : location.directories) where += (where.empty() ? "" : ":") + directory;
    std::string why = "no platform trust store: ";
    if (!location.bundle.empty()) why += "no certificate in " + location.bundle + " and ";
    return why + "no hashed names in " + (where.empty() ? std::string("any directory") : where);
}

}  // namespace appcheck
