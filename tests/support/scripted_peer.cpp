#include "tests/support/scripted_peer.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace appcheck::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so a stop request is seen promptly.
constexpr int kSliceMilliseconds = 20;

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ != -1) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    int release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

private:
    int descriptor_;
};

// True when descriptor became readable within one slice.
bool readableWithinSlice(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, kSliceMilliseconds) > 0;
}

bool sendAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;  // the client went away, or the send timed out
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

std::vector<PeerWrite> wholeWrite(std::string_view bytes) {
    return {PeerWrite{std::string(bytes), {}}};
}

std::vector<PeerWrite> bytePerWrite(std::string_view bytes) {
    std::vector<PeerWrite> writes;
    writes.reserve(bytes.size());
    for (char byte : bytes) writes.push_back(PeerWrite{std::string(1, byte), {}});
    return writes;
}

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

ScriptedPeer::ScriptedPeer(PeerScript script) : script_(std::move(script)) {
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() == -1) throw std::runtime_error("scripted peer: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted peer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    listener_ = listener.release();
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() { stop(); }

std::string ScriptedPeer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void ScriptedPeer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listener_ != -1) {
        ::close(listener_);
        listener_ = -1;
    }
}

std::string ScriptedPeer::receivedRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

bool ScriptedPeer::pause(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopped_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void ScriptedPeer::run() {
    const auto giveUp = Clock::now() + kMaxWait;
    while (!stopping_ && Clock::now() < giveUp) {
        if (!readableWithinSlice(listener_)) continue;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection == -1) continue;
        accepted_ = true;
        serve(connection);
        return;
    }
}

bool ScriptedPeer::readRequest(int connection) {
    const auto giveUp = Clock::now() + kMaxWait;
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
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

void ScriptedPeer::serve(int connectionDescriptor) {
    Descriptor connection(connectionDescriptor);
    const int enabled = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof enabled);
    // A client that stops reading must not hold a write forever.
    const timeval sendTimeout{static_cast<time_t>(kMaxWait.count()), 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    if (script_.readRequest && !readRequest(connection.get())) return;
    for (const PeerWrite& write : script_.writes) {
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
            return;  // the close in Descriptor sends the reset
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
                std::lock_guard<std::mutex> lock(mutex_);
                request_.append(buffer, static_cast<std::size_t>(received));
            }
            return;
        }
    }
}

}  // namespace appcheck::test
