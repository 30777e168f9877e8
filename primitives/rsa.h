#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace appcheck {

// Base64, standard alphabet, "=" padding, one line with no line break.
std::string base64Encode(std::string_view data);

// Encrypts all bytes of text (NUL bytes included) with the RSA public key in
// pemKey, PKCS #1 v1.5, in pieces of k - 11 bytes (always floor(n / (k-11)) + 1
// blocks), and returns the blocks Base64-encoded as one line. On failure
// writes its message to standard error and returns nullopt.
std::optional<std::string> rsaPublicEncrypt(std::string_view text, std::string_view pemKey);

// Opens a Base64 text of k-byte blocks made with the matching private key
// (PKCS #1 v1.5 type 1) and returns the joined plaintexts, NUL bytes
// included. Fails as a whole (nullopt) when any block does not open or the
// decoded bytes are not a whole, non-zero number of blocks.
std::optional<std::string> rsaPublicDecrypt(std::string_view base64Text, std::string_view pemKey);

}  // namespace appcheck
