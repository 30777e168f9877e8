/*
 * Checks RSA sealing in both directions: what the public key encrypts must open with the private
 * half, and what the private half seals must open with the public key. RsaTest keeps two generated
 * pairs for its tests, one playing the service and one supplying foreign blocks, while the free
 * functions build keys of chosen sizes and exponents for the key strength tests. Failures come
 * back as a result with a reason, and stderrOf wraps such calls to show that nothing is printed.
 * With a 1024-bit key, blocks are 128 bytes and carry up to 117 bytes of text.
 */
#include "protocol/rsa_sealing.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "primitives/base64.h"
#include "primitives/rsa.h"
#include "serviceside/private_key.h"

namespace appcheck {
namespace {

// The tests compare just the start of a reason with these texts, so the detail that follows can
// differ from case to case.
const std::string kKeyFailed = "the RSA public key could not be loaded";
const std::string kBioFailed = "the RSA public key could not be wrapped in a BIO";

// With a start position of 0, rfind can match at offset 0 alone, so the rest of the text is not
// searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// GoogleTest allows one capture of standard error at a time, so the action must not call stderrOf
// itself. It must not throw either, as that would skip the call that ends the capture.
std::string stderrOf(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// The repeating alphabet makes swapped neighbouring pieces visible: 117 % 26 is 13, so the second
// piece of a long text starts with 'n' where the first starts with 'a'.
std::string patternText(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Gives a well-formed public key block of the wrong kind, so that loading gets past the PEM
// reading and fails on the key type.
std::string ecPublicKeyPem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return "EC key generation failed";
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating NUL and is freed with
    // the BIO. The text is therefore copied by length before bio goes out of scope.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

using PkeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BignumOwner = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

std::string publicPemOf(const EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // A failure is returned as text that is not PEM. A case that expects the key to load then
    // fails, and so does one that expects a reason about the modulus or exponent, because the
    // reason would speak of PEM instead.
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return "writing the public key failed";
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A real key pair of the given size and public exponent.
PkeyOwner generateRsa(unsigned int bits, unsigned long exponent) {
    PkeyOwner key(nullptr, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    BignumOwner e(BN_new(), BN_free);
    EVP_PKEY* made = nullptr;
    // The steps run left to right and stop at the first failure, so the setters see a context
    // already prepared for key generation. After a failure the key stays null, which the callers
    // catch with ASSERT_TRUE. The set1 call leaves e with its owner here.
    if (context && e && BN_set_word(e.get(), exponent) == 1 && EVP_PKEY_keygen_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get()) == 1 &&
        EVP_PKEY_generate(context.get(), &made) == 1) {
        key.reset(made);
    }
    return key;
}

std::string rsaPrivatePem(const EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no password are given, so the PEM is written unencrypted and can be read back
    // without a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return "writing the private key failed";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A public key of the given modulus and exponent, even ones that no key
// generator would make.
std::string publicPemOfNumbers(const BIGNUM* n, const BIGNUM* e) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // The builder refers to the numbers and does not copy them at this point, so n and e must stay
    // alive until OSSL_PARAM_BLD_to_param has run.
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
        return "parameter building failed";
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    // The public key selection needs just the modulus and exponent, which is why keys without a
    // known private half can be built this way.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return "building the key failed";
    }
    const PkeyOwner key(made, EVP_PKEY_free);
    return publicPemOf(key.get());
}

BignumOwner hexNumber(const std::string& hex) {
    // BN_hex2bn allocates the number itself because the pointer starts as null. It returns the
    // count of digits read, so zero means that nothing was parsed, and the null owner passes that
    // on.
    BIGNUM* number = nullptr;
    if (BN_hex2bn(&number, hex.c_str()) == 0) return BignumOwner(nullptr, BN_free);
    return BignumOwner(number, BN_free);
}

// A public key with the modulus of modulusFrom and any exponent, even one
// that no key generator would make; hexExponent is in hexadecimal.
std::string publicPemWithExponent(const EVP_PKEY* modulusFrom, const std::string& hexExponent) {
    BIGNUM* nOut = nullptr;
    // The null start makes OpenSSL allocate a fresh number, which the caller must free; n takes it
    // over on the next line.
    if (EVP_PKEY_get_bn_param(modulusFrom, OSSL_PKEY_PARAM_RSA_N, &nOut) != 1) return "no modulus";
    const BignumOwner n(nOut, BN_free);
    const BignumOwner e = hexNumber(hexExponent);
    if (!e) return "bad exponent";
    return publicPemOfNumbers(n.get(), e.get());
}

// A public key whose modulus is 2^bits - 1: odd, exactly that long, and as
// good as any for OpenSSL's public operation, which never needs its factors.
std::string publicPemOfModulusBits(int bits, const std::string& hexExponent) {
    BignumOwner n(BN_new(), BN_free);
    const BignumOwner e = hexNumber(hexExponent);
    // Setting one bit in a zero gives 2^bits, and taking away 1 leaves that many one bits. For
    // 1024 bits the result is 256 hexadecimal F digits.
    if (!n || !e || BN_set_bit(n.get(), bits) != 1 || BN_sub_word(n.get(), 1) != 1) return "bad numbers";
    return publicPemOfNumbers(n.get(), e.get());
}

// One RSA-1024 pair for the suite; the private half plays the service.
class RsaTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Key generation is slow, so the pairs are made once for the whole suite. Tests reach them
        // through const references, so one test cannot change the keys for the next.
        serviceKey_ = std::make_unique<PrivateKey>(PrivateKey::generate(1024));
        otherKey_ = std::make_unique<PrivateKey>(PrivateKey::generate(1024));
    }
    static void TearDownTestSuite() {
        serviceKey_.reset();
        otherKey_.reset();
    }

    static const PrivateKey& service() { return *serviceKey_; }
    static const PrivateKey& other() { return *otherKey_; }
    static std::string publicPem() { return serviceKey_->publicPem(); }

    static std::string blocksOf(std::string_view base64Text) {
        const std::optional<std::string> blocks = base64DecodeStrict(base64Text);
        // The fallback is ten bytes long, which is no multiple of 128, so the caller's size
        // assertion fails before any block is cut from it.
        return blocks ? *blocks : "not Base64";
    }

private:
    static inline std::unique_ptr<PrivateKey> serviceKey_;
    static inline std::unique_ptr<PrivateKey> otherKey_;
};

// Pieces of 117 bytes, and always one more block than whole pieces: an empty
// text and a multiple of 117 end with a block that encrypts zero bytes.
TEST_F(RsaTest, EncryptCutsPiecesIntoTheSpecifiedBlocks) {
    // The Base64 sizes follow from the blocks. One block of 128 bytes leaves a remainder of 2 and
    // gives 172 characters with one '='; two blocks leave 1 and give 344 with two; three blocks
    // are 384 bytes, divide evenly by 3 and give 512 with none.
    const struct {
        std::size_t textLength;
        std::vector<std::size_t> pieceLengths;
        std::size_t base64Length;
        std::size_t equalsSigns;
    } cases[] = {
        {0, {0}, 172, 1},        {116, {116}, 172, 1},         {117, {117, 0}, 344, 2},
        {118, {117, 1}, 344, 2}, {234, {117, 117, 0}, 512, 0}, {235, {117, 117, 1}, 512, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.textLength) + " bytes");
        const std::string text = patternText(c.textLength);
        const std::optional<std::string> encrypted = rsaPublicEncrypt(text, publicPem());
        ASSERT_TRUE(encrypted.has_value());
        EXPECT_EQ(c.base64Length, encrypted->size());
        // Counts the characters after the last one that is not '='. For 172 characters with that
        // one at index 170, the result is 172 - 1 - 170 = 1.
        EXPECT_EQ(c.equalsSigns, encrypted->size() - 1 - encrypted->find_last_not_of('='));
        EXPECT_EQ(std::string::npos, encrypted->find_first_of("\r\n"));

        const std::string blocks = blocksOf(*encrypted);
        ASSERT_EQ(c.pieceLengths.size() * 128, blocks.size());
        for (std::size_t i = 0; i < c.pieceLengths.size(); ++i) {
            // Opening the blocks one by one shows where the text was cut, which a comparison of
            // the joined text would not reveal.
            const std::optional<std::string> piece = service().open(base64Encode(blocks.substr(i * 128, 128)));
            ASSERT_TRUE(piece.has_value()) << "block " << i;
            EXPECT_EQ(c.pieceLengths[i], piece->size()) << "block " << i;
        }
        EXPECT_EQ(text, service().open(*encrypted));
    }
}

TEST_F(RsaTest, EncryptingTwiceDiffersButOpensAlike) {
    const std::optional<std::string> first = rsaPublicEncrypt("same text", publicPem());
    const std::optional<std::string> second = rsaPublicEncrypt("same text", publicPem());
    ASSERT_TRUE(first && second);
    // PKCS #1 v1.5 encryption pads with random bytes, so equal texts must give different blocks.
    // Equal output would mean that the padding had become predictable.
    EXPECT_NE(*first, *second);
    EXPECT_EQ("same text", service().open(*first));
    EXPECT_EQ("same text", service().open(*second));
}

TEST_F(RsaTest, NulBytesTravelWholeInBothDirections) {
    // The text is 205 bytes, so it is cut into 117 and 88. That puts NUL bytes near the start of
    // the first piece and at the very end of the second, where code treating them as terminators
    // would lose data.
    const std::string text = std::string("a\0b\0", 4) + patternText(200) + std::string(1, '\0');
    const std::optional<std::string> encrypted = rsaPublicEncrypt(text, publicPem());
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(text, service().open(*encrypted));

    EXPECT_EQ(text, rsaPublicDecrypt(service().seal(text), publicPem()));
}

TEST_F(RsaTest, DecryptJoinsBlocksInOrder) {
    // The empty block in the middle adds nothing and must not be taken for the end of the text.
    const std::string blocks = service().sealBlock("first|") + service().sealBlock("") +
                               service().sealBlock("second|") + service().sealBlock("third");
    EXPECT_EQ("first|second|third", rsaPublicDecrypt(base64Encode(blocks), publicPem()));

    // This text is 1046 bytes long and needs nine blocks, enough to show a mistake in the joining
    // that a short answer would hide.
    const std::string json = R"({"code":200,"msg":")" + patternText(1000) + R"(","safe_code":"x","time":1})";
    EXPECT_EQ(json, rsaPublicDecrypt(service().seal(json), publicPem()));
}

TEST_F(RsaTest, BlockOpeningToZeroBytesGivesAnEmptyText) {
    const std::optional<std::string> opened = rsaPublicDecrypt(base64Encode(service().sealBlock("")), publicPem());
    // An empty text and a failure must stay distinct: one block that opens to nothing is a
    // success, whereas an answer with no blocks is refused.
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ("", *opened);
}

// An answer is accepted whole or not at all; a failure prints nothing and
// its reason says what was wrong.
TEST_F(RsaTest, DecryptRejectsDamagedOrIncompleteAnswersSilently) {
    const std::string good = service().sealBlock("one") + service().sealBlock("two") + service().sealBlock("three");
    std::string damaged = good;
    // Flips a single bit at byte 60 of the second block. Reasons count blocks from 1, so the
    // expected text names block 2.
    damaged[128 + 60] = static_cast<char>(damaged[128 + 60] ^ 0x01);
    const std::string goodText = base64Encode(good);
    std::string badCharacter = goodText;
    badCharacter[10] = '*';

    const std::string notBase64 = "the answer is not one line of canonical Base64";
    const std::string doesNotOpen = " of the answer does not open with the service key";
    // The cases fail at three stages: the Base64 reading, the length and the opening of a block.
    // Three blocks plus "xyz" are 3 * 128 + 3 = 387 bytes. A block of 0xFF bytes is 2^1024 - 1,
    // which is not below a 1024-bit modulus. An encryption block was made with the public key, so
    // applying that key again does not undo it.
    const struct {
        std::string text;
        const char* why;
        std::string reason;  // the start of the failure's reason
    } cases[] = {
        {"", "empty text", "the answer is 0 bytes, not a whole number of 128-byte blocks"},
        {base64Encode(damaged), "one damaged block among good ones", "block 2" + doesNotOpen},
        {base64Encode(good + "xyz"), "a trailing partial block",
         "the answer is 387 bytes, not a whole number of 128-byte blocks"},
        {base64Encode(good.substr(0, 100)), "fewer bytes than one block", "the answer is 100 bytes"},
        {base64Encode(good + other().sealBlock("spliced")), "a block from another key", "block 4" + doesNotOpen},
        {base64Encode(std::string(128, '\xff')), "a block above the modulus", "block 1" + doesNotOpen},
        {*rsaPublicEncrypt("request value", publicPem()), "an encryption block, not a sealed one",
         "block 1" + doesNotOpen},
        {"not Base64 at all!", "not Base64", notBase64},
        {badCharacter, "a character outside the alphabet", notBase64},
        {goodText.substr(0, 64) + "\n" + goodText.substr(64), "a line break inside", notBase64},
        {goodText.substr(0, goodText.size() - 1), "a length that is not a multiple of 4", notBase64},
    };
    for (const auto& c : cases) {
        std::optional<std::string> result;
        std::string reason;
        EXPECT_EQ("", stderrOf([&] {
                      Result<std::string> opened = rsaPublicDecrypt(c.text, publicPem());
                      // The reason is copied out first, because the next line moves from the
                      // result.
                      reason = opened.error();
                      result = std::move(opened);
                  }))
            << c.why;
        EXPECT_FALSE(result.has_value()) << c.why << ": got \"" << result.value_or("") << "\"";
        EXPECT_TRUE(startsWith(reason, c.reason)) << c.why << ": " << reason;
    }
    // The undamaged text still opens, so the refusals above come from the changes made to it.
    EXPECT_EQ("onetwothree", rsaPublicDecrypt(goodText, publicPem()));
}

// A body that ends its one line with a line end, as many services write it,
// is still the same answer.
TEST_F(RsaTest, DecryptAcceptsOneFinalLineEnd) {
    const std::string goodText = base64Encode(service().sealBlock("one") + service().sealBlock("two"));
    for (const char* ending : {"\n", "\r\n"}) {
        EXPECT_EQ("onetwo", rsaPublicDecrypt(goodText + ending, publicPem())) << "ending " << ending;
    }
    // One line end is taken off, not a run of them, so a second one remains as a character outside
    // the alphabet.
    EXPECT_FALSE(rsaPublicDecrypt(goodText + "\n\n", publicPem()).has_value());
    EXPECT_FALSE(rsaPublicDecrypt("\n", publicPem()).has_value());
}

// The message the program once printed is now the start of the reason the
// result carries; nothing reaches standard error.
TEST_F(RsaTest, KeyThatIsNotAnRsaPublicKeyFailsWithItsMessage) {
    const std::string sealed = service().seal("answer");
    // Sends the same key through encryption, decryption and parsing, which must all fail with the
    // same leading message. The reasons are collected during the capture and examined after it.
    auto check = [&](std::string_view key, const std::string& message, const std::string& why) {
        SCOPED_TRACE(why);
        std::vector<std::string> reasons;
        EXPECT_EQ("", stderrOf([&] {
                      const Result<std::string> encrypted = rsaPublicEncrypt("value", key);
                      EXPECT_FALSE(encrypted.has_value());
                      reasons.push_back(encrypted.error());
                      const Result<std::string> opened = rsaPublicDecrypt(sealed, key);
                      EXPECT_FALSE(opened.has_value());
                      reasons.push_back(opened.error());
                      const Result<RsaPublicKey> parsed = RsaPublicKey::fromPem(key);
                      EXPECT_FALSE(parsed.has_value());
                      reasons.push_back(parsed.error());
                  }));
        for (const std::string& reason : reasons) {
            EXPECT_TRUE(startsWith(reason, message)) << reason;
            // The private key case gives this check its force: its PEM header contains the word
            // PRIVATE, so a reason that quoted the input would be caught.
            EXPECT_EQ(reason.find("PRIVATE"), std::string::npos) << "no key text in the reason: " << reason;
        }
    };

    const std::string pem = publicPem();
    // Cutting 40 characters from the end removes the whole closing line, which is 24 characters
    // long, and some of the Base64 before it.
    const struct {
        std::string key;
        const char* why;
        const char* saying;
    } cases[] = {
        {ecPublicKeyPem(), "an EC public key", "not an RSA key"},
        {service().privatePem(), "a private key, not a PUBLIC KEY block", "not a PEM SubjectPublicKeyInfo"},
        {"not a key at all", "garbage", "not a PEM SubjectPublicKeyInfo"},
        {"", "empty", "not a PEM SubjectPublicKeyInfo"},
        {pem.substr(0, pem.size() - 40), "truncated PEM", "not a PEM SubjectPublicKeyInfo"},
    };
    for (const auto& c : cases) check(c.key, kKeyFailed + ": " + c.saying, c.why);
    // A default string_view has a null data pointer, so it fails while the BIO is being made,
    // before any PEM is read, and brings the other message.
    check(std::string_view(), kBioFailed, "a null key text");
}

// A key read on its own and used by the one-call encryption, with
// nothing written to standard error on either way.
struct KeyUse {
    bool parsed = false;
    // Stays empty when the key loads; the strength test relies on that to tell success from
    // refusal.
    std::string reason;
    bool encrypted = false;
    std::string encryptReason;
};

KeyUse useKey(const std::string& pem) {
    KeyUse use;
    EXPECT_EQ("", stderrOf([&] {
                  const Result<RsaPublicKey> key = RsaPublicKey::fromPem(pem);
                  use.parsed = key.has_value();
                  // The error is read on success as well, where it gives an empty text, so no
                  // branch is needed here.
                  use.reason = key.error();
                  const Result<std::string> text = rsaPublicEncrypt("value", pem);
                  use.encrypted = text.has_value();
                  use.encryptReason = text.error();
              }));
    return use;
}

// The answer is trusted on its padding alone, opened with the raw public
// operation: with a small exponent anyone holding the public key can make
// blocks that open, and a short modulus can be factored. Such a key fails
// as one that does not load, so it never encrypts a request or opens an
// answer, not even one its own private half sealed.
TEST(RsaKeyStrengthTest, KeysThatAllowForgeryDoNotLoad) {
    // The pairs sit on both sides of the limits: 1016 bits is one byte short of the accepted 1024,
    // 65537 is the smallest exponent accepted here and 65539 is the next odd one.
    const PkeyOwner e3 = generateRsa(1024, 3);
    const PkeyOwner small = generateRsa(512, 65537);
    const PkeyOwner justShort = generateRsa(1016, 65537);
    const PkeyOwner minimum = generateRsa(1024, 65537);
    const PkeyOwner large = generateRsa(2048, 65537);
    const PkeyOwner otherExponent = generateRsa(1024, 65539);
    ASSERT_TRUE(e3 && small && justShort && minimum && large && otherExponent);

    // Exponents given as text are hexadecimal: FFFF is 65535, 10002 is 65538, and the two long
    // ones are 2^64 and 2^64 + 1. The last pair shows that a large exponent is refused for being
    // even, not for its size.
    const struct {
        const char* why;
        std::string pem;
        std::optional<std::string> privatePem;  // to seal an answer with, for a real pair
        bool loads;
    } cases[] = {
        {"exponent 3", publicPemOf(e3.get()), rsaPrivatePem(e3.get()), false},
        {"exponent 1", publicPemWithExponent(minimum.get(), "1"), std::nullopt, false},
        {"exponent 65535, odd but small", publicPemWithExponent(minimum.get(), "FFFF"), std::nullopt, false},
        {"exponent 65536, even", publicPemWithExponent(minimum.get(), "10000"), std::nullopt, false},
        {"exponent 65538, even", publicPemWithExponent(minimum.get(), "10002"), std::nullopt, false},
        {"large even exponent", publicPemWithExponent(minimum.get(), "10000000000000000"), std::nullopt, false},
        {"512-bit modulus", publicPemOf(small.get()), rsaPrivatePem(small.get()), false},
        {"1016-bit modulus", publicPemOf(justShort.get()), rsaPrivatePem(justShort.get()), false},
        {"1024 bits, exponent 65537", publicPemOf(minimum.get()), rsaPrivatePem(minimum.get()), true},
        {"1024 bits, exponent 65539", publicPemOf(otherExponent.get()), rsaPrivatePem(otherExponent.get()), true},
        {"2048 bits, exponent 65537", publicPemOf(large.get()), rsaPrivatePem(large.get()), true},
        {"large odd exponent", publicPemWithExponent(minimum.get(), "10000000000000001"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const KeyUse use = useKey(c.pem);
        const std::string& reason = use.reason;
        const std::string& encryptReason = use.encryptReason;
        const bool parsed = use.parsed;
        const bool encrypted = use.encrypted;
        EXPECT_EQ(c.loads, parsed);
        EXPECT_EQ(c.loads, encrypted);
        EXPECT_EQ(c.loads, reason.empty()) << reason;
        if (!c.loads) {
            EXPECT_TRUE(startsWith(reason, kKeyFailed + ": ")) << reason;
            // The reason names the weakness: the modulus size or the exponent.
            EXPECT_TRUE(reason.find("modulus") != std::string::npos || reason.find("exponent") != std::string::npos)
                << reason;
            // The one-call encryption must give the very reason that parsing gave, which shows
            // that it cannot bypass the limits on keys.
            EXPECT_EQ(reason, encryptReason);
        }
        // Keys built from a chosen exponent have no private half here, so there is nothing to seal
        // an answer with.
        if (!c.privatePem) continue;
        // The private half must load even where its public key is refused. Otherwise the refusal
        // to open an answer could not be tested with a correctly sealed one.
        const std::optional<PrivateKey> service = PrivateKey::fromPem(*c.privatePem);
        ASSERT_TRUE(service.has_value());
        std::optional<std::string> opened;
        stderrOf([&] { opened = rsaPublicDecrypt(service->seal("{\"code\":200}"), c.pem); });
        // Comparing with an optional lets a refused key, which leaves opened empty, count as
        // unequal without being dereferenced.
        EXPECT_EQ(c.loads, opened == std::optional<std::string>("{\"code\":200}"));
    }
}

// OpenSSL's RSA code refuses some keys only when it uses them: an exponent
// not below the modulus, one over 64 bits with a modulus over 3072 bits, a
// modulus over 16384 bits. Such a key fails to load, with OpenSSL's reason,
// rather than loading and then failing every request; the keys just inside
// each bound load and encrypt.
TEST(RsaKeyStrengthTest, KeysOpenSslWillNotUseDoNotLoad) {
    const PkeyOwner minimum = generateRsa(1024, 65537);
    ASSERT_TRUE(minimum);
    // As a number this is 2^1024 - 1, exactly the modulus that publicPemOfModulusBits(1024, ...)
    // builds, so it serves as an exponent equal to the modulus.
    const std::string ones1024(256, 'F');
    // The first exponent has 1025 hexadecimal digits, a 1 at each end, and so is 2^4096 + 1.
    // Replacing the last F of the modulus by D gives the modulus less 2, the nearest odd exponent
    // below it. The other cases come in pairs, one inside a limit and one a single bit beyond it.
    const struct {
        const char* why;
        std::string pem;
        bool loads;
    } cases[] = {
        {"exponent 2^4096 + 1, 1024-bit modulus",
         publicPemWithExponent(minimum.get(), "1" + std::string(1023, '0') + "1"), false},
        {"exponent equal to the modulus", publicPemOfModulusBits(1024, ones1024), false},
        {"exponent just below the modulus", publicPemOfModulusBits(1024, ones1024.substr(1) + "D"), true},
        {"65-bit exponent, 3072-bit modulus", publicPemOfModulusBits(3072, "10000000000000001"), true},
        {"65-bit exponent, 3073-bit modulus", publicPemOfModulusBits(3073, "10000000000000001"), false},
        {"64-bit exponent, 4096-bit modulus", publicPemOfModulusBits(4096, "FFFFFFFFFFFFFFFF"), true},
        {"16384-bit modulus", publicPemOfModulusBits(16384, "10001"), true},
        {"16385-bit modulus", publicPemOfModulusBits(16385, "10001"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const KeyUse use = useKey(c.pem);
        const std::string& reason = use.reason;
        const std::string& encryptReason = use.encryptReason;
        const bool parsed = use.parsed;
        const bool encrypted = use.encrypted;
        EXPECT_EQ(c.loads, parsed) << reason;
        EXPECT_EQ(c.loads, encrypted) << encryptReason;
        if (!c.loads) {
            // The expected text stops where OpenSSL's own words begin, so their wording is not
            // fixed by this test.
            EXPECT_TRUE(startsWith(reason, kKeyFailed + ": OpenSSL will not use its modulus and exponent (OpenSSL: "))
                << reason;
            EXPECT_EQ(reason, encryptReason);
        }
    }
}

TEST_F(RsaTest, PublicKeyReadsWithOrWithoutAFinalLineFeed) {
    for (const std::string& pem : {publicPem(), publicPem() + "\n"}) {
        const std::optional<std::string> encrypted = rsaPublicEncrypt("v", pem);
        ASSERT_TRUE(encrypted.has_value());
        EXPECT_EQ("v", service().open(*encrypted));
    }
}

TEST_F(RsaTest, ParsedKeyIsReusableAndOutlivesItsCopies) {
    std::optional<RsaPublicKey> key = RsaPublicKey::fromPem(publicPem());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(128, key->blockSize());
    const RsaPublicKey copy = *key;
    // The first object is dropped before its copy is used. A copy that merely borrowed the key
    // handle would then be working with freed memory.
    key.reset();
    // Repeating both operations on one parsed key shows that an earlier use leaves nothing behind
    // that disturbs a later one.
    for (int i = 0; i < 5; ++i) {
        const std::string value = "value " + std::to_string(i);
        const std::optional<std::string> encrypted = protocol::encryptValue(copy, value);
        ASSERT_TRUE(encrypted.has_value());
        EXPECT_EQ(value, service().open(*encrypted));
        EXPECT_EQ(value, protocol::openAnswer(copy, service().seal(value)));
    }
}

TEST(RsaOtherKeySizeTest, BlockSizeFollowsTheKey) {
    const PrivateKey service = PrivateKey::generate(2048);
    // A 2048-bit key has 256-byte blocks that carry 256 - 11 = 245 bytes, so this text fills one
    // piece exactly and brings the empty last piece with it.
    const std::optional<std::string> encrypted = rsaPublicEncrypt(patternText(245), service.publicPem());
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(684u, encrypted->size());  // two 256-byte blocks: pieces of 245 and 0
    EXPECT_EQ(patternText(245), service.open(*encrypted));
    // In the other direction, 600 bytes are cut into 245, 245 and 110, so opening must take its
    // block size from the key and not assume 128.
    EXPECT_EQ(patternText(600), rsaPublicDecrypt(service.seal(patternText(600)), service.publicPem()));
}

}  // namespace
}  // namespace appcheck
