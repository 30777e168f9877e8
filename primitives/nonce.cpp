#include "primitives/nonce.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace appcheck {
namespace {

constexpr char kDefaultAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
// Draws fetched per call of the generator; keeps its byte count small.
constexpr std::size_t kMaxBatch = 1024;

}  // namespace

std::string randomString(std::string alphabet, int length, Environment& environment) {
    if (length < 0) throw std::invalid_argument("randomString: negative length");
    if (alphabet.empty()) alphabet = kDefaultAlphabet;

    // Rejection sampling: only draws below the largest multiple of the
    // alphabet size are used, so every character is equally likely.
    const std::uint64_t alphabetSize = alphabet.size();
    const std::uint64_t drawRange = std::uint64_t{1} << 32;
    const std::uint64_t acceptBelow = drawRange - drawRange % alphabetSize;

    std::string result;
    result.reserve(static_cast<std::size_t>(length));
    std::vector<std::uint32_t> draws;
    while (result.size() < static_cast<std::size_t>(length)) {
        draws.resize(std::min<std::size_t>(static_cast<std::size_t>(length) - result.size(), kMaxBatch));
        if (!environment.randomBytes(reinterpret_cast<unsigned char*>(draws.data()),
                                     draws.size() * sizeof(std::uint32_t))) {
            throw std::runtime_error("randomString: the random generator failed");
        }
        for (const std::uint32_t draw : draws) {
            if (draw < acceptBelow) result.push_back(alphabet[static_cast<std::size_t>(draw % alphabetSize)]);
        }
    }
    return result;
}

}  // namespace appcheck
