#pragma once

#include <cstdint>

namespace appcheck {

// Current Unix time in whole seconds (64-bit: no wrap in 2038), by the real
// environment's wall clock.
std::int64_t now();

}  // namespace appcheck
