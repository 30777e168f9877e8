#pragma once

#include <string>
#include <string_view>

#include "primitives/result.h"
#include "primitives/rsa.h"

// The RSA sealing the protocol puts on both directions: a request's values
// are cut into the blocks of protocol::blockPieces and encrypted, an answer
// is a line of Base64 of blocks the service sealed with its private key.
namespace appcheck {

namespace protocol {

// Encrypts all bytes of text (NUL bytes included) with key, PKCS #1 v1.5, in
// pieces of k - 11 bytes (always floor(n / (k-11)) + 1 blocks), and returns
// the blocks Base64-encoded as one line. A failure's reason starts
// "encryption failed"; nothing is printed.
Result<std::string> encryptValue(const RsaPublicKey& key, std::string_view text);

// Opens a Base64 text of k-byte blocks made with the matching private key
// (PKCS #1 v1.5 type 1), one final line end allowed, and returns the joined
// plaintexts, NUL bytes included. Fails as a whole when any block does not
// open or the decoded bytes are not a whole, non-zero number of blocks; the
// reason says which.
Result<std::string> openAnswer(const RsaPublicKey& key, std::string_view base64Text);

}  // namespace protocol

// encryptValue and openAnswer with the key in pemKey, parsed by
// RsaPublicKey::fromPem (kept for the process); a key that does not load
// fails with its reason.
Result<std::string> rsaPublicEncrypt(std::string_view text, std::string_view pemKey);
Result<std::string> rsaPublicDecrypt(std::string_view base64Text, std::string_view pemKey);

}  // namespace appcheck
