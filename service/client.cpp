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
#include <system_error>
#include <thread>
#include <utility>

#include "http/cancel.h"
#include "http/http_client.h"
#include "primitives/environment.h"
#include "service/client_environment.h"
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

// toString(TransportKind) reads the transport's one table of words
// (http/http_error.cpp).

namespace {

constexpr const char* kPastDeadline = "another call on this client ran past this call's deadline";
constexpr const char* kFreedWhileWaiting =
    "the client was freed (or destroyed) while this call waited for its turn; it contacted no one";
constexpr const char* kMovedFrom = "this client was moved from: it holds no settings and no connection";

template <typename ResultType>
ResultType movedFrom() {
    ResultType result;
    result.outcome = Outcome::CallFailed;
    result.reason = kMovedFrom;
    return result;
}

}  // namespace

// What a client holds and how its calls run.
struct ClientCore {
    using Clock = std::chrono::steady_clock;
    using Trace = Client::Trace;

    // Every clock read and every random number drawn; outlives the client.
    explicit ClientCore(Environment& environment) : environment(&environment), transport(environment) {}

    Settings settings;
    Environment* environment;
    // What the settings check read, kept: no URL is read a second time.
    SettingsReading read;
    // Stops the running call; outlives the transport, which watches it.
    CancelSignal cancel;
    // One transport for every call: its kept connection carries them all.
    HttpClient transport;
    // Kept answers and the service's pace; inert with the default settings.
    std::unique_ptr<CallMemory> memory;
    // Each call's deadline: the transport's timeout as configured.
    std::chrono::milliseconds callTimeout{0};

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
    // Set once the client is being freed: no call takes the turn any more,
    // the running one is cancelled, and the freeing waits until every call
    // inside has left (inside, guarded by turnMutex, counts them).
    std::atomic<bool> closing{false};
    int inside = 0;
    std::condition_variable allLeft;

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
        if (!current) return;
        try {
            (*current)(line);
        } catch (...) {
            // A trace that throws loses its line and nothing else: the call
            // goes on as if it had returned.
        }
    }

    // Ends the calls on this client before it goes: the running one is
    // cancelled, those waiting for their turn end with CallFailed, and this
    // returns once the last of them has left the client.
    void close() {
        {
            const std::lock_guard<std::mutex> lock(turnMutex);
            closing.store(true);
        }
        turnPassed.notify_all();
        cancel.cancel();
        std::unique_lock<std::mutex> lock(turnMutex);
        allLeft.wait(lock, [this] { return inside == 0; });
    }

    // Counts a call from its entry to its very last access to the state.
    class Presence {
    public:
        explicit Presence(ClientCore& state) : state_(state) {
            const std::lock_guard<std::mutex> lock(state_.turnMutex);
            ++state_.inside;
        }
        ~Presence() {
            // Notified with the mutex held: the freeing thread can go on (and
            // destroy both) only once this thread no longer touches them.
            const std::lock_guard<std::mutex> lock(state_.turnMutex);
            if (--state_.inside == 0 && state_.closing.load()) state_.allLeft.notify_all();
        }
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;

    private:
        ClientCore& state_;
    };

    bool tracing() const {
        const std::lock_guard<std::recursive_mutex> lock(traceMutex);
        return trace != nullptr;
    }

    // Holds the turn of one call, from a successful wait to its end.
    class Turn {
    public:
        // Waits until every call queued before this one has ended, at most
        // until deadline; held() says whether the turn came.
        Turn(ClientCore& state, Clock::time_point deadline) : state_(state) {
            std::unique_lock<std::mutex> lock(state_.turnMutex);
            const auto place = state_.waiting.insert(state_.waiting.end(), std::this_thread::get_id());
            held_ = state_.turnPassed.wait_until(lock, deadline, [&] {
                return state_.closing.load() || (!state_.running && state_.waiting.begin() == place);
            });
            // Leaving the line allocates nothing: a call that gives up can
            // never hold up those behind it.
            state_.waiting.erase(place);
            if (held_ && state_.closing.load()) {
                held_ = false;
                closed_ = true;
            }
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
        // The client began to be freed while this call waited.
        bool closed() const { return closed_; }

    private:
        ClientCore& state_;
        bool held_ = false;
        bool closed_ = false;
    };

    // One exchange at the endpoint apiCode and the checks on its answer; its
    // deadline counts from madeAt, or from its entry.
    template <typename ResultType, typename Verify>
    ResultType check(const char* what, const std::string& apiCode, std::optional<Clock::time_point> madeAt,
                     Verify verify) {
        // First in, last out: nothing below touches the state after it.
        const Presence presence(*this);
        if (!madeAt) madeAt = environment->steadyNow();
        const auto deadline = deadlineAfter(*madeAt, callTimeout);
        ResultType result;
        // The trace callback runs inside a call that has the turn: waiting
        // for the turn there would never end.
        if (turnHolder.load() == std::this_thread::get_id()) {
            return refused(result, "the call was made from this client's own trace callback, inside another call");
        }
        // Made after its deadline (in a binding's own line): not queued again.
        if (deadline <= environment->steadyNow()) return refused(result, kPastDeadline);
        const Turn turn(*this, deadline);
        if (turn.closed()) return refused(result, kFreedWhileWaiting);
        if (!turn.held()) return refused(result, kPastDeadline);

        const CallMemory::Note noteLine = [this](std::string_view line) { note(line); };
        const CancelSignal::Call call(&cancel);
        // A freeing that began before this call's cancel could reach it
        // (cancel() forgets a cancel while no call runs) stops it here.
        if (closing.load()) cancel.cancel();
        // The time spent waiting for the turn counts against the deadline.
        transport.timeout =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - environment->steadyNow()),
                     std::chrono::milliseconds::zero());
        // Unset, the transport formats nothing; a trace set during the call
        // still gets the lines of the client itself.
        if (tracing()) {
            transport.trace = [this](const std::string& line) { note(line); };
        } else {
            transport.trace = nullptr;
        }
        if (memory->before(result, noteLine, deadline)) return finish(what, result);
        // The path only: the query holds the encrypted values and signature.
        note(std::string(what) + ": GET " + settings.baseUrl + "/" + apiCode);
        ServiceRequest request(settings, read.baseUrl, *read.serviceKey, *environment);
        request.setApiCode(apiCode);
        const SendResult sent = request.send(transport);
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

ClientOnEnvironment::ClientOnEnvironment(Settings settings, Environment& environment) {
    // Refused here, once, rather than failing every call later. What the
    // check read (the URLs, the key, the CA certificates, the pins) is used
    // as read.
    SettingsReading read;
    if (std::optional<InvalidSettings> problem = findSettingProblem(settings, read)) throw std::move(*problem);
    core_ = std::make_unique<ClientCore>(environment);
    // Without its descriptor a cancel could not wake a call that waits on the
    // network: refused, as a client whose cancel is lost would be worse.
    if (const int error = core_->cancel.error(); error != 0) {
        // (The error_code form: UBSan's vptr check misreads the delegating
        // constructor that takes the number.)
        throw std::system_error(std::error_code(error, std::generic_category()),
                                "no descriptor for cancelling the client's calls could be made (eventfd)");
    }
    core_->settings = std::move(settings);
    core_->read = std::move(read);
    configureClient(core_->transport, core_->settings, core_->read.caCertificates, core_->read.pins, core_->read.proxy);
    core_->memory = std::make_unique<CallMemory>(core_->settings, *core_->read.serviceKey, &core_->cancel, environment);
    core_->transport.cancel = &core_->cancel;
    core_->callTimeout = core_->transport.timeout;
}

ClientOnEnvironment::~ClientOnEnvironment() {
    if (core_) core_->close();
}

ClientOnEnvironment::ClientOnEnvironment(ClientOnEnvironment&&) noexcept = default;

ClientOnEnvironment& ClientOnEnvironment::operator=(ClientOnEnvironment&& other) noexcept {
    if (this != &other) {
        if (core_) core_->close();
        core_ = std::move(other.core_);
    }
    return *this;
}

VersionResult ClientOnEnvironment::checkVersion(std::optional<std::chrono::steady_clock::time_point> madeAt) {
    if (!core_) return movedFrom<VersionResult>();
    ClientCore& core = *core_;
    return core.check<VersionResult>(
        "version check", core.settings.versionApiCode, madeAt,
        [&](ServiceRequest& request) { return verifyVersionAnswer(request, core.settings); });
}

AnnouncementResult ClientOnEnvironment::fetchAnnouncement(std::optional<std::chrono::steady_clock::time_point> madeAt) {
    if (!core_) return movedFrom<AnnouncementResult>();
    ClientCore& core = *core_;
    return core.check<AnnouncementResult>("announcement", core.settings.announcementApiCode, madeAt,
                                          [](ServiceRequest& request) { return verifyAnnouncementAnswer(request); });
}

bool ClientOnEnvironment::cancel() { return core_ && core_->cancel.cancel(); }

const Settings& ClientOnEnvironment::settings() const {
    static const Settings kNone{};
    return core_ ? core_->settings : kNone;
}

void ClientOnEnvironment::setTrace(Client::Trace trace) {
    if (!core_) return;
    std::shared_ptr<const Client::Trace> replacement;
    if (trace) replacement = std::make_shared<const Client::Trace>(std::move(trace));
    const std::lock_guard<std::recursive_mutex> lock(core_->traceMutex);
    core_->trace = std::move(replacement);
}

ClientOnEnvironment makeClient(Settings settings, Environment& environment) {
    return ClientOnEnvironment(std::move(settings), environment);
}

void ClientOnEnvironment::setCheckInInterval(std::chrono::seconds interval) {
    if (!core_) return;
    core_->memory->setAppInterval(std::max(interval, std::chrono::seconds::zero()));
}

void ClientOnEnvironment::requestRefresh() {
    if (core_) core_->memory->requestRefresh();
}

std::chrono::milliseconds ClientOnEnvironment::nextCheckIn() {
    if (!core_) return std::chrono::milliseconds::zero();
    ClientCore& core = *core_;
    const ClientCore::Presence presence(core);
    // Read as a call reads the kept state: in turn. From inside the trace,
    // with calls ahead past the deadline, or while the client is being
    // freed, the answer is "now".
    if (core.turnHolder.load() == std::this_thread::get_id()) return std::chrono::milliseconds::zero();
    const ClientCore::Turn turn(core, ClientCore::deadlineAfter(core.environment->steadyNow(), core.callTimeout));
    if (!turn.held()) return std::chrono::milliseconds::zero();
    return core.memory->nextCheckIn([&core](std::string_view line) { core.note(line); });
}

// The public client is the same on the system's clocks and generator.
struct Client::State {
    ClientOnEnvironment client;
};

Client::Client(Settings settings)
    : state_(std::make_unique<State>(State{ClientOnEnvironment(std::move(settings), Environment::real())})) {}

Client::~Client() = default;

Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
    // The client held before is closed as the destructor closes it.
    if (this != &other) state_ = std::move(other.state_);
    return *this;
}

VersionResult Client::checkVersion() { return state_ ? state_->client.checkVersion() : movedFrom<VersionResult>(); }

AnnouncementResult Client::fetchAnnouncement() {
    return state_ ? state_->client.fetchAnnouncement() : movedFrom<AnnouncementResult>();
}

bool Client::cancel() { return state_ && state_->client.cancel(); }

void Client::setCheckInInterval(std::chrono::seconds interval) {
    if (state_) state_->client.setCheckInInterval(interval);
}

void Client::requestRefresh() {
    if (state_) state_->client.requestRefresh();
}

std::chrono::milliseconds Client::nextCheckIn() {
    return state_ ? state_->client.nextCheckIn() : std::chrono::milliseconds::zero();
}

const Settings& Client::settings() const {
    static const Settings kNone{};
    return state_ ? state_->client.settings() : kNone;
}

void Client::setTrace(Trace trace) {
    if (state_) state_->client.setTrace(std::move(trace));
}

}  // namespace appcheck
