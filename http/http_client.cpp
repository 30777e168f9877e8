#include "http/http_client.h"

#include <utility>

#include "http/http_connection.h"
#include "http/response_reader.h"

namespace appcheck {
namespace {

HttpOutcome failure(HttpError error, std::string detail) { return HttpOutcome{error, std::move(detail)}; }

}  // namespace

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

void HttpClient::setTlsTrust(TlsTrust trust) {
    trust_ = std::move(trust);
    tls_.reset();
    kept_.reset();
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

HttpClient::Outcome HttpClient::exchangeOn(std::unique_ptr<HttpConnection> connection, const std::string& message,
                                           HttpResponse& response, std::string& body, HttpOutcome& outcome) {
    if (!connection->sendAll(message)) {
        outcome = failure(connection->error(), connection->detail());
        return Outcome::FailedBeforeAnswer;
    }
    note("sent the request: " + std::to_string(message.size()) + " bytes");
    ResponseReader reader(*connection, maxHeaderBytes, maxBodyBytes);
    const bool headersRead = reader.readHeaders(response);
    if (headersRead) {
        note("status " + std::to_string(response.status) + ", HTTP/1." + std::to_string(response.minorVersion) +
             ", body framed by " + reader.framingName());
    }
    if (!headersRead || !reader.readBody(response, body)) {
        outcome = failure(reader.error(), connection->detail());
        note("received " + std::to_string(connection->receivedSinceSend()) + " bytes before the failure");
        const bool nothingArrived = connection->receivedSinceSend() == 0 &&
                                    (reader.error() == HttpError::Truncated || reader.error() == HttpError::Receive);
        return nothingArrived ? Outcome::FailedBeforeAnswer : Outcome::Failed;
    }
    outcome = HttpOutcome{};
    note("received " + std::to_string(connection->receivedSinceSend()) + " bytes, body " + std::to_string(body.size()) +
         " bytes");
    if (reader.reusable(response)) {
        kept_ = std::move(connection);
    } else {
        note("not keeping the connection");
    }
    return Outcome::Complete;
}

HttpOutcome HttpClient::fetch(HttpRequest& request, HttpResponse& response, std::string& body) {
    response = HttpResponse{};
    body.clear();
    if (!parseUrl(request)) return failure(HttpError::BadUrl, "the URL is not http:// or https://host[:port]/...");

    std::string message;
    buildRequest(HttpMethod::Get, request, message);
    const auto deadline = HttpConnection::Clock::now() + timeout;
    HttpOutcome outcome;

    std::unique_ptr<HttpConnection> kept = std::move(kept_);
    if (kept && kept->origin() == HttpConnection::originOf(request) && kept->idleAndOpen()) {
        note("reusing the connection to " + kept->peer());
        kept->setDeadline(deadline);
        switch (exchangeOn(std::move(kept), message, response, body, outcome)) {
            case Outcome::Complete:
            case Outcome::Failed: return outcome;
            case Outcome::FailedBeforeAnswer:
                // The peer closed the kept connection meanwhile: once more, fresh.
                note("the kept connection failed before any answer (" + std::string(toString(outcome.error)) +
                     "); sending again on a new connection");
                response = HttpResponse{};
                body.clear();
                break;
        }
    } else if (kept) {
        note("the kept connection cannot serve this request; closing it");
    }
    kept.reset();

    HttpConnection::Failure opened;
    const bool secure = request.scheme == "https";
    std::unique_ptr<HttpConnection> connection =
        HttpConnection::open(request, secure ? tlsContext() : nullptr, deadline, opened, trace);
    if (!connection) return failure(opened.error, std::move(opened.detail));
    ++connectionsOpened_;
    exchangeOn(std::move(connection), message, response, body, outcome);
    return outcome;
}

}  // namespace appcheck
