#pragma once

#include "serviceside/private_key.h"

namespace appcheck::test {

// A 1024-bit key pair made once per program (generation is slow): the
// service's key in the tests, the benchmarks and the fuzz targets.
const PrivateKey& testKey();

}  // namespace appcheck::test
