#pragma once

// Where the library takes the time and its random numbers from: one object,
// handed down from the client to everything that reads a clock or draws a
// random number, so that a test can put a clock it moves by hand and a
// seeded generator in place of the system's. Environment::real() is the
// system's own, shared by the whole process.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace appcheck {

class Environment {
public:
    using SteadyClock = std::chrono::steady_clock;

    virtual ~Environment() = default;

    // The wall clock: milliseconds since the Unix epoch. It may jump either
    // way when the system's clock is set.
    virtual std::int64_t wallMillis() = 0;
    // What deadlines are measured on. It must run with the system's steady
    // clock: a deadline taken from it bounds real waits (a poll on a socket,
    // a wait for a lock or for another call's turn).
    virtual SteadyClock::time_point steadyNow() = 0;
    // Fills count bytes at out from a cryptographically secure generator;
    // false when the generator fails (out is then not to be used).
    virtual bool randomBytes(unsigned char* out, std::size_t count) = 0;

    // Whole seconds since the Unix epoch (64-bit: no wrap in 2038): by
    // default wallMillis rounded down.
    virtual std::int64_t wallSeconds();
    // A uniformly drawn 64-bit value. Throws std::runtime_error when the
    // generator fails.
    std::uint64_t randomUint64();

    // The system's clocks and OpenSSL's generator; safe from any thread.
    static Environment& real();
};

}  // namespace appcheck
