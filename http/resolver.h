#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "http/cancel.h"
#include "http/http_error.h"
#include "primitives/environment.h"

namespace appcheck {

// One address to connect to, port included, ready for connect().
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;

    int family() const { return address.ss_family; }
};

struct ResolveResult {
    std::vector<ResolvedAddress> addresses;  // in the resolver's order of preference
    // ok, Resolve, Timeout or Cancelled; the detail says why (gai_strerror
    // and such).
    TransportFailure failure;
};

// Resolves host (a name, an IPv4 literal or an IPv6 literal without brackets)
// for a TCP connection to port, IPv4 and IPv6 alike.
//
// Literals are converted on the spot and never reach the resolver. A name is
// looked up with getaddrinfo in a thread of its own, and the caller waits for
// it at most until deadline: a lookup still running then is abandoned (its
// thread finishes on its own and frees what it used) and the result is
// Timeout; a cancel through cancel (optional) ends the wait the same way,
// with Cancelled. A name whose lookup is still running is not looked up again:
// the caller waits for the running one. Past a few names in flight (a
// resolver that answers nothing) a caller fails at once with Resolve and a
// reason that says so, rather than leave one more thread behind. The
// addresses keep getaddrinfo's order, which already follows the destination
// address selection of RFC 6724.
//
// No AI_ADDRCONFIG: glibc leaves loopback addresses out of that check, so a
// host whose only IPv6 address is ::1 would never get an IPv6 answer, not
// even for "localhost" or a name mapped to ::1. An address of a family the
// host cannot reach fails its connect at once instead, and the connector goes
// on to the next one.
// The deadline is read on environment's steady clock.
ResolveResult resolveHost(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                          CancelSignal* cancel = nullptr, Environment& environment = Environment::real());

// "127.0.0.1:443" or "[::1]:443", for messages.
std::string describe(const ResolvedAddress& address);

}  // namespace appcheck
