/*
 * Builds wakeable waits on poll: a Waker is a non-blocking eventfd whose counter wake() raises and
 * clear() drains, and each wait polls its descriptor beside that eventfd. Deadlines are absolute
 * steady_clock points. The milliseconds left are recomputed on every loop turn, so a wait
 * interrupted by a signal resumes with the remaining time. waitFor and sleepFor turn a relative
 * time-out into a deadline and hand it to waitUntil.
 */
#include "os/Waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace os {

Deadline deadlineIn(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) return noDeadline;
    const Deadline now = Clock::now();
    // Saturate instead of overflowing for very long time-outs.
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(noDeadline - now)) return noDeadline;
    return now + timeout;
}

Waker::Waker() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Waker::wake() const {
    const uint64_t one = 1;
    // EAGAIN means the counter is already far from zero: still signalled.
    while (fd.valid() && write(fd.get(), &one, sizeof one) < 0 && errno == EINTR) {}
}

void Waker::clear() const {
    uint64_t count = 0;
    // A read returns the whole counter and resets it, so one read clears any number of wakes;
    // EAGAIN means nothing was pending.
    while (fd.valid() && read(fd.get(), &count, sizeof count) < 0 && errno == EINTR) {}
}

bool Waker::signalled() const {
    if (!fd.valid()) return false;
    pollfd p{fd.get(), POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {}
    return r > 0 && (p.revents & POLLIN);
}

namespace {

// Milliseconds for poll until `deadline`, rounded up so that the wait never
// ends before it; -1 for none.
int pollTimeout(Deadline deadline) {
    if (deadline == noDeadline) return -1;
    const Deadline now = Clock::now();
    if (now >= deadline) return 0;
    // For example, 1.2 ms left becomes 2 ms. A longer wait is capped at INT_MAX ms, and the
    // callers' loops poll again for the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

WaitResult waitUntil(int fd, short events, const Waker* waker, Deadline deadline) {
    // Without a usable waker the second entry is -1, which poll skips. sleepFor likewise passes -1
    // as the first entry.
    pollfd p[2] = {{fd, events, 0}, {waker && waker->valid() ? waker->get() : -1, POLLIN, 0}};
    for (;;) {
        p[0].revents = p[1].revents = 0;
        const int r = poll(p, 2, pollTimeout(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        // The waker is checked before the descriptor, so a pending wake wins. The wake stays
        // pending until clear().
        if (p[1].revents) return WaitResult::Woken;
        if (p[0].revents & POLLNVAL) {
            errno = EBADF;
            return WaitResult::Failed;
        }
        if (p[0].revents) return WaitResult::Ready;
        // A zero from poll ends the wait only once the deadline has passed by this clock;
        // otherwise the loop polls again.
        if (deadline != noDeadline && Clock::now() >= deadline) return WaitResult::TimedOut;
    }
}

WaitResult waitForAny(pollfd* entries, size_t count, Deadline deadline) {
    for (;;) {
        for (size_t i = 0; i < count; ++i) entries[i].revents = 0;
        const int r = poll(entries, count, pollTimeout(deadline));
        if (r > 0) return WaitResult::Ready;
        // EINTR falls through to the deadline check, and the loop resumes with the time left.
        if (r < 0 && errno != EINTR) return WaitResult::Failed;
        if (deadline != noDeadline && Clock::now() >= deadline) return WaitResult::TimedOut;
    }
}

WaitResult waitFor(int fd, short events, const Waker* waker, std::chrono::milliseconds timeout) {
    return waitUntil(fd, events, waker, deadlineIn(timeout));
}

WaitResult sleepFor(const Waker* waker, std::chrono::milliseconds duration) {
    return waitUntil(-1, 0, waker, deadlineIn(duration));
}

}  // namespace os
