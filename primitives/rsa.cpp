#include "primitives/rsa.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "primitives/base64.h"
#include "primitives/openssl_handles.h"

namespace appcheck {
namespace {

constexpr std::string_view kBioFailedMessage = "the RSA public key could not be wrapped in a BIO";
constexpr std::string_view kKeyFailedMessage = "the RSA public key could not be loaded";
constexpr std::string_view kEncryptFailedMessage = "encryption failed";

// Answers are opened with the raw public operation and trusted on their
// padding alone; with a small exponent (3 above all) the public key is
// enough to make blocks that open, and short moduli can be factored.
constexpr int kMinimumModulusBits = 1024;
constexpr BN_ULONG kMinimumPublicExponent = 65537;

// Failures here are reported by our own results; drop OpenSSL's queued
// reasons so they do not surface in an unrelated later call.
void discardOpenSslErrors() { ERR_clear_error(); }

// message, then why in words, then OpenSSL's own reason for its last queued
// error (which is then dropped), if it gave one.
Failure failure(std::string_view message, std::string_view why = {}) {
    std::string reason(message);
    if (!why.empty()) {
        reason += ": ";
        reason += why;
    }
    const unsigned long code = ERR_peek_last_error();
    const char* openSslReason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (openSslReason != nullptr) {
        reason += " (OpenSSL: ";
        reason += openSslReason;
        reason += ")";
    }
    discardOpenSslErrors();
    return Failure{std::move(reason)};
}

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

// Empty when the key's public values leave no shortcut to forged blocks: a
// modulus of at least 1024 bits and an odd exponent of at least 65537; else
// what is wrong with them.
std::string weaknessOf(const EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinimumModulusBits) {
        return "a " + std::to_string(bits) + "-bit modulus; at least 1024 bits are required";
    }
    BIGNUM* exponentOut = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponentOut) != 1) return "no public exponent";
    const BignumPtr exponent(exponentOut);
    BignumPtr minimum(BN_new());
    if (!minimum || BN_set_word(minimum.get(), kMinimumPublicExponent) != 1) throw std::bad_alloc();
    if (!BN_is_odd(exponent.get()) || BN_cmp(exponent.get(), minimum.get()) < 0) {
        return "the public exponent is even or below 65537";
    }
    return std::string();
}

// Empty when OpenSSL's RSA code will use the key for a public operation;
// else why not. It refuses some keys only when they are used (a public
// exponent not below the modulus, or longer than 64 bits with a modulus over
// 3072 bits; a modulus over 16384 bits): one trial encryption here refuses
// such a key when it is loaded, instead of every call failing before it
// sends. Requests and answers go through the same checks in OpenSSL.
std::string unusableReason(EVP_PKEY* key) {
    const PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::string block(static_cast<std::size_t>(std::max(EVP_PKEY_get_size(key), 1)), '\0');
    std::size_t length = block.size();
    static constexpr unsigned char kNothing[1] = {0};
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(block.data()), &length, kNothing, 0) <= 0) {
        return "OpenSSL will not use its modulus and exponent";
    }
    return std::string();
}

}  // namespace

RsaPublicKey::RsaPublicKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

namespace {

// The DER inside the one "PUBLIC KEY" block of pemKey, or nothing when the
// text is not that plain form (then the general PEM reader decides).
std::optional<std::string> publicKeyDer(std::string_view pemKey) {
    constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
    const std::size_t begin = pemKey.find(kBegin);
    const std::size_t end = pemKey.find(kEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin + kBegin.size()) {
        return std::nullopt;
    }
    std::string base64;
    for (const char c : pemKey.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
        if (c != '\n' && c != '\r') base64.push_back(c);
    }
    std::optional<std::string> der = base64DecodeStrict(base64);
    if (!der || der->empty()) return std::nullopt;
    return der;
}

// Steps into the DER element at p (within end) when it has the wanted tag;
// its contents are then [p, p + length).
bool enterDer(const unsigned char*& p, const unsigned char* end, int wantedTag, long& length) {
    if (p >= end) return false;
    int tag = 0;
    int type = 0;
    const int result = ASN1_get_object(&p, &length, &tag, &type, end - p);
    return (result & 0x80) == 0 && type == V_ASN1_UNIVERSAL && tag == wantedTag && length >= 0 && length <= end - p;
}

// A positive INTEGER's magnitude, minimally encoded; null otherwise.
BignumPtr positiveInteger(const unsigned char*& p, const unsigned char* end) {
    long length = 0;
    if (!enterDer(p, end, V_ASN1_INTEGER, length) || length == 0 || (p[0] & 0x80) != 0) return nullptr;
    if (length > 1 && p[0] == 0 && (p[1] & 0x80) == 0) return nullptr;
    BignumPtr number(BN_bin2bn(p, static_cast<int>(length), nullptr));
    p += length;
    return number;
}

// The modulus and exponent of the plain form every RSA SubjectPublicKeyInfo
// takes (rsaEncryption, NULL parameters, RSAPublicKey), read directly: the
// key is then made from the two numbers, with no decoder chain to build,
// which cost more than the rest of the key's work in a whole run. Null for
// any other form, which the general decoder then judges.
EVP_PKEY* rsaKeyFromSubjectPublicKeyInfo(const std::string& der) {
    static constexpr unsigned char kRsaEncryption[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                       0xf7, 0x0d, 0x01, 0x01, 0x01};
    static constexpr unsigned char kNull[] = {0x05, 0x00};
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    long length = 0;
    if (!enterDer(p, end, V_ASN1_SEQUENCE, length) || p + length != end) return nullptr;
    if (!enterDer(p, end, V_ASN1_SEQUENCE, length) ||
        length != static_cast<long>(sizeof kRsaEncryption + sizeof kNull) ||
        std::memcmp(p, kRsaEncryption, sizeof kRsaEncryption) != 0 ||
        std::memcmp(p + sizeof kRsaEncryption, kNull, sizeof kNull) != 0) {
        return nullptr;
    }
    p += length;
    // The BIT STRING holds whole bytes: no unused bits.
    if (!enterDer(p, end, V_ASN1_BIT_STRING, length) || p + length != end || length < 1 || p[0] != 0) return nullptr;
    ++p;
    if (!enterDer(p, end, V_ASN1_SEQUENCE, length) || p + length != end) return nullptr;
    BignumPtr modulus = positiveInteger(p, end);
    BignumPtr exponent = modulus ? positiveInteger(p, end) : nullptr;
    if (!exponent || p != end) return nullptr;

    const std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                                  OSSL_PARAM_BLD_free);
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    const std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                         OSSL_PARAM_free);
    const PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        key = nullptr;
    }
    ERR_clear_error();
    return key;
}

}  // namespace

Result<RsaPublicKey> RsaPublicKey::fromPem(std::string_view pemKey) {
    // The key is a constant of the program: parsed once per text, then
    // shared (an EVP_PKEY is only read after parsing, from any thread).
    // Never destroyed: OpenSSL's own cleanup at exit may run before a static
    // destructor would free the key.
    struct KeptKey {
        std::mutex mutex;
        std::string pem;
        std::optional<RsaPublicKey> key;
    };
    static KeptKey* const kept = new KeptKey;
    {
        const std::lock_guard<std::mutex> lock(kept->mutex);
        if (kept->key && kept->pem == pemKey) return *kept->key;
    }
    Result<RsaPublicKey> parsed = parsePem(pemKey);
    if (parsed) {
        const std::lock_guard<std::mutex> lock(kept->mutex);
        kept->pem.assign(pemKey);
        kept->key = *parsed;
    }
    return parsed;
}

Result<RsaPublicKey> RsaPublicKey::parsePem(std::string_view pemKey) {
    EVP_PKEY* key = nullptr;
    if (const std::optional<std::string> der = publicKeyDer(pemKey)) key = rsaKeyFromSubjectPublicKeyInfo(*der);
    if (key == nullptr) {
        // Anything else the general reader takes is judged by it, as before.
        // A null key text (default string_view) cannot be wrapped: no BIO.
        BioPtr keyBio(pemKey.size() <= static_cast<std::size_t>(INT_MAX)
                          ? BIO_new_mem_buf(pemKey.data(), static_cast<int>(pemKey.size()))
                          : nullptr);
        if (!keyBio) return failure(kBioFailedMessage);
        key = PEM_read_bio_PUBKEY(keyBio.get(), nullptr, nullptr, nullptr);
    }
    if (key == nullptr) return failure(kKeyFailedMessage, "not a PEM SubjectPublicKeyInfo");
    RsaPublicKey parsed(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return failure(kKeyFailedMessage, "not an RSA key");
    const std::string weakness = weaknessOf(key);
    if (!weakness.empty()) return failure(kKeyFailedMessage, weakness);
    const std::string unusable = unusableReason(key);
    if (!unusable.empty()) return failure(kKeyFailedMessage, unusable);
    return parsed;
}

int RsaPublicKey::blockSize() const { return EVP_PKEY_get_size(key_.get()); }

Result<std::string> RsaPublicKey::pem() const {
    const BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key_.get()) != 1) {
        return failure("the RSA public key could not be written as PEM");
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    if (length <= 0 || text == nullptr) return failure("the RSA public key could not be written as PEM");
    return std::string(text, static_cast<std::size_t>(length));
}

Result<std::string> RsaPublicKey::encryptBlocks(const std::vector<std::string_view>& pieces) const {
    const std::size_t blockLength = static_cast<std::size_t>(blockSize());
    PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        return failure(kEncryptFailedMessage);
    }

    std::string blocks(pieces.size() * blockLength, '\0');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        std::size_t outLength = blockLength;
        if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(&blocks[i * blockLength]), &outLength,
                             reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) <= 0 ||
            outLength != blockLength) {
            return failure(kEncryptFailedMessage, "block " + std::to_string(i + 1));
        }
    }
    return blocks;
}

Result<std::string> RsaPublicKey::openBlocks(std::string_view blocks) const {
    const std::size_t blockLength = static_cast<std::size_t>(blockSize());
    if (blocks.empty() || blocks.size() % blockLength != 0) {
        return Failure{"the blocks are " + std::to_string(blocks.size()) + " bytes, not a whole number of " +
                       std::to_string(blockLength) + "-byte blocks"};
    }
    PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
        return failure("cannot open the answer");
    }

    std::string plaintext;
    plaintext.reserve(blocks.size());
    std::string opened(blockLength, '\0');
    for (std::size_t offset = 0; offset < blocks.size(); offset += blockLength) {
        std::size_t openedLength = blockLength;
        // No signature digest is set, so this returns the raw recovered bytes.
        if (EVP_PKEY_verify_recover(context.get(), reinterpret_cast<unsigned char*>(opened.data()), &openedLength,
                                    reinterpret_cast<const unsigned char*>(blocks.data() + offset), blockLength) <= 0) {
            // One block that does not open rejects the whole answer.
            return failure("block " + std::to_string(offset / blockLength + 1) +
                           " of the answer does not open with the service key");
        }
        plaintext.append(opened, 0, openedLength);
    }
    return plaintext;
}

}  // namespace appcheck
