/*
 * Pins the calculations that both ends of the protocol must make alike: the clock window, the
 * cutting of text into block-sized pieces, the text to be signed and the compact JSON form. The
 * functions are called directly with plain values, so no key or network is involved. The window
 * and the pieces are tried exactly at their limits and one step past them, where an off-by-one
 * would make the two ends disagree.
 */
#include "protocol/protocol.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

namespace appcheck::protocol {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Both ends of the window count; a hostile "time" at the extremes of 64 bits
// must not wrap into the window.
TEST(ClockWindowTest, BothEndsIncludedAndExtremesDoNotWrap) {
    // The extremes matter because kMax - kMin does not fit in 64 bits: wrapped, it becomes -1,
    // which a plain subtraction would take for one second apart.
    const struct {
        const char* why;
        std::int64_t a;
        std::int64_t b;
        bool within;
    } cases[] = {
        {"same second", 1700000000, 1700000000, true},
        {"30 s ahead", 1700000030, 1700000000, true},
        {"30 s behind", 1699999970, 1700000000, true},
        {"31 s ahead", 1700000031, 1700000000, false},
        {"31 s behind", 1699999969, 1700000000, false},
        {"minimum against maximum", kMin, kMax, false},
        {"maximum against minimum", kMax, kMin, false},
        {"minimum against zero", kMin, 0, false},
        {"maximum against -1", kMax, -1, false},
        {"maximum against itself less 30", kMax, kMax - 30, true},
        {"minimum against itself plus 31", kMin, kMin + 31, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.within, withinClockWindow(c.a, c.b)) << c.why;
        EXPECT_EQ(c.within, withinClockWindow(c.b, c.a)) << c.why << " (swapped)";
    }
}

// The client always sends a last piece, even empty; the service seals an
// exact multiple without one. Both cut at block size less the padding.
TEST(BlockPiecesTest, CountsAndLengthsForEachTailRule) {
    constexpr std::size_t kBlock = 128;
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 128-byte block carries at most 117 bytes
    // of text.
    constexpr std::size_t kPiece = kBlock - kPkcs1PaddingSize;
    // At 3 * 117 = 351 bytes the two rules part: Always gives four pieces with an empty last one,
    // OnlyWhenNeeded gives three full ones. An empty text is one empty piece under both.
    const struct {
        std::size_t length;
        TailPiece tail;
        std::size_t pieces;
        std::size_t lastLength;
    } cases[] = {
        {0, TailPiece::Always, 1, 0},
        {0, TailPiece::OnlyWhenNeeded, 1, 0},
        {1, TailPiece::Always, 1, 1},
        {kPiece, TailPiece::Always, 2, 0},
        {kPiece, TailPiece::OnlyWhenNeeded, 1, kPiece},
        {kPiece + 1, TailPiece::OnlyWhenNeeded, 2, 1},
        {3 * kPiece, TailPiece::Always, 4, 0},
        {3 * kPiece, TailPiece::OnlyWhenNeeded, 3, kPiece},
    };
    for (const auto& c : cases) {
        const std::string text(c.length, 'x');
        const auto pieces = blockPieces(text, kBlock, c.tail);
        ASSERT_EQ(c.pieces, pieces.size()) << c.length;
        // back() needs a non-empty list, which the assertion above ensures, as each case expects
        // at least one piece.
        EXPECT_EQ(c.lastLength, pieces.back().size()) << c.length;
        std::string joined;
        for (const auto piece : pieces) {
            EXPECT_LE(piece.size(), kPiece);
            joined += piece;
        }
        EXPECT_EQ(text, joined) << c.length;
    }
}

TEST(BlockPiecesTest, WholeBlocksAreANonZeroMultiple) {
    EXPECT_FALSE(isWholeBlocks(0, 128));
    EXPECT_FALSE(isWholeBlocks(127, 128));
    EXPECT_FALSE(isWholeBlocks(129, 128));
    EXPECT_TRUE(isWholeBlocks(128, 128));
    EXPECT_TRUE(isWholeBlocks(256, 128));
    // A block size of zero must give false without reaching a division by it.
    EXPECT_FALSE(isWholeBlocks(128, 0));
}

TEST(SigningInputTest, PairsAmpersandAppKey) {
    EXPECT_EQ("a=1&t=2&key", signingInput("a=1&t=2", "key"));
    // An empty app key still adds the separator: the service checks the same.
    EXPECT_EQ("a=1&", signingInput("a=1", ""));
}

TEST(CanonicalJsonTest, CompactWithUtf8KeptAsIs) {
    Json::Value answer(Json::objectValue);
    answer["code"] = 200;
    answer["msg"] = "今日维护\n";
    answer["time"] = Json::Int64(1700000000);
    // Json::Value keeps members sorted by name, so the text does not depend on the order of
    // assignment. The line feed is escaped while the Chinese characters stay as raw UTF-8.
    EXPECT_EQ("{\"code\":200,\"msg\":\"今日维护\\n\",\"time\":1700000000}", canonicalJson(answer));
}

}  // namespace
}  // namespace appcheck::protocol
