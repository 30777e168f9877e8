/*
 * Splits the text at each ";" from left to right and decodes every entry into a 32-byte pin; the
 * first bad entry fails the whole text, so no partial list is returned.
 */
#include "http/key_pins.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "primitives/base64.h"
#include "primitives/bounded_text.h"

namespace appcheck {
namespace {

constexpr std::string_view kPinPrefix = "sha256//";
// Base64 of 32 bytes: 43 characters and one "=".
constexpr std::size_t kPinBase64Length = 44;
constexpr std::string_view kForm =
    R"form(sha256// and the Base64 of a 32-byte hash (43 characters and "="), several separated by ";" with no spaces)form";

}  // namespace

Result<std::vector<KeyPin>> parseKeyPins(std::string_view text) {
    std::vector<KeyPin> pins;
    for (;;) {
        const std::size_t semicolon = text.find(';');
        const std::string_view entry = text.substr(0, semicolon);
        // Without the prefix, encoded stays empty and fails the length test below.
        const std::string_view encoded =
            entry.substr(0, kPinPrefix.size()) == kPinPrefix ? entry.substr(kPinPrefix.size()) : std::string_view();
        // The character before "=" carries two unused bits, which must be 0:
        // one hash has one spelling.
        constexpr std::string_view kLastCharacters = "AEIMQUYcgkosw048";
        std::optional<std::string> hash;
        // The length test comes first, so index 42, the character before "=", exists. "B" is
        // 000001: its low two bits are 01, so it is refused.
        if (encoded.size() == kPinBase64Length && kLastCharacters.find(encoded[42]) != std::string_view::npos) {
            hash = base64DecodeStrict(encoded);
        }
        // The size test keeps the memcpy below within the decoded bytes.
        if (!hash || hash->size() != KeyPin().size()) {
            if (entry.empty()) return Failure{"has an empty entry; each is " + std::string(kForm)};
            return Failure{quoted(entry) + " is not " + std::string(kForm)};
        }
        KeyPin& pin = pins.emplace_back();
        std::memcpy(pin.data(), hash->data(), pin.size());
        if (semicolon == std::string_view::npos) return pins;
        // After a trailing ";" text is empty, and the next round refuses it as an empty entry.
        text.remove_prefix(semicolon + 1);
    }
}

}  // namespace appcheck
