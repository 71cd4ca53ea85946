// A listening stream socket and the body of the thread that accepts on it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "os/Fd.h"
#include "os/Waker.h"

namespace os {

class Acceptor {
public:
    struct TcpOptions {
        bool reuseAddress = true;
        // For an IPv6 address: true accepts IPv6 peers only, false IPv4 peers too.
        bool v6Only = false;
        int backlog = SOMAXCONN;
    };

    // Gets each accepted connection (close-on-exec, blocking) and its peer
    // address; the descriptor is the handler's from then on.
    using Handler = std::function<void(Fd connection, const sockaddr* peer, socklen_t peerLength)>;

    // Listen on a TCP address (AF_INET or AF_INET6). 0 on success, else the
    // errno of the step that failed; a failure leaves the acceptor closed.
    int listenTcp(const sockaddr* address, socklen_t length, const TcpOptions& options);
    // Listen on a local socket path; an existing file at the path is the
    // caller's to judge and remove (EADDRINUSE).
    int listenLocal(const std::string& path, int backlog = SOMAXCONN);

    bool listening() const { return listener.valid(); }
    int fd() const { return listener.get(); }
    // The bound TCP port (useful after binding port 0); 0 when unknown.
    uint16_t localPort() const;

    // Accepts until the waker is signalled (returns 0) or accepting fails
    // (returns the errno). A peer that went away before it was accepted and
    // interrupted calls are no failures. Runs on the listening thread.
    int run(const Waker* waker, const Handler& handler);

    void close() { listener.reset(); }

private:
    Fd listener;
};

}  // namespace os
