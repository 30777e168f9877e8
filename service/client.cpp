#include "appcheck/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "http/cancel.h"
#include "http/http_client.h"
#include "service/exchange/service_request.h"
#include "service/exchange/verification.h"
#include "service/memory/call_memory.h"
#include "service/settings_rules.h"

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
    using Clock = std::chrono::steady_clock;

    Settings settings;
    // Stops the running call; outlives the transport, which watches it.
    CancelSignal cancel;
    // One transport for every call: its kept connection carries them all.
    HttpClient transport;
    // Kept answers and the service's pace; inert with the default settings.
    std::unique_ptr<CallMemory> memory;
    // Each call's deadline: the transport's timeout as configured.
    std::chrono::milliseconds callTimeout{0};
    // The service key as the settings check parsed it, for every request.
    std::optional<RsaPublicKey> serviceKey;

    // Calls from several threads take turns, first come first served: the
    // transport (its kept connection and TLS state), the memory and the
    // cancel signal serve one call at a time. A call waits in line until it
    // is first and no call runs; one that gives up leaves the line.
    std::mutex turnMutex;
    std::condition_variable turnPassed;
    std::list<std::thread::id> waiting;  // guarded by turnMutex, as below: in order of arrival
    bool running = false;                // a call has the turn
    // The thread whose call has the turn: a call from that same thread can
    // only come from inside the trace callback.
    std::atomic<std::thread::id> turnHolder{};

    // setTrace may come from any thread, during a call too. A line is
    // delivered with traceMutex held, so that setTrace waits for a line
    // being delivered on another thread and the old trace is never called
    // once it returns; recursive, so that the trace may replace itself.
    // The line being delivered keeps its own reference to the trace.
    mutable std::recursive_mutex traceMutex;
    std::shared_ptr<const Trace> trace;

    void note(std::string_view line) const {
        const std::lock_guard<std::recursive_mutex> lock(traceMutex);
        const std::shared_ptr<const Trace> current = trace;
        if (current) (*current)(line);
    }

    bool tracing() const {
        const std::lock_guard<std::recursive_mutex> lock(traceMutex);
        return trace != nullptr;
    }

    // Holds the turn of one call, from a successful wait to its end.
    class Turn {
    public:
        // Waits until every call queued before this one has ended, at most
        // until deadline; held() says whether the turn came.
        Turn(State& state, Clock::time_point deadline) : state_(state) {
            std::unique_lock<std::mutex> lock(state_.turnMutex);
            const auto place = state_.waiting.insert(state_.waiting.end(), std::this_thread::get_id());
            held_ = state_.turnPassed.wait_until(lock, deadline,
                                                 [&] { return !state_.running && state_.waiting.begin() == place; });
            // Leaving the line allocates nothing: a call that gives up can
            // never hold up those behind it.
            state_.waiting.erase(place);
            if (held_) {
                state_.running = true;
                state_.turnHolder.store(std::this_thread::get_id());
            }
        }
        ~Turn() {
            if (!held_) return;
            state_.turnHolder.store(std::thread::id());
            {
                const std::lock_guard<std::mutex> lock(state_.turnMutex);
                state_.running = false;
            }
            state_.turnPassed.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        bool held() const { return held_; }

    private:
        State& state_;
        bool held_ = false;
    };

    // One exchange at the endpoint apiCode and the checks on its answer.
    template <typename ResultType, typename Verify>
    ResultType check(const char* what, const std::string& apiCode, Verify verify) {
        const auto deadline = deadlineAfter(Clock::now(), callTimeout);
        ResultType result;
        // The trace callback runs inside a call that has the turn: waiting
        // for the turn there would never end.
        if (turnHolder.load() == std::this_thread::get_id()) {
            return refused(result, "the call was made from this client's own trace callback, inside another call");
        }
        const Turn turn(*this, deadline);
        if (!turn.held()) return refused(result, "another call on this client ran past this call's deadline");

        const CallMemory::Note noteLine = [this](std::string_view line) { note(line); };
        const CancelSignal::Call call(&cancel);
        // The time spent waiting for the turn counts against the deadline.
        transport.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                                     std::chrono::milliseconds::zero());
        // Unset, the transport formats nothing; a trace set during the call
        // still gets the lines of the client itself.
        if (tracing()) {
            transport.trace = [this](const std::string& line) { note(line); };
        } else {
            transport.trace = nullptr;
        }
        if (memory->before(result, noteLine)) return finish(what, result);
        // The path only: the query holds the encrypted values and signature.
        note(std::string(what) + ": GET " + settings.baseUrl + "/" + apiCode);
        ServiceRequest request(settings, &transport);
        if (serviceKey) request.useServiceKey(*serviceKey);
        request.setApiCode(apiCode);
        const SendOutcome sent = request.send();
        if (sent) {
            result = verify(request);
        } else {
            describeRequestFailure(sent, result);
        }
        memory->after(request, sent, result, noteLine);
        return finish(what, result);
    }

    // CallFailed for a call that did not run, and contacted no one.
    template <typename ResultType>
    static ResultType refused(ResultType& result, const char* reason) {
        result.outcome = Outcome::CallFailed;
        result.reason = reason;
        return std::move(result);
    }

    template <typename ResultType>
    ResultType finish(const char* what, ResultType& result) const {
        std::string line = std::string(what) + ": " + toString(result.outcome);
        if (!result.reason.empty()) line += ": " + result.reason;
        if (result.kept) line += " (kept answer, " + std::to_string(result.keptAgeSeconds) + " s old)";
        note(line);
        return std::move(result);
    }

    // now + timeout, saturating at the clock's end.
    static Clock::time_point deadlineAfter(Clock::time_point now, std::chrono::milliseconds timeout) {
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        return timeout >= room ? Clock::time_point::max() : now + timeout;
    }
};

Client::Client(Settings settings) {
    // Refused here, once, rather than failing every call later. What the
    // check parsed (the key, the CA certificates, the pins) is used as read.
    ParsedSettings parsed;
    if (std::optional<InvalidSettings> problem = checkSettings(settings, parsed)) throw std::move(*problem);
    state_ = std::make_unique<State>();
    state_->settings = std::move(settings);
    configureClient(state_->transport, state_->settings,
                    TlsTrust{state_->settings.caCertificates, state_->settings.pinnedKeys,
                             std::move(parsed.caCertificates), std::move(parsed.pins)});
    state_->serviceKey = std::move(parsed.serviceKey);
    state_->memory = std::make_unique<CallMemory>(state_->settings, &state_->cancel);
    state_->transport.cancel = &state_->cancel;
    state_->callTimeout = state_->transport.timeout;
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
    std::shared_ptr<const Trace> replacement;
    if (trace) replacement = std::make_shared<const Trace>(std::move(trace));
    const std::lock_guard<std::recursive_mutex> lock(state_->traceMutex);
    state_->trace = std::move(replacement);
}

}  // namespace appcheck
