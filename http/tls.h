#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_error.h"
#include "http/response_reader.h"
#include "http/trust_store.h"
#include "primitives/openssl_handles.h"

namespace appcheck {

// What a TLS client trusts, as ServiceSettings carries it.
struct TlsTrust {
    // PEM text of the only trusted CA certificates; empty means the
    // platform's store.
    std::string caCertificates;
    // "sha256//<base64>" hashes of the server's SubjectPublicKeyInfo,
    // separated by ';'; empty means no pinning.
    std::string pinnedKeys;
};

// The outcome of one TLS step: the kind of failure and a text saying why
// (OpenSSL's reason, the certificate verification result, errno's text).
struct TlsStatus {
    HttpError error = HttpError::None;
    std::string detail;

    bool ok() const { return error == HttpError::None; }
};

// What the handshake agreed on, for diagnostics.
struct TlsInfo {
    std::string protocol;      // "TLSv1.3"
    std::string cipher;        // "TLS_AES_256_GCM_SHA384"
    std::string alpn;          // "http/1.1", or empty when the server chose none
    std::string peerSubject;   // RFC 2253 form, "CN=service.example,O=..."
    std::string peerNotAfter;  // ISO 8601, "2027-01-01 00:00:00Z"
};

using KeyPin = std::array<unsigned char, 32>;

// Parses pinnedKeys ("sha256//<base64 of 32 bytes>" entries separated by
// ';', spaces around an entry ignored). False, with a reason in detail, when
// any entry is malformed or the text holds no entry.
bool parseKeyPins(std::string_view text, std::vector<KeyPin>& pins, std::string& detail);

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

    // Not ok when no anchors could be loaded or a pin is malformed
    // (TlsTrustStore), or OpenSSL failed (TlsHandshake).
    const TlsStatus& status() const { return status_; }
    // Null unless status() is ok.
    SSL_CTX* native() const { return context_.get(); }
    const std::vector<KeyPin>& pins() const { return pins_; }

private:
    bool fail(HttpError error, std::string detail);
    bool loadGivenAnchors(X509_STORE* store, const std::string& pem);
    bool loadPlatformAnchors(X509_STORE* store, const TrustStoreLocation& platform);

    SslContextPtr context_;
    std::vector<KeyPin> pins_;
    TlsStatus status_;
};

// One TLS connection over a connected non-blocking socket that it borrows
// (the caller keeps and closes the descriptor, after the session is gone).
// The context must outlive the session.
// Every wait is a poll bounded by the deadline. Writes never raise SIGPIPE:
// the session's BIO writes with send(MSG_NOSIGNAL).
class TlsSession : public ByteSource {
public:
    using Clock = std::chrono::steady_clock;

    TlsSession(const TlsContext& context, int descriptor, Clock::time_point deadline);
    ~TlsSession() override;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // A later exchange on the same connection gets a deadline of its own.
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

    // Runs the handshake for host (a DNS name, or an IPv4 or IPv6 literal,
    // brackets allowed). SNI carries a name, never an address; the
    // certificate must be valid for host and chain to an anchor, and its key
    // must match a pin when pins are set. False on any failure, before a
    // byte of application data is sent.
    bool handshake(std::string_view host);

    // Writes all of data (after a successful handshake).
    bool sendAll(std::string_view data);

    // count > 0 bytes; {0, None} at the peer's close_notify; {0, Truncated}
    // when the stream ends without one; {0, kind} on failure.
    ReceiveResult receive(char* buffer, std::size_t capacity) override;

    // Sends close_notify if the connection is still sound, without waiting
    // for the peer's. Idempotent.
    void close();

    const TlsStatus& status() const { return status_; }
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
    enum class Step { Done, Again, Failed };

    // Interprets the result of an SSL call: waits when OpenSSL needs the
    // socket, otherwise records the failure as failKind.
    Step settle(int result, const char* what, HttpError failKind);
    bool waitFor(short events, const char* what);
    bool fail(HttpError error, std::string detail);
    bool checkPins();
    void collectInfo();

    SSL_CTX* context_;
    const std::vector<KeyPin>& pins_;
    Transport transport_;
    SslPtr ssl_;
    Clock::time_point deadline_;
    TlsStatus status_;
    TlsInfo info_;
    bool established_ = false;
    bool broken_ = false;      // a fatal error: no close_notify may follow
    bool peerClosed_ = false;  // close_notify received
    bool closed_ = false;
};

}  // namespace appcheck
