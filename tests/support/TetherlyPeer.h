// The server's end of a Tetherly peer link, for tests: an ENet host on a UDP
// socket the test made (or the rendezvous punched) that relays the link's
// packets to and from a byte stream. With the stream connected to the
// scripted test server (kxserver.py, TLS or plain), the client meets the
// server protocol over the link exactly as a real server would serve it.
// Written against ENet alone: it shares no code with the client's link.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Mutex.h"
#include "base/WorkerThread.h"

namespace kxtest {

class TetherlyPeer {
public:
    struct Options {
        // The UDP socket to run on (taken over, closed by stop()).
        int udpSocket = -1;
        // The client's end of the path.
        sockaddr_in clientAddress{};
        // True: this end opens the link (the client waits, its role 1);
        // false: this end waits for the client's connect (the client's role 0).
        bool connect = false;
        // The relayed stream (taken over): link packets are written to it,
        // and what it delivers goes out as link packets of at most `chunk`
        // bytes. At its end the link is disconnected; at the link's end its
        // sending side is shut down.
        int streamFd = -1;
        size_t chunk = 16384;
    };

    TetherlyPeer() = default;
    ~TetherlyPeer() { stop(); }
    TetherlyPeer(const TetherlyPeer&) = delete;
    TetherlyPeer& operator=(const TetherlyPeer&) = delete;

    // False (with error()) when the host could not be made.
    bool start(const Options& options);
    // Ends the relay at once, without a link disconnect (the peer vanishes).
    void stop();

    // Waits (bounded) until the link is connected / has been disconnected.
    bool waitConnected(std::chrono::milliseconds timeout) EXCLUDES(lock);
    bool waitDisconnected(std::chrono::milliseconds timeout) EXCLUDES(lock);
    // Packets and bytes received from the client.
    size_t packetsReceived() EXCLUDES(lock);
    size_t bytesReceived() EXCLUDES(lock);
    const std::string& error() const { return lastError; }

    // A TCP connection to 127.0.0.1:port (for a stream to kxserver.py); -1
    // on failure.
    static int connectTcp(int port);
    // A UDP socket bound to an ephemeral port of 127.0.0.1 and its address.
    static int loopbackUdp(sockaddr_in& address);

private:
    void run(WorkerThread& self);
    void note(bool connectedNow, bool disconnectedNow, size_t packetBytes) EXCLUDES(lock);

    Options options;
    void* host = nullptr;  // the ENet host, the relay thread's own while it runs
    WorkerThread relay;
    std::string lastError;

    Mutex lock;
    CondVar changed;
    bool connected GUARDED_BY(lock) = false;
    bool disconnected GUARDED_BY(lock) = false;
    size_t packets GUARDED_BY(lock) = 0;
    size_t bytes GUARDED_BY(lock) = 0;
};

}  // namespace kxtest
