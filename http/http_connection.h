#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <netinet/in.h>

#include "http/http_error.h"
#include "http/response_reader.h"

namespace appcheck {

// The one TCP connection of one exchange. Owns its socket (closed on every way
// out) and the exchange's deadline, which bounds connect, send and every
// receive. The socket is non-blocking; every wait is a poll with the time
// left, so nothing blocks past the deadline.
class HttpConnection : public ByteSource {
public:
    using Clock = std::chrono::steady_clock;

    explicit HttpConnection(Clock::time_point deadline) : deadline_(deadline) {}
    ~HttpConnection() override { closeConnection(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Opens a socket and connects it to address. On failure the socket is
    // closed and error() says why.
    bool connectTo(const sockaddr_in& address);

    // Writes all of data; never raises SIGPIPE.
    bool sendAll(std::string_view data);

    ReceiveResult receive(char* buffer, std::size_t capacity) override;

    void closeConnection();

    int descriptor = -1;  // -1 when no socket is open

    HttpError error() const { return error_; }

private:
    enum class WaitResult { Ready, TimedOut, Failed };

    // Waits until the socket reports one of events, or the deadline passes.
    WaitResult waitFor(short events, short& revents);
    int millisecondsLeft() const;

    Clock::time_point deadline_;
    HttpError error_ = HttpError::None;
    // The first receive after sending waits first: the answer cannot be there
    // yet. Later receives try first and wait only when nothing is buffered,
    // which saves a poll per receive on a stream that is flowing.
    bool waitBeforeReceive_ = true;
};

}  // namespace appcheck
