#pragma once

#include <cstdint>

namespace appcheck {

// Current Unix time in whole seconds (64-bit: no wrap in 2038).
std::int64_t now();

}  // namespace appcheck
