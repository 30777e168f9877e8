#pragma once

// Base64 (RFC 4648 section 4): the standard alphabet, "=" padding, one line
// with no line break. The one encoder and decoder of the project: the
// answers' RSA blocks, the public key's PEM body, Basic proxy credentials
// and the pinned key hashes all go through them.

#include <optional>
#include <string>
#include <string_view>

namespace appcheck {

std::string base64Encode(std::string_view data);

// Strict inverse of base64Encode: nullopt unless the text's length is a
// multiple of 4, it holds only alphabet characters and at most two "=" at
// its end (no line breaks or spaces).
std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace appcheck
