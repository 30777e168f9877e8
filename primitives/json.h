#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <json/reader.h>
#include <json/value.h>

namespace appcheck {

// Current Unix time in whole seconds (64-bit: no wrap in 2038).
std::int64_t now();

// length characters drawn uniformly from alphabet with OpenSSL's CSPRNG;
// an empty alphabet means the 26 letters a to z. Throws std::runtime_error
// if the generator fails, std::invalid_argument for a negative length.
std::string randomString(std::string alphabet, int length);

// A reader that behaves as jsoncpp's classic Json::Reader with its default
// features: comments allowed and collected, any value as the root, no
// trailing commas, no byte-order mark, text after the root ignored.
std::unique_ptr<Json::CharReader> newClassicJsonReader();

// jsoncpp's settings for text that must be exactly one JSON value: no
// comments, nothing but whitespace after the root, any value as the root,
// no trailing commas, no byte-order mark. jsoncpp 1.9 still skips comments
// between the members of an object or array and takes a NUL byte for the
// end of the text: parseStrictJson closes both gaps.
std::unique_ptr<Json::CharReader> newStrictJsonReader();

// Reads text (its bytes, NUL bytes included) as exactly one JSON value and
// nothing else: outside strings only the characters of JSON's grammar may
// appear (no comment, no NUL byte), and only whitespace may follow the
// value. On failure returns false and leaves root null. Nesting too deep
// for the reader is thrown (Json::Exception), not reported.
bool parseStrictJson(std::string_view text, Json::Value& root);

// Parses a JSON text as jsoncpp's classic reader does by default (comments
// allowed and collected, any value as the root). Null on a parse failure,
// nesting too deep for the reader included.
Json::Value parseJson(std::string_view text);

// Two hex digits (either case) per byte; an odd last digit is one byte.
// Each piece of two characters is read as the scan format "%2x" reads it
// ("4g" gives 0x04); a piece that yields no value (such as "zz" or "g4")
// appends nothing.
std::string hexDecode(std::string_view text);

// Two uppercase hex digits per byte.
std::string hexEncode(std::string_view data);

}  // namespace appcheck
