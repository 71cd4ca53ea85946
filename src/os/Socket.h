// Socket chores of any address family: descriptor set-up, addresses, and the
// operations that may block, each bounded by a deadline and ended at once by
// a waker. The IP chores are in Net.h, the local and kernel sockets' in
// Local.h. Every chore tells its result as an IoResult (a descriptor it opens
// comes with one, in an Opened).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "os/Fd.h"
#include "os/Waker.h"

namespace os {

// Whether the descriptor is in non-blocking mode (false when unknown).
bool isNonBlocking(int fd);

enum class Outcome { Done, Woken, TimedOut, Failed };

struct IoResult {
    Outcome outcome = Outcome::Done;
    int error = 0;    // errno when Failed; 0 otherwise (and for a send that moved no byte)
    size_t done = 0;  // bytes sent or received before the result
    bool ok() const { return outcome == Outcome::Done; }

    // Failed with `error`; errno is set to it too.
    static IoResult failed(int error, size_t done = 0);
};

// A descriptor a chore opened: valid exactly when the result is Done.
struct Opened {
    Fd fd;
    IoResult result;
    bool ok() const { return result.ok(); }
};

// Done, or Failed when the flags cannot be changed.
IoResult setNonBlocking(int fd, bool nonBlocking);
IoResult setCloseOnExec(int fd, bool closeOnExec = true);

// A socket of `family` and `type` (SOCK_NONBLOCK may be added), always
// close-on-exec.
Opened openSocket(int family, int type, int protocol = 0);

// The two connected ends of a local stream socket pair, close-on-exec.
struct SocketPair {
    Fd first, second;
    IoResult result;
    bool ok() const { return result.ok(); }
};
SocketPair socketPair();

// Which way shutdown ends a connected socket.
enum class Direction { Receive, Send, Both };
// Ends one or both directions; a blocked receive or send on another thread
// returns. The descriptor stays open.
IoResult shutdownSocket(int fd, Direction which = Direction::Both);
// Whether the other end of a connected stream socket has ended its side or
// the connection is broken (what it sent before may still wait unread);
// never waits. False when that cannot be told.
bool peerHasHungUp(int fd);

// A socket address of any family, as the kernel gave it; empty (length 0)
// when there is none.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    SocketAddress() = default;
    SocketAddress(const sockaddr* address, socklen_t length);
    template <class Address>
    explicit SocketAddress(const Address& address)
        : SocketAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address) {}

    bool empty() const { return length == 0; }
    int family() const { return length > 0 ? storage.ss_family : AF_UNSPEC; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // The address as `Address` when it is of that family's size or more
    // (sockaddr_in for AF_INET); zeros otherwise.
    template <class Address>
    Address as() const {
        Address out{};
        if (length >= sizeof out) std::memcpy(&out, &storage, sizeof out);
        return out;
    }
};

// The address of the other end, and the one the socket is bound to; empty
// (errno set) when the socket has none.
SocketAddress peerAddress(int fd);
SocketAddress localAddress(int fd);

// A deadline that has always passed: a receive or send with it takes what is
// there (or what fits) and never waits.
constexpr Deadline noWait = Deadline::min();

// One receive that waits for bytes until `deadline` or the waker: Done with
// the count in `done` (0: the stream ended, or an empty datagram); EINTR
// repeats the call. A receive that finds nothing on a socket in non-blocking
// mode (or with MSG_DONTWAIT) waits for it; with `noWait` it ends TimedOut at
// once. A blocking socket blocks in the call as it would anyway.
IoResult receive(int fd, void* buffer, size_t length, int flags, const Waker* waker = nullptr,
                 Deadline deadline = noDeadline);
// receive into several pieces, filled in order, as one call.
IoResult receiveParts(int fd, iovec* parts, int count, int flags, const Waker* waker = nullptr,
                      Deadline deadline = noDeadline);
// One send call that takes what fits: Done with the count sent, or Failed
// with errno (EAGAIN when a non-blocking socket has no room). MSG_NOSIGNAL
// is added and EINTR repeats the call.
IoResult sendOnce(int fd, const void* data, size_t length, int flags);
// receive for a datagram socket, with the address it came from in `source`.
IoResult receiveFrom(int fd, void* buffer, size_t length, int flags, SocketAddress& source,
                     const Waker* waker = nullptr, Deadline deadline = noDeadline);
// Sends one datagram to `to`, whole or not at all (a datagram is never cut);
// MSG_NOSIGNAL is added and EINTR repeats the call.
IoResult sendTo(int fd, const void* data, size_t length, const SocketAddress& to, int flags = 0);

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
IoResult sendAll(int fd, const void* data, size_t length, int flags, const Waker* waker, Deadline deadline = noDeadline,
                 NoBufferRetry retry = {}, std::chrono::milliseconds idleLimit = std::chrono::milliseconds(0));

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
IoResult connectWithDeadline(int fd, const sockaddr* address, socklen_t length, Deadline deadline, const Waker* waker);

// Who is on the other end of a local socket; the ids are valid exactly when
// the result is Done.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // The primary group first, then the peer's supplementary groups. Kernels
    // without SO_PEERGROUPS (before 4.13) give the primary group only.
    std::vector<gid_t> groups;
    IoResult result;
    bool ok() const { return result.ok(); }
};

// Failed when the descriptor is no local socket or the credentials cannot be
// read.
PeerCredentials peerCredentials(int fd);

}  // namespace os
