#pragma once

#include <string_view>

#include <json/value.h>

namespace appcheck {

// Reads text (its bytes, NUL bytes included) as exactly one JSON value and
// nothing else: outside strings only the characters of JSON's grammar may
// appear (no comment, no NUL byte), every number is written as JSON writes
// it (no leading zero, no "+", no "1." or ".5"), only whitespace may follow
// the value, and no object at any depth names a member twice. On failure
// returns false and leaves root null. Nesting too deep for the reader is
// thrown (Json::Exception), not reported.
bool parseStrictJson(std::string_view text, Json::Value& root);

}  // namespace appcheck
