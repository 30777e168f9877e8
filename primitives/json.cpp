#include "primitives/json.h"
#include "primitives/ascii.h"

#include <memory>
#include <utility>

#include <json/reader.h>

namespace appcheck {

namespace {

// jsoncpp's settings for text that must be exactly one JSON value: no
// comments, nothing but whitespace after the root, any value as the root,
// no trailing commas, no byte-order mark, no member named twice in any
// object (a later block could otherwise override an earlier member). jsoncpp 1.9 still skips comments
// between the members of an object or array and takes a NUL byte for the
// end of the text: parseStrictJson closes both gaps.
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
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    builder["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Whether token is a number as JSON writes it:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view token) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < token.size() && isDigit(token[at])) ++at;
        return at > start;
    };
    if (at < token.size() && token[at] == '-') ++at;
    if (at < token.size() && token[at] == '0') {
        ++at;
    } else if (!digits()) {
        return false;
    }
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (!digits()) return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
        if (!digits()) return false;
    }
    return at == token.size();
}

}  // namespace

bool parseStrictJson(std::string_view text, Json::Value& root) {
    root = Json::Value();
    // Outside strings JSON uses only structure, whitespace, numbers and the
    // letters of true, false and null; anything else (a "/" starting a
    // comment, a NUL byte the reader would stop at) is refused here, before
    // the reader can skip it.
    // The reader also takes numbers JSON does not have ("0200", "+1", "1.",
    // a lone "-"): each run of number characters outside strings must be one
    // JSON number. In JSON text a number is always followed by whitespace or
    // structure, so the run is exactly the number.
    static constexpr std::string_view kOutsideStrings = "{}[]:, \t\n\r0123456789+-.eEtruefalsn";
    static constexpr std::string_view kNumberCharacters = "0123456789+-.eE";
    static constexpr std::string_view kLetters = "truefalsnE";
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
        } else if (kLetters.find(c) != std::string_view::npos) {
            // A word (true, false, null; the reader judges it), whose "e"
            // starts no number.
            while (i + 1 < text.size() && kLetters.find(text[i + 1]) != std::string_view::npos) ++i;
        } else if (kNumberCharacters.find(c) != std::string_view::npos) {
            std::size_t end = i + 1;
            while (end < text.size() && kNumberCharacters.find(text[end]) != std::string_view::npos) ++end;
            if (!isJsonNumber(text.substr(i, end - i))) return false;
            i = end - 1;
        }
    }

    const std::unique_ptr<Json::CharReader> reader = newStrictJsonReader();
    Json::Value parsed;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) return false;
    root = std::move(parsed);
    return true;
}

}  // namespace appcheck
