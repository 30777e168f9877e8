/*
 * Carries the bytes of an exchange over a plain socket or a TLS session, under one deadline and an
 * optional cancel signal. Opening goes in a fixed order: resolve, connect, CONNECT through a proxy
 * for https, then the TLS handshake. From then on, sending and receiving go through the session if
 * there is one, else straight to the socket. Failures are recorded in failure_, which callers read
 * after a false or an error result. Before a reuse, idleAndOpen must approve the connection, and
 * setDeadline must replace the old deadline.
 */
#include "http/http_connection.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

#include "http/connector.h"
#include "http/proxy_answer.h"
#include "http/resolver.h"

namespace appcheck {
namespace {

std::string errnoText(int error) { return std::system_category().message(error); }

std::string millisecondsSince(std::chrono::steady_clock::time_point start, Environment& environment) {
    const auto elapsed = environment.steadyNow() - start;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    char text[32];
    // Going through microseconds keeps a decimal: 1234 microseconds print as "1.2 ms".
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1000.0);
    return text;
}

// A failure to reach the proxy is named as the proxy's; the deadline stays
// a deadline.
TransportFailure proxyFailure(const ProxyConfig& proxy, HttpError error, const std::string& detail) {
    // Refused, for example, becomes ProxyUnreachable with its own words kept in the detail, while
    // Timeout stays Timeout and gains only the proxy's name in front.
    const bool unreachable = error == HttpError::Resolve || error == HttpError::Refused ||
                             error == HttpError::Unreachable || error == HttpError::Connect;
    std::string words = "proxy " + proxy.display() + ": ";
    if (unreachable) words += std::string(toString(error)) + ": ";
    return TransportFailure(unreachable ? HttpError::ProxyUnreachable : error, words + detail);
}

}  // namespace

std::unique_ptr<HttpConnection> HttpConnection::open(const HttpRequest& request, const TlsContext* tls,
                                                     Clock::time_point deadline, TransportFailure& failure,
                                                     Environment& environment, const HttpTrace& trace,
                                                     const ProxyConfig* proxy, std::size_t maxProxyHeadBytes,
                                                     CancelSignal* cancel) {
    failure = TransportFailure();
    const bool secure = request.scheme == "https";
    // Checked before any network step, so an unusable trust store is reported without a name being
    // looked up or a peer contacted.
    if (secure && (tls == nullptr || !tls->status().ok())) {
        failure = tls == nullptr ? TransportFailure(HttpError::TlsTrustStore, "no TLS context") : tls->status();
        return nullptr;
    }

    // Through a proxy, only the proxy's name is resolved here; the
    // service's is the proxy's to resolve.
    const std::string& host = proxy != nullptr ? proxy->host : request.host;
    const std::uint16_t port = proxy != nullptr ? proxy->port : request.port;
    auto started = environment.steadyNow();
    ResolveResult resolved = resolveHost(host, port, deadline, environment, cancel);
    if (!resolved.failure.ok()) {
        failure = TransportFailure(resolved.failure.error, host + ": " + resolved.failure.detail);
        // A cancel is the caller's own doing and is passed on without the proxy's name.
        if (proxy != nullptr && failure.error != HttpError::Cancelled) {
            failure = proxyFailure(*proxy, failure.error, failure.detail);
        }
        return nullptr;
    }
    if (trace) {
        std::string line = "resolved " + host + (proxy != nullptr ? " (the proxy)" : "") + " in " +
                           millisecondsSince(started, environment) + ":";
        for (const ResolvedAddress& address : resolved.addresses) line += " " + describe(address);
        trace(line);
    }
    started = environment.steadyNow();
    ConnectResult connected =
        connectHappyEyeballs(resolved.addresses, deadline, environment, kConnectAttemptDelay, cancel);
    if (!connected.failure.ok()) {
        failure = std::move(connected.failure);
        if (proxy != nullptr && failure.error != HttpError::Cancelled) {
            failure = proxyFailure(*proxy, failure.error, failure.detail);
        }
        return nullptr;
    }
    if (trace) {
        std::string line = "connected to " + describe(resolved.addresses[connected.winner]) +
                           (proxy != nullptr ? " (the proxy)" : "") + " in " + millisecondsSince(started, environment);
        trace(line);
    }

    // The origin includes the proxy, so a connection made through one is never matched to a direct
    // request for the same service.
    std::unique_ptr<HttpConnection> connection(new HttpConnection(std::move(connected.socket), originOf(request, proxy),
                                                                  describe(resolved.addresses[connected.winner]),
                                                                  deadline, environment));
    // Must be set before openTunnel, whose sending and receiving already watch it.
    connection->cancel_ = cancel;
    // Plain http needs no tunnel: HttpClient writes such a request in the absolute form and the
    // proxy forwards it. For https the tunnel comes first, while tls_ is still null, so CONNECT
    // and its answer pass outside TLS.
    if (secure && proxy != nullptr) {
        started = environment.steadyNow();
        if (!connection->openTunnel(request, *proxy, maxProxyHeadBytes, trace)) {
            failure = connection->failure_;
            return nullptr;
        }
        if (trace) trace("tunnel through the proxy open in " + millisecondsSince(started, environment));
    }
    if (secure) {
        started = environment.steadyNow();
        connection->tls_ = std::make_unique<TlsSession>(*tls, connection->socket_.get(), deadline, environment);
        connection->tls_->setCancelSignal(cancel);
        // The handshake is given the service's name even through a proxy, because the far end of
        // the tunnel is the service.
        if (!connection->tls_->handshake(request.host)) {
            failure = connection->tls_->status();
            return nullptr;
        }
        if (trace) {
            const TlsInfo& info = connection->tls_->info();
            trace("TLS handshake in " + millisecondsSince(started, environment) + ": " + info.protocol + ", " +
                  info.cipher + (info.alpn.empty() ? std::string() : ", ALPN " + info.alpn) +
                  (info.helloRetried ? ", after a HelloRetryRequest" : "") + (info.resumed ? ", resumed" : ""));
            trace("server certificate: " + info.peerSubject + ", valid until " + info.peerNotAfter);
        }
    }
    return connection;
}

bool HttpConnection::openTunnel(const HttpRequest& request, const ProxyConfig& proxy, std::size_t maxHeadBytes,
                                const HttpTrace& trace) {
    // The authority form always names the port (RFC 9110 section 9.3.6);
    // Host carries the same text.
    const bool bracketed = request.host.find(':') != std::string::npos;
    // A colon in the host can only mean an IPv6 literal, which needs brackets to set its own
    // colons apart from the port's: "2001:db8::1" with port 443 becomes "[2001:db8::1]:443".
    const std::string authority =
        (bracketed ? "[" + request.host + "]" : request.host) + ":" + std::to_string(request.port);
    std::string message = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.authorization.empty()) message += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    const auto userAgent = request.headers.find("User-Agent");
    if (userAgent != request.headers.end()) message += "User-Agent: " + userAgent->second + "\r\n";
    message += "\r\n";
    // sendAll has already filled failure_; the longer text is built from it before fail overwrites
    // it.
    if (!sendAll(message)) return fail(failure_.error, "sending CONNECT to the proxy: " + failure_.detail);
    if (trace) trace("asked the proxy " + proxy.display() + " for a tunnel to " + authority);

    ConnectAnswer answer = readConnectAnswer(*this, proxy, authority, maxHeadBytes);
    if (answer.status != 0 && trace) trace("the proxy answered CONNECT with status " + std::to_string(answer.status));
    if (!answer.failure.ok()) {
        // A failure of the connection itself carries the system's words; a
        // deadline or a cancel needs none.
        const HttpError error = answer.failure.error;
        const bool ownWords = error == HttpError::Timeout || error == HttpError::Cancelled;
        // The connection's detail is added only when both errors agree, so an answer rejected for
        // what it says does not pick up unrelated system words.
        if (!ownWords && error == failure_.error && !failure_.detail.empty()) {
            answer.failure.detail += ": " + failure_.detail;
        }
        return fail(error, std::move(answer.failure.detail));
    }
    // Bytes the reader did not take yet would sit in the socket: the same
    // fault as bytes it took.
    char probe[256];
    // Peeks without waiting. Only bytes present count as a fault here: an empty socket is the
    // normal case, and a closed one is left for the handshake to run into.
    if (::recv(socket_.get(), probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT) > 0) {
        return fail(HttpError::ProxyProtocol, "the proxy sent bytes after its " + std::to_string(answer.status) +
                                                  " answer to CONNECT, before TLS began");
    }
    return true;
}

HttpConnection::HttpConnection(UniqueFd socket, std::string origin, std::string peer, Clock::time_point deadline,
                               Environment& environment)
    : socket_(std::move(socket)),
      origin_(std::move(origin)),
      peer_(std::move(peer)),
      deadline_(deadline),
      environment_(&environment) {}

HttpConnection::~HttpConnection() { closeConnection(); }

std::string HttpConnection::originOf(const HttpRequest& request) {
    return request.scheme + "://" + request.host + ":" + std::to_string(request.port);
}

std::string HttpConnection::originOf(const HttpRequest& request, const ProxyConfig* proxy) {
    if (proxy == nullptr) return originOf(request);
    return originOf(request) + " via " + proxy->display();
}

// Called for each reuse. Clearing failure_ keeps an error of an earlier exchange from being
// reported as this one's, and a live session gets the new deadline as well.
void HttpConnection::setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    failure_ = TransportFailure();
    if (tls_) tls_->setDeadline(deadline);
}

// The session is told too, or it would go on watching the signal of the exchange before.
void HttpConnection::setCancelSignal(CancelSignal* signal) {
    cancel_ = signal;
    if (tls_) tls_->setCancelSignal(signal);
}

// The session is closed first, while its descriptor is still open: it was handed the raw number
// and could not say goodbye on a closed socket. The destructor ends here as well.
void HttpConnection::closeConnection() {
    if (tls_) {
        tls_->close();
        tls_.reset();
    }
    socket_.reset();
}

bool HttpConnection::fail(HttpError error, std::string detail) {
    failure_ = TransportFailure(error, std::move(detail));
    return false;
}

bool HttpConnection::idleAndOpen() {
    if (!socket_) return false;
    // TLS: records read ahead with the last answer sit inside OpenSSL, where
    // polling the socket cannot see them; the session looks itself.
    if (tls_) return tls_->readyForReuse();
    pollfd entry{socket_.get(), POLLIN, 0};
    // A zero timeout makes this a look, not a wait. Nothing to report is the healthy state of an
    // idle connection.
    if (::poll(&entry, 1, 0) == 0) return true;
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    // Plain: readable while idle means the end of the stream or bytes that
    // belong to no request; either way the connection is done.
    char probe;
    const ssize_t peeked = ::recv(socket_.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero (the peer closed) and one (a stray byte) both mean no reuse. Only a socket that turns
    // out to have nothing to read after all passes.
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool HttpConnection::sendAll(std::string_view data) {
    if (!socket_) return fail(HttpError::Send, "not connected");
    // Starts the count for a new message. HttpClient resends only when it is still zero, and the
    // request's own send also wipes out what the answer to CONNECT added.
    receivedSinceSend_ = 0;
    // The answer to a message just sent is rarely there yet, so the first read waits instead of
    // trying recv in vain.
    waitBeforeReceive_ = true;
    if (tls_) {
        if (tls_->sendAll(data)) return true;
        failure_ = tls_->status();
        return false;
    }
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that closed or reset must not raise SIGPIPE.
        const ssize_t sent = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // send may take only part: if 600 of 1000 bytes go, the loop comes round with the
            // remaining 400.
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const WaitResult waited = waitForDescriptor(socket_.get(), POLLOUT, deadline_, cancel_, *environment_);
            if (waited == WaitResult::Ready) continue;  // a pending error shows in the next send
            if (waited == WaitResult::TimedOut) return fail(HttpError::Timeout, "sending the request");
            if (waited == WaitResult::Cancelled) return fail(HttpError::Cancelled, "sending the request");
            return fail(HttpError::Send, errnoText(errno));
        }
        return fail(HttpError::Send, sent < 0 ? errnoText(errno) : "nothing sent");
    }
    return true;
}

// A count of 0 with no error is the end of the stream, not a failure; whether the response was
// complete by then is for the caller to judge.
ReceiveResult HttpConnection::receive(char* buffer, std::size_t capacity) {
    ReceiveResult result;
    if (tls_ && cancelled(cancel_)) {
        // A stream that keeps flowing never waits, so the wait alone would
        // not see the cancel.
        fail(HttpError::Cancelled, "receive");
        return {0, HttpError::Cancelled};
    }
    if (tls_) {
        result = tls_->receive(buffer, capacity);
        // Copies the session's reason into failure_, so that failure() reads the same for TLS and
        // plain connections.
        if (result.count == 0 && result.error != HttpError::None) fail(result.error, tls_->status().detail);
    } else {
        result = receivePlain(buffer, capacity);
    }
    receivedSinceSend_ += result.count;
    return result;
}

// Goes round until it has bytes, the end of the stream or an error. The deadline and the cancel
// are looked at on every pass, before any wait or read.
ReceiveResult HttpConnection::receivePlain(char* buffer, std::size_t capacity) {
    if (!socket_) return {0, HttpError::Receive};
    for (;;) {
        // Also checked while data keeps flowing, so a peer that never pauses
        // cannot stretch the exchange past its deadline.
        if (environment_->steadyNow() >= deadline_) {
            fail(HttpError::Timeout, "waiting for the response");
            return {0, HttpError::Timeout};
        }
        if (cancelled(cancel_)) {
            fail(HttpError::Cancelled, "waiting for the response");
            return {0, HttpError::Cancelled};
        }
        if (waitBeforeReceive_) {
            switch (waitForDescriptor(socket_.get(), POLLIN, deadline_, cancel_, *environment_)) {
                case WaitResult::Ready: break;
                case WaitResult::TimedOut:
                    fail(HttpError::Timeout, "waiting for the response");
                    return {0, HttpError::Timeout};
                case WaitResult::Cancelled:
                    fail(HttpError::Cancelled, "waiting for the response");
                    return {0, HttpError::Cancelled};
                case WaitResult::Failed: fail(HttpError::Receive, errnoText(errno)); return {0, HttpError::Receive};
            }
            // Later reads go straight to recv while data is there. With 40000 bytes already queued
            // and a buffer of 16384, three calls return 16384, 16384 and 7232 bytes after a single
            // wait.
            waitBeforeReceive_ = false;
        }
        const ssize_t received = ::recv(socket_.get(), buffer, capacity, 0);
        if (received > 0) return {static_cast<std::size_t>(received), HttpError::None};
        if (received == 0) return {0, HttpError::None};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Sends the next pass back to waiting; without it the loop would spin on an empty
            // socket until the deadline.
            waitBeforeReceive_ = true;
            continue;
        }
        fail(HttpError::Receive, errnoText(errno));
        return {0, HttpError::Receive};
    }
}

}  // namespace appcheck
