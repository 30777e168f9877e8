/*
 * Supplies settable clocks and seeded random bytes behind one mutex, so a test may move time while
 * other threads read it. The wall clock is kept in milliseconds, with an optional exact count of
 * seconds beside it that takes precedence in wallSeconds until the clock is next moved or set.
 */
#include "tests/support/simulated_environment.h"

#include <limits>

namespace appcheck::test {

SimulatedEnvironment::SimulatedEnvironment(std::uint64_t seed)
    : SimulatedEnvironment(seed, Environment::real().wallMillis()) {}

SimulatedEnvironment::SimulatedEnvironment(std::uint64_t seed, std::int64_t startMillis)
    : wallMillis_(startMillis), generator_(seed) {}

std::int64_t SimulatedEnvironment::wallMillis() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return wallMillis_;
}

std::int64_t SimulatedEnvironment::wallSeconds() {
    {
        // The lock ends before the base call, because wallMillis takes the same non-recursive
        // mutex.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (wallSeconds_) return *wallSeconds_;
    }
    return Environment::wallSeconds();
}

Environment::SteadyClock::time_point SimulatedEnvironment::steadyNow() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return SteadyClock::now() + steadyAhead_;
}

void SimulatedEnvironment::advanceSteady(std::chrono::milliseconds by) {
    const std::lock_guard<std::mutex> lock(mutex_);
    steadyAhead_ += by;
}

bool SimulatedEnvironment::randomBytes(unsigned char* out, std::size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failRandom_) return false;
    // Each byte uses up one 64-bit draw and keeps its top eight bits, so the sequence does not
    // depend on how callers split their requests.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(generator_() >> 56);
    return true;
}

void SimulatedEnvironment::advance(std::chrono::milliseconds by) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wallMillis_ += by.count();
    // A leftover exact second would hide the move from wallSeconds.
    wallSeconds_.reset();
}

void SimulatedEnvironment::setWallMillis(std::int64_t millis) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wallMillis_ = millis;
    wallSeconds_.reset();
}

void SimulatedEnvironment::setWallSeconds(std::int64_t seconds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t millis = 0;
    // For example 9223372036854776 seconds overflows as milliseconds, so wallMillis stays at the
    // maximum while wallSeconds still returns the exact number.
    if (__builtin_mul_overflow(seconds, 1000, &millis)) {
        millis = seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    wallMillis_ = millis;
    wallSeconds_ = seconds;
}

void SimulatedEnvironment::failRandom(bool fail) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failRandom_ = fail;
}

}  // namespace appcheck::test
