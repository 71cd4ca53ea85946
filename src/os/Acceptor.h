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
    // Told the errno each time accepting pauses for want of descriptors or
    // memory; accepting resumes by itself after the pause.
    using PauseHandler = std::function<void(int err)>;

    // Pauses after running out of descriptors or memory: the first, and the
    // longest, doubling in between. The pending peer stays in the backlog.
    static constexpr int firstPauseMs = 50;
    static constexpr int longestPauseMs = 1000;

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
    // (returns the errno). A peer that went away before it was accepted, a
    // network error the kernel passed on with it and interrupted calls are no
    // failures; running out of descriptors or memory pauses and retries.
    // Runs on the listening thread.
    int run(const Waker* waker, const Handler& handler, const PauseHandler& onPause = {});
    // After run failed: whether the wait for a peer failed rather than the
    // accept itself.
    bool failedInWait() const { return waitFailed; }

    void close() { listener.reset(); }

private:
    Fd listener;
    bool waitFailed = false;
};

}  // namespace os
