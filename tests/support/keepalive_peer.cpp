/*
 * Plays a scripted HTTP peer over raw loopback sockets, so that a test decides what each reused
 * connection answers and how it ends. The constructor binds the listener and then starts one
 * thread, which accepts connections in turn and picks a script by the connection's index. For each
 * answer in the script it first reads one request head, then sends the answer unchanged. The
 * recorded heads are shared with the test's thread under a mutex, while the stop flag and the
 * connection count are atomics.
 */
#include "tests/support/keepalive_peer.h"

#include <cerrno>
#include <stdexcept>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace appcheck::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

KeepAlivePeer::KeepAlivePeer(std::vector<ConnectionScript> scripts)
    : scripts_(std::move(scripts)), listener_("127.0.0.1", 0, 8) {
    if (!listener_.ok()) throw std::runtime_error("keep-alive peer: cannot listen on 127.0.0.1");
    port_ = listener_.port();
    // Started last, once the listener listens and port_ is set, so that url() can be used as soon
    // as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

KeepAlivePeer::~KeepAlivePeer() { stop(); }

std::string KeepAlivePeer::url(std::string_view target) const { return loopbackUrl(port_, target); }

void KeepAlivePeer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, because run() polls this descriptor until then. A second stop(),
    // as from the destructor, finds no thread to join.
    listener_.socket.reset();
}

std::vector<std::pair<int, std::string>> KeepAlivePeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void KeepAlivePeer::run() {
    const auto giveUp = Clock::now() + kMaxWait;
    while (!stopping_ && Clock::now() < giveUp) {
        const UniqueFd connection = listener_.accept(kPollSlice);
        if (!connection) continue;
        const int index = accepted_++;
        if (static_cast<std::size_t>(index) < scripts_.size()) {
            serve(connection.get(), scripts_[static_cast<std::size_t>(index)], index);
        }
    }
}

bool KeepAlivePeer::readHead(int connection, std::string& pending, int index) {
    const auto giveUp = Clock::now() + kMaxWait;
    char buffer[4096];
    for (;;) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.emplace_back(index, pending.substr(0, end + 4));
            // Bytes past the empty line stay in pending and begin the next head, so two heads that
            // arrive in one recv are returned by two calls.
            pending.erase(0, end + 4);
            return true;
        }
        if (stopping_ || Clock::now() >= giveUp) return false;
        if (!readableWithinSlice(connection)) continue;
        const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(received));
    }
}

void KeepAlivePeer::serve(int connection, const ConnectionScript& script, int index) {
    const int enabled = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled);
    const timeval sendTimeout{static_cast<time_t>(kMaxWait.count()), 0};
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    std::string pending;
    for (const std::string& answer : script.answers) {
        if (!readHead(connection, pending, index) || !sendAll(connection, answer)) return;
    }
    switch (script.ending) {
        case ConnectionScript::Ending::Close:
            ::shutdown(connection, SHUT_WR);
            return;
        case ConnectionScript::Ending::CloseOnNextRequest:
            readHead(connection, pending, index);
            ::shutdown(connection, SHUT_WR);
            return;
        case ConnectionScript::Ending::ResetOnNextRequest: {
            readHead(connection, pending, index);
            // Lingering with a time of 0 makes the close send RST instead of FIN. The close itself
            // comes when run() drops its UniqueFd.
            const linger abortive{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            return;
        }
    }
}

}  // namespace appcheck::test
