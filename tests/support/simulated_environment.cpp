#include "tests/support/simulated_environment.h"

namespace appcheck::test {

SimulatedEnvironment::SimulatedEnvironment(std::uint64_t seed, std::int64_t startMillis)
    : wallMillis_(startMillis), generator_(seed) {}

std::int64_t SimulatedEnvironment::wallMillis() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return wallMillis_;
}

Environment::SteadyClock::time_point SimulatedEnvironment::steadyNow() { return SteadyClock::now(); }

bool SimulatedEnvironment::randomBytes(unsigned char* out, std::size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failRandom_) return false;
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(generator_() >> 56);
    return true;
}

void SimulatedEnvironment::advance(std::chrono::milliseconds by) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wallMillis_ += by.count();
}

void SimulatedEnvironment::setWallMillis(std::int64_t millis) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wallMillis_ = millis;
}

void SimulatedEnvironment::failRandom(bool fail) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failRandom_ = fail;
}

}  // namespace appcheck::test
