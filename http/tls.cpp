#include "http/tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "primitives/base64.h"

namespace appcheck {
namespace {

// The ALPN protocol list: one length-prefixed name.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The one place the OpenSSL error queue is drained: the reasons, oldest
// (the cause) first, and the queue left empty.
std::string takeOpenSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        std::string piece;
        if (reason != nullptr) {
            piece = reason;
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            piece = buffer;
        }
        if (text.find(piece) != std::string::npos) continue;
        if (!text.empty()) text += "; ";
        text += piece;
    }
    return text.empty() ? std::string("unknown OpenSSL failure") : text;
}

std::string errnoText(int number) { return std::strerror(number); }

// --- The socket BIO -------------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the
// peer has gone. This one writes with send(MSG_NOSIGNAL), which Linux and
// Android both have; it leaves the process's signal handling alone, and
// keeps errno of a failed call for the failure's text. It never closes the
// descriptor, which the session only borrows.

TlsSession::Transport* transportOf(BIO* bio) { return static_cast<TlsSession::Transport*>(BIO_get_data(bio)); }

int socketBioWrite(BIO* bio, const char* data, int length) {
    TlsSession::Transport* transport = transportOf(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t sent = ::send(transport->descriptor, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            transport->lastErrno = errno;
        }
        return -1;
    }
}

int socketBioRead(BIO* bio, char* data, int length) {
    TlsSession::Transport* transport = transportOf(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t received = ::recv(transport->descriptor, data, static_cast<std::size_t>(length), 0);
        if (received == 0) transport->endOfStream = true;
        if (received >= 0) return static_cast<int>(received);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else {
            transport->lastErrno = errno;
        }
        return -1;
    }
}

long socketBioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            // The TLS layer flushes after each flight; nothing is buffered here.
            return 1;
        case BIO_CTRL_EOF:
            // Lets OpenSSL tell an end of stream without close_notify
            // (SSL_R_UNEXPECTED_EOF_WHILE_READING) from a failed read.
            return transportOf(bio)->endOfStream ? 1 : 0;
        default: return 0;
    }
}

BioMethodPtr makeSocketBioMethod() {
    BioMethodPtr method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "appcheck socket"));
    if (!method) return nullptr;
    if (BIO_meth_set_write(method.get(), socketBioWrite) <= 0 || BIO_meth_set_read(method.get(), socketBioRead) <= 0 ||
        BIO_meth_set_ctrl(method.get(), socketBioControl) <= 0) {
        return nullptr;
    }
    return method;
}

const BIO_METHOD* socketBioMethod() {
    static const BioMethodPtr method = makeSocketBioMethod();
    return method.get();
}

// --- Trust anchors ----------------------------------------------------------

// The random of a ServerHello that is a HelloRetryRequest (RFC 8446,
// section 4.1.3).
constexpr unsigned char kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

bool isIpLiteral(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

bool keyPinOf(EVP_PKEY* key, KeyPin& pin) {
    if (key == nullptr) return false;
    const int size = i2d_PUBKEY(key, nullptr);
    if (size <= 0) return false;
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_PUBKEY(key, &cursor) != size) return false;
    unsigned int length = 0;
    return EVP_Digest(der.data(), der.size(), pin.data(), &length, EVP_sha256(), nullptr) > 0 && length == pin.size();
}

// --- TlsContext -------------------------------------------------------------

TlsContext::TlsContext(const TlsTrust& trust)
    : TlsContext(trust, trust.caCertificates ? TrustStoreLocation{} : platformTrustStore()) {}

TlsContext::TlsContext(const TlsTrust& trust, const TrustStoreLocation& platform) : pins_(trust.pins) {
    ERR_clear_error();
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        fail(HttpError::TlsHandshake, takeOpenSslErrors());
        return;
    }
    // TLS 1.3 is what OpenSSL offers first; 1.2 is the oldest accepted.
    // Renegotiation is refused: nothing here needs it.
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) <= 0 ||
        SSL_CTX_set_alpn_protos(context.get(), kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
        fail(HttpError::TlsHandshake, takeOpenSslErrors());
        return;
    }
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    // Sessions are kept per host by this context (keepSession), not in
    // OpenSSL's internal cache, which a client never looks up by itself.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context.get(), [](SSL* ssl, SSL_SESSION* session) -> int {
        // TLS 1.3 tickets arrive after the handshake, so this runs whenever
        // the server sends one; the TlsSession in app data knows the host.
        // The session stays the connection's (0): a copy is kept.
        const auto* owner = static_cast<const TlsSession*>(SSL_get_app_data(ssl));
        if (owner != nullptr) owner->keepNewSession(session);
        return 0;
    });
    // Whole socket reads instead of a header and a body read per record:
    // half the receive calls.
    SSL_CTX_set_read_ahead(context.get(), 1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Names are matched against the subjectAltName entries only; a subject
    // common name is never taken as a host name.
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(context.get()),
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);

    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    const bool loaded =
        trust.caCertificates ? addGivenAnchors(store, *trust.caCertificates) : loadPlatformAnchors(store, platform);
    if (!loaded) return;
    // The caller's own certificates are anchors wherever they sit in the
    // server's chain (an intermediate, the server's certificate itself), as
    // curl's --cacert takes them. The platform store keeps the default:
    // only its self-signed roots end a chain.
    if (trust.caCertificates) {
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
    }
    context_ = std::move(context);
}

SslSessionPtr TlsContext::sessionFor(const std::string& host) const {
    const std::lock_guard<std::mutex> lock(sessionsMutex_);
    const auto found = sessions_.find(host);
    if (found == sessions_.end() || SSL_SESSION_up_ref(found->second.get()) != 1) return nullptr;
    return SslSessionPtr(found->second.get());
}

void TlsContext::keepSession(const std::string& host, SSL_SESSION* session) const {
    const std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (session == nullptr) {
        sessions_.erase(host);
    } else {
        sessions_[host].reset(session);
    }
}

bool TlsContext::fail(HttpError error, std::string detail) {
    status_ = TransportFailure(error, std::move(detail));
    return false;
}

bool TlsContext::addGivenAnchors(X509_STORE* store, const std::vector<X509Ptr>& certificates) {
    for (const X509Ptr& certificate : certificates) {
        if (X509_STORE_add_cert(store, certificate.get()) <= 0) {
            return fail(HttpError::TlsTrustStore, "caCertificates holds a damaged certificate: " + takeOpenSslErrors());
        }
    }
    if (certificates.empty()) return fail(HttpError::TlsTrustStore, "caCertificates holds no PEM certificate");
    return true;
}

bool TlsContext::loadPlatformAnchors(X509_STORE* store, const TrustStoreLocation& platform) {
    std::string missing = addTrustStore(store, platform);
    if (!missing.empty()) return fail(HttpError::TlsTrustStore, std::move(missing));
    return true;
}

// --- TlsSession -------------------------------------------------------------

TlsSession::TlsSession(const TlsContext& context, int descriptor, Clock::time_point deadline, Environment& environment)
    : owner_(&context),
      context_(context.native()),
      pins_(context.pins()),
      deadline_(deadline),
      environment_(&environment) {
    transport_.descriptor = descriptor;
    if (context_ == nullptr) {
        fail(context.status().ok() ? HttpError::TlsTrustStore : context.status().error, context.status().detail);
        return;
    }
    ERR_clear_error();
    const BIO_METHOD* method = socketBioMethod();
    SslPtr ssl(SSL_new(context_));
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (!ssl || bio == nullptr) {
        BIO_free(bio);
        fail(HttpError::TlsHandshake, takeOpenSslErrors());
        return;
    }
    BIO_set_data(bio, &transport_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL now owns the BIO
    SSL_set_app_data(ssl.get(), this);
    SSL_set_msg_callback(ssl.get(), onMessage);
    SSL_set_msg_callback_arg(ssl.get(), this);
    ssl_ = std::move(ssl);
}

void TlsSession::onMessage(int writing, int, int contentType, const void* data, std::size_t length, SSL*,
                           void* argument) {
    if (writing != 0 || contentType != SSL3_RT_HANDSHAKE || length < 1) return;
    auto* session = static_cast<TlsSession*>(argument);
    const auto* message = static_cast<const unsigned char*>(data);
    if (message[0] == SSL3_MT_HELLO_REQUEST) {
        // Refused by SSL_OP_NO_RENEGOTIATION; remembered so that the failure
        // the server answers the refusal with is told for what it is.
        session->renegotiationRefused_ = true;
    } else if (message[0] == SSL3_MT_SERVER_HELLO && length >= 6 + sizeof kHelloRetryRandom &&
               std::memcmp(message + 6, kHelloRetryRandom, sizeof kHelloRetryRandom) == 0) {
        session->helloRetried_ = true;
    }
}

void TlsSession::keepNewSession(SSL_SESSION* session) const {
    if (host_.empty() || SSL_SESSION_is_resumable(session) != 1) return;
    // A copy, as the handshake delivered it: the connection's own session
    // object is marked not resumable when the connection ends without
    // close_notify (a proxy tunnel that idles out, a server that just closes),
    // and the kept one would go with it. Since TLS 1.1 such an end no longer
    // forbids resuming (RFC 4346 section 7.2.1), and TLS 1.3 never did.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy != nullptr) owner_->keepSession(host_, copy);
}

TlsSession::~TlsSession() { close(); }

bool TlsSession::fail(HttpError error, std::string detail) {
    status_ = TransportFailure(error, std::move(detail));
    return false;
}

bool TlsSession::waitFor(short events, const char* what) {
    switch (waitForDescriptor(transport_.descriptor, events, deadline_, cancel_, *environment_)) {
        case WaitResult::Ready: return true;
        case WaitResult::TimedOut:
            broken_ = true;
            return fail(HttpError::Timeout, std::string(what) + ": deadline passed");
        case WaitResult::Cancelled: broken_ = true; return fail(HttpError::Cancelled, what);
        case WaitResult::Failed: break;
    }
    const int number = errno;
    broken_ = true;
    return fail(HttpError::Receive, std::string(what) + ": poll: " + errnoText(number));
}

TlsSession::SslStep TlsSession::settle(int result, const char* what, HttpError failKind) {
    const SslStep step = settleStep(result, what, failKind);
    if (step == SslStep::Failed && renegotiationRefused_ && status_.error != HttpError::Timeout &&
        status_.error != HttpError::Cancelled) {
        // OpenSSL's own reason would be the server's answer to the refusal
        // ("sslv3 alert handshake failure"), which reads as the server's fault.
        std::string cause = status_.detail.substr(std::min(status_.detail.size(), std::strlen(what) + 2));
        fail(status_.error,
             std::string(what) + ": the server asked to renegotiate and the client refused (" + cause + ")");
    }
    return step;
}

TlsSession::SslStep TlsSession::settleStep(int result, const char* what, HttpError failKind) {
    const int code = SSL_get_error(ssl_.get(), result);
    switch (code) {
        case SSL_ERROR_NONE: return SslStep::Done;
        case SSL_ERROR_WANT_READ: return waitFor(POLLIN, what) ? SslStep::Again : SslStep::Failed;
        case SSL_ERROR_WANT_WRITE: return waitFor(POLLOUT, what) ? SslStep::Again : SslStep::Failed;
        case SSL_ERROR_ZERO_RETURN:
            fail(failKind, std::string(what) + ": the peer closed the TLS connection");
            return SslStep::Failed;
        case SSL_ERROR_SYSCALL:
            broken_ = true;
            if (transport_.lastErrno != 0) {
                fail(failKind, std::string(what) + ": " + errnoText(transport_.lastErrno));
            } else {
                fail(failKind == HttpError::Receive ? HttpError::Truncated : failKind,
                     std::string(what) + ": the connection ended without close_notify");
            }
            ERR_clear_error();
            return SslStep::Failed;
        default: {
            broken_ = true;
            const unsigned long first = ERR_peek_error();
            if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // The end of the stream without close_notify: a cut the
                // reader must not take for the end of a body.
                ERR_clear_error();
                fail(failKind == HttpError::Receive ? HttpError::Truncated : failKind,
                     std::string(what) + ": the connection ended without close_notify");
            } else if (transport_.lastErrno != 0) {
                ERR_clear_error();
                fail(failKind, std::string(what) + ": " + errnoText(transport_.lastErrno));
            } else {
                fail(failKind, std::string(what) + ": " + takeOpenSslErrors());
            }
            return SslStep::Failed;
        }
    }
}

bool TlsSession::handshake(std::string_view requestedHost) {
    if (!ssl_) return false;
    if (established_ || broken_) return fail(HttpError::TlsHandshake, "handshake: already attempted");
    std::string host(requestedHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return fail(HttpError::TlsVerification, "handshake: no host name to verify");

    ERR_clear_error();
    host_ = host;
    if (SslSessionPtr earlier = owner_->sessionFor(host)) {
        // Resuming skips the certificate exchange: the session carries the
        // chain and the verification result of the handshake that made it,
        // for this same host, so the checks below still hold.
        SSL_set_session(ssl_.get(), earlier.get());
    }
    if (isIpLiteral(host)) {
        // An address is never sent as SNI (RFC 6066, section 3); it must
        // appear as an iPAddress entry of the certificate.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) <= 0) {
            return fail(HttpError::TlsHandshake, "handshake: " + takeOpenSslErrors());
        }
    } else if (host.find(':') != std::string::npos || host.find('%') != std::string::npos) {
        return fail(HttpError::TlsVerification, "handshake: \"" + host + "\" is neither a host name nor an address");
    } else if (SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) <= 0 ||
               SSL_set1_host(ssl_.get(), host.c_str()) <= 0) {
        return fail(HttpError::TlsHandshake, "handshake: " + takeOpenSslErrors());
    }

    for (;;) {
        ERR_clear_error();
        transport_.lastErrno = 0;
        const int result = SSL_connect(ssl_.get());
        if (result == 1) break;
        const SslStep step = settle(result, "handshake", HttpError::TlsHandshake);
        if (step == SslStep::Again) continue;
        if (step == SslStep::Failed) {
            broken_ = true;
            const long verified = SSL_get_verify_result(ssl_.get());
            if (status_.error != HttpError::Timeout && status_.error != HttpError::Cancelled && verified != X509_V_OK) {
                return fail(HttpError::TlsVerification,
                            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
            }
            return false;
        }
        break;
    }
    // OpenSSL verified the chain and the name during the handshake (with
    // SSL_VERIFY_PEER a failure stops it); this is a second guard.
    const long verified = SSL_get_verify_result(ssl_.get());
    if (verified != X509_V_OK || SSL_get0_peer_certificate(ssl_.get()) == nullptr) {
        broken_ = true;
        return fail(HttpError::TlsVerification,
                    std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
    }
    if (!checkKeyUsage() || !checkPins()) {
        // A TLS 1.2 server's session is given before these checks; it must
        // not spare the next connection a full handshake.
        owner_->keepSession(host_, nullptr);
        return false;
    }
    collectInfo();
    established_ = true;
    status_ = TransportFailure();
    return true;
}

bool TlsSession::checkKeyUsage() {
    // OpenSSL checks the leaf's key usage for some TLS 1.2 key exchanges
    // only; RFC 8446 (section 4.4.2.2) and RFC 5280 ask it of every one. A
    // leaf without the extension may be used for anything.
    X509* leaf = SSL_get0_peer_certificate(ssl_.get());
    if ((X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) == 0) return true;
    // TLS 1.3, and TLS 1.2 with an ephemeral key exchange, prove the server
    // by a signature with the leaf's key; RSA key transport encrypts to it.
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    const bool keyTransport =
        SSL_version(ssl_.get()) < TLS1_3_VERSION && cipher != nullptr && SSL_CIPHER_get_kx_nid(cipher) == NID_kx_rsa;
    const std::uint32_t needed = keyTransport ? KU_KEY_ENCIPHERMENT : KU_DIGITAL_SIGNATURE;
    if ((X509_get_key_usage(leaf) & needed) != 0) return true;
    broken_ = true;
    return fail(HttpError::TlsVerification, std::string("certificate verify failed: the server certificate's key "
                                                        "usage does not include ") +
                                                (keyTransport ? "keyEncipherment" : "digitalSignature"));
}

bool TlsSession::checkPins() {
    if (pins_.empty()) return true;
    KeyPin pin{};
    if (!keyPinOf(X509_get0_pubkey(SSL_get0_peer_certificate(ssl_.get())), pin)) {
        ERR_clear_error();
        return fail(HttpError::TlsPinMismatch, "handshake: the server's key could not be hashed");
    }
    for (const KeyPin& candidate : pins_) {
        if (candidate == pin) return true;
    }
    return fail(HttpError::TlsPinMismatch,
                "handshake: server key sha256//" +
                    base64Encode(std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size())) +
                    " matches no pinned key");
}

void TlsSession::collectInfo() {
    SSL* ssl = ssl_.get();
    info_.protocol = SSL_get_version(ssl);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    info_.cipher = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    info_.alpn.assign(reinterpret_cast<const char*>(alpn), alpn != nullptr ? alpnLength : 0);
    info_.resumed = SSL_session_reused(ssl) == 1;
    info_.helloRetried = helloRetried_;

    const X509* leaf = SSL_get0_peer_certificate(ssl);
    BioPtr text(BIO_new(BIO_s_mem()));
    if (leaf == nullptr || !text) return;
    const auto take = [&text]() {
        char* data = nullptr;
        const long size = BIO_get_mem_data(text.get(), &data);
        std::string out(data, size > 0 ? static_cast<std::size_t>(size) : 0);
        (void)BIO_reset(text.get());
        return out;
    };
    if (X509_NAME_print_ex(text.get(), X509_get_subject_name(leaf), 0, XN_FLAG_RFC2253) >= 0) {
        info_.peerSubject = take();
    }
    if (ASN1_TIME_print_ex(text.get(), X509_get0_notAfter(leaf), ASN1_DTFLGS_ISO8601) > 0) {
        info_.peerNotAfter = take();
    }
    ERR_clear_error();
}

bool TlsSession::sendAll(std::string_view data) {
    if (!established_ || broken_) return fail(HttpError::Send, "send: no TLS connection");
    std::size_t offset = 0;
    while (offset < data.size()) {
        ERR_clear_error();
        transport_.lastErrno = 0;
        std::size_t written = 0;
        // After a retry the same bytes are offered again, as OpenSSL requires.
        const int result = SSL_write_ex(ssl_.get(), data.data() + offset, data.size() - offset, &written);
        if (result == 1) {
            offset += written;
            continue;
        }
        if (settle(result, "send", HttpError::Send) == SslStep::Failed) return false;
    }
    return true;
}

ReceiveResult TlsSession::receive(char* buffer, std::size_t capacity) {
    if (closed_ || peerClosed_) return {0, HttpError::None};
    if (capacity == 0) {
        fail(HttpError::Receive, "receive: no room in the buffer");
        return {0, status_.error};
    }
    if (!established_ || broken_) {
        if (status_.ok()) fail(HttpError::Receive, "receive: no TLS connection");
        return {0, status_.error};
    }
    for (;;) {
        // Also checked while records keep arriving: SSL_read_ex succeeds
        // without ever waiting on a peer that never lets the socket run dry.
        if (environment_->steadyNow() >= deadline_) {
            broken_ = true;
            fail(HttpError::Timeout, "receive: deadline passed");
            return {0, status_.error};
        }
        ERR_clear_error();
        transport_.lastErrno = 0;
        std::size_t count = 0;
        const int result = SSL_read_ex(ssl_.get(), buffer, capacity, &count);
        if (result == 1) return {count, HttpError::None};
        if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) {
            peerClosed_ = true;
            return {0, HttpError::None};
        }
        if (settle(result, "receive", HttpError::Receive) == SslStep::Failed) return {0, status_.error};
    }
}

bool TlsSession::readyForReuse() {
    if (!ssl_ || !established_ || broken_ || closed_ || peerClosed_) return false;
    if (SSL_has_pending(ssl_.get()) == 0) {
        pollfd entry{transport_.descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 0);
        if (ready == 0) return true;
        if (ready < 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0) return false;
    }
    // Bytes are there: take the records without waiting, and look whether
    // any carries application data.
    ERR_clear_error();
    transport_.lastErrno = 0;
    char probe = 0;
    std::size_t count = 0;
    const int result = SSL_peek_ex(ssl_.get(), &probe, 1, &count);
    const int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    // Only records of the TLS layer itself, such as a late session ticket,
    // and nothing left half read.
    if (code == SSL_ERROR_WANT_READ) return SSL_has_pending(ssl_.get()) == 0;
    if (code == SSL_ERROR_ZERO_RETURN) {
        peerClosed_ = true;
    } else if (code != SSL_ERROR_NONE) {
        broken_ = true;
    }
    return false;
}

void TlsSession::close() {
    if (closed_) return;
    closed_ = true;
    if (!ssl_ || !established_ || broken_) return;
    // One close_notify; the peer's answer is not awaited (RFC 8446,
    // section 6.1 allows it), so closing never waits on the peer. The
    // exchange's failure, if any, stays what it was.
    const TransportFailure before = status_;
    for (;;) {
        ERR_clear_error();
        transport_.lastErrno = 0;
        const int result = SSL_shutdown(ssl_.get());
        if (result >= 0) break;
        const int code = SSL_get_error(ssl_.get(), result);
        if (code != SSL_ERROR_WANT_WRITE || !waitFor(POLLOUT, "close")) break;
    }
    ERR_clear_error();
    status_ = before;
}

}  // namespace appcheck
