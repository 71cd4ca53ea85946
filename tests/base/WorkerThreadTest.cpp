// A stop ends a worker's waits at once through its waker; ended workers
// leave nothing held.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>

#include <gtest/gtest.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "base/WorkerThread.h"
#include "support/OsTestKit.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

TEST(WorkerThread, StopEndsSleepAndWaitsAtOnce) {
    enum class Waits { Sleep, PollOnPipe };
    for (Waits kind : {Waits::Sleep, Waits::PollOnPipe}) {
        SCOPED_TRACE(kind == Waits::Sleep ? "sleepFor" : "waitFor with the waker");
        ostest::Pipe idle;  // never written
        std::atomic<pid_t> tid{0};
        std::atomic<int> outcome{-1};
        WorkerThread thread;
        ASSERT_TRUE(thread.start("thread", [&](WorkerThread& self) {
            tid = ostest::threadId();
            if (kind == Waits::Sleep)
                outcome = self.sleepFor(1h) ? 1 : 0;
            else
                outcome = os::waitFor(idle.read.get(), POLLIN, &self.waker(), os::forever) == os::WaitResult::Woken;
        }));
        EXPECT_TRUE(ostest::waitUntilAsleep(tid));
        thread.stopAndJoin();
        EXPECT_EQ(outcome.load(), kind == Waits::Sleep ? 0 : 1);
    }
}

TEST(WorkerThread, AStopBeforeTheWakerExistsIsKeptAndARestartClearsIt) {
    WorkerThread thread;
    std::atomic<bool> woken{false};
    std::atomic<bool> slept{false};
    ASSERT_TRUE(thread.start("thread", [&](WorkerThread& self) {
        self.requestStop();  // the owner stops it before its first wait made the waker
        woken = os::waitFor(-1, 0, &self.waker(), os::forever) == os::WaitResult::Woken;
    }));
    thread.join();
    EXPECT_TRUE(woken);

    // The next run starts unsignalled: a short sleep runs its full time.
    ASSERT_TRUE(thread.start("thread", [&](WorkerThread& self) {
        woken = self.waker().signalled();
        slept = self.sleepFor(10ms);
    }));
    thread.join();
    EXPECT_FALSE(woken);
    EXPECT_TRUE(slept);
}

// What ps, top and /proc show for a worker: the name given at its start, cut
// to the 15 bytes the kernel keeps (a longer one is not refused).
TEST(WorkerThread, RunsUnderTheNameGivenAtItsStart) {
    struct Case {
        std::string given, shown;
    };
    for (const Case& c : {Case{"kx-conn-read", "kx-conn-read"}, Case{"kx-fifteen-byte", "kx-fifteen-byte"},
                          Case{"kx-a-name-too-long-to-keep", "kx-a-name-too-l"}}) {
        SCOPED_TRACE(c.given);
        WorkerThread thread;
        std::string viaPthread, viaProc;
        ASSERT_TRUE(thread.start(c.given, [&](WorkerThread&) {
            char name[16] = {};
            if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) viaPthread = name;
            std::ifstream comm("/proc/self/task/" + std::to_string(ostest::threadId()) + "/comm");
            std::getline(comm, viaProc);
        }));
        thread.join();
        EXPECT_EQ(viaPthread, c.shown);
        EXPECT_EQ(viaProc, c.shown);
    }
}

// Threads that log, one after the other, as a connection's or a local
// caller's threads do: what the process holds once they have ended does not
// grow with their number.
TEST(WorkerThread, EndedThreadsThatLoggedLeaveNothingHeld) {
    ASSERT_NE(testapp::bus(), nullptr);  // the framework runs, as in the client
    const auto held = [] {
        malloc_trim(0);
        const struct mallinfo2 info = mallinfo2();
        return static_cast<long>(info.uordblks + info.hblkhd);
    };
    const auto runThreads = [](int count) {
        for (int i = 0; i < count; ++i) {
            WorkerThread thread;
            ASSERT_TRUE(thread.start("logs", [](WorkerThread&) { wxLogDebug("worker %d", 1); }));
            thread.join();
        }
    };
    runThreads(100);
    const long before = held();
    runThreads(1000);
    const long after = held();
    EXPECT_LT(after - before, 32 * 1024) << "held " << before << " then " << after << " bytes";
}
