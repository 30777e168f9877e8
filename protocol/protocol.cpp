/*
 * Implements the rules both ends of the exchange must compute identically, as functions that keep
 * no state. Cutting a text copies nothing: the pieces are views, valid only while the text is.
 */
#include "protocol/protocol.h"

#include <json/writer.h>

namespace appcheck::protocol {

bool withinClockWindow(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    // The larger value comes first, so the difference cannot wrap; even the two extremes of
    // int64_t are 2^64 - 1 apart, which fits.
    const std::uint64_t distance = a >= b ? ua - ub : ub - ua;
    return distance <= static_cast<std::uint64_t>(kClockWindowSeconds);
}

std::vector<std::string_view> blockPieces(std::string_view text, std::size_t blockSize, TailPiece tail) {
    const std::size_t pieceLength = blockSize - kPkcs1PaddingSize;
    // With 128-byte blocks a piece is 117 bytes: 234 bytes count 234 / 117 + 1 = 3, the third
    // piece empty, and OnlyWhenNeeded drops it to 2.
    std::size_t count = text.size() / pieceLength + 1;
    if (tail == TailPiece::OnlyWhenNeeded && !text.empty() && text.size() % pieceLength == 0) --count;

    std::vector<std::string_view> pieces;
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) pieces.push_back(text.substr(i * pieceLength, pieceLength));
    return pieces;
}

bool isWholeBlocks(std::size_t byteCount, std::size_t blockSize) {
    return byteCount != 0 && blockSize != 0 && byteCount % blockSize == 0;
}

std::string signingInput(std::string_view signedPairs, std::string_view appKey) {
    std::string input;
    input.reserve(signedPairs.size() + 1 + appKey.size());
    input += signedPairs;
    input += '&';
    input += appKey;
    return input;
}

std::string canonicalJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

}  // namespace appcheck::protocol
