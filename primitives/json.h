#pragma once

#include <memory>
#include <string_view>

#include <json/reader.h>
#include <json/value.h>

namespace appcheck {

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

}  // namespace appcheck
