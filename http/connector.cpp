#include "http/connector.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace appcheck {
namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
    UniqueFd socket;
    std::size_t index;  // into the caller's addresses
};

// An address that refused or could not take the connection.
struct FailedAttempt {
    std::size_t index;
    int error;  // errno
};

// RFC 8305 section 4: alternate the families, starting with the family of
// the address the resolver put first; within a family its order stays.
std::vector<std::size_t> attemptOrder(const std::vector<ResolvedAddress>& addresses) {
    std::vector<std::size_t> first;
    std::vector<std::size_t> other;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        (addresses[i].family() == addresses.front().family() ? first : other).push_back(i);
    }
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < std::max(first.size(), other.size()); ++k) {
        if (k < first.size()) order.push_back(first[k]);
        if (k < other.size()) order.push_back(other[k]);
    }
    return order;
}

enum class Started { Connected, InProgress, Failed };

Started startAttempt(const ResolvedAddress& address, UniqueFd& socket, int& error) {
    socket.reset(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!socket) {
        error = errno;
        return Started::Failed;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
        return Started::Connected;
    }
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) return Started::InProgress;
    error = errno;
    socket.reset();
    return Started::Failed;
}

bool isUnreachable(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

// Rounded up, so a poll never wakes just before the moment and spins.
int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return milliseconds > 0x7fffffff ? 0x7fffffff : static_cast<int>(milliseconds);
}

std::string describeFailures(const std::vector<ResolvedAddress>& addresses,
                             const std::vector<FailedAttempt>& failures) {
    std::string text;
    for (const FailedAttempt& failure : failures) {
        if (!text.empty()) text += "; ";
        text += describe(addresses[failure.index]) + ": " + std::strerror(failure.error);
    }
    return text;
}

ConnectResult failed(HttpError error, std::string detail) {
    ConnectResult result;
    result.failure = TransportFailure(error, std::move(detail));
    return result;
}

ConnectResult won(Attempt& attempt) {
    // The request goes out in one write; there is nothing to coalesce.
    const int on = 1;
    ::setsockopt(attempt.socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ConnectResult result;
    result.socket = std::move(attempt.socket);
    result.winner = attempt.index;
    return result;
}

ConnectResult allFailed(const std::vector<ResolvedAddress>& addresses, const std::vector<FailedAttempt>& failures) {
    bool allUnreachable = true;
    bool anyRefused = false;
    bool onlyRefusedOrUnreachable = true;
    for (const FailedAttempt& failure : failures) {
        const bool refused = failure.error == ECONNREFUSED;
        anyRefused = anyRefused || refused;
        allUnreachable = allUnreachable && isUnreachable(failure.error);
        onlyRefusedOrUnreachable = onlyRefusedOrUnreachable && (refused || isUnreachable(failure.error));
    }
    HttpError error = HttpError::Connect;
    if (allUnreachable) {
        error = HttpError::Unreachable;
    } else if (anyRefused && onlyRefusedOrUnreachable) {
        error = HttpError::Refused;
    }
    return failed(error, describeFailures(addresses, failures));
}

ConnectResult timedOut(const std::vector<ResolvedAddress>& addresses, const std::vector<FailedAttempt>& failures,
                       const std::vector<Attempt>& pending, HttpError error = HttpError::Timeout) {
    std::string detail = error == HttpError::Cancelled ? "connecting" : "no connection before the deadline";
    for (const Attempt& attempt : pending) {
        detail += "; " + describe(addresses[attempt.index]) + ": no answer";
    }
    if (!failures.empty()) detail += "; " + describeFailures(addresses, failures);
    return failed(error, std::move(detail));
}

}  // namespace

ConnectResult connectHappyEyeballs(const std::vector<ResolvedAddress>& addresses, Clock::time_point deadline,
                                   Environment& environment, std::chrono::milliseconds attemptDelay,
                                   CancelSignal* cancel) {
    if (addresses.empty()) return failed(HttpError::Resolve, "no address to connect to");
    attemptDelay = std::max(attemptDelay, std::chrono::milliseconds::zero());

    const std::vector<std::size_t> order = attemptOrder(addresses);
    std::size_t next = 0;           // position in order of the next attempt to start
    Clock::time_point nextStart{};  // when it may start while others are pending
    std::vector<Attempt> pending;   // in the order they started
    std::vector<FailedAttempt> failures;
    std::vector<pollfd> entries;

    for (;;) {
        Clock::time_point now = environment.steadyNow();
        if (now >= deadline) return timedOut(addresses, failures, pending);
        if (cancelled(cancel)) return timedOut(addresses, failures, pending, HttpError::Cancelled);

        if (next < order.size() && (pending.empty() || now >= nextStart)) {
            Attempt attempt{UniqueFd(), order[next++]};
            int error = 0;
            switch (startAttempt(addresses[attempt.index], attempt.socket, error)) {
                case Started::Connected: return won(attempt);
                case Started::InProgress:
                    pending.push_back(std::move(attempt));
                    nextStart = now + attemptDelay;
                    break;
                case Started::Failed:
                    // A failure at once frees the next address to start at once.
                    failures.push_back({attempt.index, error});
                    nextStart = now;
                    break;
            }
            continue;
        }
        if (pending.empty()) return allFailed(addresses, failures);

        Clock::time_point wake = deadline;
        if (next < order.size()) wake = std::min(wake, nextStart);
        entries.clear();
        for (const Attempt& attempt : pending) entries.push_back({attempt.socket.get(), POLLOUT, 0});
        // Last, so the entries above keep the indexes of pending; the top of
        // the loop sees the cancel.
        entries.push_back({cancelDescriptor(cancel), POLLIN, 0});
        const int ready = ::poll(entries.data(), entries.size(), millisecondsUntil(wake, now));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return failed(HttpError::Connect, std::string("poll: ") + std::strerror(errno));
        }
        if (ready == 0) continue;  // a timer ran out; the top of the loop decides which

        // Earliest started first, so of two that complete together the one
        // preferred by the resolver wins.
        std::vector<Attempt> stillPending;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (entries[i].revents == 0) {
                stillPending.push_back(std::move(pending[i]));
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(pending[i].socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            if (error == 0 && (entries[i].revents & POLLOUT) != 0) return won(pending[i]);
            // A hang-up without an error code still means no connection.
            failures.push_back({pending[i].index, error != 0 ? error : ECONNRESET});
            nextStart = environment.steadyNow();
        }
        pending = std::move(stillPending);
    }
}

}  // namespace appcheck
