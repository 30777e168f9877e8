/*
 * Reads Unix seconds from the process-wide real environment, never a substitute.
 */
#include "primitives/clock.h"

#include "primitives/environment.h"

namespace appcheck {

std::int64_t now() { return Environment::real().wallSeconds(); }

}  // namespace appcheck
