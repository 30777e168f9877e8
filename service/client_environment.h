#pragma once

// Not part of the library's face: a Client whose clocks and random numbers
// come from an environment of the caller's, such as the tests' simulated one.

#include "appcheck/client.h"
#include "primitives/environment.h"

namespace appcheck {

// A Client as Client(settings) makes it, with every clock it reads and every
// random number it draws taken from environment, which must outlive it.
Client makeClient(Settings settings, Environment& environment);

}  // namespace appcheck
