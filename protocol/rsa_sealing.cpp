/*
 * Turns a text into a Base64 line of RSA blocks, and an answer line back into its plaintext.
 * Sealing cuts, encrypts and encodes; opening decodes, checks the size and only then uses the key
 * on the blocks. The variants taking a PEM text load the key first and pass its failure on
 * unchanged.
 */
#include "protocol/rsa_sealing.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "primitives/base64.h"
#include "protocol/protocol.h"

namespace appcheck {
namespace protocol {

Result<std::string> encryptValue(const RsaPublicKey& key, std::string_view text) {
    // The last piece is always encrypted, even empty: floor(n / b) + 1 blocks.
    const std::vector<std::string_view> pieces =
        blockPieces(text, static_cast<std::size_t>(key.blockSize()), TailPiece::Always);
    // The pieces are views into text, so nothing is copied before encryption. With a 128-byte
    // modulus, 117 bytes make two blocks, 256 bytes, or 344 Base64 characters.
    Result<std::string> blocks = key.encryptBlocks(pieces);
    if (!blocks) return Failure{blocks.error()};
    return base64Encode(*blocks);
}

Result<std::string> openAnswer(const RsaPublicKey& key, std::string_view base64Text) {
    // The answer is one line; a service may end it with a line end.
    if (base64Text.size() >= 2 && base64Text.substr(base64Text.size() - 2) == "\r\n") {
        base64Text.remove_suffix(2);
    } else if (!base64Text.empty() && base64Text.back() == '\n') {
        base64Text.remove_suffix(1);
    }
    const std::optional<std::string> blocks = base64DecodeStrict(base64Text);
    const std::size_t blockLength = static_cast<std::size_t>(key.blockSize());
    if (!blocks) return Failure{"the answer is not one line of canonical Base64"};
    // With 128-byte blocks, 300 decoded bytes leave 44 over and are refused, as are zero bytes.
    if (!isWholeBlocks(blocks->size(), blockLength)) {
        return Failure{"the answer is " + std::to_string(blocks->size()) + " bytes, not a whole number of " +
                       std::to_string(blockLength) + "-byte blocks"};
    }
    return key.openBlocks(*blocks);
}

}  // namespace protocol

Result<std::string> rsaPublicEncrypt(std::string_view text, std::string_view pemKey) {
    const Result<RsaPublicKey> key = RsaPublicKey::fromPem(pemKey);
    if (!key) return Failure{key.error()};
    return protocol::encryptValue(*key, text);
}

Result<std::string> rsaPublicDecrypt(std::string_view base64Text, std::string_view pemKey) {
    const Result<RsaPublicKey> key = RsaPublicKey::fromPem(pemKey);
    if (!key) return Failure{key.error()};
    return protocol::openAnswer(*key, base64Text);
}

}  // namespace appcheck
