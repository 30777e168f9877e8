#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "primitives/result.h"

namespace appcheck {

// An RSA public key parsed once and used for any number of block
// transforms. How the protocol cuts values into blocks and seals its
// answers is built on these, in protocol/rsa_sealing.h.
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
    // The key as one PEM SubjectPublicKeyInfo block (BEGIN PUBLIC KEY),
    // whichever form it was read from: what the build embeds of a key file.
    Result<std::string> pem() const;

    // PKCS #1 v1.5 encryption (type 2 padding) of each piece into one block
    // of blockSize() bytes, the blocks joined in order; each piece at most
    // blockSize() - 11 bytes. A failure's reason starts "encryption failed"
    // and names the block.
    Result<std::string> encryptBlocks(const std::vector<std::string_view>& pieces) const;
    // The raw public operation on each blockSize()-byte block of blocks,
    // PKCS #1 v1.5 type 1 padding removed, the plaintexts joined in order
    // (NUL bytes included). Fails as a whole when blocks is not a whole,
    // non-zero number of blocks or any block does not open; the reason
    // names the block.
    Result<std::string> openBlocks(std::string_view blocks) const;

private:
    explicit RsaPublicKey(EVP_PKEY* key);
    // Copies share the key, which is only read after parsing.
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace appcheck
