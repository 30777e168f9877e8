#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace appcheck {

// The SHA-256 of a server key's DER SubjectPublicKeyInfo.
using KeyPin = std::array<unsigned char, 32>;

// The one reader of pinnedKeys, for the settings check and the TLS context
// alike: "sha256//" and the Base64 of a 32-byte hash (43 characters, the
// last with its unused bits 0, and "="), several separated by ";", nothing
// else: no spaces, no empty entry (so an empty text is refused too).
// nullopt when an entry is refused; then *refused (if given) is that entry.
std::optional<std::vector<KeyPin>> parseKeyPins(std::string_view text, std::string_view* refused = nullptr);

}  // namespace appcheck
