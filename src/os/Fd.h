// Owner of one file descriptor: closed exactly once, when the owner goes.
#pragma once

#include <utility>

namespace os {

// Closes `fd` without retrying: on Linux the number is released even when
// close reports EINTR, and a retry could close a descriptor another thread
// has just been given. errno is left as it was, so a caller can still report
// the error that made it give the descriptor up.
void closeFd(int fd) noexcept;

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd; }
    bool valid() const noexcept { return fd >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd, -1); }

    // Closes the descriptor held so far and takes `next`.
    void reset(int next = -1) noexcept {
        const int old = std::exchange(fd, next);
        if (old >= 0 && old != next) closeFd(old);
    }

private:
    int fd = -1;
};

}  // namespace os
