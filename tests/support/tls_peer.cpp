/*
 * Runs a loopback server on its own thread that plays the remote side of a TLS connection and
 * records what the client sent. The constructor prepares the OpenSSL context and the listener
 * before it starts the thread; run() then accepts connections in turn and hands each to serveTls
 * or serveRaw, according to the mode. Serving connections share one context, which is what lets a
 * later handshake resume an earlier session. Results go into strings guarded by mutex_ and into
 * atomics, so the test's thread may read them at any time. stop() works by setting stopping_ and
 * shutting down the current socket, which wakes a blocked read or write.
 */
#include "tests/support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace appcheck::test {
namespace {

// ALPN's wire form: a length byte, 8, then the eight characters. As an array, not a string
// literal, it has no terminating zero for sizeof to count.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Checked before each read, so pending can pass it by almost one buffer: at 65535 bytes another
// 4096 may still be added.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr const char* kPlainAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Empties the calling thread's OpenSSL error queue, so a second call straight after returns an
// empty string.
std::string openSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

[[noreturn]] void throwSetup(const std::string& what) {
    throw std::runtime_error("TLS peer: " + what + ": " + openSslErrors() + " " + std::strerror(errno));
}

// The bytes from the first one that cannot be part of a TLS handshake,
// alert or cipher-change record (content types 20 to 22); empty when there
// is none.
std::string nonHandshakeBytes(const std::string& raw) {
    // Walks record by record, so raw must start at a record boundary. Each step skips the 5-byte
    // header and its big-endian length: 16 03 01 00 05 moves offset from 0 to 10. Plain text such
    // as "GET" fails the type test at once and is returned whole.
    std::size_t offset = 0;
    while (offset < raw.size()) {
        const auto type = static_cast<unsigned char>(raw[offset]);
        if (type != 0x14 && type != 0x15 && type != 0x16) return raw.substr(offset);
        // Too little is left to hold a length, and the type was a permitted one, so nothing is
        // reported.
        if (raw.size() - offset < 5) break;
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(raw[offset + 3])) << 8) |
                                   static_cast<unsigned char>(raw[offset + 4]);
        // A record cut short puts offset past the end, which ends the loop with the empty result.
        offset += 5 + length;
    }
    return {};
}

// Picks http/1.1 if the client offers it. Otherwise NOACK lets the handshake go on with no
// protocol agreed, rather than failing it.
int onAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned int inLength,
           void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, kHttp11, sizeof kHttp11, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// A version-flexible server refuses a ClientHello whose supported_versions
// holds none of its versions; a fixed-version one (deprecated, and kept here
// for that reason) ignores that list and answers with its own version, which
// is what an outdated server does.
const SSL_METHOD* serverMethod(TlsPeerProtocols protocols) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    switch (protocols) {
        case TlsPeerProtocols::Tls10Only: return TLSv1_server_method();
        case TlsPeerProtocols::Tls11Only: return TLSv1_1_server_method();
        // Tls12Only also lands here; the constructor narrows it with the minimum and maximum
        // version.
        default: return TLS_server_method();
    }
#pragma GCC diagnostic pop
}

}  // namespace

bool TlsPeer::ipv6Available() {
    return Listener("::1").ok();
}

// The listener is ready before the constructor returns, so a client may connect at once. Anything
// that fails earlier throws while no thread is running, which leaves nothing to join.
TlsPeer::TlsPeer(TlsPeerConfig config) : config_(std::move(config)) {
    if (config_.mode == TlsPeerMode::Serve) {
        context_.reset(SSL_CTX_new(serverMethod(config_.protocols)));
        if (!context_) throwSetup("SSL_CTX_new");
        SSL_CTX* context = context_.get();
        // The BIO reads config_'s string in place, without a copy, and keeps its position: the
        // first read takes the leaf, the loop below the intermediates after it.
        BioPtr chain(BIO_new_mem_buf(config_.certificateChainPem.data(),
                                     static_cast<int>(config_.certificateChainPem.size())));
        X509Ptr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
        if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) <= 0) throwSetup("certificate");
        while (X509Ptr extra{PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)}) {
            // add1 takes a reference of its own, so extra can release its one at the end of each
            // pass.
            if (SSL_CTX_add1_chain_cert(context, extra.get()) <= 0) throwSetup("chain certificate");
        }
        // The loop ends on a failed read, which leaves an error queued even for a well-formed
        // chain. Without this it would show up in a later message.
        ERR_clear_error();
        BioPtr keyText(BIO_new_mem_buf(config_.privateKeyPem.data(), static_cast<int>(config_.privateKeyPem.size())));
        PkeyPtr key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr));
        // The last check compares the key with the leaf loaded above, so a mismatched pair fails
        // here and not in the handshake.
        if (!key || SSL_CTX_use_PrivateKey(context, key.get()) <= 0 || SSL_CTX_check_private_key(context) <= 0) {
            throwSetup("private key");
        }
        switch (config_.protocols) {
            case TlsPeerProtocols::Default:
                break;
            case TlsPeerProtocols::Tls12Only:
                SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
                SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
                break;
            case TlsPeerProtocols::Tls10Only:
            case TlsPeerProtocols::Tls11Only:
                SSL_CTX_set_security_level(context, 0);
                if (SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0") <= 0) throwSetup("old protocols");
                break;
        }
        SSL_CTX_set_alpn_select_cb(context, onAlpn, nullptr);
    }
    listener_ = Listener(address(), 0, 4);
    if (!listener_.ok()) throwSetup("listen");
    // Kept in a field so that port() still answers after finish() has reset the listening socket.
    port_ = listener_.port();
    // Last, because run() uses the context and the listener without a lock.
    thread_ = std::thread([this] { run(); });
}

// Destroying a thread that is still joinable would terminate the program.
TlsPeer::~TlsPeer() {
    stop();
}

void TlsPeer::finish() {
    // The join comes first because run() polls the listening socket until it returns. On a second
    // call the thread is no longer joinable and this is skipped.
    if (thread_.joinable()) thread_.join();
    listener_.socket.reset();
}

void TlsPeer::stop() {
    // Set before the lock is taken. Either run() has already stored its socket and it is shut down
    // here, or run() stores it later and sees the flag itself. The socket is only shut down here;
    // run() closes it.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    finish();
}

std::string TlsPeer::applicationBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return application_;
}

std::string TlsPeer::serverName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverName_;
}

std::string TlsPeer::serverError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverError_;
}

void TlsPeer::setServerError(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    serverError_ = std::move(text);
}

void TlsPeer::run() {
    // The server's own writes go through OpenSSL's socket BIO, which raises
    // SIGPIPE on a connection the client has left. Blocked in this thread
    // only, such a signal stays with it and is dropped when it ends; the
    // client side under test keeps the default action, so a SIGPIPE it
    // raised would still end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    // Accept in short slices so that stop() is seen promptly.
    const auto giveUp = std::chrono::steady_clock::now() + kMaxWait;
    // Serving with two laterConnections accepts three in all; the raw modes accept one.
    const std::size_t connections = config_.mode == TlsPeerMode::Serve ? 1 + config_.laterConnections.size() : 1;
    for (std::size_t index = 0; index < connections; ++index) {
        int connection = -1;
        // giveUp is fixed once for all connections: if the first takes 15 of the 20 seconds, the
        // second has 5 left to arrive.
        while (!stopping_ && std::chrono::steady_clock::now() < giveUp) {
            if (readableWithin(listener_.socket.get(), std::chrono::milliseconds(50))) {
                connection = ::accept4(listener_.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
                // An interrupted or empty accept is tried again; any other error leaves connection
                // at -1, which ends the thread.
                if (connection >= 0 || (errno != EINTR && errno != EAGAIN)) break;
            }
        }
        if (connection < 0) return;
        accepted_ = true;
        ++connections_;
        // Limits each blocking receive and send, including those OpenSSL makes on this socket, so
        // a silent client cannot hold the thread for good.
        timeval limit{static_cast<time_t>(kMaxWait.count()), 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = connection;
            if (stopping_) ::shutdown(connection, SHUT_RDWR);
        }
        if (config_.mode == TlsPeerMode::Serve) {
            const bool first = index == 0;
            // Connection 0 takes its responses and ending from the config itself, so connection 1
            // uses laterConnections[0].
            const TlsPeerConnection later = first ? TlsPeerConnection{} : config_.laterConnections[index - 1];
            serveTls(connection, first ? config_.responses : later.responses, first ? config_.ending : later.ending,
                     first, giveUp);
        } else {
            serveRaw(connection);
        }
        {
            // Cleared before the close, so stop() cannot shut down a descriptor number that has
            // since been reused.
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = -1;
        }
        ::close(connection);
    }
}

void TlsPeer::drainRaw(int connection, std::string& raw) {
    char buffer[4096];
    while (!stopping_) {
        const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
        if (received > 0) {
            raw.append(buffer, static_cast<std::size_t>(received));
            continue;
        }
        if (received < 0 && errno == EINTR) continue;
        break;  // the client closed, the wait ran out, or stop()
    }
}

void TlsPeer::recordRaw(const std::string& raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    application_ += nonHandshakeBytes(raw);
}

// Both raw modes wait for the first bytes; only PlainHttp answers them, without waiting for a
// complete request. Its shutdown closes the sending side alone, so the client's further bytes can
// still be read.
void TlsPeer::serveRaw(int connection) {
    std::string raw;
    char buffer[4096];
    ssize_t received = 0;
    do {
        received = ::recv(connection, buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received > 0) raw.append(buffer, static_cast<std::size_t>(received));
    if (received > 0 && config_.mode == TlsPeerMode::PlainHttp) {
        (void)::send(connection, kPlainAnswer, std::strlen(kPlainAnswer), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
    }
    // A stalled handshake says nothing more; either way, whatever the
    // client sends next is recorded.
    drainRaw(connection, raw);
    recordRaw(raw);
}

void TlsPeer::serveTls(int connection, const std::vector<std::string>& responses, TlsPeerEnding ending, bool first,
                       std::chrono::steady_clock::time_point giveUp) {
    // SSL_set_fd does not hand over the descriptor: freeing ssl leaves it open for run() to close.
    SslPtr ssl(SSL_new(context_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), connection) <= 0) {
        setServerError("SSL_new: " + openSslErrors());
        return;
    }
    ERR_clear_error();
    const int accepted = SSL_accept(ssl.get());
    // Read before the result is checked, so the name is kept even when the client breaks off the
    // handshake, for example over the certificate.
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
        std::lock_guard<std::mutex> lock(mutex_);
        serverName_ = name;
        sawServerName_ = true;
    }
    if (accepted != 1) {
        // With the handshake failed nothing more can be application data;
        // wait for the client to leave.
        setServerError("SSL_accept: " + openSslErrors());
        std::string raw;
        drainRaw(connection, raw);
        return;
    }
    handshakeCompleted_ = true;
    if (SSL_session_reused(ssl.get()) == 1) ++resumed_;

    // Reads application data, recording it; false at the end of the stream.
    std::string pending;
    // The lock is taken only after the read returns, so the getters never wait on the network.
    // Timeouts and errors give false just as a regular close does.
    const auto readSome = [&]() {
        char buffer[4096];
        std::size_t count = 0;
        if (stopping_ || SSL_read_ex(ssl.get(), buffer, sizeof buffer, &count) != 1) return false;
        pending.append(buffer, count);
        std::lock_guard<std::mutex> lock(mutex_);
        application_.append(buffer, count);
        return true;
    };
    const auto write = [&](const std::string& bytes) {
        std::size_t written = 0;
        // An empty string counts as written, so an empty response does not end the exchange.
        return bytes.empty() || SSL_write_ex(ssl.get(), bytes.data(), bytes.size(), &written) == 1;
    };
    bool open = true;
    for (std::size_t index = 0; index < responses.size(); ++index) {
        std::size_t end = std::string::npos;
        // Searches before reading, so a second request that arrived with the first is answered
        // from pending. For "GET / HTTP/1.1" and its empty line, end is 14 and 18 bytes are
        // erased; what follows stays for the next round.
        while (open && (end = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < kMaxRequestHead) {
            open = readSome();
        }
        if (end == std::string::npos) break;
        pending.erase(0, end + 4);
        // If any of these steps fails, the error is recorded and not even the first response is
        // written.
        if (first && index == 0 && config_.renegotiate) {
            // The HelloRequest goes out at once; the client's answer (a
            // refusal, here) comes with the next read.
            if (SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1 || !readSome()) {
                setServerError("renegotiation: " + openSslErrors());
                open = false;
                break;
            }
        }
        const bool withUnasked = first && index == 0 && !config_.unaskedRecord.empty();
        const int cork = 1;
        const int uncork = 0;
        // Corked, the two records leave in one segment and reach the client
        // in one read.
        if (withUnasked) ::setsockopt(connection, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        open = write(responses[index]) && (!withUnasked || write(config_.unaskedRecord));
        // Done whether or not the writes succeeded, so that the held bytes leave now.
        if (withUnasked) ::setsockopt(connection, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
        if (!open) break;
    }
    // An empty piece must not get in: write() would report success without sending, and the loop
    // would spin until giveUp.
    if (open && first && !config_.endlessPiece.empty()) {
        while (!stopping_ && std::chrono::steady_clock::now() < giveUp && write(config_.endlessPiece)) {
        }
    }
    std::string raw;
    switch (ending) {
        case TlsPeerEnding::CloseNotify:
            // Sends close_notify without waiting for the client's. What drainRaw then reads is
            // still encrypted and is dropped, but reading it matters: closing a socket with unread
            // data can reset the connection before the client has read everything.
            SSL_shutdown(ssl.get());
            ::shutdown(connection, SHUT_WR);
            drainRaw(connection, raw);
            break;
        case TlsPeerEnding::NoCloseNotify:
            ::shutdown(connection, SHUT_WR);
            while (open) open = readSome();
            break;
        case TlsPeerEnding::Reset: {
            // Takes effect when run() closes the socket: with a linger time of zero, the close
            // sends a reset instead of a FIN.
            linger abortive{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            break;
        }
        case TlsPeerEnding::Hold:
            while (open) open = readSome();
            break;
    }
    ERR_clear_error();
}

}  // namespace appcheck::test
