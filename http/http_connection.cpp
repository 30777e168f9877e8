#include "http/http_connection.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace appcheck {

void HttpConnection::closeConnection() {
    if (descriptor != -1) {
        // Not retried on EINTR: the descriptor is released either way, and a
        // second close could hit a descriptor opened meanwhile.
        ::close(descriptor);
        descriptor = -1;
    }
}

int HttpConnection::millisecondsLeft() const {
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so a poll never wakes just before the deadline and spins.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return milliseconds > 0x7fffffff ? 0x7fffffff : static_cast<int>(milliseconds);
}

HttpConnection::WaitResult HttpConnection::waitFor(short events, short& revents) {
    for (;;) {
        const int left = millisecondsLeft();
        if (left == 0) return WaitResult::TimedOut;
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, left);
        if (ready > 0) {
            revents = entry.revents;
            return WaitResult::Ready;
        }
        if (ready < 0 && errno != EINTR) return WaitResult::Failed;
        // A timeout or an interruption: the clock decides.
    }
}

bool HttpConnection::connectTo(const sockaddr_in& address) {
    closeConnection();
    error_ = HttpError::None;
    // Non-blocking from the start: every wait is a poll bounded by the
    // deadline, and no later fcntl is needed.
    descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor == -1) {
        error_ = HttpError::Connect;
        return false;
    }
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
        error_ = HttpError::Connect;
        closeConnection();
        return false;
    }
    short revents = 0;
    switch (waitFor(POLLOUT, revents)) {
        case WaitResult::Ready: break;
        case WaitResult::TimedOut: error_ = HttpError::Timeout; break;
        case WaitResult::Failed: error_ = HttpError::Connect; break;
    }
    // A refused or unreachable attempt reports an error or a hang-up.
    if (error_ == HttpError::None && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        error_ = HttpError::Connect;
    }
    if (error_ != HttpError::None) {
        closeConnection();
        return false;
    }
    return true;
}

bool HttpConnection::sendAll(std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that closed or reset must not raise SIGPIPE.
        const ssize_t sent = ::send(descriptor, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short revents = 0;
            const WaitResult waited = waitFor(POLLOUT, revents);
            if (waited == WaitResult::Ready) continue;  // a pending error shows in the next send
            error_ = waited == WaitResult::TimedOut ? HttpError::Timeout : HttpError::Send;
            return false;
        }
        error_ = HttpError::Send;
        return false;
    }
    waitBeforeReceive_ = true;
    return true;
}

ReceiveResult HttpConnection::receive(char* buffer, std::size_t capacity) {
    if (descriptor == -1) return {0, HttpError::Receive};
    for (;;) {
        // Also checked while data keeps flowing, so a peer that never pauses
        // cannot stretch the exchange past its deadline.
        if (Clock::now() >= deadline_) return {0, HttpError::Timeout};
        if (waitBeforeReceive_) {
            short revents = 0;
            switch (waitFor(POLLIN, revents)) {
                case WaitResult::Ready: break;
                case WaitResult::TimedOut: return {0, HttpError::Timeout};
                case WaitResult::Failed: return {0, HttpError::Receive};
            }
            waitBeforeReceive_ = false;
        }
        const ssize_t received = ::recv(descriptor, buffer, capacity, 0);
        if (received > 0) return {static_cast<std::size_t>(received), HttpError::None};
        if (received == 0) return {0, HttpError::None};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitBeforeReceive_ = true;
            continue;
        }
        return {0, HttpError::Receive};
    }
}

}  // namespace appcheck
