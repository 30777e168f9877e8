/*
 * Runs one GET at a time over a connection that is either kept from the last exchange or freshly
 * opened. The request text and one deadline are made first, then an exchange takes ownership of
 * the connection and puts it back in kept_ only if the response allows reuse. A kept connection
 * that dies before any answer leads to a single resend under the same deadline. Changing the trust
 * or the proxy drops the kept connection.
 */
#include "http/http_client.h"

#include <utility>

#include "http/http_connection.h"
#include "http/proxy_answer.h"
#include "http/response_reader.h"

namespace appcheck {
namespace {

// now + timeout, saturating: a timeout beyond what the clock can count
// (milliseconds are counted in nanoseconds) means no deadline at all, not
// an overflow into the past. A negative timeout is a deadline already gone.
HttpConnection::Clock::time_point deadlineAfter(HttpConnection::Clock::time_point now,
                                                std::chrono::milliseconds timeout) {
    using Duration = HttpConnection::Clock::duration;
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    // Comparing in milliseconds against the room left keeps the conversion below from overflowing:
    // with 5000 ms of room, a timeout of 6000 ms gives the clock's maximum, one of 4000 ms gives
    // now plus 4 s.
    const auto room = HttpConnection::Clock::time_point::max() - now;
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
        return HttpConnection::Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Duration>(timeout);
}

}  // namespace

HttpClient::HttpClient(Environment& environment) : environment_(environment) {}
HttpClient::~HttpClient() = default;

// The kept connection goes too, because its handshake was made under the old trust; the next https
// exchange builds a new context.
void HttpClient::setTlsTrust(TlsTrust trust) {
    trust_ = std::move(trust);
    tls_.reset();
    kept_.reset();
}

void HttpClient::setProxy(std::optional<ProxyConfig> proxy) {
    kept_.reset();
    proxy_ = std::move(proxy);
}

void HttpClient::closeConnection() {
    if (kept_) note("closing the connection to " + kept_->peer());
    kept_.reset();
}

const TlsContext* HttpClient::tlsContext() {
    // Loading a store costs; a plain-HTTP client never pays for it.
    if (!tls_) tls_ = std::make_unique<TlsContext>(trust_);
    return tls_.get();
}

// Owns the connection for the whole exchange: every return that has not moved it into kept_
// destroys and so closes it.
HttpClient::ExchangeEnd HttpClient::exchangeOn(std::unique_ptr<HttpConnection> connection, const std::string& message,
                                               HttpResponse& response, std::string& body, TransportFailure& failure) {
    if (!connection->sendAll(message)) {
        failure = connection->failure();
        return ExchangeEnd::FailedBeforeAnswer;
    }
    note("sent the request: " + std::to_string(message.size()) + " bytes");
    ResponseReader reader(*connection, maxHeaderBytes, maxBodyBytes);
    const bool headersRead = reader.readHeaders(response);
    if (headersRead) {
        note("status " + std::to_string(response.status) + ", HTTP/1." + std::to_string(response.minorVersion) +
             ", body framed by " + reader.framingName());
    }
    if (!headersRead || !reader.readBody(response, body)) {
        // The kind of error comes from the reader, the wording from the connection, which knows
        // the system's or the TLS session's reason.
        failure = TransportFailure(reader.error(), connection->failure().detail);
        note("received " + std::to_string(connection->receivedSinceSend()) + " bytes before the failure");
        // Only an end of stream or a receive error with zero bytes counts as unanswered. A timeout
        // while waiting is Failed, so it does not lead to a resend.
        const bool nothingArrived = connection->receivedSinceSend() == 0 &&
                                    (reader.error() == HttpError::Truncated || reader.error() == HttpError::Receive);
        return nothingArrived ? ExchangeEnd::FailedBeforeAnswer : ExchangeEnd::Failed;
    }
    failure = TransportFailure();
    note("received " + std::to_string(connection->receivedSinceSend()) + " bytes, body " + std::to_string(body.size()) +
         " bytes");
    if (reader.reusable(response)) {
        kept_ = std::move(connection);
    } else {
        note("not keeping the connection");
    }
    return ExchangeEnd::Complete;
}

TransportFailure HttpClient::fetch(const HttpRequest& request, HttpResponse& response, std::string& body) {
    response = HttpResponse{};
    body.clear();
    if (cancelled(cancel)) return TransportFailure(HttpError::Cancelled, "before the exchange");

    const ProxyConfig* proxy = proxy_ ? &*proxy_ : nullptr;
    const bool secure = request.scheme == "https";
    std::string message;
    if (proxy != nullptr && !secure) {
        // Plain http goes to the proxy in the absolute form (RFC 9112 section
        // 3.2.2); the header set, Host included, stays the service's.
        appendRequestMessage(request, "http://" + hostFieldOf(request) + request.path, proxy->authorization, message);
    } else {
        // Https travels inside the tunnel, so the proxy's credentials are left out here;
        // openTunnel sends them with CONNECT.
        appendRequestMessage(request, request.path, {}, message);
    }
    const auto deadline = deadlineAfter(environment_.steadyNow(), timeout);
    TransportFailure failure;
    const std::string origin = HttpConnection::originOf(request, proxy);

    // Taking the connection out first leaves kept_ empty on every path, until an exchange stores
    // one again.
    std::unique_ptr<HttpConnection> kept = std::move(kept_);
    if (kept && kept->origin() == origin && kept->idleAndOpen()) {
        note("reusing the connection to " + kept->peer());
        kept->setDeadline(deadline);
        kept->setCancelSignal(cancel);
        switch (exchangeOn(std::move(kept), message, response, body, failure)) {
            case ExchangeEnd::Complete:
            case ExchangeEnd::Failed: return checkProxyAnswer(proxy, secure, response, failure);
            case ExchangeEnd::FailedBeforeAnswer:
                if (failure.error == HttpError::Cancelled) return failure;
                // The peer closed the kept connection meanwhile: once more, fresh.
                note("the kept connection failed before any answer (" + std::string(toString(failure.error)) +
                     "); sending again on a new connection");
                response = HttpResponse{};
                body.clear();
                break;
        }
    } else if (kept) {
        note("the kept connection cannot serve this request; closing it");
    }
    // Closes a connection that could not serve the request before a new one is opened; after a
    // failed reuse it is already gone.
    kept.reset();

    std::unique_ptr<HttpConnection> connection =
        HttpConnection::open(request, secure ? tlsContext() : nullptr, deadline, failure, environment_, trace, proxy,
                             maxHeaderBytes, cancel);
    if (!connection) return failure;
    // Counts only connections that are ready for a request, with tunnel and handshake done where
    // needed.
    ++connectionsOpened_;
    // The result is not needed: failure carries the outcome, and a fresh connection gets no second
    // try.
    exchangeOn(std::move(connection), message, response, body, failure);
    return checkProxyAnswer(proxy, secure, response, failure);
}

TransportFailure HttpClient::checkProxyAnswer(const ProxyConfig* proxy, bool secure, const HttpResponse& response,
                                              TransportFailure failure) {
    // Plain http through a proxy: a 407 is the proxy's answer, never the
    // service's (RFC 9110 section 15.5.8).
    if (proxy == nullptr || secure || !failure.ok() || response.status != 407) return failure;
    // exchangeOn may just have kept this connection to the proxy; it is dropped so that the next
    // request starts on a new one.
    kept_.reset();
    return TransportFailure(HttpError::ProxyAuthentication,
                            proxyAuthenticationDetail(*proxy, response.proxyAuthenticate) + " (status 407)");
}

}  // namespace appcheck
