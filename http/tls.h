#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/ca_certificates.h"
#include "http/cancel.h"
#include "http/http_error.h"
#include "http/key_pins.h"
#include "http/response_reader.h"
#include "http/trust_store.h"
#include "primitives/environment.h"
#include "primitives/openssl_handles.h"

namespace appcheck {

// What a TLS client trusts, as the settings check read it.
struct TlsTrust {
    // The only trusted CA certificates; null means the platform's store.
    CaCertificates caCertificates;
    // Hashes of the server's SubjectPublicKeyInfo, one of which must
    // match; empty means no pinning.
    std::vector<KeyPin> pins;
};

// What the handshake agreed on, for diagnostics.
struct TlsInfo {
    std::string protocol;       // "TLSv1.3"
    std::string cipher;         // "TLS_AES_256_GCM_SHA384"
    std::string alpn;           // "http/1.1", or empty when the server chose none
    std::string peerSubject;    // RFC 2253 form, "CN=service.example,O=..."
    std::string peerNotAfter;   // ISO 8601, "2027-01-01 00:00:00Z"
    bool resumed = false;       // an earlier session of this context was resumed
    bool helloRetried = false;  // the server answered with a HelloRetryRequest
};

struct SslSessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// The SHA-256 of a key's DER SubjectPublicKeyInfo. False if it cannot be
// encoded.
bool keyPinOf(EVP_PKEY* key, KeyPin& pin);

// The client side of TLS, made once per client from its trust settings:
// TLS 1.2 at least (1.3 preferred), ALPN "http/1.1", the peer always
// verified. The trust anchors are either exactly the given CA certificates
// or the platform's store; a context that finds no anchors is not usable and
// never falls back to an unverified connection.
class TlsContext {
public:
    explicit TlsContext(const TlsTrust& trust);
    // The same, with the platform's store somewhere else (as tests make one).
    TlsContext(const TlsTrust& trust, const TrustStoreLocation& platform);
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Not ok when no anchors could be loaded (TlsTrustStore), or OpenSSL
    // failed (TlsHandshake).
    const TransportFailure& status() const { return status_; }
    // Null unless status() is ok.
    SSL_CTX* native() const { return context_.get(); }
    const std::vector<KeyPin>& pins() const { return pins_; }

    // The last resumable session a server gave for host (the name or address
    // the session verified), so that a new connection to it skips the full
    // handshake. Null when there is none.
    SslSessionPtr sessionFor(const std::string& host) const;
    void keepSession(const std::string& host, SSL_SESSION* session) const;

private:
    bool fail(HttpError error, std::string detail);
    bool addGivenAnchors(X509_STORE* store, const std::vector<X509Ptr>& certificates);
    bool loadPlatformAnchors(X509_STORE* store, const TrustStoreLocation& platform);

    SslContextPtr context_;
    std::vector<KeyPin> pins_;
    TransportFailure status_;
    // A cache, not state: sessions are kept and handed out by const
    // sessions of this context.
    mutable std::mutex sessionsMutex_;
    mutable std::map<std::string, SslSessionPtr> sessions_;
};

// One TLS connection over a connected non-blocking socket that it borrows
// (the caller keeps and closes the descriptor, after the session is gone).
// The context must outlive the session.
// Every wait is a poll bounded by the deadline. Writes never raise SIGPIPE:
// the session's BIO writes with send(MSG_NOSIGNAL).
class TlsSession : public ByteSource {
public:
    using Clock = std::chrono::steady_clock;

    // The deadline is read on environment's steady clock; environment must
    // outlive the session.
    TlsSession(const TlsContext& context, int descriptor, Clock::time_point deadline, Environment& environment);
    ~TlsSession() override;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // A later exchange on the same connection gets a deadline of its own.
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    // Every wait also ends at a cancel through signal (null: none).
    void setCancelSignal(CancelSignal* signal) { cancel_ = signal; }

    // Runs the handshake for host (a DNS name, or an IPv4 or IPv6 literal,
    // brackets allowed). SNI carries a name, never an address; the
    // certificate must be valid for host and chain to an anchor, and its key
    // must match a pin when pins are set. False on any failure, before a
    // byte of application data is sent.
    bool handshake(std::string_view host);

    // Writes all of data (after a successful handshake).
    bool sendAll(std::string_view data);

    // count > 0 bytes; {0, None} at the peer's close_notify; {0, Truncated}
    // when the stream ends without one; {0, kind} on failure. The deadline
    // is checked on every call, so a peer that keeps data flowing cannot
    // hold the exchange past it.
    ReceiveResult receive(char* buffer, std::size_t capacity) override;

    // Whether an idle connection may carry another request: false when the
    // TLS layer holds bytes nobody asked for (a record read ahead, or one
    // that arrived while idle), or the peer closed or broke the connection.
    // Records that are no application data (a late session ticket) are
    // taken in passing. Never waits.
    bool readyForReuse();

    // Sends close_notify if the connection is still sound, without waiting
    // for the peer's. Idempotent.
    void close();

    // The last step's failure, detail saying why (OpenSSL's reason, the
    // certificate verification result, errno's text); ok after a success.
    const TransportFailure& status() const { return status_; }
    HttpError error() const { return status_.error; }
    // Valid after a successful handshake.
    const TlsInfo& info() const { return info_; }

    // Where the BIO keeps what its last socket call said.
    struct Transport {
        int descriptor = -1;
        int lastErrno = 0;
        bool endOfStream = false;  // the peer's FIN has been read
    };

private:
    enum class SslStep { Done, Again, Failed };

    // Interprets the result of an SSL call: waits when OpenSSL needs the
    // socket, otherwise records the failure as failKind.
    SslStep settle(int result, const char* what, HttpError failKind);
    SslStep settleStep(int result, const char* what, HttpError failKind);
    // The context's callback for a session the server gave: a copy is kept
    // for host_.
    void keepNewSession(SSL_SESSION* session) const;
    friend class TlsContext;
    bool waitFor(short events, const char* what);
    bool fail(HttpError error, std::string detail);
    bool checkKeyUsage();
    bool checkPins();
    void collectInfo();
    static void onMessage(int writing, int version, int contentType, const void* data, std::size_t length, SSL* ssl,
                          void* argument);

    const TlsContext* owner_;
    SSL_CTX* context_;
    const std::vector<KeyPin>& pins_;
    Transport transport_;
    SslPtr ssl_;
    Clock::time_point deadline_;
    Environment* environment_;
    CancelSignal* cancel_ = nullptr;
    TransportFailure status_;
    TlsInfo info_;
    bool established_ = false;
    bool broken_ = false;      // a fatal error: no close_notify may follow
    bool peerClosed_ = false;  // close_notify received
    bool closed_ = false;
    std::string host_;                   // what the handshake verified
    bool renegotiationRefused_ = false;  // the server sent a HelloRequest
    bool helloRetried_ = false;
};

}  // namespace appcheck
