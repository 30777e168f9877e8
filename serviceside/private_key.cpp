#include "serviceside/private_key.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "primitives/base64.h"
#include "primitives/openssl_handles.h"
#include "primitives/rsa.h"
#include "protocol/protocol.h"

namespace appcheck {
namespace {

std::string readAll(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}
}  // namespace

PrivateKey PrivateKey::generate(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (key == nullptr) throw std::runtime_error("RSA key generation failed");
    return PrivateKey(key);
}

std::optional<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::nullopt;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return std::nullopt;
    PrivateKey result(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    return result;
}

std::string PrivateKey::privatePem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("writing the private key failed");
    }
    return readAll(bio.get());
}

std::string PrivateKey::publicPem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
        throw std::runtime_error("writing the public key failed");
    }
    std::string pem = readAll(bio.get());
    while (!pem.empty() && pem.back() == '\n') pem.pop_back();
    return pem;
}

int PrivateKey::blockSize() const { return EVP_PKEY_get_size(key_.get()); }

std::string PrivateKey::sealBlock(std::string_view piece) const {
    PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t length = static_cast<std::size_t>(blockSize());
    std::string block(length, '\0');
    // Signing without a digest applies the raw private operation to the
    // PKCS #1 v1.5 type 1 padded piece; the public key recovers it.
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(block.data()), &length,
                      reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) <= 0) {
        throw std::runtime_error("RSA private operation failed");
    }
    block.resize(length);
    return block;
}

std::string PrivateKey::seal(std::string_view plaintext) const {
    std::string blocks;
    for (const std::string_view piece :
         protocol::blockPieces(plaintext, static_cast<std::size_t>(blockSize()), protocol::TailPiece::OnlyWhenNeeded)) {
        blocks += sealBlock(piece);
    }
    return base64Encode(blocks);
}

std::optional<std::string> PrivateKey::open(std::string_view base64Text) const {
    const std::optional<std::string> blocks = base64DecodeStrict(base64Text);
    const std::size_t size = static_cast<std::size_t>(blockSize());
    if (!blocks || !protocol::isWholeBlocks(blocks->size(), size)) return std::nullopt;

    std::string plaintext;
    for (std::size_t offset = 0; offset < blocks->size(); offset += size) {
        PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
        if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
            return std::nullopt;
        }
        std::string piece(size, '\0');
        std::size_t length = size;
        if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(piece.data()), &length,
                             reinterpret_cast<const unsigned char*>(blocks->data() + offset), size) <= 0) {
            return std::nullopt;
        }
        plaintext.append(piece, 0, length);
    }
    return plaintext;
}

}  // namespace appcheck
