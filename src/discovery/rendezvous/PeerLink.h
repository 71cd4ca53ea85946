// The reliable, ordered packet stream that a server connection runs over
// once a UDP path to the server has been punched: one ENet host on the
// punched socket itself, one peer, one channel, every packet reliable.
//
// One lock guards the host and its peer. The service thread holds it only
// while ENet processes; it waits for the socket with the lock released, so a
// sender never waits for a receive time-out. The lock outlives the host: a
// send that comes after the host is gone finds it gone and fails cleanly.
//
// Only the address the rendezvous named may speak on the link: datagrams
// from any other are dropped before ENet sees them (so a stranger's connect
// never takes the one peer slot), and logged. Received packets wait for the
// reader in a bounded queue; when it is full the service thread stops
// taking from ENet, which then stops acknowledging, so the peer is held back
// instead of the queue growing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "os/Socket.h"
#include "os/Waker.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;
struct _ENetEvent;

// What the rendezvous hands over for one server: the punched socket, both
// ends of the path and who opens the link.
struct PeerLinkContext {
    sockaddr_storage localAddress{};  // this end of the punched path
    sockaddr_storage peerAddress{};   // the server's end (IPv4 address and UDP port)
    int socket = -1;                  // the punched UDP socket; the link takes it over
    std::array<uint8_t, 16> peerTetherlyId{};
    // 1: wait for the peer's connect; 0: connect to the peer.
    uint8_t role = 0;
};

class PeerLink {
public:
    // Sizes of the link host.
    static constexpr uint32_t mtu = 900;
    static constexpr int socketBufferBytes = 256 * 1024;
    static constexpr size_t maximumPacketBytes = 32u * 1024 * 1024;
    static constexpr std::chrono::milliseconds serviceTimeout{1000};
    // How far the link runs ahead of its reader: packets, and bytes as the
    // packets cost in memory. A packet always gets into an empty queue.
    static constexpr size_t receiveQueuePackets = 1024;
    static constexpr size_t receiveQueueBytes = 4u * 1024 * 1024;
    // Addresses of refused senders logged per link; later ones are counted.
    static constexpr size_t refusedAddressesLogged = 8;

    enum class Event { None, Connect, Disconnect, Receive, Failed };

    // Takes over the context's socket (closed by the host's destruction, or
    // by this object when no host was ever made).
    explicit PeerLink(const PeerLinkContext& context);
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    const PeerLinkContext& context() const { return setup; }

    // Creates the host on the punched socket. False (errno set) when ENet
    // could not make it; the socket then stays with this object.
    bool createHost() EXCLUDES(hostLock);
    // Starts ENet's connect handshake to the peer's address (one channel,
    // connect data 0). False when no peer slot is free or there is no host.
    bool connectPeer() EXCLUDES(hostLock);
    // One service of the host for at most `timeout`: the event that came
    // first (a received packet is handed to `packet`, which then owns it),
    // None after the time-out or when `interrupt` was signalled, Failed when
    // the socket failed or there is no host.
    Event service(std::chrono::milliseconds timeout, const os::Waker* interrupt, _ENetPacket** packet)
        EXCLUDES(hostLock);
    // Sends what is queued.
    void flush() EXCLUDES(hostLock);
    // One reliable packet with a copy of the bytes: the length when queued
    // and flushed; 0 before the peer is connected; -1 (errno set, packet
    // dropped) when the host is gone, the peer is no longer connected or the
    // packet is larger than maximumPacketBytes.
    int send(const uint8_t* data, size_t length) EXCLUDES(hostLock);
    // ENet's peer reset (a connect that did not complete).
    void resetPeer() EXCLUDES(hostLock);
    // Destroys the host, which closes the socket.
    void destroyHost() EXCLUDES(hostLock);

    // Starts the service thread, which puts received packets on the receive
    // queue and ends the stream on a disconnect. Only once, after a connect.
    bool startService() EXCLUDES(hostLock);
    // Stops and joins the service thread, which destroys the host; destroys
    // the host itself when the thread never ran. Idempotent.
    void stop() EXCLUDES(hostLock);
    bool serviceRunning() const { return serviceThread.running(); }

    // Byte-stream reads over the received packets, for one reader at a time:
    // a read smaller than the packet keeps the rest for the next read. Bytes
    // read (>0), 0 at the end of the stream, or -1 with errno set: ETIMEDOUT
    // when `timeout` passed (os::forever waits without limit), EINVAL for an
    // empty buffer.
    int read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout = os::forever) EXCLUDES(queueLock);
    // Ends the stream for the reader once it has read what is queued; a
    // waiting reader wakes. For good: later packets are dropped.
    void endStream() EXCLUDES(queueLock);

    // What waits for the reader, for tests and diagnostics.
    struct Backlog {
        size_t packets = 0;
        size_t bytes = 0;
        size_t peakPackets = 0;
        size_t peakBytes = 0;
        bool serviceHeld = false;  // the service thread waits for room
    };
    Backlog receiveBacklog() EXCLUDES(queueLock);
    // Datagrams dropped because another address than the peer's sent them.
    size_t refusedDatagrams() const { return refused.load(); }

private:
    void serviceRoutine(WorkerThread& self) EXCLUDES(hostLock, queueLock);
    // Queues the packet once there is room; false (packet dropped) when a
    // stop came first.
    bool enqueue(_ENetPacket* packet, const WorkerThread& self) EXCLUDES(queueLock);
    bool fits(size_t weight) const REQUIRES(queueLock);
    void destroyHostLocked() REQUIRES(hostLock);
    // ENet's intercept: drops (1) what another address sent, else 0.
    static int screenDatagram(_ENetHost* host, _ENetEvent* event);
    bool fromStranger(uint32_t host, uint16_t port) REQUIRES(hostLock);

    const PeerLinkContext setup;

    mutable Mutex hostLock;
    _ENetHost* host GUARDED_BY(hostLock) = nullptr;
    _ENetPeer* peer GUARDED_BY(hostLock) = nullptr;
    // The socket until a host adopts it; -1 afterwards.
    int ownSocket GUARDED_BY(hostLock);
    // The peer's address as ENet keeps it; `peerKnown` false when the
    // rendezvous named no IPv4 address (every sender is then refused).
    uint32_t peerHost = 0;
    uint16_t peerPort = 0;
    bool peerKnown = false;
    std::atomic<size_t> refused{0};
    size_t refusedLogged GUARDED_BY(hostLock) = 0;
    std::array<std::pair<uint32_t, uint16_t>, refusedAddressesLogged> refusedSeen GUARDED_BY(hostLock){};

    WorkerThread serviceThread;

    Mutex queueLock;
    CondVar queueChanged;  // a packet arrived, or the stream ended
    CondVar roomFreed;     // the reader took a packet, the stream ended or a stop came
    std::deque<_ENetPacket*> received GUARDED_BY(queueLock);
    size_t receivedBytes GUARDED_BY(queueLock) = 0;
    size_t peakPackets GUARDED_BY(queueLock) = 0;
    size_t peakBytes GUARDED_BY(queueLock) = 0;
    bool serviceHeld GUARDED_BY(queueLock) = false;
    bool streamEnded GUARDED_BY(queueLock) = false;

    // The packet being read and how much of it was read; the reader's own.
    _ENetPacket* readPacket = nullptr;
    size_t readOffset = 0;
};
