#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace appcheck::test {

// How the peer ends the connection once its writes are done.
enum class PeerEnding {
    Close,       // FIN after the last byte, then drain what the client still sends
    Reset,       // abortive close (SO_LINGER 0): the client sees a reset
    CloseThenReset,  // FIN first, then the abortive close: a client still
                     // sending meets a connection its peer has left
    StaySilent,  // keep the connection open, saying nothing, until stopped
};

struct PeerWrite {
    std::string bytes;
    std::chrono::milliseconds delayBefore{0};
};

struct PeerScript {
    // Before the first write, read the request up to the empty line that
    // ends its head, or until requestByteLimit bytes have arrived. With false
    // the peer writes at once.
    bool readRequest = true;
    std::size_t requestByteLimit = 1024 * 1024;
    std::vector<PeerWrite> writes;
    PeerEnding ending = PeerEnding::Close;
};

// The response bytes as one write.
std::vector<PeerWrite> wholeWrite(std::string_view bytes);
// The response bytes one byte per write.
std::vector<PeerWrite> bytePerWrite(std::string_view bytes);
// The response bytes split before each of the given offsets.
std::vector<PeerWrite> splitAt(std::string_view bytes, const std::vector<std::size_t>& offsets,
                               std::chrono::milliseconds delayBetween = {});

// A raw TCP server on 127.0.0.1 (port chosen by the system) that accepts one
// connection in its own thread and plays a script of exact bytes. Everything
// it does is bounded in time; the destructor stops and joins it.
class ScriptedPeer {
public:
    // Upper bound on any wait of the peer: accepting, reading, staying silent.
    static constexpr std::chrono::seconds kMaxWait{20};

    explicit ScriptedPeer(PeerScript script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by target.
    std::string url(std::string_view target = "/") const;

    // Ends a silent wait, closes everything and joins the thread. Idempotent.
    void stop();

    // What the peer received of the request; complete once stop() returned
    // (or the script finished).
    std::string receivedRequest() const;
    bool acceptedConnection() const { return accepted_.load(); }

private:
    void run();
    void serve(UniqueFd connection);
    bool readRequest(int connection);
    // Sleeps for delay unless stopped first; false when stopped.
    bool pause(std::chrono::milliseconds delay);

    PeerScript script_;
    Listener listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::string request_;
    std::thread thread_;
};

}  // namespace appcheck::test
