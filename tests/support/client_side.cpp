/*
 * Makes requests and opens answers as the client does, using the library's own encryption, digest
 * and signing rules. A query is built in two steps, the encrypted pairs first and then a signature
 * over that exact text, and tests can call the steps apart to build faulty queries. Opening turns
 * a failure into an empty result instead of throwing.
 */
#include "tests/support/client_side.h"

#include <memory>
#include <stdexcept>

#include <json/reader.h>

#include "primitives/md5.h"
#include "protocol/protocol.h"
#include "protocol/rsa_sealing.h"

namespace appcheck::test {

namespace {
// Throws on failure, so a broken helper is not mistaken for a fault of the service.
std::string encrypted(const std::string& text, const std::string& publicPem) {
    std::optional<std::string> result = rsaPublicEncrypt(text, publicPem);
    if (!result) throw std::runtime_error("rsaPublicEncrypt failed");
    return *result;
}
}  // namespace

std::string joinEncrypted(const Pairs& plaintextPairs, const std::string& publicPem) {
    std::string joined;
    for (const auto& [name, value] : plaintextPairs) {
        // Names go in as they are; only values are encrypted.
        if (!joined.empty()) joined += '&';
        joined += name + "=" + encrypted(value, publicPem);
    }
    return joined;
}

std::string signatureFor(const std::string& joined, const std::string& publicPem, const std::string& appKey) {
    // What gets encrypted is the digest's hexadecimal text, not its raw bytes.
    return "&s=" + encrypted(md5Hex(protocol::signingInput(joined, appKey)), publicPem);
}

std::string signedQuery(const Pairs& plaintextPairs, const std::string& publicPem, const std::string& appKey) {
    const std::string joined = joinEncrypted(plaintextPairs, publicPem);
    return joined + signatureFor(joined, publicPem, appKey);
}

std::string openAnswerText(const std::string& body, const std::string& publicPem) {
    return rsaPublicDecrypt(body, publicPem).value_or("");
}

Json::Value openAnswer(const std::string& body, const std::string& publicPem) {
    const std::string text = openAnswerText(body, publicPem);
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // Empty text means that decryption failed, so it is not parsed.
    if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        return Json::Value();
    }
    return value;
}

}  // namespace appcheck::test
