#include "primitives/clock.h"

#include <ctime>

namespace appcheck {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace appcheck
