#pragma once

// HTTP dates (RFC 9110, 5.6.7): IMF-fixdate, and the obsolete RFC 850 and
// asctime forms a recipient must accept, as Retry-After may carry them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace appcheck {

// The instant an HTTP date names, in milliseconds since the Unix epoch (a
// whole second). now (the same unit) places an RFC 850 date's two-digit
// year: one that would lie more than 50 years ahead is in the past century.
// nullopt for text in none of the three forms, or a date that does not exist
// (30 February, 24:00:00). The text is the date alone: no whitespace around it.
std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t now);

}  // namespace appcheck
