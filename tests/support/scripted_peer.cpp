/*
 * Plays scripted bytes to a single TCP client from a thread of its own and records what that
 * client sends. The constructor listens and starts run, which waits for one connection and hands
 * it to serve; serve reads the request if asked to, sends the writes with their pauses, then ends
 * the connection in the chosen way. The waiting loops watch stopping_, so that stop can cut them
 * short before it joins the thread. The mutex guards request_, which a test may read while the
 * peer still runs.
 */
#include "tests/support/scripted_peer.h"

#include <cerrno>
#include <stdexcept>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tests/support/loopback.h"

namespace appcheck::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<PeerWrite> wholeWrite(std::string_view bytes) {
    return {PeerWrite{std::string(bytes), {}}};
}

// Empty input gives no writes at all, where wholeWrite and splitAt give one empty write.
std::vector<PeerWrite> bytePerWrite(std::string_view bytes) {
    std::vector<PeerWrite> writes;
    writes.reserve(bytes.size());
    for (char byte : bytes) writes.push_back(PeerWrite{std::string(1, byte), {}});
    return writes;
}

// Offsets must ascend: one that is not past the previous cut, or not inside the bytes, is skipped,
// so no piece is empty unless bytes is. Ten bytes with offsets 3, 3, 7, 12 give pieces of 3, 4 and
// 3 bytes. The first piece carries no delay.
std::vector<PeerWrite> splitAt(std::string_view bytes, const std::vector<std::size_t>& offsets,
                               std::chrono::milliseconds delayBetween) {
    std::vector<PeerWrite> writes;
    std::size_t start = 0;
    for (std::size_t offset : offsets) {
        if (offset <= start || offset >= bytes.size()) continue;
        writes.push_back(PeerWrite{std::string(bytes.substr(start, offset - start)),
                                   writes.empty() ? std::chrono::milliseconds{} : delayBetween});
        start = offset;
    }
    writes.push_back(PeerWrite{std::string(bytes.substr(start)),
                               writes.empty() ? std::chrono::milliseconds{} : delayBetween});
    return writes;
}

ScriptedPeer::ScriptedPeer(PeerScript script) : script_(std::move(script)), listener_("127.0.0.1", 0, 1) {
    if (!listener_.ok()) throw std::runtime_error("scripted peer: cannot listen on 127.0.0.1");
    port_ = listener_.port();
    // Started last, when the listener and port are ready, because run uses the members at once.
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() { stop(); }

std::string ScriptedPeer::url(std::string_view target) const { return loopbackUrl(port_, target); }

void ScriptedPeer::stop() {
    {
        // The flag is set under the mutex so that a waiter cannot check it, miss the notification
        // and then sleep out its full delay.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Reset only after the join, since run uses the listener until it returns. port_ is a copy and
    // stays readable.
    listener_.socket.reset();
}

std::string ScriptedPeer::receivedRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

bool ScriptedPeer::pause(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, so a timeout gives true here and a stop gives false.
    return !stopped_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void ScriptedPeer::run() {
    const auto giveUp = Clock::now() + kMaxWait;
    while (!stopping_ && Clock::now() < giveUp) {
        UniqueFd connection = listener_.accept(kPollSlice);
        if (!connection) continue;
        accepted_ = true;
        serve(std::move(connection));
        return;
    }
}

// True means the script goes on, even if the client closed early; false, on a stop or timeout,
// makes serve drop the connection without writing.
bool ScriptedPeer::readRequest(int connection) {
    const auto giveUp = Clock::now() + kMaxWait;
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The whole text is searched each round, so an empty line split across two reads is
            // still found. A limit of 0 returns before anything is read.
            if (request_.find("\r\n\r\n") != std::string::npos ||
                request_.size() >= script_.requestByteLimit) {
                return true;
            }
        }
        if (stopping_ || Clock::now() >= giveUp) return false;
        if (!readableWithinSlice(connection)) continue;
        // Never past the limit, so a client still sending meets a full buffer.
        const std::size_t wanted = std::min(sizeof buffer, script_.requestByteLimit - request_.size());
        const ssize_t received = ::recv(connection, buffer, wanted, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return true;  // the client closed or failed; play on
        std::lock_guard<std::mutex> lock(mutex_);
        request_.append(buffer, static_cast<std::size_t>(received));
    }
}

void ScriptedPeer::serve(UniqueFd connection) {
    const int enabled = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled);
    // A client that stops reading must not hold a write forever.
    const timeval sendTimeout{static_cast<time_t>(kMaxWait.count()), 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    if (script_.readRequest && !readRequest(connection.get())) return;
    for (const PeerWrite& write : script_.writes) {
        // A stop during a pause skips the ending, while a failed send leaves the loop and still
        // plays it.
        if (write.delayBefore.count() > 0 && !pause(write.delayBefore)) return;
        if (stopping_ || !sendAll(connection.get(), write.bytes)) break;
    }

    switch (script_.ending) {
        case PeerEnding::CloseThenReset:
            ::shutdown(connection.get(), SHUT_WR);
            pause(std::chrono::milliseconds(50));  // lets the FIN arrive first
            [[fallthrough]];
        case PeerEnding::Reset: {
            const linger abortive{1, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            return;  // the close in UniqueFd sends the reset
        }
        case PeerEnding::StaySilent: {
            std::unique_lock<std::mutex> lock(mutex_);
            stopped_.wait_for(lock, kMaxWait, [this] { return stopping_.load(); });
            return;
        }
        case PeerEnding::Close: {
            // FIN first; then read on until the client closes, because closing
            // with unread request bytes would turn the FIN into a reset.
            ::shutdown(connection.get(), SHUT_WR);
            const auto giveUp = Clock::now() + kMaxWait;
            char buffer[4096];
            while (!stopping_ && Clock::now() < giveUp) {
                if (!readableWithinSlice(connection.get())) continue;
                const ssize_t received = ::recv(connection.get(), buffer, sizeof buffer, 0);
                if (received < 0 && errno == EINTR) continue;
                if (received <= 0) return;
                // Bytes that arrive after the request head, such as a body, are recorded here too,
                // and with readRequest false this is the one place that records any.
                std::lock_guard<std::mutex> lock(mutex_);
                request_.append(buffer, static_cast<std::size_t>(received));
            }
            return;
        }
    }
}

}  // namespace appcheck::test
