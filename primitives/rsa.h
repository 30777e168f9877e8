#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "primitives/result.h"

namespace appcheck {

// An RSA public key parsed once and used for any number of transforms. The
// free functions below parse the key on every call; code that transforms
// many values with one key can hold one of these instead.
class RsaPublicKey {
public:
    // Reads a PEM RSA public key, SubjectPublicKeyInfo (BEGIN PUBLIC KEY) or
    // PKCS #1 (BEGIN RSA PUBLIC KEY). A failure's reason
    // starts "the RSA public key could not be loaded" (or, out of memory,
    // "... could not be wrapped in a BIO") and says why. A key whose
    // modulus is shorter than 1024 bits, or whose public exponent is even or
    // below 65537, fails as one that does not load: with it, anyone holding
    // the public key could make answers that open. Nothing is printed. The
    // last key parsed is kept for the process, so the program's constant key
    // is parsed once however many requests use it.
    static Result<RsaPublicKey> fromPem(std::string_view pemKey);
    // As fromPem, without the kept key: parses the text every time.
    static Result<RsaPublicKey> parsePem(std::string_view pemKey);

    // Modulus size in bytes: the size of every block (128 for RSA-1024).
    int blockSize() const;

    // As rsaPublicEncrypt and rsaPublicDecrypt below, with this key.
    Result<std::string> encrypt(std::string_view text) const;
    Result<std::string> decrypt(std::string_view base64Text) const;

private:
    explicit RsaPublicKey(EVP_PKEY* key);
    // Copies share the key, which is only read after parsing.
    std::shared_ptr<EVP_PKEY> key_;
};

// Encrypts all bytes of text (NUL bytes included) with the RSA public key in
// pemKey, PKCS #1 v1.5, in pieces of k - 11 bytes (always floor(n / (k-11)) + 1
// blocks), and returns the blocks Base64-encoded as one line. A failure's
// reason starts with the key's message or "encryption failed"; nothing is printed.
Result<std::string> rsaPublicEncrypt(std::string_view text, std::string_view pemKey);

// Opens a Base64 text of k-byte blocks made with the matching private key
// (PKCS #1 v1.5 type 1) and returns the joined plaintexts, NUL bytes
// included. Fails as a whole when any block does not open or the decoded
// bytes are not a whole, non-zero number of blocks; the reason says which.
Result<std::string> rsaPublicDecrypt(std::string_view base64Text, std::string_view pemKey);

}  // namespace appcheck
