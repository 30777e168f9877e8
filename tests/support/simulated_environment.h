#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include "primitives/environment.h"

// An environment whose wall clock moves only when the test moves it and
// whose random numbers follow from a seed: a test of pacing runs through a
// real client without waiting for a pause to pass, and draws the same jitter
// every run.

namespace appcheck::test {

class SimulatedEnvironment final : public Environment {
public:
    // The wall clock starts at the real time now, so that a loopback
    // service's honest answers are in the clock window.
    explicit SimulatedEnvironment(std::uint64_t seed = 1);
    // The wall clock starts at startMillis.
    SimulatedEnvironment(std::uint64_t seed, std::int64_t startMillis);

    std::int64_t wallMillis() override;
    // wallMillis rounded down, or exactly what setWallSeconds set.
    std::int64_t wallSeconds() override;
    // The system's steady clock, moved on by advanceSteady: the transport's
    // polls and the wait for the directory's lock are real waits and stay
    // bounded by real time.
    SteadyClock::time_point steadyNow() override;
    // From the seeded generator; false while failRandom(true) holds.
    bool randomBytes(unsigned char* out, std::size_t count) override;

    void advance(std::chrono::milliseconds by);
    void setWallMillis(std::int64_t millis);
    // Moves the steady clock on by, as if that much time had passed, so that
    // a deadline passes without a wait.
    void advanceSteady(std::chrono::milliseconds by);
    // The wall clock at exactly seconds, to the ends of a 64-bit count of
    // seconds (wallMillis saturating there), until it is moved or set again.
    void setWallSeconds(std::int64_t seconds);
    // Makes every later draw fail (or succeed again), as a broken generator.
    void failRandom(bool fail);

private:
    std::mutex mutex_;
    std::int64_t wallMillis_;
    std::optional<std::int64_t> wallSeconds_;  // set by setWallSeconds
    SteadyClock::duration steadyAhead_{};      // how far advanceSteady moved the steady clock
    std::mt19937_64 generator_;
    bool failRandom_ = false;
};

}  // namespace appcheck::test
