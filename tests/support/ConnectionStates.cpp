/*
 * Serves tests that stall a server connection. socketConnectedTo scans this process's descriptors
 * in /proc/self/fd and asks each for its peer, sendsHeldUpTo polls that socket until it will take
 * no more data, and quietPingsRawMessages and bigPing prepare the settings and the message that
 * fill its buffers.
 */
#include "support/ConnectionStates.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "base/Settings.h"
#include "support/TimeScale.h"

namespace kxtest {

int socketConnectedTo(int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    // At most 4096 entries are looked at.
    for (int i = 0; i < 4096 && found < 0; ++i) {
        const dirent* entry = readdir(dir);
        if (!entry) break;
        const int fd = std::atoi(entry->d_name);
        // Skips stdin, stdout and stderr, names such as "." that atoi turns into 0, and the
        // descriptor of the directory being read, which it lists too.
        if (fd <= 2 || fd == dirfd(dir)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // Only IPv4 peers match; the port is compared in host byte order.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            found = fd;
    }
    closedir(dir);
    return found;
}

bool sendsHeldUpTo(int port, std::chrono::milliseconds timeout) {
    const int fd = socketConnectedTo(port);
    return fd >= 0 && waitUntil(
                          [fd] {
                              pollfd p{fd, POLLOUT, 0};
                              // With a zero time-out, a result of 0 means POLLOUT is not ready:
                              // the send buffer is full.
                              return poll(&p, 1, 0) == 0;
                          },
                          timeout);
}

void quietPingsRawMessages(Settings& settings) {
    settings.writeInt("/Transport/PingInterval", 600);
    settings.writeInt("/Transport/PingTimeout", 1200);
    settings.writeInt("/Transport/CompressionLimit", -1);
}

MessageBuffer bigPing() {
    constexpr size_t size = 32 * 1024 * 1024;
    MessageBuffer big = allocMessage(MSG_PING, size);
    // Only one byte in every 4096 is set, which keeps filling 32 MiB cheap; a failed allocation is
    // returned as it came back.
    if (big)
        for (size_t i = 0; i < size; i += 4096) big.get()[33 + i] = static_cast<uint8_t>(rand());
    return big;
}

}  // namespace kxtest
