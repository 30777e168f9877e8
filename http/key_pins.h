#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "primitives/result.h"

namespace appcheck {

// The SHA-256 of a server key's DER SubjectPublicKeyInfo.
using KeyPin = std::array<unsigned char, 32>;

// The one reader of pinnedKeys, for the settings check and the TLS context
// alike: "sha256//" and the Base64 of a 32-byte hash (43 characters, the
// last with its unused bits 0, and "="), several separated by ";", nothing
// else: no spaces, no empty entry (so an empty text is refused too). The
// reason, read after the setting's name, quotes the entry refused (pins are
// public) and gives the form.
Result<std::vector<KeyPin>> parseKeyPins(std::string_view text);

}  // namespace appcheck
