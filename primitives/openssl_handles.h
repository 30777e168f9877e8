#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace appcheck {

// Owners for the OpenSSL objects made and released within one call.
struct BioFreeAll {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using BioPtr = std::unique_ptr<BIO, BioFreeAll>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

}  // namespace appcheck
