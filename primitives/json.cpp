#include "primitives/text_helpers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <openssl/rand.h>

namespace appcheck {
namespace {

constexpr char kDefaultAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
// Draws fetched per call of the generator; keeps its byte count small.
constexpr std::size_t kMaxBatch = 1024;

}  // namespace

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string randomString(std::string alphabet, int length) {
    if (length < 0) throw std::invalid_argument("randomString: negative length");
    if (alphabet.empty()) alphabet = kDefaultAlphabet;

    // Rejection sampling: only draws below the largest multiple of the
    // alphabet size are used, so every character is equally likely.
    const std::uint64_t alphabetSize = alphabet.size();
    const std::uint64_t drawRange = std::uint64_t{1} << 32;
    const std::uint64_t acceptBelow = drawRange - drawRange % alphabetSize;

    std::string result;
    result.reserve(static_cast<std::size_t>(length));
    std::vector<std::uint32_t> draws;
    while (result.size() < static_cast<std::size_t>(length)) {
        draws.resize(std::min<std::size_t>(static_cast<std::size_t>(length) - result.size(), kMaxBatch));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(draws.data()),
                       static_cast<int>(draws.size() * sizeof(std::uint32_t))) != 1) {
            throw std::runtime_error("randomString: the random generator failed");
        }
        for (const std::uint32_t draw : draws) {
            if (draw < acceptBelow) result.push_back(alphabet[static_cast<std::size_t>(draw % alphabetSize)]);
        }
    }
    return result;
}

std::unique_ptr<Json::CharReader> newClassicJsonReader() {
    // The classic reader's default features, spelled out: the builder's own
    // defaults differ on trailing commas and the byte-order mark.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowTrailingCommas"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = false;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    builder["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

std::unique_ptr<Json::CharReader> newStrictJsonReader() {
    // Text around the value is not covered by any rule of the format: a
    // reader that skips it lets a forged or spliced tail ride along unseen.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowTrailingCommas"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    builder["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool parseStrictJson(std::string_view text, Json::Value& root) {
    root = Json::Value();
    // Outside strings JSON uses only structure, whitespace, numbers and the
    // letters of true, false and null; anything else (a "/" starting a
    // comment, a NUL byte the reader would stop at) is refused here, before
    // the reader can skip it.
    static constexpr std::string_view kOutsideStrings = "{}[]:, \t\n\r0123456789+-.eEtruefalsn";
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (kOutsideStrings.find(c) == std::string_view::npos) {
            return false;
        }
    }

    const std::unique_ptr<Json::CharReader> reader = newStrictJsonReader();
    Json::Value parsed;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) return false;
    root = std::move(parsed);
    return true;
}

Json::Value parseJson(std::string_view text) {
    const std::unique_ptr<Json::CharReader> reader = newClassicJsonReader();

    Json::Value root;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return Json::Value();
    } catch (const Json::Exception&) {
        // Nesting beyond the reader's depth limit is thrown, not reported.
        return Json::Value();
    }
    return root;
}

std::string hexDecode(std::string_view text) {
    // Each piece of two characters (one for an odd last piece) is scanned as
    // "%2x" scans it; a piece that yields no value appends nothing.
    std::string bytes;
    bytes.reserve(text.size() / 2 + 1);
    for (std::size_t offset = 0; offset < text.size(); offset += 2) {
        const std::string piece(text.substr(offset, 2));
        unsigned int value = 0;
        if (std::sscanf(piece.c_str(), "%2x", &value) == 1) bytes.push_back(static_cast<char>(value & 0xffu));
    }
    return bytes;
}

std::string hexEncode(std::string_view data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

}  // namespace appcheck
