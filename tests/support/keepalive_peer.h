#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace appcheck::test {

// What one accepted connection does: for each answer in turn, read one
// request head and write the answer; then end the connection.
struct ConnectionScript {
    enum class Ending {
        Close,             // FIN once the last answer is written
        CloseOnNextRequest,  // read one more request head, then close without answering
        ResetOnNextRequest,  // read one more request head, then reset
    };
    std::vector<std::string> answers;
    Ending ending = Ending::Close;
};

// A raw TCP server on 127.0.0.1 that serves its connection scripts in the
// order it accepts connections, one connection at a time, recording every
// request head. A connection beyond the scripts is closed at once. Every
// wait is bounded; the destructor stops and joins.
class KeepAlivePeer {
public:
    static constexpr std::chrono::seconds kMaxWait{20};

    explicit KeepAlivePeer(std::vector<ConnectionScript> scripts);
    ~KeepAlivePeer();
    KeepAlivePeer(const KeepAlivePeer&) = delete;
    KeepAlivePeer& operator=(const KeepAlivePeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view target = "/") const;

    void stop();

    int connectionsAccepted() const { return accepted_.load(); }
    // Request heads in the order received, each with the index of its
    // connection.
    std::vector<std::pair<int, std::string>> requests() const;

private:
    void run();
    void serve(int connection, const ConnectionScript& script, int index);
    // Reads one request head (up to the empty line); false at the end of the
    // stream, on failure or when stopped.
    bool readHead(int connection, std::string& pending, int index);

    std::vector<ConnectionScript> scripts_;
    Listener listener_;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> requests_;
    std::thread thread_;
};

}  // namespace appcheck::test
