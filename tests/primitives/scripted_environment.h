#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "primitives/environment.h"

namespace appcheck::test {

// An environment that says exactly what a test wants: a set wall clock and
// random bytes handed out in the order given (none left: the generator
// fails, as it does while fails is set).
class ScriptedEnvironment final : public Environment {
public:
    std::int64_t millis = 0;
    std::vector<unsigned char> bytes;
    bool fails = false;

    std::int64_t wallMillis() override { return millis; }
    SteadyClock::time_point steadyNow() override { return SteadyClock::now(); }
    bool randomBytes(unsigned char* out, std::size_t count) override {
        if (fails || count > bytes.size() - next_) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(next_), count, out);
        next_ += count;
        return true;
    }

    // Appends the bytes of 32-bit draws, in this machine's byte order.
    void addDraws(const std::vector<std::uint32_t>& draws) {
        for (const std::uint32_t draw : draws) {
            unsigned char raw[sizeof draw];
            std::memcpy(raw, &draw, sizeof draw);
            bytes.insert(bytes.end(), raw, raw + sizeof raw);
        }
    }
    std::size_t used() const { return next_; }

private:
    std::size_t next_ = 0;
};

}  // namespace appcheck::test
