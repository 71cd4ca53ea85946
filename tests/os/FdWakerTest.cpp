// Descriptor ownership and wakeable waits on real descriptors.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/WorkerThread.h"
#include "os/Fd.h"
#include "os/Waker.h"
#include "support/OsTestKit.h"

using namespace std::chrono_literals;

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

using ostest::Pipe;

}  // namespace

TEST(Fd, OwnsAndClosesExactlyOnce) {
    Pipe p;
    ASSERT_TRUE(p.read.valid());
    const int r = p.read.get();
    const int w = p.write.get();

    os::Fd moved(std::move(p.read));
    EXPECT_FALSE(p.read.valid());
    EXPECT_EQ(moved.get(), r);

    os::Fd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), r);
    EXPECT_TRUE(isOpen(r));

    const int released = p.write.release();
    EXPECT_EQ(released, w);
    EXPECT_FALSE(p.write.valid());
    EXPECT_TRUE(isOpen(w));  // released: nobody closed it
    { os::Fd again(released); }
    EXPECT_FALSE(isOpen(w));

    errno = ECONNRESET;
    assigned.reset();
    EXPECT_EQ(errno, ECONNRESET);  // the caller's error survives the close
    EXPECT_FALSE(isOpen(r));
    EXPECT_EQ(assigned.get(), -1);
}

TEST(Waker, WaitResults) {
    Pipe p;
    os::Waker waker;
    ASSERT_TRUE(waker.valid());

    // Nothing to read, not woken: the time runs out.
    EXPECT_EQ(os::waitFor(p.read.get(), POLLIN, &waker, 0ms), os::WaitResult::TimedOut);
    EXPECT_EQ(os::waitFor(p.read.get(), POLLIN, &waker, 20ms), os::WaitResult::TimedOut);

    ASSERT_EQ(write(p.write.get(), "x", 1), 1);
    EXPECT_EQ(os::waitFor(p.read.get(), POLLIN, &waker, os::forever), os::WaitResult::Ready);
    EXPECT_EQ(os::waitFor(p.read.get(), POLLIN, nullptr, os::forever), os::WaitResult::Ready);

    // Woken twice, cleared once; a wake wins over a ready descriptor.
    waker.wake();
    waker.wake();
    EXPECT_TRUE(waker.signalled());
    EXPECT_EQ(os::waitFor(p.read.get(), POLLIN, &waker, os::forever), os::WaitResult::Woken);
    EXPECT_EQ(os::sleepFor(&waker, 1h), os::WaitResult::Woken);
    waker.clear();
    EXPECT_FALSE(waker.signalled());
    EXPECT_EQ(os::sleepFor(&waker, 10ms), os::WaitResult::TimedOut);

    // A closed descriptor is a failure, not a hang.
    const int stale = p.read.release();
    close(stale);
    errno = 0;
    EXPECT_EQ(os::waitFor(stale, POLLIN, &waker, os::forever), os::WaitResult::Failed);
    EXPECT_EQ(errno, EBADF);
}

TEST(Waker, WakesAWaitBlockedInAnotherThread) {
    Pipe p;
    os::Waker waker;
    std::atomic<pid_t> tid{0};
    std::atomic<os::WaitResult> result{os::WaitResult::Failed};
    WorkerThread thread;
    ASSERT_TRUE(thread.start("thread", [&](WorkerThread&) {
        tid = ostest::threadId();
        result = os::waitFor(p.read.get(), POLLIN, &waker, os::forever);
    }));
    EXPECT_TRUE(ostest::waitUntilAsleep(tid));
    waker.wake();
    thread.join();
    EXPECT_EQ(result.load(), os::WaitResult::Woken);
}

// A wait on several descriptors marks the ready ones only, skips a negative
// one, ends at its deadline, and goes on through a signal.
TEST(Waker, WaitForAnyMarksTheReadyAndOutlastsSignals) {
    Pipe quiet, busy;
    pollfd entries[3] = {{quiet.read.get(), POLLIN, 0}, {-1, POLLIN, 0}, {busy.read.get(), POLLIN, 0}};
    EXPECT_EQ(os::waitForAny(entries, 3, os::deadlineIn(0ms)), os::WaitResult::TimedOut);
    EXPECT_EQ(os::waitForAny(entries, 3, os::deadlineIn(20ms)), os::WaitResult::TimedOut);
    ASSERT_EQ(write(busy.write.get(), "x", 1), 1);
    entries[0].revents = POLLIN;  // an earlier wait's result does not stay
    EXPECT_EQ(os::waitForAny(entries, 3, os::noDeadline), os::WaitResult::Ready);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_EQ(entries[1].revents, 0);
    EXPECT_EQ(entries[2].revents, POLLIN);

    static std::atomic<int> handled;
    handled = 0;
    struct sigaction note {
    }, old{};
    note.sa_handler = [](int) { ++handled; };
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0;  // no SA_RESTART: poll returns EINTR
    sigaction(SIGUSR1, &note, &old);
    pollfd later{quiet.read.get(), POLLIN, 0};
    std::atomic<pid_t> tid{0};
    std::atomic<os::WaitResult> result{os::WaitResult::Failed};
    std::thread waiter([&] {
        tid = ostest::threadId();
        result = os::waitForAny(&later, 1, os::noDeadline);
    });
    EXPECT_TRUE(ostest::waitUntilAsleep(tid));
    pthread_kill(waiter.native_handle(), SIGUSR1);
    // The descriptor becomes ready only once the signal has cut the wait
    // short and the waiter waits again.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (handled.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(handled.load(), 1);
    EXPECT_TRUE(ostest::waitUntilAsleep(tid));
    ASSERT_EQ(write(quiet.write.get(), "x", 1), 1);
    waiter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(result.load(), os::WaitResult::Ready);
    EXPECT_EQ(later.revents, POLLIN);
}

TEST(Waker, DeadlineArithmetic) {
    EXPECT_EQ(os::deadlineIn(os::forever), os::noDeadline);
    EXPECT_EQ(os::deadlineIn(std::chrono::milliseconds::max()), os::noDeadline);
    const auto before = os::Clock::now();
    const os::Deadline d = os::deadlineIn(5s);
    const auto after = os::Clock::now();
    // 5 s after a reading of the clock made during the call: that reading
    // lies between the test's two readings, however long the call took.
    const os::Clock::time_point readDuringCall = d - 5s;
    EXPECT_TRUE(before <= readDuringCall && readDuringCall <= after);
}
