#include "primitives/rsa.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/base64.h"
#include "serviceside/private_key.h"

// The plain block operations under the protocol's sealing
// (tests/protocol/rsa_sealing_test.cpp): one block per piece, no Base64, no
// cutting.
namespace appcheck {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class RsaBlocksTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = std::make_unique<PrivateKey>(PrivateKey::generate(1024));
        other_ = std::make_unique<PrivateKey>(PrivateKey::generate(1024));
    }
    static void TearDownTestSuite() {
        service_.reset();
        other_.reset();
    }

    static const PrivateKey& service() { return *service_; }
    static const PrivateKey& other() { return *other_; }
    static RsaPublicKey key() { return *RsaPublicKey::parsePem(service_->publicPem()); }

private:
    static inline std::unique_ptr<PrivateKey> service_;
    static inline std::unique_ptr<PrivateKey> other_;
};

// Each piece, empty and full-size ones included, becomes exactly one block
// of the modulus size that the private half opens to that piece, in order.
TEST_F(RsaBlocksTest, EachPieceEncryptsToOneBlockInOrder) {
    const std::string full(117, 'f');
    const std::string withNul("a\0b", 3);
    const std::vector<std::string_view> pieces = {"", "one", full, withNul};
    const std::optional<std::string> blocks = key().encryptBlocks(pieces);
    ASSERT_TRUE(blocks.has_value());
    ASSERT_EQ(pieces.size() * 128, blocks->size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(std::string(pieces[i]), service().open(base64Encode(blocks->substr(i * 128, 128)))) << "block " << i;
    }
    EXPECT_EQ("", key().encryptBlocks({}));
}

TEST_F(RsaBlocksTest, BlocksOpenToTheirPlaintextsJoined) {
    const std::string blocks = service().sealBlock("first|") + service().sealBlock("") + service().sealBlock("last");
    EXPECT_EQ("first|last", key().openBlocks(blocks));
    EXPECT_EQ(std::string("\0x\0", 3), key().openBlocks(service().sealBlock(std::string("\0x\0", 3))));
}

// What the operations refuse, as a whole and with the block named: a piece
// too long for its block, bytes that are no whole number of blocks, a block
// that does not open with this key.
TEST_F(RsaBlocksTest, RefusalsNameTheirCause) {
    const std::string good = service().sealBlock("one") + service().sealBlock("two");
    const std::string tooLong(118, 'x');

    const struct {
        const char* why;
        Result<std::string> result;
        std::string reason;  // the start of the failure's reason
    } cases[] = {
        {"a piece of 118 bytes", key().encryptBlocks({"fits", tooLong}), "encryption failed: block 2"},
        {"no bytes", key().openBlocks(""), "the blocks are 0 bytes, not a whole number of 128-byte blocks"},
        {"a partial block", key().openBlocks(good.substr(0, 200)), "the blocks are 200 bytes"},
        {"a block of another key", key().openBlocks(good + other().sealBlock("x")),
         "block 3 of the answer does not open with the service key"},
        {"an encryption block", key().openBlocks(*key().encryptBlocks({"value"})),
         "block 1 of the answer does not open with the service key"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result.has_value()) << c.why;
        EXPECT_TRUE(startsWith(c.result.error(), c.reason)) << c.why << ": " << c.result.error();
    }
}

// What the build embeds of a key file: the key as one SubjectPublicKeyInfo
// block, which reads back as the same key.
TEST_F(RsaBlocksTest, WrittenAsPemTheKeyReadsBackAsItself) {
    const Result<std::string> pem = key().pem();
    ASSERT_TRUE(pem) << pem.error();
    EXPECT_EQ(service().publicPem() + "\n", *pem) << "the same block, its last line ended";
    const Result<RsaPublicKey> again = RsaPublicKey::parsePem(*pem);
    ASSERT_TRUE(again) << again.error();
    const Result<std::string> sealed = again->encryptBlocks({"piece"});
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ("piece", service().open(base64Encode(*sealed)));
}

TEST(RsaBlocksOtherKeySizeTest, BlockSizeFollowsTheKey) {
    const PrivateKey service = PrivateKey::generate(2048);
    const RsaPublicKey key = *RsaPublicKey::parsePem(service.publicPem());
    EXPECT_EQ(256, key.blockSize());
    const std::string piece(245, 'p');
    const std::optional<std::string> blocks = key.encryptBlocks({piece});
    ASSERT_TRUE(blocks.has_value());
    EXPECT_EQ(256u, blocks->size());
    EXPECT_EQ(piece, service.open(base64Encode(*blocks)));
    EXPECT_FALSE(key.encryptBlocks({std::string(246, 'p')}).has_value());
}

}  // namespace
}  // namespace appcheck
