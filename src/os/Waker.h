// Waits that an owner can end at once: every blocking wait takes an optional
// Waker, and a stopping owner signals it instead of waiting for a time-out.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

#include "os/Fd.h"

namespace os {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// A deadline that never passes.
constexpr Deadline noDeadline = Deadline::max();
// A wait without a time limit.
constexpr std::chrono::milliseconds forever{-1};

// Deadline `timeout` from now; `forever` (any negative value) gives none.
Deadline deadlineIn(std::chrono::milliseconds timeout);

// An eventfd that stays readable from wake() until clear(). Several wakes
// before a clear count as one.
class Waker {
public:
    Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // False when no eventfd could be had (out of descriptors); waits then
    // only see their own descriptor and time-out.
    bool valid() const { return fd.valid(); }
    int get() const { return fd.get(); }

    void wake() const;
    void clear() const;
    // Whether a wake is pending (does not clear it).
    bool signalled() const;

private:
    Fd fd;
};

enum class WaitResult { Ready, Woken, TimedOut, Failed };

// Waits for `events` (poll flags) on `fd` or for the waker, whichever comes
// first; a pending wake wins over a ready descriptor. A negative `fd` waits
// for the waker or the time-out only. Signals do not end the wait early.
// Ready also covers POLLERR/POLLHUP: the caller's next call on the
// descriptor reports what happened. Failed leaves errno set.
WaitResult waitFor(int fd, short events, const Waker* waker, std::chrono::milliseconds timeout);
WaitResult waitUntil(int fd, short events, const Waker* waker, Deadline deadline);

// Waits on several descriptors at once (poll's entries: a negative fd is
// skipped; a waker goes in as one more entry) until one is ready or until
// `deadline`: Ready with each entry's revents set, TimedOut with all of them
// 0, or Failed (errno set). Signals do not end the wait early.
WaitResult waitForAny(pollfd* entries, size_t count, Deadline deadline);

// Sleeps `duration` unless woken first: TimedOut after the full time, Woken
// as soon as the waker is signalled.
WaitResult sleepFor(const Waker* waker, std::chrono::milliseconds duration);

}  // namespace os
