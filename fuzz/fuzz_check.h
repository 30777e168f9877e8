#pragma once

#include <cstdio>
#include <cstdlib>

namespace appcheck::fuzz {

// A broken invariant is a finding: abort, so libFuzzer keeps the input and
// the corpus replay fails on it.
inline void require(bool holds, const char* invariant) {
    if (holds) return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", invariant);
    std::abort();
}

}  // namespace appcheck::fuzz
