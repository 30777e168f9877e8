/*
 * Lets std::unique_ptr release OpenSSL objects on every way out of a scope, early returns
 * included. A null result can be wrapped first and tested afterwards, as unique_ptr does not call
 * its deleter on null.
 */
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace appcheck {

// Owners for the OpenSSL objects made and released within one call.
struct BioFreeAll {
    // Frees the whole chain, so no BIO linked behind this one may have another owner.
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using BioPtr = std::unique_ptr<BIO, BioFreeAll>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// Owners for the TLS layer's objects.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    // Also frees the BIOs attached to the SSL; a BioPtr must not keep those.
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioMethodFree {
    // BIOs made from the method point to it, so it must outlive them.
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, BioMethodFree>;

}  // namespace appcheck
