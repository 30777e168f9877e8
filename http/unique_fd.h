#pragma once

#include <utility>

#include <unistd.h>

namespace appcheck {

// Owns one file descriptor and closes it when it goes. Move-only, so a socket
// has exactly one owner on every path out of a function.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : descriptor_(descriptor) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : descriptor_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Hands the descriptor over; this owner is then empty.
    int release() { return std::exchange(descriptor_, -1); }

    // Closes the current descriptor (if any) and takes descriptor. Not retried
    // on EINTR: Linux releases the descriptor either way, and a second close
    // could hit one opened meanwhile by another thread.
    void reset(int descriptor = -1) {
        const int old = std::exchange(descriptor_, descriptor);
        if (old >= 0) ::close(old);
    }

private:
    int descriptor_ = -1;
};

}  // namespace appcheck
