#include "os/Socket.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59  // Linux 4.13
#endif

namespace os {

namespace {

// Sets or clears one bit of the flags that `get` reads and `set` writes.
IoResult changeFlag(int fd, int get, int set, int bit, bool on) {
    const int flags = fcntl(fd, get, 0);
    if (flags < 0) return IoResult::failed(errno);
    const int wanted = on ? flags | bit : flags & ~bit;
    if (wanted != flags && fcntl(fd, set, wanted) != 0) return IoResult::failed(errno);
    return {};
}

}  // namespace

IoResult setNonBlocking(int fd, bool nonBlocking) { return changeFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, nonBlocking); }

IoResult setCloseOnExec(int fd, bool closeOnExec) { return changeFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, closeOnExec); }

bool isNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK);
}

IoResult IoResult::failed(int error, size_t done) {
    errno = error;
    return IoResult{Outcome::Failed, error, done};
}

namespace {

IoResult failed(int error, size_t done = 0) { return IoResult::failed(error, done); }

// The result of a wait that did not end with the descriptor ready.
IoResult notReady(WaitResult wait, size_t done) {
    if (wait == WaitResult::Woken) return IoResult{Outcome::Woken, 0, done};
    if (wait == WaitResult::TimedOut) return IoResult{Outcome::TimedOut, 0, done};
    return failed(errno, done);
}

}  // namespace

Opened openSocket(int family, int type, int protocol) {
    Opened opened;
    opened.fd.reset(::socket(family, type | SOCK_CLOEXEC, protocol));
    if (!opened.fd.valid()) opened.result = failed(errno);
    return opened;
}

SocketPair socketPair() {
    SocketPair pair;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        pair.result = failed(errno);
        return pair;
    }
    pair.first.reset(ends[0]);
    pair.second.reset(ends[1]);
    return pair;
}

IoResult shutdownSocket(int fd, Direction which) {
    const int how = which == Direction::Receive ? SHUT_RD : which == Direction::Send ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(fd, how) != 0) return failed(errno);
    return IoResult{};
}

bool peerHasHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

SocketAddress::SocketAddress(const sockaddr* address, socklen_t size) {
    if (!address || size == 0) return;
    length = std::min<socklen_t>(size, sizeof storage);
    std::memcpy(&storage, address, length);
}

namespace {

// getpeername or getsockname into an address.
template <class Call>
SocketAddress addressBy(Call call, int fd) {
    SocketAddress address;
    socklen_t length = sizeof address.storage;
    if (call(fd, reinterpret_cast<sockaddr*>(&address.storage), &length) != 0) return SocketAddress();
    address.length = std::min<socklen_t>(length, sizeof address.storage);
    return address;
}

}  // namespace

SocketAddress peerAddress(int fd) { return addressBy(::getpeername, fd); }

SocketAddress localAddress(int fd) { return addressBy(::getsockname, fd); }

namespace {

// recvmsg until bytes (or an end) come, waiting between tries as receive says.
IoResult receiveMessage(int fd, msghdr& message, int flags, const Waker* waker, Deadline deadline) {
    for (;;) {
        const ssize_t n = ::recvmsg(fd, &message, flags);
        if (n >= 0) return IoResult{Outcome::Done, 0, static_cast<size_t>(n)};
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return failed(err);
        if (deadline == noWait) return IoResult{Outcome::TimedOut, 0, 0};
        const WaitResult wait = waitUntil(fd, POLLIN, waker, deadline);
        if (wait != WaitResult::Ready) return notReady(wait, 0);
    }
}

}  // namespace

IoResult receive(int fd, void* buffer, size_t length, int flags, const Waker* waker, Deadline deadline) {
    iovec part{buffer, length};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return receiveMessage(fd, message, flags, waker, deadline);
}

IoResult receiveParts(int fd, iovec* parts, int count, int flags, const Waker* waker, Deadline deadline) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    return receiveMessage(fd, message, flags, waker, deadline);
}

IoResult sendOnce(int fd, const void* data, size_t length, int flags) {
    for (;;) {
        const ssize_t n = ::send(fd, data, length, flags | MSG_NOSIGNAL);
        if (n >= 0) return IoResult{Outcome::Done, 0, static_cast<size_t>(n)};
        if (errno != EINTR) return failed(errno);
    }
}

IoResult receiveFrom(int fd, void* buffer, size_t length, int flags, SocketAddress& source, const Waker* waker,
                     Deadline deadline) {
    iovec part{buffer, length};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    source = SocketAddress();
    message.msg_name = &source.storage;
    message.msg_namelen = sizeof source.storage;
    const IoResult r = receiveMessage(fd, message, flags, waker, deadline);
    if (r.ok()) source.length = std::min<socklen_t>(message.msg_namelen, sizeof source.storage);
    return r;
}

IoResult sendTo(int fd, const void* data, size_t length, const SocketAddress& to, int flags) {
    for (;;) {
        const ssize_t n = ::sendto(fd, data, length, flags | MSG_NOSIGNAL, to.get(), to.length);
        if (n >= 0) return IoResult{Outcome::Done, 0, static_cast<size_t>(n)};
        if (errno != EINTR) return failed(errno);
    }
}

IoResult sendAll(int fd, const void* data, size_t length, int flags, const Waker* waker, Deadline deadline,
                 NoBufferRetry retry, std::chrono::milliseconds idleLimit) {
    const iovec part{const_cast<void*>(data), length};
    return sendAllParts(fd, &part, 1, flags, waker, deadline, retry, idleLimit);
}

IoResult sendAllParts(int fd, const iovec* parts, int count, int flags, const Waker* waker, Deadline deadline,
                      NoBufferRetry retry, std::chrono::milliseconds idleLimit) {
    if (count < 0 || count > maxSendParts) return failed(EINVAL);
    // A private copy of the list, advanced past what the socket took.
    iovec rest[maxSendParts];
    size_t length = 0;
    for (int i = 0; i < count; ++i) {
        rest[i] = parts[i];
        length += parts[i].iov_len;
    }
    int first = 0;
    size_t sent = 0;
    int noBufferPauses = 0;
    // When bytes last moved, read only once a wait comes: a send that never
    // waits reads no clock.
    Deadline lastProgress{};
    bool progressed = true;
    // The earlier of the caller's deadline and the end of the idle limit.
    const auto limitNow = [&] {
        if (idleLimit.count() <= 0) return deadline;
        if (progressed) {
            lastProgress = Clock::now();
            progressed = false;
        }
        return std::min(deadline, lastProgress + idleLimit);
    };
    while (sent < length) {
        while (first < count && rest[first].iov_len == 0) ++first;
        msghdr header{};
        header.msg_iov = rest + first;
        header.msg_iovlen = static_cast<size_t>(count - first);
        const ssize_t n = ::sendmsg(fd, &header, flags | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            for (size_t taken = static_cast<size_t>(n); taken > 0 && first < count;) {
                const size_t step = std::min(taken, rest[first].iov_len);
                rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + step;
                rest[first].iov_len -= step;
                taken -= step;
                if (rest[first].iov_len == 0) ++first;
            }
            noBufferPauses = 0;
            progressed = true;
            continue;
        }
        if (n == 0) return failed(0, sent);
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const WaitResult wait = waitUntil(fd, POLLOUT, waker, limitNow());
            if (wait != WaitResult::Ready) return notReady(wait, sent);
            continue;
        }
        if (err == ENOBUFS && noBufferPauses < retry.attempts) {
            ++noBufferPauses;
            const Deadline limit = limitNow();
            const Deadline pauseEnd = std::min(limit, deadlineIn(retry.pause));
            const WaitResult wait = waitUntil(-1, 0, waker, pauseEnd);
            if (wait == WaitResult::Woken || wait == WaitResult::Failed) return notReady(wait, sent);
            if (limit != noDeadline && Clock::now() >= limit) return notReady(WaitResult::TimedOut, sent);
            continue;
        }
        return failed(err, sent);
    }
    return IoResult{Outcome::Done, 0, sent};
}

IoResult connectWithDeadline(int fd, const sockaddr* address, socklen_t length, Deadline deadline, const Waker* waker) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return failed(errno);
    const bool wasBlocking = !(flags & O_NONBLOCK);
    if (wasBlocking && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed(errno);

    IoResult result;
    if (::connect(fd, address, length) != 0) {
        const int err = errno;
        // An interrupted non-blocking connect goes on in the background
        // like one in progress.
        if (err != EINPROGRESS && err != EINTR) {
            result = failed(err);
        } else {
            const WaitResult wait = waitUntil(fd, POLLOUT, waker, deadline);
            if (wait != WaitResult::Ready) {
                result = notReady(wait, 0);
            } else {
                int soError = 0;
                socklen_t soLength = sizeof soError;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0)
                    result = failed(errno);
                else if (soError != 0)
                    result = failed(soError);
            }
        }
    }
    if (wasBlocking && fcntl(fd, F_SETFL, flags) != 0 && result.ok()) result = failed(errno);
    if (result.outcome == Outcome::Failed) errno = result.error;
    return result;
}

PeerCredentials peerCredentials(int fd) {
    PeerCredentials peer;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        peer.result = IoResult::failed(errno);
        return peer;
    }
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.groups.push_back(cred.gid);

    // The kernel says how much room the list needs when it is too small; the
    // peer's groups are fixed at connect time, so a second try fits.
    std::vector<gid_t> groups(16);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            for (gid_t g : groups)
                if (std::find(peer.groups.begin(), peer.groups.end(), g) == peer.groups.end()) peer.groups.push_back(g);
            return peer;
        }
        if (errno != ERANGE) break;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    // Older kernels (ENOPROTOOPT) and any other refusal of the list leave the
    // primary group only.
    return peer;
}

}  // namespace os
