#pragma once

// Loopback sockets for the tests, the test peers and the benchmarks: one way
// to bind and listen, to wait for input, to send everything, and to frame a
// chunked body. Every wait is bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/resolver.h"
#include "http/unique_fd.h"

namespace appcheck::test {

// The address of a literal, with a port; an empty result if ip is no literal.
ResolvedAddress addressOf(const std::string& ip, std::uint16_t port);

std::uint16_t portOf(const ResolvedAddress& address);

// A socket bound to ip and port (0: any free port); empty when that fails,
// e.g. for ::1 on a machine without IPv6 loopback. bound holds the address.
UniqueFd boundSocket(const std::string& ip, std::uint16_t port, ResolvedAddress& bound);

// Accepts connections (the kernel completes the handshake on its own).
struct Listener {
    UniqueFd socket;
    ResolvedAddress address;

    Listener() = default;  // listens nowhere
    explicit Listener(const std::string& ip, std::uint16_t port = 0, int backlog = 16);
    bool ok() const { return socket.valid(); }
    std::uint16_t port() const { return portOf(address); }

    // The next connection, waiting at most timeout.
    UniqueFd accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
};

// Bound but not listening: a connect to it is refused, and no other program
// can start listening on the port meanwhile.
struct Refuser {
    UniqueFd socket;
    ResolvedAddress address;

    explicit Refuser(const std::string& ip, std::uint16_t port = 0);
    bool ok() const { return socket.valid(); }
    std::uint16_t port() const { return portOf(address); }
};

// Linux drops a SYN while a listener's accept queue is full; with a backlog
// of 0 one connection that is never accepted fills it. A connect to it then
// neither completes nor fails: the peer of a network that drops packets.
struct Dropper {
    UniqueFd socket;
    ResolvedAddress address;
    UniqueFd filler;

    explicit Dropper(const std::string& ip);
    bool ok() const { return socket.valid(); }
};

// True when descriptor has input (or an end of stream) within timeout.
bool readableWithin(int descriptor, std::chrono::milliseconds timeout);

// The peers wait in slices of this length, so that a stop request is seen
// promptly; the same as readableWithin(descriptor, kPollSlice).
inline constexpr std::chrono::milliseconds kPollSlice{20};
bool readableWithinSlice(int descriptor);

// Writes all of bytes, again after EINTR, never raising SIGPIPE. False when
// the peer went away or a send time-out (SO_SNDTIMEO) passed.
bool sendAll(int descriptor, std::string_view bytes);

// "http://127.0.0.1:<port>" followed by target.
std::string loopbackUrl(std::uint16_t port, std::string_view target = "");

// body as a chunked message body: chunks of at most pieceSize bytes (hex
// sizes, lowercase), then the last chunk and the empty trailer section.
std::string chunkedBody(std::string_view body, std::size_t pieceSize);

}  // namespace appcheck::test
