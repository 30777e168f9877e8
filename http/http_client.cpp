#include "http/http_client.h"

#include <utility>

#include "http/http_connection.h"
#include "http/response_reader.h"

namespace appcheck {

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

void HttpClient::setTlsTrust(TlsTrust trust) {
    trust_ = std::move(trust);
    tls_.reset();
    kept_.reset();
}

void HttpClient::closeConnection() { kept_.reset(); }

const TlsContext* HttpClient::tlsContext() {
    // Loading a store costs; a plain-HTTP client never pays for it.
    if (!tls_) tls_ = std::make_unique<TlsContext>(trust_);
    return tls_.get();
}

bool HttpClient::fail(HttpError error, std::string detail) {
    lastError_ = error;
    lastErrorDetail_ = std::move(detail);
    return false;
}

HttpClient::Outcome HttpClient::exchangeOn(std::unique_ptr<HttpConnection> connection, const std::string& message,
                                           HttpResponse& response, std::string& body) {
    if (!connection->sendAll(message)) {
        fail(connection->error(), connection->detail());
        return Outcome::FailedBeforeAnswer;
    }
    ResponseReader reader(*connection, maxHeaderBytes, maxBodyBytes);
    if (!reader.readHeaders(response) || !reader.readBody(response, body)) {
        fail(reader.error(), connection->detail());
        const bool nothingArrived = connection->receivedSinceSend() == 0 &&
                                    (reader.error() == HttpError::Truncated || reader.error() == HttpError::Receive);
        return nothingArrived ? Outcome::FailedBeforeAnswer : Outcome::Failed;
    }
    if (reader.reusable(response)) kept_ = std::move(connection);
    return Outcome::Complete;
}

bool HttpClient::exchange(HttpRequest& request, HttpResponse& response, std::string& body) {
    lastError_ = HttpError::None;
    lastErrorDetail_.clear();
    response = HttpResponse{};
    body.clear();
    if (!parseUrl(request)) return fail(HttpError::BadUrl, request.url.substr(0, 64));

    std::string message;
    buildRequest(HttpMethod::Get, request, message);
    const auto deadline = HttpConnection::Clock::now() + timeout;

    std::unique_ptr<HttpConnection> kept = std::move(kept_);
    if (kept && kept->origin() == HttpConnection::originOf(request) && kept->idleAndOpen()) {
        kept->setDeadline(deadline);
        switch (exchangeOn(std::move(kept), message, response, body)) {
            case Outcome::Complete: return true;
            case Outcome::Failed: return false;
            // The peer closed the kept connection meanwhile: once more, fresh.
            case Outcome::FailedBeforeAnswer:
                response = HttpResponse{};
                body.clear();
                break;
        }
    }
    kept.reset();

    HttpConnection::Failure failure;
    const bool secure = request.scheme == "https";
    std::unique_ptr<HttpConnection> connection =
        HttpConnection::open(request, secure ? tlsContext() : nullptr, deadline, failure);
    if (!connection) return fail(failure.error, std::move(failure.detail));
    ++connectionsOpened_;
    lastError_ = HttpError::None;
    lastErrorDetail_.clear();
    return exchangeOn(std::move(connection), message, response, body) == Outcome::Complete;
}

}  // namespace appcheck
