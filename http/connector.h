#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "http/cancel.h"
#include "http/http_error.h"
#include "http/resolver.h"
#include "http/unique_fd.h"
#include "primitives/environment.h"

namespace appcheck {

// RFC 8305 section 5 recommends 250 ms between connection attempts.
constexpr std::chrono::milliseconds kConnectAttemptDelay{250};

struct ConnectResult {
    UniqueFd socket;         // connected, non-blocking, TCP_NODELAY; empty on failure
    std::size_t winner = 0;  // index into the given addresses of the one connected to
    // ok, Resolve, Refused, Unreachable, Timeout, Connect or Cancelled; the
    // detail names each failed address with its errno text.
    TransportFailure failure;
};

// Connects to one of addresses, racing them as Happy Eyeballs does (RFC 8305
// section 5): families alternate, the first address's family first; the next
// attempt starts as soon as the one before it fails, or attemptDelay after it
// started while it still has no answer; the first connection to complete wins
// and every other attempt is closed. Nothing waits past deadline, nor past a
// cancel through cancel (optional).
//
// On failure: Resolve when there is no address at all; Unreachable when no
// address had a route (or no stack for its family); Refused when at least one
// refused and the rest were refused or unreachable, which is the usual
// picture of a server that is down on a host without IPv6; Timeout when the
// deadline came first; Connect for anything else. Time is read on
// environment's steady clock.
ConnectResult connectHappyEyeballs(const std::vector<ResolvedAddress>& addresses,
                                   std::chrono::steady_clock::time_point deadline, Environment& environment,
                                   std::chrono::milliseconds attemptDelay = kConnectAttemptDelay,
                                   CancelSignal* cancel = nullptr);

}  // namespace appcheck
