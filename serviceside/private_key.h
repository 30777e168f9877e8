#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace appcheck {

// The service's half of the key pair: seals answers that the client opens
// with the public key, and opens values that the client encrypted.
class PrivateKey {
public:
    // A fresh RSA key pair of the given size (tests, key generation).
    static PrivateKey generate(int bits = 1024);
    // Reads a PEM private key (PKCS #8 or traditional RSA); nullopt if it
    // holds no RSA private key.
    static std::optional<PrivateKey> fromPem(std::string_view pem);

    std::string privatePem() const;
    // PEM SubjectPublicKeyInfo, as the client embeds it (no final line feed).
    std::string publicPem() const;
    // Modulus size in bytes (128 for a 1024-bit key).
    int blockSize() const;

    // Cuts plaintext into the pieces of protocol::blockPieces (an empty
    // plaintext gives one block), makes each a PKCS #1 v1.5 type 1 block with
    // the private key and returns the blocks as one line of Base64.
    std::string seal(std::string_view plaintext) const;
    // The private operation on one raw block, for tests that craft answers.
    std::string sealBlock(std::string_view piece) const;

    // Opens a Base64 text of PKCS #1 v1.5 encryption blocks and joins the
    // plaintexts; nullopt when any part does not decode or open.
    std::optional<std::string> open(std::string_view base64Text) const;

private:
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    explicit PrivateKey(EVP_PKEY* key) : key_(key, Free{}) {}
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace appcheck
