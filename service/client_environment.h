#pragma once

// Not part of the library's face: a client whose clocks and random numbers
// come from an environment of the caller's, such as the tests' simulated one,
// and whose calls may count their deadline from an earlier moment.
// appcheck::Client is this on the system's environment.

#include <chrono>
#include <memory>
#include <optional>

#include "appcheck/client.h"
#include "primitives/environment.h"

namespace appcheck {

struct ClientCore;

// Behaves as Client, every clock it reads and every random number it draws
// taken from environment, which must outlive it.
class ClientOnEnvironment {
public:
    // Throws as Client(settings) does.
    ClientOnEnvironment(Settings settings, Environment& environment);
    ~ClientOnEnvironment();
    ClientOnEnvironment(ClientOnEnvironment&&) noexcept;
    ClientOnEnvironment& operator=(ClientOnEnvironment&& other) noexcept;
    ClientOnEnvironment(const ClientOnEnvironment&) = delete;
    ClientOnEnvironment& operator=(const ClientOnEnvironment&) = delete;

    // As Client's. A binding that queues calls on its own before they reach
    // the client (the Java one) passes madeAt, when its caller made the
    // call: the time spent in the binding's line then counts against the
    // deadline as it would in the client's, and a call made after its
    // deadline ends at once with the client's words for it.
    VersionResult checkVersion(std::optional<std::chrono::steady_clock::time_point> madeAt = std::nullopt);
    AnnouncementResult fetchAnnouncement(std::optional<std::chrono::steady_clock::time_point> madeAt = std::nullopt);
    bool cancel();
    const Settings& settings() const;
    void setTrace(Client::Trace trace);
    void setCheckInInterval(std::chrono::seconds interval);
    void requestRefresh();
    std::chrono::milliseconds nextCheckIn();

private:
    std::unique_ptr<ClientCore> core_;
};

// A client as Client(settings) makes it, on environment.
ClientOnEnvironment makeClient(Settings settings, Environment& environment);

}  // namespace appcheck
