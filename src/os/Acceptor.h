// A listening stream socket and the body of the thread that accepts on it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "os/Fd.h"
#include "os/Socket.h"
#include "os/Waker.h"

namespace os {

// The pause of an accept loop that ran out of descriptors or memory: the
// pending peer stays in the backlog, the loop waits, then tries again, each
// wait twice the last up to a longest one. One pause lasts from the first
// shortage until an accept works again, so it is told once, however many
// tries it takes.
class AcceptPause {
public:
    static constexpr std::chrono::milliseconds first{50};
    static constexpr std::chrono::milliseconds longest{1000};

    // EMFILE, ENFILE, ENOBUFS and ENOMEM.
    static bool isShortage(int err);

    // After a shortage: how long to wait before the next try. `began` is set
    // when this shortage starts a pause (the one to tell).
    std::chrono::milliseconds next(bool& began);
    // After an accept that worked: the pause, if any, is over.
    void resumed() { wait = std::chrono::milliseconds(0); }
    bool paused() const { return wait.count() > 0; }

private:
    std::chrono::milliseconds wait{0};
};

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
    // Told the errno once when accepting pauses for want of descriptors or
    // memory (see AcceptPause); accepting resumes by itself, and the next
    // shortage after an accept that worked is a new pause.
    using PauseHandler = std::function<void(int err)>;

    // Listen on a TCP address (AF_INET or AF_INET6). Done, or Failed with
    // the errno of the step that failed; a failure leaves the acceptor closed.
    IoResult listenTcp(const sockaddr* address, socklen_t length, const TcpOptions& options);
    // Listen on a local socket path; an existing file at the path is the
    // caller's to judge and remove (EADDRINUSE).
    IoResult listenLocal(const std::string& path, int backlog = SOMAXCONN);
    // Takes a socket that listens already (made in steps of the caller's,
    // see Local.h); it is made non-blocking. Done, or Failed with the errno
    // (the acceptor then stays closed).
    IoResult adopt(Fd listening);

    bool listening() const { return listener.valid(); }
    int fd() const { return listener.get(); }
    // The bound TCP port (useful after binding port 0); 0 when unknown.
    uint16_t localPort() const;

    // Accepts until the waker is signalled (Woken) or accepting fails
    // (Failed, with the errno). A peer that went away before it was accepted, a
    // network error the kernel passed on with it and interrupted calls are no
    // failures; running out of descriptors or memory pauses and retries.
    // Runs on the listening thread.
    IoResult run(const Waker* waker, const Handler& handler, const PauseHandler& onPause = {});
    // What one accept came to, for a caller that waits on the listener among
    // other descriptors of its own instead of calling run.
    struct Accepted {
        Fd connection;  // close-on-exec; valid when a peer was accepted
        SocketAddress peer;
        int error = 0;  // else the errno; 0 when no peer was waiting
        // The error ended only this try (a peer gone before it was accepted,
        // a network error passed on with it, a signal, nobody waiting): the
        // next readiness is tried as usual.
        bool passing = false;
        // A shortage of descriptors or memory (see AcceptPause): accept
        // again after this long; `pauseBegan` when this one starts the pause
        // (the one to tell).
        std::chrono::milliseconds pause{0};
        bool pauseBegan = false;
    };
    // Accepts one waiting peer without waiting. `nonBlocking` gives the
    // connection that mode; otherwise it is blocking. An accept that works
    // ends a pause.
    Accepted acceptOne(bool nonBlocking = false);

    // After run failed: whether the wait for a peer failed rather than the
    // accept itself.
    bool failedInWait() const { return waitFailed; }
    // Tries that met a shortage, over the acceptor's life.
    uint64_t shortages() const { return shortageCount.load(std::memory_order_relaxed); }

    void close() { listener.reset(); }

private:
    Fd listener;
    AcceptPause shortage;
    bool waitFailed = false;
    std::atomic<uint64_t> shortageCount{0};
};

}  // namespace os
