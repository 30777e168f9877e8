#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "primitives/ascii.h"

namespace appcheck {

// Reasons are read by people and kept in logs: none may grow with an input.
constexpr std::size_t kMaxReasonBytes = 512;
// How much of an input a reason quotes.
constexpr std::size_t kQuotedInputBytes = 64;

// input in double quotes, cut to its first limit bytes with "..." after the
// closing quote when longer; bytes outside printable ASCII (and the quote
// and backslash) as \xNN escapes, so that a reason stays one plain line.
std::string quoted(std::string_view input, std::size_t limit = kQuotedInputBytes);

// text itself when it has at most limit bytes; else its first bytes, cut at
// a UTF-8 character boundary, and "..." (limit bytes in all).
std::string boundedText(std::string_view text, std::size_t limit = kMaxReasonBytes);

}  // namespace appcheck
