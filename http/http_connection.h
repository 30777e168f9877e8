#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/cancel.h"
#include "http/http_error.h"
#include "http/http_request.h"
#include "http/http_trace.h"
#include "http/proxy.h"
#include "http/response_reader.h"
#include "http/tls.h"
#include "http/unique_fd.h"
#include "primitives/environment.h"

namespace appcheck {

// The connection to one origin: a TCP socket and, for https, the TLS session
// over it. Owns both (the session goes first), so every way out closes them.
// It may carry several exchanges one after another; each sets its own
// deadline, which bounds every send and receive. The socket is non-blocking
// and every wait is a poll with the time left.
class HttpConnection : public ByteSource {
public:
    using Clock = std::chrono::steady_clock;

    // Resolves the request's host, connects to one of its addresses (Happy
    // Eyeballs) and, for https, runs the TLS handshake with tls. Null on
    // failure, with the reason in failure. Each step is reported to trace
    // when one is given.
    //
    // With a proxy, the connection goes to the proxy instead; for https it
    // then asks the proxy for a tunnel to the request's host and port
    // (CONNECT, its answer head bounded by maxProxyHeadBytes), and the TLS
    // handshake runs through the tunnel with the service itself. The one
    // deadline covers every step. A cancel through cancel (optional) ends
    // any step at once with Cancelled; the connection keeps watching it for
    // its exchanges. The deadline is read on environment's steady clock;
    // environment must outlive the connection.
    static std::unique_ptr<HttpConnection> open(const HttpRequest& request, const TlsContext* tls,
                                                Clock::time_point deadline, TransportFailure& failure,
                                                Environment& environment, const HttpTrace& trace = {},
                                                const ProxyConfig* proxy = nullptr,
                                                std::size_t maxProxyHeadBytes = 64 * 1024,
                                                CancelSignal* cancel = nullptr);

    ~HttpConnection() override;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // "scheme://host:port": a kept connection serves only requests for its
    // own origin.
    static std::string originOf(const HttpRequest& request);
    // The same, with the proxy it goes through: a connection to the proxy
    // (or a tunnel through it) serves only requests routed the same way.
    static std::string originOf(const HttpRequest& request, const ProxyConfig* proxy);
    const std::string& origin() const { return origin_; }

    void setDeadline(Clock::time_point deadline);
    void setCancelSignal(CancelSignal* signal);

    // Writes all of data; never raises SIGPIPE.
    bool sendAll(std::string_view data);

    ReceiveResult receive(char* buffer, std::size_t capacity) override;

    // Bytes received since the last sendAll: none means the peer had not
    // begun to answer.
    std::size_t receivedSinceSend() const { return receivedSinceSend_; }

    // False when an idle kept connection has visibly ended (the peer closed
    // or reset it) or holds bytes nobody asked for.
    bool idleAndOpen();

    // Sends TLS close_notify where the session is sound, then closes.
    void closeConnection();

    int descriptor() const { return socket_.get(); }
    bool secure() const { return tls_ != nullptr; }
    const std::string& peer() const { return peer_; }
    const TlsInfo* tlsInfo() const { return tls_ ? &tls_->info() : nullptr; }

    // Why the last step failed; ok while none has.
    const TransportFailure& failure() const { return failure_; }

private:
    HttpConnection(UniqueFd socket, std::string origin, std::string peer, Clock::time_point deadline,
                   Environment& environment);

    ReceiveResult receivePlain(char* buffer, std::size_t capacity);
    // CONNECT to the request's host and port on this (plain) connection to
    // proxy; true once a 2xx answer has opened the tunnel.
    bool openTunnel(const HttpRequest& request, const ProxyConfig& proxy, std::size_t maxHeadBytes,
                    const HttpTrace& trace);
    bool fail(HttpError error, std::string detail);

    UniqueFd socket_;
    std::unique_ptr<TlsSession> tls_;  // borrows socket_, so it is reset first
    std::string origin_;
    std::string peer_;
    Clock::time_point deadline_;
    Environment* environment_;
    CancelSignal* cancel_ = nullptr;
    TransportFailure failure_;
    std::size_t receivedSinceSend_ = 0;
    // The first receive after sending waits first: the answer cannot be there
    // yet. Later receives try first and wait only when nothing is buffered,
    // which saves a poll per receive on a stream that is flowing.
    bool waitBeforeReceive_ = true;
};

}  // namespace appcheck
