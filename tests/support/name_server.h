#pragma once

// The name server of a test's network namespace (tests/netns: resolv.conf
// names 127.0.0.1:53), played by the test program in a thread of its own.
// Plain POSIX (and the header-only UniqueFd), so that a program that loads
// libappcheck itself can use it.
//
// It answers "no such name" at once for most names. Names under silent.test
// it never answers: the resolver then waits its full timeouts (45 s by
// resolv.conf) unless its caller gives up first. Names under late.test it
// answers "no such name" after lateDelay: a lookup that outlives a short
// deadline and then ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/unique_fd.h"

namespace appcheck::test {

class NameServer {
public:
    explicit NameServer(std::chrono::milliseconds lateDelay = std::chrono::milliseconds(1500));
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // Binds 127.0.0.1:53 and starts serving; false when the port cannot be
    // had (no namespace of the test's own, or no permission).
    bool start();

    int queries() const { return queries_.load(); }
    // Waits until at least count late answers have gone out, at most
    // timeout; true when they have.
    bool waitForLateAnswers(int count, std::chrono::milliseconds timeout);

private:
    void serve();

    const std::chrono::milliseconds lateDelay_;
    UniqueFd socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex mutex_;
    std::condition_variable lateAnswered_;
    int lateAnswers_ = 0;  // guarded by mutex_
};

}  // namespace appcheck::test
