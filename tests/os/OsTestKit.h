// Small helpers for the OS layer tests.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "os/Fd.h"

namespace ostest {

struct Pipe {
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read.reset(ends[0]);
            write.reset(ends[1]);
        }
    }
    os::Fd read, write;
};

inline pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until the thread `tid` of this process is asleep in the kernel (the
// blocking call the test is about), at most `limit`. Gives up on a thread id
// that is still 0 (not started) at the end.
inline bool waitUntilAsleep(const std::atomic<pid_t>& tid,
                            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t t = tid.load();
        if (t != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The state follows the command name, which is in parentheses.
            const auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
        }
        std::this_thread::yield();
    }
    return false;
}

}  // namespace ostest
