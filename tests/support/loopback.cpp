/*
 * Gives tests real sockets on literal addresses that accept a connect, refuse it or leave it
 * hanging. All three kinds bind through boundSocket, which turns the literal into an address and
 * then reads back the one the kernel assigned. A failed step leaves the socket empty instead of
 * throwing, so callers check ok() before use. The remaining helpers wait with poll, send whole
 * buffers and build URLs and chunked bodies.
 */
#include "tests/support/loopback.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace appcheck::test {

ResolvedAddress addressOf(const std::string& ip, std::uint16_t port) {
    const ResolveResult result = resolveHost(ip, port, std::chrono::steady_clock::now(), Environment::real());
    return result.addresses.empty() ? ResolvedAddress{} : result.addresses.front();
}

std::uint16_t portOf(const ResolvedAddress& address) {
    if (address.family() == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address.address, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    sockaddr_in v4{};
    std::memcpy(&v4, &address.address, sizeof v4);
    return ntohs(v4.sin_port);
}

UniqueFd boundSocket(const std::string& ip, std::uint16_t port, ResolvedAddress& bound) {
    bound = addressOf(ip, port);
    if (bound.length == 0) return UniqueFd();
    UniqueFd socket(::socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return UniqueFd();
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound.address), bound.length) != 0) {
        return UniqueFd();
    }
    // With port 0 the kernel picks the port at bind, and getsockname tells which; without this
    // step port() would still return 0.
    socklen_t length = sizeof bound.address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound.address), &length);
    bound.length = length;
    return socket;
}

Listener::Listener(const std::string& ip, std::uint16_t port, int backlog) {
    socket = boundSocket(ip, port, address);
    if (socket && ::listen(socket.get(), backlog) != 0) socket.reset();
}

UniqueFd Listener::accept(std::chrono::milliseconds timeout) const {
    if (!readableWithin(socket.get(), timeout)) return UniqueFd();
    return UniqueFd(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

Refuser::Refuser(const std::string& ip, std::uint16_t port) { socket = boundSocket(ip, port, address); }

Dropper::Dropper(const std::string& ip) {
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
    // Waits up to 2 s for the non-blocking connect to end, because the queue is not full until the
    // filler connection has entered it.
    pollfd entry{filler.get(), POLLOUT, 0};
    if (::poll(&entry, 1, 2000) != 1) socket.reset();
}

bool readableWithin(int descriptor, std::chrono::milliseconds timeout) {
    pollfd entry{descriptor, POLLIN, 0};
    // A result above 0 also covers a hang-up or a socket error, which the caller's next recv then
    // reports. An interrupted poll returns -1 and counts as not readable.
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

bool readableWithinSlice(int descriptor) { return readableWithin(descriptor, kPollSlice); }

bool sendAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // send may take only part of the buffer: if 3000 of 5000 bytes go out, the next round
        // starts at the remaining 2000.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string loopbackUrl(std::uint16_t port, std::string_view target) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

std::string chunkedBody(std::string_view body, std::size_t pieceSize) {
    std::string framed;
    char sizeLine[32];
    // pieceSize must be above 0, as offset advances by it. substr shortens the last piece: 20
    // bytes in pieces of 16 give the size lines "10" and "4". An empty body skips the loop and
    // consists of the closing chunk alone.
    for (std::size_t offset = 0; offset < body.size(); offset += pieceSize) {
        const std::string_view piece = body.substr(offset, pieceSize);
        std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size());
        framed += sizeLine;
        framed += piece;
        framed += "\r\n";
    }
    framed += "0\r\n\r\n";
    return framed;
}

}  // namespace appcheck::test
