#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/cancel.h"
#include "http/http_error.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "http/http_trace.h"
#include "http/proxy.h"
#include "http/tls.h"
#include "primitives/environment.h"

namespace appcheck {

class HttpConnection;

// A small HTTP/1.1 client (RFC 9110, RFC 9112) for GET requests over plain
// TCP or TLS, IPv4 and IPv6, bounded in time and memory. It keeps the
// connection of a complete, keep-alive response for the next request to the
// same origin, so that a run of requests costs one connection and one TLS
// handshake.
class HttpClient {
public:
    // One deadline covers resolving, connecting, the TLS handshake, sending
    // and every receive of an exchange.
    std::chrono::milliseconds timeout{30000};
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    // Diagnostics, one line per step; unset, nothing is formatted.
    HttpTrace trace;
    // When set, a cancel through it ends an exchange at whatever step it is
    // in, with HttpError::Cancelled; the caller brackets its calls with it.
    // Must outlive the client's connections.
    CancelSignal* cancel = nullptr;
    // The steady clock every deadline is read on; environment must outlive
    // the client.
    explicit HttpClient(Environment& environment);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // What https exchanges trust; the platform's store unless set.
    void setTlsTrust(TlsTrust trust);

    // Sends every exchange through proxy (as parseProxyUrl read it); none,
    // straight to the service.
    void setProxy(std::optional<ProxyConfig> proxy);

    // Runs one GET for request (its scheme, host, port and path set, as
    // requestTo makes them). Ok when the whole response was read; response
    // and body then hold it (body exactly, framing removed). Both are reset
    // first. On a kept connection that turns out to be closed before any
    // byte of the answer, the request is sent once more on a fresh
    // connection. Otherwise the failure: its kind and why.
    TransportFailure fetch(const HttpRequest& request, HttpResponse& response, std::string& body);

    // Closes the kept connection, if any.
    void closeConnection();

    // Connections and TLS handshakes this client has made.
    int connectionsOpened() const { return connectionsOpened_; }

private:
    // How far an exchange on one connection got: FailedBeforeAnswer when
    // not a byte of the answer came, which on a kept connection means the
    // peer closed it meanwhile.
    enum class ExchangeEnd { Complete, FailedBeforeAnswer, Failed };

    // Sends message on connection and reads the response; keeps the
    // connection when the response allows it.
    ExchangeEnd exchangeOn(std::unique_ptr<HttpConnection> connection, const std::string& message,
                           HttpResponse& response, std::string& body, TransportFailure& failure);
    const TlsContext* tlsContext();
    // An exchange's failure, with a proxy's 407 to a plain request named
    // as the proxy's refusal.
    TransportFailure checkProxyAnswer(const ProxyConfig* proxy, bool secure, const HttpResponse& response,
                                      TransportFailure failure);
    void note(const std::string& line) const {
        if (trace) trace(line);
    }

    Environment& environment_;
    TlsTrust trust_;
    std::optional<ProxyConfig> proxy_;
    std::unique_ptr<TlsContext> tls_;  // made on the first https exchange
    std::unique_ptr<HttpConnection> kept_;
    int connectionsOpened_ = 0;
};

}  // namespace appcheck
