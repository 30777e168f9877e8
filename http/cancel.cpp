#include "http/cancel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace appcheck {

CancelSignal::CancelSignal() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_) error_ = errno;
}

void CancelSignal::drain() {
    if (!signalled_) return;
    signalled_ = false;
    std::uint64_t count = 0;
    while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {}
}

void CancelSignal::begin() {
    const std::lock_guard<std::mutex> lock(mutex_);
    drain();
    cancelled_.store(false, std::memory_order_release);
    running_ = true;
}

void CancelSignal::end() {
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    cancelled_.store(false, std::memory_order_release);
    drain();
}

bool CancelSignal::cancel() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return false;
    cancelled_.store(true, std::memory_order_release);
    if (wake_ && !signalled_) {
        const std::uint64_t one = 1;
        // The counter cannot overflow with one write per call.
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
        signalled_ = true;
    }
    if (watcher_) watcher_();
    return true;
}

CancelSignal::Watch::Watch(CancelSignal* signal, std::function<void()> wake) : signal_(signal) {
    if (signal_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(signal_->mutex_);
    signal_->watcher_ = std::move(wake);
}

CancelSignal::Watch::~Watch() {
    if (signal_ == nullptr) return;
    // Once this returns, cancel() no longer runs the waiter's wake.
    const std::lock_guard<std::mutex> lock(signal_->mutex_);
    signal_->watcher_ = nullptr;
}

WaitResult waitForDescriptor(int descriptor, short events, std::chrono::steady_clock::time_point deadline,
                             const CancelSignal* signal, Environment& environment) {
    // A minute at most per poll, so the milliseconds always fit in an int.
    constexpr std::chrono::milliseconds::rep kLongestPoll = 60000;
    for (;;) {
        // Rounded up, so a poll never wakes just before the deadline and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - environment.steadyNow()).count();
        if (left <= 0) return WaitResult::TimedOut;
        if (cancelled(signal)) return WaitResult::Cancelled;
        pollfd entries[2] = {{descriptor, events, 0}, {cancelDescriptor(signal), POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::min(left, kLongestPoll)));
        if (ready > 0 && entries[0].revents != 0) return WaitResult::Ready;
        if (ready < 0 && errno != EINTR) return WaitResult::Failed;
        // A timeout, an interruption or the cancel descriptor: the loop's
        // checks decide.
    }
}

}  // namespace appcheck
