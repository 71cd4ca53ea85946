// Descriptor set-up and the socket operations that may block, each bounded by
// a deadline and ended at once by a waker.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "os/Waker.h"

namespace os {

// Both return false with errno set when the flags cannot be changed.
bool setNonBlocking(int fd, bool nonBlocking);
bool setCloseOnExec(int fd, bool closeOnExec = true);

// Whether the descriptor is in non-blocking mode (false when unknown).
bool isNonBlocking(int fd);

enum class Outcome { Done, Woken, TimedOut, Failed };

struct IoResult {
    Outcome outcome = Outcome::Done;
    int error = 0;     // errno when Failed; 0 otherwise (and for a send that moved no byte)
    size_t done = 0;   // bytes sent before the result
    bool ok() const { return outcome == Outcome::Done; }
};

// How often and how long a send that the kernel refused for lack of buffer
// memory (ENOBUFS) pauses and tries again before it fails; a send that moves
// bytes starts the count afresh.
struct NoBufferRetry {
    int attempts = 15;
    std::chrono::milliseconds pause{333};
};

// Sends all `length` bytes: MSG_NOSIGNAL is always added, EINTR repeats the
// call, EAGAIN waits for the socket to become writable and ENOBUFS pauses as
// `retry` says, all of it until `deadline` or the waker. With an
// `idleLimit`, a send during which not one byte moves for that long also
// ends TimedOut (a slow peer that keeps taking bytes does not). A send that
// returns 0 for a non-empty rest fails with error 0. On failure errno is also
// set.
IoResult sendAll(int fd, const void* data, size_t length, int flags, const Waker* waker,
                 Deadline deadline = noDeadline, NoBufferRetry retry = {},
                 std::chrono::milliseconds idleLimit = std::chrono::milliseconds(0));

// sendAll for a message in up to `maxSendParts` pieces, gathered into as few
// system calls as the socket allows (one, when it has room).
constexpr int maxSendParts = 16;
IoResult sendAllParts(int fd, const iovec* parts, int count, int flags, const Waker* waker,
                      Deadline deadline = noDeadline, NoBufferRetry retry = {},
                      std::chrono::milliseconds idleLimit = std::chrono::milliseconds(0));

// Connects `fd` to `address`: non-blocking connect, then a wait for the
// socket to become writable and its SO_ERROR. The socket is left in the
// blocking mode it had on entry, so a caller that wants a non-blocking socket
// sets that first. Failed carries the connect error (errno is set too).
IoResult connectWithDeadline(int fd, const sockaddr* address, socklen_t length, Deadline deadline,
                             const Waker* waker);

// Who is on the other end of a local socket.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // The primary group first, then the peer's supplementary groups. Kernels
    // without SO_PEERGROUPS (before 4.13) give the primary group only.
    std::vector<gid_t> groups;
};

// Empty with errno set when the descriptor is no local socket or the
// credentials cannot be read.
std::optional<PeerCredentials> peerCredentials(int fd);

}  // namespace os
