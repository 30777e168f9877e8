#include "primitives/environment.h"

#include <climits>
#include <ctime>
#include <stdexcept>

#include <openssl/rand.h>

namespace appcheck {
namespace {

class RealEnvironment final : public Environment {
public:
    std::int64_t wallMillis() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // time(), as the request's clock has always been read.
    std::int64_t wallSeconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }

    SteadyClock::time_point steadyNow() override { return SteadyClock::now(); }

    bool randomBytes(unsigned char* out, std::size_t count) override {
        // RAND_bytes takes an int count: large requests go in pieces.
        while (count > 0) {
            const std::size_t piece = count < static_cast<std::size_t>(INT_MAX) ? count : INT_MAX;
            if (RAND_bytes(out, static_cast<int>(piece)) != 1) return false;
            out += piece;
            count -= piece;
        }
        return true;
    }
};

}  // namespace

std::int64_t Environment::wallSeconds() {
    const std::int64_t millis = wallMillis();
    // Rounded down, before the epoch too.
    return millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
}

std::uint64_t Environment::randomUint64() {
    unsigned char bytes[sizeof(std::uint64_t)];
    if (!randomBytes(bytes, sizeof bytes)) throw std::runtime_error("the random generator failed");
    std::uint64_t value = 0;
    for (const unsigned char byte : bytes) value = (value << 8) | byte;
    return value;
}

Environment& Environment::real() {
    // Never destroyed: a client in a static object may still read it at exit.
    static RealEnvironment* const environment = new RealEnvironment;
    return *environment;
}

}  // namespace appcheck
