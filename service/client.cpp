#include "appcheck/client.h"

#include <optional>
#include <string>
#include <utility>

#include "http/cancel.h"
#include "http/http_client.h"
#include "service/pacer.h"
#include "service/service_request.h"
#include "service/verification.h"

namespace appcheck {

const char* toString(Outcome outcome) {
    switch (outcome) {
        case Outcome::NotChecked: return "NotChecked";
        case Outcome::Verified: return "Verified";
        case Outcome::RequestFailed: return "RequestFailed";
        case Outcome::BusinessFailure: return "BusinessFailure";
        case Outcome::Tampered: return "Tampered";
        case Outcome::Stale: return "Stale";
        case Outcome::Malformed: return "Malformed";
        case Outcome::CallFailed: return "CallFailed";
        case Outcome::Throttled: return "Throttled";
    }
    return "Unknown";
}

const char* toString(TransportKind kind) {
    switch (kind) {
        case TransportKind::None: return "none";
        case TransportKind::BadUrl: return "URL rejected";
        case TransportKind::NameNotResolved: return "host name not resolved";
        case TransportKind::Refused: return "connection refused";
        case TransportKind::Unreachable: return "network or host unreachable";
        case TransportKind::ConnectFailed: return "connection failed";
        case TransportKind::SendFailed: return "sending the request failed";
        case TransportKind::Timeout: return "deadline passed";
        case TransportKind::ReceiveFailed: return "receiving the response failed";
        case TransportKind::Malformed: return "malformed response";
        case TransportKind::TooLarge: return "response too large";
        case TransportKind::Truncated: return "response truncated";
        case TransportKind::TlsHandshake: return "TLS handshake failed";
        case TransportKind::TlsVerification: return "server certificate not trusted";
        case TransportKind::TlsPinMismatch: return "server key matches no pinned key";
        case TransportKind::TlsTrustStore: return "no trust anchors loaded";
        case TransportKind::HttpStatus: return "error status without the service's answer";
        case TransportKind::ContentEncoding: return "unsupported content coding";
        case TransportKind::ProxyUnreachable: return "proxy not reachable";
        case TransportKind::ProxyAuthentication: return "proxy authentication required";
        case TransportKind::ProxyRefused: return "proxy refused the tunnel";
        case TransportKind::ProxyAnswerTooLarge: return "proxy answer too large";
        case TransportKind::ProxyProtocol: return "proxy answer malformed";
        case TransportKind::Cancelled: return "cancelled";
    }
    return "unknown";
}

struct Client::State {
    Settings settings;
    // Stops the running call; outlives the transport, which watches it.
    CancelSignal cancel;
    // One transport for every call: its kept connection carries them all.
    HttpClient transport;
    Trace trace;
    // Kept answers and the service's pace; inert with the default settings.
    std::unique_ptr<Pacer> pacer;

    void note(std::string_view line) const {
        if (trace) trace(line);
    }

    // One exchange at the endpoint apiCode and the checks on its answer.
    template <typename ResultType, typename Verify>
    ResultType check(const char* what, const std::string& apiCode, Verify verify) {
        const Pacer::Note noteLine = [this](std::string_view line) { note(line); };
        ResultType result;
        const CancelSignal::Call call(&cancel);
        if (pacer->before(result, noteLine)) return finish(what, result);
        // The path only: the query holds the encrypted values and signature.
        note(std::string(what) + ": GET " + settings.baseUrl + "/" + apiCode);
        ServiceRequest request(settings, &transport);
        request.setApiCode(apiCode);
        const SendOutcome sent = request.send();
        if (sent) {
            result = verify(request);
        } else {
            describeRequestFailure(sent, result);
        }
        pacer->after(request, sent, result, noteLine);
        return finish(what, result);
    }

    template <typename ResultType>
    ResultType finish(const char* what, ResultType& result) const {
        std::string line = std::string(what) + ": " + toString(result.outcome);
        if (!result.reason.empty()) line += ": " + result.reason;
        if (result.kept) line += " (kept answer, " + std::to_string(result.keptAgeSeconds) + " s old)";
        note(line);
        return std::move(result);
    }
};

Client::Client(Settings settings) {
    // Refused here, once, rather than failing every call later.
    if (std::optional<InvalidSettings> problem = findSettingProblem(settings)) throw std::move(*problem);
    state_ = std::make_unique<State>();
    state_->settings = std::move(settings);
    configureClient(state_->transport, state_->settings);
    state_->pacer = std::make_unique<Pacer>(state_->settings, &state_->cancel);
    state_->transport.cancel = &state_->cancel;
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

VersionResult Client::checkVersion() {
    State& state = *state_;
    return state.check<VersionResult>("version check", state.settings.versionApiCode, [&](ServiceRequest& request) {
        return verifyVersionAnswer(request, state.settings);
    });
}

AnnouncementResult Client::fetchAnnouncement() {
    State& state = *state_;
    return state.check<AnnouncementResult>("announcement", state.settings.announcementApiCode,
                                           [](ServiceRequest& request) { return verifyAnnouncementAnswer(request); });
}

bool Client::cancel() { return state_ && state_->cancel.cancel(); }

const Settings& Client::settings() const { return state_->settings; }

void Client::setTrace(Trace trace) {
    state_->trace = std::move(trace);
    if (state_->trace) {
        State* state = state_.get();
        state_->transport.trace = [state](const std::string& line) { state->note(line); };
    } else {
        state_->transport.trace = nullptr;
    }
}

}  // namespace appcheck
