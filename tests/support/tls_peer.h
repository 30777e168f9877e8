#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "primitives/openssl_handles.h"
#include "tests/support/loopback.h"

namespace appcheck::test {

enum class TlsPeerMode {
    Serve,           // TLS handshake, then a response after each request head
    StallHandshake,  // accept, read the ClientHello, never answer
    PlainHttp,       // answer the first bytes with a plain HTTP response
};

enum class TlsPeerProtocols {
    Default,         // what OpenSSL offers: TLS 1.2 and 1.3
    Tls12Only,
    // One old version only, at security level 0 so that this side accepts
    // it. A fixed-version server answers a modern ClientHello with that
    // version instead of refusing it, so refusing it is left to the client.
    Tls10Only,
    Tls11Only,
};

// How a serving peer ends the connection after its last response.
enum class TlsPeerEnding {
    CloseNotify,    // close_notify, then FIN
    NoCloseNotify,  // FIN only: the stream is cut without TLS's end marker
    Reset,          // abortive close (SO_LINGER 0) straight after the handshake
                    // or the last response
    Hold,           // keep reading, saying nothing, until the client leaves
};

// One more connection a serving peer accepts after the first.
struct TlsPeerConnection {
    std::vector<std::string> responses;
    TlsPeerEnding ending = TlsPeerEnding::CloseNotify;
};

struct TlsPeerConfig {
    // The leaf certificate first, then any intermediates; and the leaf's key.
    std::string certificateChainPem;
    std::string privateKeyPem;
    TlsPeerMode mode = TlsPeerMode::Serve;
    TlsPeerProtocols protocols = TlsPeerProtocols::Default;
    // Serve: after each request head (up to the empty line) the next of
    // these is written; then the ending.
    std::vector<std::string> responses;
    TlsPeerEnding ending = TlsPeerEnding::CloseNotify;
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    // Serve: written right after the first response as a TLS record of its
    // own, in the same TCP segment: bytes that answer no request.
    std::string unaskedRecord;
    // Serve: written again and again after the last response, one record
    // each, until the client leaves (or kMaxWait passes).
    std::string endlessPiece;
    // Serve (TLS 1.2): after the first request head, ask the client to
    // renegotiate (a HelloRequest) and wait for its answer before answering.
    bool renegotiate = false;
    // Serve: connections accepted after the first, one after another; the
    // server keeps its session cache across them.
    std::vector<TlsPeerConnection> laterConnections;
};

// A real OpenSSL server on loopback (port chosen by the system) that accepts
// one connection in its own thread. Every wait is bounded; the destructor
// stops and joins it.
class TlsPeer {
public:
    static constexpr std::chrono::seconds kMaxWait{20};

    // Whether ::1 can be bound here.
    static bool ipv6Available();

    explicit TlsPeer(TlsPeerConfig config);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1" or "::1".
    const char* address() const { return config_.ipv6 ? "::1" : "127.0.0.1"; }

    // Waits for the peer to finish its connection on its own (it does once
    // the client has closed), at most kMaxWait. Idempotent.
    void finish();
    // Ends every wait at once and joins the thread. Idempotent.
    void stop();

    // What the peer received as application data: when serving TLS, the
    // bytes decrypted after a completed handshake; in the other modes,
    // whatever arrived that is not a TLS handshake, alert or
    // cipher-change record. Complete after finish() or stop().
    std::string applicationBytes() const;
    bool handshakeCompleted() const { return handshakeCompleted_.load(); }
    // The server name the client sent (SNI), and whether it sent one.
    std::string serverName() const;
    bool sawServerName() const { return sawServerName_.load(); }
    bool acceptedConnection() const { return accepted_.load(); }
    int connectionsAccepted() const { return connections_.load(); }
    // Handshakes in which the client resumed an earlier session.
    int resumedHandshakes() const { return resumed_.load(); }
    // Why the server's handshake failed, for failure messages.
    std::string serverError() const;

private:
    void run();
    void serveTls(int connection, const std::vector<std::string>& responses, TlsPeerEnding ending, bool first,
                  std::chrono::steady_clock::time_point giveUp);
    void serveRaw(int connection);
    // Reads raw bytes into raw until the client closes or the peer stops.
    void drainRaw(int connection, std::string& raw);
    void recordRaw(const std::string& raw);
    void setServerError(std::string text);

    TlsPeerConfig config_;
    SslContextPtr context_;
    Listener listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> handshakeCompleted_{false};
    std::atomic<bool> sawServerName_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> resumed_{0};
    mutable std::mutex mutex_;
    int connection_ = -1;  // the accepted socket, for stop() to shut down
    std::string application_;
    std::string serverName_;
    std::string serverError_;
    std::thread thread_;
};

}  // namespace appcheck::test
