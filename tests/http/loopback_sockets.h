#pragma once

// Loopback listeners for connector and resolver tests: one that accepts, one
// that refuses (bound, not listening, so the port stays taken), and one that
// silently drops SYNs. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "http/resolver.h"
#include "http/unique_fd.h"

namespace appcheck::testing {

// The address of a literal, with a port; an empty result if ip is no literal.
inline ResolvedAddress addressOf(const std::string& ip, std::uint16_t port) {
    const ResolveResult result = resolveHost(ip, port, std::chrono::steady_clock::now());
    return result.addresses.empty() ? ResolvedAddress{} : result.addresses.front();
}

inline std::uint16_t portOf(const ResolvedAddress& address) {
    if (address.family() == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address.address, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &address.address, sizeof v4);
    return ntohs(v4.sin_port);
}

// A socket bound to ip and port (0: any free port); empty when that fails,
// e.g. for ::1 on a machine without IPv6 loopback. bound holds the address.
inline UniqueFd boundSocket(const std::string& ip, std::uint16_t port, ResolvedAddress& bound) {
    bound = addressOf(ip, port);
    if (bound.length == 0) return UniqueFd();
    UniqueFd socket(::socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return UniqueFd();
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound.address), bound.length) != 0) {
        return UniqueFd();
    }
    socklen_t length = sizeof bound.address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound.address), &length);
    bound.length = length;
    return socket;
}

// Accepts connections (the kernel completes the handshake on its own).
struct Listener {
    UniqueFd socket;
    ResolvedAddress address;

    explicit Listener(const std::string& ip, std::uint16_t port = 0) {
        socket = boundSocket(ip, port, address);
        if (socket && ::listen(socket.get(), 16) != 0) socket.reset();
    }
    bool ok() const { return socket.valid(); }

    // The next connection, waiting at most timeout.
    UniqueFd accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        pollfd entry{socket.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return UniqueFd();
        return UniqueFd(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

// Bound but not listening: a connect to it is refused, and no other program
// can start listening on the port meanwhile.
struct Refuser {
    UniqueFd socket;
    ResolvedAddress address;

    explicit Refuser(const std::string& ip, std::uint16_t port = 0) {
        socket = boundSocket(ip, port, address);
    }
    bool ok() const { return socket.valid(); }
};

// Linux drops a SYN while a listener's accept queue is full; with a backlog
// of 0 one connection that is never accepted fills it. A connect to it then
// neither completes nor fails: the peer of a network that drops packets.
struct Dropper {
    UniqueFd socket;
    ResolvedAddress address;
    UniqueFd filler;

    explicit Dropper(const std::string& ip) {
        socket = boundSocket(ip, 0, address);
        if (!socket || ::listen(socket.get(), 0) != 0) {
            socket.reset();
            return;
        }
        filler.reset(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!filler) {
            socket.reset();
            return;
        }
        ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length);
        pollfd entry{filler.get(), POLLOUT, 0};
        if (::poll(&entry, 1, 2000) != 1) socket.reset();
    }
    bool ok() const { return socket.valid(); }
};

}  // namespace appcheck::testing
