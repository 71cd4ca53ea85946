/*
 * Opens a non-blocking listening stream socket (TCP, a local path, or one handed over) and runs
 * the loop that accepts from it. run waits for readiness or the waker, accepts one peer at a time
 * through acceptOne and hands each connection to the handler. acceptOne sorts failures into three
 * kinds: ones that pass with a single peer, shortages of descriptors or memory that back off
 * through the shared AcceptPause, and failures that end the loop. Shortages are counted
 * atomically, so another thread can read the total.
 */
#include "os/Acceptor.h"

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "os/Local.h"

namespace os {

namespace {

// Returns 0, or the errno of whichever of bind and listen failed. listen is not tried after a
// failed bind.
int bindAndListen(Fd& socket, const sockaddr* address, socklen_t length, int backlog) {
    if (bind(socket.get(), address, length) != 0 || listen(socket.get(), backlog) != 0) return errno;
    return 0;
}

}  // namespace

IoResult Acceptor::listenTcp(const sockaddr* address, socklen_t length, const TcpOptions& options) {
    // The old listener is dropped first, so any failure leaves the acceptor closed. The new socket
    // is kept only once it is listening.
    listener.reset();
    // Non-blocking, so that a peer gone between the wait and the accept does
    // not block the thread; accepted sockets do not inherit the mode.
    Opened opened = openSocket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK);
    if (!opened.ok()) return opened.result;
    Fd socket = std::move(opened.fd);
    const int one = 1;
    const int v6Only = options.v6Only ? 1 : 0;
    if (options.reuseAddress && setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return IoResult::failed(errno);
    // IPV6_V6ONLY is set either way, so the dual-stack choice does not depend on the system
    // default.
    if (address->sa_family == AF_INET6 &&
        setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0)
        return IoResult::failed(errno);
    if (const int err = bindAndListen(socket, address, length, options.backlog)) return IoResult::failed(err);
    listener = std::move(socket);
    return IoResult{};
}

IoResult Acceptor::listenLocal(const std::string& path, int backlog) {
    listener.reset();
    Opened socket = openLocalStream();
    if (!socket.ok()) return socket.result;
    IoResult r = bindLocal(socket.fd.get(), path);
    if (r.ok()) r = listenOn(socket.fd.get(), backlog);
    if (!r.ok()) return r;
    listener = std::move(socket.fd);
    return IoResult{};
}

IoResult Acceptor::adopt(Fd listening) {
    listener.reset();
    if (!listening.valid()) return IoResult::failed(EBADF);
    if (IoResult set = setNonBlocking(listening.get(), true); !set.ok()) return set;
    listener = std::move(listening);
    return IoResult{};
}

uint16_t Acceptor::localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (!listener.valid() || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

namespace {

// Errors of one peer or of a passing shortage: the listener itself is fine.
bool skipsOnePeer(int err) {
    switch (err) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        // Network errors pending on the new connection (accept(2)).
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

}  // namespace

bool AcceptPause::isShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The first shortage of a pause waits `first` and sets began; each later one doubles the wait up
// to `longest`: 50, 100, 200, 400, 800, 1000, 1000 ms. resumed() sets the wait back to 0, so the
// next shortage begins a new pause.
std::chrono::milliseconds AcceptPause::next(bool& began) {
    began = wait.count() == 0;
    wait = began ? first : std::min(wait * 2, longest);
    return wait;
}

Acceptor::Accepted Acceptor::acceptOne(bool nonBlocking) {
    Accepted accepted;
    socklen_t peerLength = sizeof accepted.peer.storage;
    const int connection = accept4(listener.get(), reinterpret_cast<sockaddr*>(&accepted.peer.storage), &peerLength,
                                   SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (connection >= 0) {
        accepted.connection.reset(connection);
        // The kernel reports the full address length, which may exceed what was stored. The length
        // is clamped to the storage, so callers never read past it.
        accepted.peer.length = std::min<socklen_t>(peerLength, sizeof accepted.peer.storage);
        // Any accepted peer ends a running pause.
        shortage.resumed();
        return accepted;
    }
    accepted.error = errno;
    accepted.passing = skipsOnePeer(accepted.error);
    if (!accepted.passing && AcceptPause::isShortage(accepted.error)) {
        shortageCount.fetch_add(1, std::memory_order_relaxed);
        accepted.pause = shortage.next(accepted.pauseBegan);
    }
    // errno is restored from the saved error, so a caller checking it after the call sees the
    // accept's failure.
    errno = accepted.error;
    return accepted;
}

IoResult Acceptor::run(const Waker* waker, const Handler& handler, const PauseHandler& onPause) {
    waitFailed = false;
    const IoResult stopped{Outcome::Woken, 0, 0};
    if (!listener.valid()) return IoResult::failed(EBADF);
    // True when the wait was woken: the caller wants to stop.
    auto pause = [&](std::chrono::milliseconds wait, bool began, int err) {
        if (began && onPause) onPause(err);
        return sleepFor(waker, wait) == WaitResult::Woken;
    };
    for (;;) {
        // Waits without a timeout; only readiness, the waker or a wait error ends it.
        const WaitResult wait = waitFor(listener.get(), POLLIN, waker, forever);
        if (wait == WaitResult::Woken) return stopped;
        if (wait != WaitResult::Ready) {
            // A failing wait that leaves errno at 0 is reported as EIO, so the result never
            // carries 0 as a failure.
            const int err = errno != 0 ? errno : EIO;
            // Shortages met during the wait back off through the same AcceptPause as those of the
            // accept, so onPause is told once per pause either way.
            if (AcceptPause::isShortage(err)) {
                shortageCount.fetch_add(1, std::memory_order_relaxed);
                bool began = false;
                const std::chrono::milliseconds next = shortage.next(began);
                if (pause(next, began, err)) return stopped;
                continue;
            }
            waitFailed = true;
            return IoResult::failed(err);
        }
        Accepted accepted = acceptOne();
        if (accepted.connection.valid()) {
            handler(std::move(accepted.connection), accepted.peer.get(), accepted.peer.length);
            continue;
        }
        // Passing errors retry on the next readiness, and a shortage sleeps and then retries. Any
        // other error ends the loop with that errno.
        if (accepted.passing) continue;
        if (accepted.pause.count() > 0) {
            if (pause(accepted.pause, accepted.pauseBegan, accepted.error)) return stopped;
            continue;
        }
        return IoResult::failed(accepted.error);
    }
}

}  // namespace os
