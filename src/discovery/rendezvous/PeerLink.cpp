#include "discovery/rendezvous/PeerLink.h"

#include <enet/enet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "os/Fd.h"
#include "os/Net.h"

namespace {

// ENet keeps no global state on Unix, but its contract asks for the call.
bool initializeEnet() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = enet_initialize() == 0; });
    return ok;
}

bool toEnetAddress(const sockaddr_storage& from, ENetAddress& to) {
    if (from.ss_family != AF_INET) return false;
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    to.host = in.sin_addr.s_addr;  // ENet keeps the address in network order
    to.port = ntohs(in.sin_port);
    return true;
}

wxString addressText(uint32_t host, uint16_t port) {
    return wxString::Format("%s:%u", os::addressText(&host, 4), static_cast<unsigned>(port));
}

// What a received packet costs in memory while it waits.
size_t weightOf(const ENetPacket* packet) { return sizeof(ENetPacket) + packet->dataLength; }

// The link whose host this thread services: ENet's intercept has no user
// data, and it runs only inside a service call on the servicing thread.
thread_local PeerLink* servicing = nullptr;

}  // namespace

PeerLink::PeerLink(const PeerLinkContext& context) : setup(context), ownSocket(context.socket) {
    ENetAddress peerAddress{};
    peerKnown = toEnetAddress(setup.peerAddress, peerAddress);
    peerHost = peerAddress.host;
    peerPort = peerAddress.port;
}

PeerLink::~PeerLink() {
    stop();
    endStream();
    {
        MutexLock lock(queueLock);
        for (ENetPacket* packet : received) enet_packet_destroy(packet);
        received.clear();
        receivedBytes = 0;
    }
    if (readPacket) enet_packet_destroy(readPacket);
    readPacket = nullptr;
    MutexLock lock(hostLock);
    // Never adopted by a host: the socket is still ours to close.
    os::closeFd(ownSocket);
    ownSocket = -1;
}

bool PeerLink::createHost() {
    MutexLock lock(hostLock);
    if (host) return true;
    if (ownSocket < 0) {
        errno = EBADF;
        return false;
    }
    if (!initializeEnet()) {
        errno = EIO;
        return false;
    }
    // ENet always makes a socket of its own; without an address it leaves it
    // unbound, and it is swapped for the punched one before any use, so the
    // link runs on the path the rendezvous opened.
    ENetHost* made = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!made) {
        if (errno == 0) errno = ENOMEM;
        return false;
    }
    if (made->socket != ENET_SOCKET_NULL) enet_socket_destroy(made->socket);
    made->socket = ownSocket;
    ownSocket = -1;
    enet_socket_set_option(made->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(made->socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(made->socket, ENET_SOCKOPT_RCVBUF, socketBufferBytes);
    enet_socket_set_option(made->socket, ENET_SOCKOPT_SNDBUF, socketBufferBytes);
    if (enet_socket_get_address(made->socket, &made->address) < 0) {
        ENetAddress local{};
        if (toEnetAddress(setup.localAddress, local)) made->address = local;
    }
    made->mtu = mtu;
    made->maximumPacketSize = maximumPacketBytes;
    made->maximumWaitingData = maximumPacketBytes;
    made->intercept = &PeerLink::screenDatagram;
    host = made;
    return true;
}

int PeerLink::screenDatagram(ENetHost* host, ENetEvent*) NO_THREAD_SAFETY_ANALYSIS {
    // Called inside enet_host_service, which service() runs under hostLock.
    PeerLink* link = servicing;
    if (!link) return 0;
    return link->fromStranger(host->receivedAddress.host, host->receivedAddress.port) ? 1 : 0;
}

bool PeerLink::fromStranger(uint32_t fromHost, uint16_t fromPort) {
    if (peerKnown && fromHost == peerHost && fromPort == peerPort) return false;
    ++refused;
    const std::pair<uint32_t, uint16_t> from{fromHost, fromPort};
    for (size_t i = 0; i < refusedLogged; ++i)
        if (refusedSeen[i] == from) return true;
    if (refusedLogged < refusedSeen.size()) {
        refusedSeen[refusedLogged++] = from;
        wxLogMessage("Tetherly link refused %s: only %s, the peer the rendezvous named, may connect",
                     addressText(fromHost, fromPort),
                     peerKnown ? addressText(peerHost, peerPort) : wxString("(no IPv4 address)"));
        if (refusedLogged == refusedSeen.size())
            wxLogMessage("Tetherly link: further refused addresses are not logged");
    }
    return true;
}

bool PeerLink::connectPeer() {
    ENetAddress address{};
    if (!toEnetAddress(setup.peerAddress, address)) return false;
    MutexLock lock(hostLock);
    if (!host) return false;
    peer = enet_host_connect(host, &address, 1, 0);
    return peer != nullptr;
}

PeerLink::Event PeerLink::service(std::chrono::milliseconds timeout, const os::Waker* interrupt, ENetPacket** packet) {
    const os::Deadline deadline = os::deadlineIn(timeout);
    for (;;) {
        int fd;
        {
            // ENet runs with a zero time-out under the lock; the wait for the
            // socket below runs without it.
            MutexLock lock(hostLock);
            if (!host) return Event::Failed;
            ENetEvent event{};
            servicing = this;
            const int r = enet_host_service(host, &event, 0);
            servicing = nullptr;
            if (r < 0) return Event::Failed;
            if (r > 0) {
                switch (event.type) {
                    case ENET_EVENT_TYPE_CONNECT: peer = event.peer; return Event::Connect;
                    case ENET_EVENT_TYPE_DISCONNECT:
                        // The peer stays known: sends to it now fail
                        // instead of looking like a link not yet up.
                        return Event::Disconnect;
                    case ENET_EVENT_TYPE_RECEIVE:
                        if (packet) {
                            *packet = event.packet;
                        } else {
                            enet_packet_destroy(event.packet);
                        }
                        return Event::Receive;
                    case ENET_EVENT_TYPE_NONE: break;
                }
            }
            fd = host->socket;
        }
        // Only this thread destroys the host, so the socket stays open for
        // the wait.
        switch (os::waitUntil(fd, POLLIN, interrupt, deadline)) {
            case os::WaitResult::Ready: continue;
            case os::WaitResult::TimedOut:
            case os::WaitResult::Woken: return Event::None;
            case os::WaitResult::Failed: return Event::Failed;
        }
    }
}

void PeerLink::flush() {
    MutexLock lock(hostLock);
    if (host) enet_host_flush(host);  // sets the host's service time itself
}

int PeerLink::send(const uint8_t* data, size_t length) {
    MutexLock lock(hostLock);
    if (!host) {
        errno = ENOTCONN;
        return -1;
    }
    if (!peer) return 0;
    if (length > maximumPacketBytes) {
        // Refused before the copy is made.
        errno = EMSGSIZE;
        return -1;
    }
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) {
        errno = ENOMEM;
        return -1;
    }
    if (enet_peer_send(peer, 0, packet) < 0) {
        enet_packet_destroy(packet);
        errno = peer->state == ENET_PEER_STATE_CONNECTED ? EMSGSIZE : EPIPE;
        return -1;
    }
    enet_host_flush(host);
    return static_cast<int>(length);
}

void PeerLink::resetPeer() {
    MutexLock lock(hostLock);
    if (peer) enet_peer_reset(peer);
    peer = nullptr;
}

void PeerLink::destroyHostLocked() {
    if (!host) return;
    enet_host_destroy(host);  // closes the socket, resets and frees the peer
    host = nullptr;
    peer = nullptr;
}

void PeerLink::destroyHost() {
    MutexLock lock(hostLock);
    destroyHostLocked();
}

bool PeerLink::startService() {
    {
        MutexLock lock(hostLock);
        if (!host) return false;
    }
    return serviceThread.start("kx-peer-link", [this](WorkerThread& self) { serviceRoutine(self); });
}

void PeerLink::stop() {
    if (serviceThread.running()) {
        serviceThread.requestStop();
        {
            // Taken so that a service thread about to wait for room sees the
            // stop or gets the signal.
            MutexLock lock(queueLock);
        }
        roomFreed.notifyAll();
        serviceThread.join();
    } else {
        destroyHost();
    }
}

void PeerLink::serviceRoutine(WorkerThread& self) {
    const os::Waker& interrupt = self.waker();
    while (!self.stopRequested()) {
        ENetPacket* packet = nullptr;
        const Event event = service(serviceTimeout, &interrupt, &packet);
        if (event == Event::Failed) break;
        if (event == Event::Disconnect) endStream();
        if (event == Event::Receive && !enqueue(packet, self)) break;
    }
    destroyHost();
    // Nothing arrives any more: a reader gets the end of the stream instead
    // of waiting for a close.
    endStream();
}

bool PeerLink::fits(size_t weight) const {
    return received.empty() || (received.size() < receiveQueuePackets && weight <= receiveQueueBytes &&
                                receivedBytes <= receiveQueueBytes - weight);
}

bool PeerLink::enqueue(ENetPacket* packet, const WorkerThread& self) {
    const size_t weight = weightOf(packet);
    bool stopped = false;
    {
        MutexLock lock(queueLock);
        // Full: ENet is not serviced meanwhile, so nothing more is taken from
        // the peer until the reader makes room.
        if (!streamEnded && !fits(weight)) {
            serviceHeld = true;
            while (!streamEnded && !self.stopRequested() && !fits(weight)) roomFreed.wait(queueLock);
            serviceHeld = false;
        }
        stopped = self.stopRequested();
        if (!streamEnded && !stopped) {
            received.push_back(packet);
            receivedBytes += weight;
            peakPackets = std::max(peakPackets, received.size());
            peakBytes = std::max(peakBytes, receivedBytes);
            packet = nullptr;
            if (received.size() == 1) queueChanged.notifyAll();
        }
    }
    if (packet) enet_packet_destroy(packet);
    return !stopped;
}

void PeerLink::endStream() {
    {
        MutexLock lock(queueLock);
        if (streamEnded) return;
        streamEnded = true;
        queueChanged.notifyAll();
    }
    roomFreed.notifyAll();
}

PeerLink::Backlog PeerLink::receiveBacklog() {
    MutexLock lock(queueLock);
    return Backlog{received.size(), receivedBytes, peakPackets, peakBytes, serviceHeld};
}

int PeerLink::read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) {
    if (length == 0) {
        errno = EINVAL;
        return -1;
    }
    const os::Deadline deadline = os::deadlineIn(timeout);
    // An empty packet carries nothing: it is passed over, not taken for an end.
    while (!readPacket || readOffset >= readPacket->dataLength) {
        if (readPacket) enet_packet_destroy(readPacket);
        readPacket = nullptr;
        readOffset = 0;
        bool held;
        {
            MutexLock lock(queueLock);
            while (received.empty() && !streamEnded) {
                if (deadline == os::noDeadline) {
                    queueChanged.wait(queueLock);
                } else if (!queueChanged.waitUntil(queueLock, deadline) && received.empty() && !streamEnded) {
                    errno = ETIMEDOUT;
                    return -1;
                }
            }
            if (received.empty()) return 0;  // ended, and all read
            readPacket = received.front();
            received.pop_front();
            receivedBytes -= weightOf(readPacket);
            held = serviceHeld;
        }
        if (held) roomFreed.notifyAll();
    }
    const size_t count = std::min(length, readPacket->dataLength - readOffset);
    std::memcpy(buffer, readPacket->data + readOffset, count);
    readOffset += count;
    if (readOffset == readPacket->dataLength) {
        enet_packet_destroy(readPacket);
        readPacket = nullptr;
        readOffset = 0;
    }
    return static_cast<int>(count);
}
