#pragma once

#include <cstdint>

#include "primitives/environment.h"

namespace appcheck {

// Current Unix time in whole seconds by the system's clock, for the tests
// that write an answer's time as a real service would; the library itself
// reads its clock from the environment it is handed.
inline std::int64_t now() { return Environment::real().wallSeconds(); }

}  // namespace appcheck
