#pragma once

#include <string>

#include "primitives/environment.h"

namespace appcheck {

// length characters drawn uniformly from alphabet with the environment's
// generator (the real one: OpenSSL's CSPRNG); an empty alphabet means the 26
// letters a to z. Throws std::runtime_error if the generator fails,
// std::invalid_argument for a negative length.
std::string randomString(std::string alphabet, int length, Environment& environment);

}  // namespace appcheck
