/*
 * Relays between an ENet link and a byte stream on a worker thread. start swaps the given UDP
 * socket into a new ENet host and launches run. run alternates between draining ENet events and
 * polling the UDP socket, the thread's waker and the stream. Link packets are counted and then
 * written to the stream, and stream reads go out as reliable packets on channel 0. note publishes
 * connect, disconnect and receive under the mutex and wakes waitConnected and waitDisconnected,
 * and stop joins the thread before destroying the host and closing descriptors.
 */
#include "support/TetherlyPeer.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kxtest {

namespace {

// How often the relay lets ENet resend and ping while nothing arrives.
constexpr int serviceCadenceMs = 20;

// Casts the opaque host pointer kept by the class back to its ENet type.
ENetHost* hostOf(void* host) { return static_cast<ENetHost*>(host); }

// Writes all of it, waiting for room; false when the stream failed or a
// stop was requested.
bool writeAll(int fd, const uint8_t* data, size_t length, const WorkerThread& self) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        // A zero return, EAGAIN or EINTR falls through to waiting; any other error ends the write.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // Watching the waker too lets a stop request end this otherwise unbounded wait (timeout
        // -1).
        pollfd fds[2] = {{fd, POLLOUT, 0}, {self.waker().get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (self.stopRequested()) return false;
    }
    return true;
}

}  // namespace

int TetherlyPeer::loopbackUdp(sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Port 0 makes bind pick an ephemeral port; getsockname then writes the bound port back into
    // address.
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int TetherlyPeer::connectTcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool TetherlyPeer::start(const Options& given) {
    // Stopping first allows restarting, and it closes descriptors from the previous options before
    // they are overwritten.
    stop();
    options = given;
    if (enet_initialize() != 0) {
        lastError = "enet_initialize failed";
        return false;
    }
    // One peer slot and one channel; zero bandwidth limits mean unlimited in ENet.
    ENetHost* made = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!made) {
        lastError = "enet_host_create failed";
        return false;
    }
    // Runs on the given socket instead of one of ENet's own.
    enet_socket_destroy(made->socket);
    made->socket = options.udpSocket;
    enet_socket_set_option(made->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_get_address(made->socket, &made->address);
    // The host owns the socket now, so enet_host_destroy closes it and stop must not close it
    // again.
    options.udpSocket = -1;
    host = made;
    // A nonblocking stream keeps a read in run from stalling the service loop.
    if (options.streamFd >= 0) fcntl(options.streamFd, F_SETFL, fcntl(options.streamFd, F_GETFL) | O_NONBLOCK);
    {
        MutexLock guard(lock);
        // Reset under the lock because waiters and the counters may be read from other threads.
        connected = disconnected = false;
        packets = bytes = 0;
    }
    if (!relay.start("relay", [this](WorkerThread& self) { run(self); })) {
        lastError = "no relay thread";
        enet_host_destroy(made);
        host = nullptr;
        return false;
    }
    return true;
}

void TetherlyPeer::stop() {
    // The thread is joined first because run uses the host until it returns.
    relay.stopAndJoin();
    if (host) enet_host_destroy(hostOf(host));
    host = nullptr;
    if (options.streamFd >= 0) ::close(options.streamFd);
    options.streamFd = -1;
    if (options.udpSocket >= 0) ::close(options.udpSocket);
    options.udpSocket = -1;
}

void TetherlyPeer::note(bool connectedNow, bool disconnectedNow, size_t packetBytes) {
    MutexLock guard(lock);
    if (connectedNow) connected = true;
    if (disconnectedNow) disconnected = true;
    // size_t(-1) means no packet; a zero-length packet still counts as one packet of 0 bytes.
    if (packetBytes != static_cast<size_t>(-1)) {
        ++packets;
        bytes += packetBytes;
    }
    changed.notifyAll();
}

void TetherlyPeer::run(WorkerThread& self) {
    ENetHost* const h = hostOf(host);
    ENetPeer* peer = nullptr;
    if (options.connect) {
        // ENetAddress takes the IPv4 address in network order but the port in host order, so only
        // the port is converted.
        ENetAddress address{options.clientAddress.sin_addr.s_addr, ntohs(options.clientAddress.sin_port)};
        // When waiting instead, peer stays null until a CONNECT event supplies it.
        peer = enet_host_connect(h, &address, 1, 0);
    }
    const size_t none = static_cast<size_t>(-1);
    bool linkUp = false;
    bool streamOpen = options.streamFd >= 0;
    std::vector<uint8_t> buffer(options.chunk);
    while (!self.stopRequested()) {
        ENetEvent event;
        int r;
        // A zero timeout drains pending events without blocking; the blocking happens in poll
        // below.
        while ((r = enet_host_service(h, &event, 0)) > 0) {
            switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT:
                    peer = event.peer;
                    linkUp = true;
                    note(true, false, none);
                    break;
                case ENET_EVENT_TYPE_RECEIVE: {
                    const size_t length = event.packet->dataLength;
                    // Counted before it is passed on: whoever read it from the
                    // stream finds it counted.
                    note(false, false, length);
                    const bool ok =
                        options.streamFd < 0 || writeAll(options.streamFd, event.packet->data, length, self);
                    enet_packet_destroy(event.packet);
                    // A failed or stopped write ends the relay thread without a link disconnect.
                    if (!ok) return;
                    break;
                }
                case ENET_EVENT_TYPE_DISCONNECT:
                    linkUp = false;
                    // Half-closing lets the stream's reader see end of stream.
                    if (options.streamFd >= 0) shutdown(options.streamFd, SHUT_WR);
                    note(false, true, none);
                    break;
                case ENET_EVENT_TYPE_NONE: break;
            }
        }
        if (r < 0) return;
        pollfd fds[3] = {{h->socket, POLLIN, 0}, {self.waker().get(), POLLIN, 0}, {options.streamFd, POLLIN, 0}};
        // The stream is read only while the link is up and the stream has not ended, so its data
        // waits until there is a peer to send it to.
        const nfds_t count = (linkUp && streamOpen) ? 3 : 2;
        // The 20 ms timeout keeps ENet's resend and ping timers running while idle.
        if (poll(fds, count, serviceCadenceMs) < 0 && errno != EINTR) return;
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(options.streamFd, buffer.data(), buffer.size());
            if (n > 0) {
                ENetPacket* packet =
                    enet_packet_create(buffer.data(), static_cast<size_t>(n), ENET_PACKET_FLAG_RELIABLE);
                // ENet did not take the packet on failure, so it is freed here; the flush sends it
                // now instead of at the next service.
                if (enet_peer_send(peer, 0, packet) < 0) enet_packet_destroy(packet);
                enet_host_flush(h);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                streamOpen = false;
                enet_peer_disconnect_later(peer, 0);
            }
        }
    }
}

bool TetherlyPeer::waitConnected(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock guard(lock);
    // The flag is rechecked after a timed-out wait because it may have been set just at the
    // deadline; the loop also absorbs spurious wakeups.
    while (!connected)
        if (!changed.waitUntil(lock, deadline) && !connected) return false;
    return true;
}

bool TetherlyPeer::waitDisconnected(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock guard(lock);
    while (!disconnected)
        if (!changed.waitUntil(lock, deadline) && !disconnected) return false;
    return true;
}

// Read under the lock because the relay thread updates these counts.
size_t TetherlyPeer::packetsReceived() {
    MutexLock guard(lock);
    return packets;
}

size_t TetherlyPeer::bytesReceived() {
    MutexLock guard(lock);
    return bytes;
}

}  // namespace kxtest
