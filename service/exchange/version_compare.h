#pragma once

#include <string_view>

namespace appcheck {

// Orders two version texts as Debian orders the upstream part of a version:
// alternating non-digit and digit runs; non-digits compare with letters
// before other characters and "~" before everything, even the end; digit
// runs compare by value, leading zeros ignored. Negative, zero or positive.
int compareVersions(std::string_view left, std::string_view right);

}  // namespace appcheck
