#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "appcheck/export.h"
#include "appcheck/outcome.h"
#include "appcheck/settings.h"

/// libappcheck's C++ interface: Settings, Client and the results of its calls.
namespace appcheck {

/// Checks in with one application service. Each call makes one signed,
/// encrypted request and verifies the answer; calls one after another reuse
/// the client's connection (and TLS session) where the service allows it.
/// Any thread may use a Client. Calls made on one client from several
/// threads take turns, first come first served, and each is still bounded by
/// its own timeout, counted from when it was made: a call whose deadline
/// passes while it waits for the calls before it ends with CallFailed, its
/// reason "another call on this client ran past this call's deadline", and
/// contacts no one. (A client per thread runs calls side by side.)
/// cancel() and setTrace() may come from any thread at any time.
/// Destroying a client while calls on it run or wait on other threads is
/// safe: the destructor cancels the running call, ends every call waiting
/// for its turn with CallFailed (reason "the client was freed (or destroyed)
/// while this call waited for its turn; it contacted no one"), and returns
/// once all of them have left the client; the Java close() and
/// appcheck_client_free do the same. A call must not be begun once the
/// destruction has begun, and the client must not be destroyed from inside
/// its own trace (it would wait for itself).
/// Nothing is printed; everything the caller needs is in the results. Calls
/// throw nothing but std::bad_alloc.
///
/// A moved-from client holds nothing, and every member still gives a
/// defined result: checkVersion() and fetchAnnouncement() end with
/// CallFailed (reason "this client was moved from: it holds no settings and
/// no connection"), cancel() returns false, setTrace() does nothing, and
/// settings() gives default Settings. It may be assigned a client again.
class APPCHECK_API Client {
public:
    /// Throws InvalidSettings (appcheck/settings.h) when a setting breaks
    /// its rule, naming the setting and the rule, and std::system_error when
    /// the process has no file descriptor left for the client's cancel
    /// signal (a client whose calls could not be cancelled is not made).
    explicit Client(Settings settings);
    /// Cancels the running call, ends the waiting ones and waits for all of
    /// them to leave, as described above.
    ~Client();
    /// Moves a client; only while no call runs or waits on it.
    Client(Client&&) noexcept;
    /// Moves a client; only while no call runs or waits on other. The
    /// client this one held before is closed as the destructor closes it.
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Asks for the latest published version and compares the current one.
    VersionResult checkVersion();
    /// Fetches the current announcement.
    AnnouncementResult fetchAnnouncement();

    /// Stops the call running on this client, from any thread, whatever step
    /// it is in (name lookup, connecting, TLS handshake, sending, reading):
    /// that call returns within milliseconds with RequestFailed, its
    /// transportError "cancelled". A lookup the call was waiting for goes on
    /// in the background and is abandoned, as at a deadline. The client stays
    /// usable and its next call runs normally: a cancel reaches only the call
    /// in progress, and one made while no call runs does nothing (a call whose
    /// answer has arrived finishes its checks as usual). Calls waiting for
    /// their turn are not stopped, and a cancel meant for one of them stops
    /// the call that runs: a waiting call is bounded by its own timeout,
    /// which counts its time in line, and by the client's destruction, which
    /// ends it at once. (Its own thread, blocked in the call, cannot reach
    /// it; C++ has no interruption of a thread to carry such a request, as
    /// Java's Thread.interrupt() does for a Java call waiting in line.) True
    /// when a call was running; false when none was (not yet begun, or
    /// already over), which lets a caller that knows one is on its way try
    /// again. It must not race with a move.
    bool cancel();

    /// The interval at which the app checks in (about; 0 or less: it says
    /// nothing, and 5 minutes is assumed; at least 10 s and at most one day
    /// count). With Settings::pacing and backoffBase and backoffCap left at
    /// their defaults, the backoff windows follow it: the first three
    /// quarters of the interval, the widest the interval (225 s and 300 s
    /// for 5 minutes); a client that had its answers waits after a failure
    /// until its usual next check-in, one interval on. A fleet of such apps
    /// so comes back from an outage on its own schedule, within one
    /// interval, and asks at most at its steady rate while the service is
    /// down. It also sets the step of
    /// nextCheckIn() and the least time between two refreshes
    /// (requestRefresh()). Any thread, any time; the next call takes it.
    /// (Added in 2.1.)
    void setCheckInInterval(std::chrono::seconds interval);

    /// The next call on this client is one the app's user asked for (a
    /// pull to refresh, a "check now" button). With Settings::pacing it
    /// contacts the service past the client's own backoff and past
    /// Settings::minInterval, never past a pause the service asked for
    /// (Retry-After), and at most once per check-in interval (kept with the
    /// pause, for every process using the directory): a fleet whose users
    /// all keep pressing refresh during an outage asks at half its steady
    /// rate, and comes back after it as spread as it was. A refresh not allowed yet returns Throttled as
    /// any call would. Any thread, any time; the next call takes it, and
    /// only that one. (Added in 2.1.)
    void requestRefresh();

    /// The scheduling aid for an app that checks in on a timer: how long
    /// from now until its next check-in is due (0: now). One check-in
    /// interval (setCheckInInterval()) after the service's time of the
    /// older of the last verified answers of the two queries (this client's,
    /// or the kept ones), never before the pace allows; the first check-in
    /// after the client is made comes a random part of one more interval
    /// later, so that apps started together do not keep checking in
    /// together (a client that had its answers comes back from failures on
    /// its own schedule already). 0 when no verified answer is at hand.
    /// Waits for a call running on this client, as a call would; 0 from
    /// inside the trace callback. (Added in 2.1.)
    std::chrono::milliseconds nextCheckIn();

    /// The settings the client was made with.
    const Settings& settings() const;

    /// Diagnostics: one line per step of each exchange (addresses tried,
    /// timings, TLS parameters, status line, framing, failure reason) and the
    /// outcome of each check. Never the app key, the signature input or a
    /// nonce. Unset (the default), nothing is formatted.
    /// The trace is called on the thread of the call, while it runs, one line
    /// at a time. From inside it, checkVersion() and fetchAnnouncement() on
    /// the same client are refused at once with CallFailed (the reason says
    /// the call was made from the client's own trace callback), as waiting
    /// for the turn there would never end; cancel(), setTrace() and calls on
    /// other clients may be made. setTrace() may be called at any time, from
    /// any thread: a line being delivered on another thread is finished
    /// first, and once it returns the old trace is never called again (a
    /// trace that replaces itself finishes its own line). A trace set while a
    /// call runs may see only that call's later lines. A trace that throws
    /// loses that line and nothing else: the exception is caught, and the
    /// call and the later lines go on as if it had returned.
    using Trace = std::function<void(std::string_view line)>;
    /// Sets the trace described at Trace; an empty one turns it off.
    void setTrace(Trace trace);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace appcheck
