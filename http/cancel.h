#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "http/unique_fd.h"
#include "primitives/environment.h"

namespace appcheck {

// Lets another thread stop a call that is waiting on the network. A call
// brackets itself with begin() and end() (or a Call); cancel() between them
// raises a flag that the exchange checks between its steps and makes a
// descriptor readable, which every poll of the exchange watches beside its
// socket, so a wait ends at once instead of at its deadline. A cancel while
// no call runs is forgotten: it never stops the next call.
class CancelSignal {
public:
    // Without a descriptor (none could be made: error() says why) a cancel
    // would be seen only at the next step of the exchange, which may be a
    // wait to its deadline; a Client refuses to be made so.
    CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    void begin();
    void end();

    // Any thread. True when a call was running and is now told to stop.
    bool cancel();

    // Cheap enough to ask between any two steps.
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Readable once cancelled during the current call; -1 when there is none
    // (poll ignores such an entry).
    int descriptor() const { return wake_.get(); }

    // The errno of the failed eventfd(); 0 when the descriptor was made.
    int error() const { return error_; }

    // Marks one call: begin() now, end() when it goes.
    class Call {
    public:
        explicit Call(CancelSignal* signal) : signal_(signal) {
            if (signal_ != nullptr) signal_->begin();
        }
        ~Call() {
            if (signal_ != nullptr) signal_->end();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        CancelSignal* signal_;
    };

    // For a wait on a condition variable, which has no descriptor: while a
    // Watch lives, cancel() runs wake (on the cancelling thread). wake must
    // take the waiter's mutex before it notifies, or the notification can
    // fall between the waiter's test of cancelled() and its sleep.
    class Watch {
    public:
        Watch(CancelSignal* signal, std::function<void()> wake);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        CancelSignal* signal_;
    };

private:
    void drain();

    UniqueFd wake_;
    int error_ = 0;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;  // guards what follows, and orders cancel() against begin() and end()
    bool running_ = false;
    bool signalled_ = false;  // the descriptor holds a count to read away
    std::function<void()> watcher_;
};

// Whether signal (which may be null) says stop.
inline bool cancelled(const CancelSignal* signal) { return signal != nullptr && signal->cancelled(); }

// signal's descriptor, or -1 (an entry poll ignores) without one.
inline int cancelDescriptor(const CancelSignal* signal) { return signal != nullptr ? signal->descriptor() : -1; }

enum class WaitResult { Ready, TimedOut, Cancelled, Failed };

// The one wait of the exchange: until descriptor shows one of events (or an
// error or hang-up, which the next call on it surfaces), deadline passes, or
// signal (which may be null) says stop. Failed leaves poll's errno for the
// caller's words. The time left is read on environment's steady clock.
WaitResult waitForDescriptor(int descriptor, short events, std::chrono::steady_clock::time_point deadline,
                             const CancelSignal* signal, Environment& environment);

}  // namespace appcheck
