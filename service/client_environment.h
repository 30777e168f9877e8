#pragma once

// Not part of the library's face: a Client whose clocks and random numbers
// come from an environment of the caller's, such as the tests' simulated one.

#include <chrono>

#include "appcheck/client.h"
#include "primitives/environment.h"

namespace appcheck {

// A Client as Client(settings) makes it, with every clock it reads and every
// random number it draws taken from environment, which must outlive it.
Client makeClient(Settings settings, Environment& environment);

// For a binding that queues calls on its own before they reach the client
// (the Java one): while one lives, the next call made on this thread counts
// its deadline from madeAt, when the caller made it, so the time it spent in
// the binding's line counts as it would in the client's. A call made after
// its deadline ends at once with the client's words for it.
class CallMadeAt {
public:
    explicit CallMadeAt(std::chrono::steady_clock::time_point madeAt);
    ~CallMadeAt();
    CallMadeAt(const CallMadeAt&) = delete;
    CallMadeAt& operator=(const CallMadeAt&) = delete;

private:
    std::chrono::steady_clock::time_point madeAt_;
};

}  // namespace appcheck
