#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace appcheck::test {

// Cancels a call from a thread of its own once the call has reached a step:
// when its trace shows a line that starts with marker (fed through see()),
// or when reached() turns true (polled). It then waits settle, so that the
// call is inside its wait, and calls cancel. Every wait is bounded: a step
// never reached is cancelled all the same after kMaxWait, and reachedStep()
// says so, so a broken call never holds a test up until its deadline.
class Canceller {
public:
    static constexpr std::chrono::seconds kMaxWait{10};

    Canceller(std::string marker, std::function<void()> cancel, std::function<bool()> reached = {},
              std::chrono::milliseconds settle = std::chrono::milliseconds(50))
        : marker_(std::move(marker)), cancel_(std::move(cancel)), reached_(std::move(reached)), settle_(settle) {
        thread_ = std::thread([this] { run(); });
    }
    ~Canceller() { thread_.join(); }
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    // A trace line of the call.
    void see(std::string_view line) {
        if (marker_.empty() || line.substr(0, marker_.size()) != marker_) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            seen_ = true;
        }
        changed_.notify_all();
    }

    // Waits for the cancel to have been made; then true when the step was
    // reached first.
    bool reachedStep() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        return reachedStep_;
    }
    // When cancel was called (after reachedStep()).
    std::chrono::steady_clock::time_point cancelledAt() {
        reachedStep();
        const std::lock_guard<std::mutex> lock(mutex_);
        return cancelledAt_;
    }

private:
    void run() {
        const auto giveUp = std::chrono::steady_clock::now() + kMaxWait;
        bool reached = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!(reached = seen_ || (reached_ && reached_())) && std::chrono::steady_clock::now() < giveUp) {
                changed_.wait_for(lock, std::chrono::milliseconds(10));
            }
        }
        if (reached) std::this_thread::sleep_for(settle_);
        const auto at = std::chrono::steady_clock::now();
        cancel_();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            reachedStep_ = reached;
            cancelledAt_ = at;
            done_ = true;
        }
        changed_.notify_all();
    }

    const std::string marker_;
    const std::function<void()> cancel_;
    const std::function<bool()> reached_;
    const std::chrono::milliseconds settle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool seen_ = false;
    bool done_ = false;
    bool reachedStep_ = false;
    std::chrono::steady_clock::time_point cancelledAt_{};
    std::thread thread_;
};

}  // namespace appcheck::test
