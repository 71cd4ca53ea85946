#include "os/Acceptor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace os {

namespace {

int bindAndListen(Fd& socket, const sockaddr* address, socklen_t length, int backlog) {
    if (bind(socket.get(), address, length) != 0 || listen(socket.get(), backlog) != 0) return errno;
    return 0;
}

}  // namespace

int Acceptor::listenTcp(const sockaddr* address, socklen_t length, const TcpOptions& options) {
    listener.reset();
    // Non-blocking, so that a peer gone between the wait and the accept does
    // not block the thread; accepted sockets do not inherit the mode.
    Fd socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return errno;
    const int one = 1;
    const int v6Only = options.v6Only ? 1 : 0;
    if (options.reuseAddress && setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return errno;
    if (address->sa_family == AF_INET6 &&
        setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0)
        return errno;
    if (const int err = bindAndListen(socket, address, length, options.backlog)) return err;
    listener = std::move(socket);
    return 0;
}

int Acceptor::listenLocal(const std::string& path, int backlog) {
    listener.reset();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.data(), path.size());
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return errno;
    if (const int err = bindAndListen(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address, backlog))
        return err;
    listener = std::move(socket);
    return 0;
}

uint16_t Acceptor::localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (!listener.valid() || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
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
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool AcceptPause::isShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

std::chrono::milliseconds AcceptPause::next(bool& began) {
    began = wait.count() == 0;
    wait = began ? first : std::min(wait * 2, longest);
    return wait;
}

int Acceptor::run(const Waker* waker, const Handler& handler, const PauseHandler& onPause) {
    waitFailed = false;
    if (!listener.valid()) return EBADF;
    AcceptPause shortage;
    // True when the wait was woken: the caller wants to stop.
    auto pause = [&](int err) {
        shortageCount.fetch_add(1, std::memory_order_relaxed);
        bool began = false;
        const std::chrono::milliseconds wait = shortage.next(began);
        if (began && onPause) onPause(err);
        return sleepFor(waker, wait) == WaitResult::Woken;
    };
    for (;;) {
        const WaitResult wait = waitFor(listener.get(), POLLIN, waker, forever);
        if (wait == WaitResult::Woken) return 0;
        if (wait != WaitResult::Ready) {
            const int err = errno != 0 ? errno : EIO;
            if (AcceptPause::isShortage(err)) {
                if (pause(err)) return 0;
                continue;
            }
            waitFailed = true;
            return err;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int connection =
            accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (connection < 0) {
            const int err = errno;
            if (skipsOnePeer(err)) continue;
            if (AcceptPause::isShortage(err)) {
                if (pause(err)) return 0;
                continue;
            }
            return err;
        }
        shortage.resumed();
        handler(Fd(connection), reinterpret_cast<const sockaddr*>(&peer), peerLength);
    }
}

}  // namespace os
