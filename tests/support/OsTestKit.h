// Real descriptors for tests: pipes, loopback listeners (one with a full
// queue, for connects that stay in progress) and a wait until a thread
// sleeps in the kernel.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/Fd.h"
#include "os/Socket.h"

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

// Writes all `length` bytes to a stream socket; false when it fails or
// takes nothing.
inline bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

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

inline os::Fd tcpSocket() { return os::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// A loopback TCP listener on a free port.
struct Listener {
    explicit Listener(int backlog = 16) : fd(tcpSocket()) {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd.get(), backlog) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fd.reset();
    }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&address); }
    int port() const { return ntohs(address.sin_port); }
    os::Fd fd;
    sockaddr_in address{};
};

// A listener that is never accepted on and whose queue is full: further
// connects stay in progress (the kernel drops their SYNs) until the caller
// gives up. `full` is false when the queue never filled.
struct FullListener {
    FullListener() : listener(0) {
        for (int i = 0; i < 8 && listener.fd.valid(); ++i) {
            os::Fd client = tcpSocket();
            const os::IoResult r = os::connectWithDeadline(client.get(), listener.addr(), sizeof listener.address,
                                                           os::deadlineIn(std::chrono::milliseconds(300)), nullptr);
            if (!r.ok()) {
                full = r.outcome == os::Outcome::TimedOut;
                break;
            }
            queued.push_back(std::move(client));
        }
    }
    Listener listener;
    std::vector<os::Fd> queued;
    bool full = false;
};

}  // namespace ostest
