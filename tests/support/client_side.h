#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "serviceside/private_key.h"
#include "tests/support/test_key.h"

// The client's half of the protocol, built from the primitives, so the
// service is tested against requests made the way the client makes them.
namespace appcheck::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The signed parameter text: each value encrypted with the public key, the
// pairs joined in the given order, then "&s=" and the encrypted MD5 of the
// joined text, "&" and appKey.
std::string signedQuery(const Pairs& plaintextPairs, const std::string& publicPem, const std::string& appKey);

// The joined text alone, values encrypted, no signature.
std::string joinEncrypted(const Pairs& plaintextPairs, const std::string& publicPem);

// "&s=" and the encrypted signature of joined.
std::string signatureFor(const std::string& joined, const std::string& publicPem, const std::string& appKey);

// Opens an answer body with the public key and parses it; a null value when
// it does not open or parse.
Json::Value openAnswer(const std::string& body, const std::string& publicPem);

// The decrypted JSON text of an answer; empty when it does not open.
std::string openAnswerText(const std::string& body, const std::string& publicPem);

}  // namespace appcheck::test
