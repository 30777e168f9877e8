#pragma once

// The rules of the exchange between the client and the application service
// that both halves must apply alike. A rule changed here changes for both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace appcheck::protocol {

// --- Clock ---------------------------------------------------------------

// The client's "t" and the service's "time" may differ from the reader's
// clock by this much either way, both ends included.
inline constexpr std::int64_t kClockWindowSeconds = 30;

// |a - b| <= kClockWindowSeconds, computed in unsigned arithmetic so that no
// pair of 64-bit values overflows.
bool withinClockWindow(std::int64_t a, std::int64_t b);

// --- RSA blocks ----------------------------------------------------------

// PKCS #1 v1.5 padding takes 11 bytes of every block.
inline constexpr std::size_t kPkcs1PaddingSize = 11;

// How a text is cut into the plaintext pieces of its blocks.
enum class TailPiece {
    // floor(n / piece) + 1 pieces: the last one always, even when empty.
    // The client encrypts its values this way.
    Always,
    // ceil(n / piece) pieces, and one (empty) piece for an empty text. The
    // service seals its answers this way.
    OnlyWhenNeeded,
};

// The plaintext pieces of text for blocks of blockSize bytes (the modulus
// size), each at most blockSize - kPkcs1PaddingSize bytes. blockSize must
// exceed the padding size.
std::vector<std::string_view> blockPieces(std::string_view text, std::size_t blockSize, TailPiece tail);

// True when decoded bytes are a whole, non-zero number of blocks: anything
// else is refused as a whole before any block is opened.
bool isWholeBlocks(std::size_t byteCount, std::size_t blockSize);

// --- Signature -----------------------------------------------------------

// What the signature is the MD5 hex of: the query text before "&s=" exactly
// as sent (values encrypted), "&", and the app key.
std::string signingInput(std::string_view signedPairs, std::string_view appKey);

// --- Answers -------------------------------------------------------------

// The answer's JSON as the service writes it before sealing: compact (no
// indentation, no line breaks) with UTF-8 kept as is.
std::string canonicalJson(const Json::Value& value);

}  // namespace appcheck::protocol
