// One attempt to meet one peer through the rendezvous service: register over
// UDP from a local IPv4 address, then (registered) punch a path to the peer
// with probe, reply and confirm datagrams and hand the socket over.
//
// Threads: the attempt's main thread (start .. join) and, per registered
// session, a sender, a receiver and a keep-alive thread. The owner bounds the
// attempt: requestStop() ends it in any state at once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "discovery/rendezvous/RendezvousCrypto.h"
#include "discovery/rendezvous/RendezvousWire.h"
#include "os/Socket.h"
#include "os/Waker.h"

namespace rendezvous {

// The punched path, handed over when both directions have been heard.
struct PunchedPath {
    int socket = -1;  // belongs to the receiver of connectionAvailable
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    TetherlyId peerId{};
    SessionKey ownKey{};
    SessionKey peerKey{};
    Identity identity{};
    uint8_t role = 0;  // 1: wait for the peer to connect; 0: connect to the peer
};

class RendezvousClient;

// Why an endpoint the service names as the peer's can be no peer's, so that
// no probe goes there; null when it may be one. `own` is this client's
// registered socket, `service` the rendezvous service, `broadcasts` the
// broadcast addresses of this host's networks.
const char* endpointRefusal(const sockaddr_in& endpoint, const sockaddr_in& own, const sockaddr_in& service,
                            const std::vector<in_addr>& broadcasts);

// What the owner of an attempt hears; called on the attempt's threads.
class RendezvousListener {
public:
    virtual ~RendezvousListener() = default;
    virtual void wrongPin(const TetherlyId& peer, const TetherlyPin& pin) = 0;
    virtual void log(const std::string& text) = 0;
    // A session began: the owner may queue its request now.
    virtual void registered(RendezvousClient& client) = 0;
    virtual void disconnected() = 0;
    virtual void connectionAvailable(PunchedPath& link) = 0;
    virtual const char* roleText() = 0;
    virtual void registrationResult(const Token& token, uint8_t status) = 0;
};

struct RendezvousOptions {
    std::string host;  // the service; empty fails every registration
    std::string port;
    TetherlyId ownId{};
    TetherlyPin ownPin{};
    uint8_t mode = 0;               // 0: this end is a client
    uint8_t keepAliveSeconds = 10;  // silence of 1.5 times this ends a session
    // Probes and replies from any other peer are dropped; unset accepts any.
    std::optional<TetherlyId> expectedPeer;
    // How long a registration waits for each answer of the service.
    std::chrono::milliseconds receiveTimeout{1000};
    std::chrono::milliseconds registerRetry{10000};
    // At most this many local addresses take part in a registration pass.
    size_t maxLocalAddresses = 8;
};

class RendezvousClient {
public:
    // Datagrams a session's send queue holds at most; more are dropped and
    // counted. A meeting needs a handful.
    static constexpr size_t maxQueuedDatagrams = 32;

    RendezvousClient(RendezvousOptions options, RendezvousListener& listener, RandomSource& random);
    ~RendezvousClient();
    RendezvousClient(const RendezvousClient&) = delete;
    RendezvousClient& operator=(const RendezvousClient&) = delete;

    bool start();
    // Ends the attempt in whatever state it is; join() then returns soon.
    void requestStop();
    void join();

    // Queues RDV_CONNECT_REQUEST for `peer` to the service; for the registered
    // callback, on the main thread.
    void requestPeer(const TetherlyId& peer, const TetherlyPin& pin);

    // One registration pass from every usable local address in turn; true
    // when one was accepted (the socket then waits in the context). Public
    // for tests that register without a session.
    bool registerOnce();
    int registeredSocket() const { return socket.load(); }
    // Datagrams waiting for the sender (tests).
    size_t queuedDatagrams() EXCLUDES(queueLock);

private:
    struct QueueItem {
        Datagram plain{};
        sockaddr_in destination{};
        SessionKey key{};
        ~QueueItem();
    };

    void mainRoutine();
    // Flags, role and peer key of one session, back to their start.
    void clearSessionState();
    bool registerFrom(const sockaddr_in& local, const PublicKey& publicKey, const KeyPair& pair);
    void runSession();
    void senderRoutine();
    void receiverRoutine();
    void keepAliveRoutine();
    void handle(const Message& m, const sockaddr_in& source);
    // The peer whose probe or reply this end answers first: its path, keys
    // and identity; no later probe or reply takes its place.
    void takePeer(const Message& m, const sockaddr_in& source);
    // The one probe pair of a session, to the endpoints that may be a peer's.
    void probePeer(const Message& m);
    // What a session left unsaid: datagrams dropped, introductions ignored.
    void logSessionCounts() EXCLUDES(queueLock);

    void push(std::unique_ptr<QueueItem> item) EXCLUDES(queueLock);
    void pushEnd() EXCLUDES(queueLock);
    std::unique_ptr<QueueItem> pop() EXCLUDES(queueLock);
    void clearQueue() EXCLUDES(queueLock);
    void queueDatagram(const Datagram& plain, const sockaddr_in& to, const SessionKey& key);

    // Wakes the waits of the main and keep-alive threads.
    void changed() EXCLUDES(stateLock);
    // Waits up to `total` or until `done` holds; returns `done`'s value.
    template <class Done>
    bool waitFor(std::chrono::milliseconds total, Done done) EXCLUDES(stateLock);

    bool linkMade() const { return replySent.load() && peerHeard.load(); }
    bool fromService(const sockaddr_in& source) const;
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const RendezvousOptions options;
    RendezvousListener& listener;
    RandomSource& random;

    std::atomic<bool> stop{false}, error{false}, replySent{false}, peerHeard{false};
    std::atomic<int> socket{-1};
    std::atomic<int64_t> lastKeepAliveAnswer{0};  // whole seconds of the monotonic clock

    // Written by the main thread while no session thread runs.
    sockaddr_in serviceAddress{};
    uint32_t sessionId = 0;
    Token registrationToken{};
    SessionKey ownSessionKey{};

    // Written only by the receiver; read by the main thread after joining it.
    bool probeAnswered = false;
    bool replyQueued = false;  // this end answered a probe with a reply
    bool probesSent = false;   // the session's one probe pair is queued
    uint64_t introductionsIgnored = 0;
    uint8_t role = 0;
    sockaddr_in peerAddress{};
    sockaddr_storage localAddress{};
    uint32_t peerSessionId = 0;
    Identity peerIdentity{};
    TetherlyId peerTetherlyId{};
    SessionKey peerSessionKey{};

    Mutex queueLock;
    CondVar queueSignal;
    std::deque<std::unique_ptr<QueueItem>> queue GUARDED_BY(queueLock);
    // Datagrams in `queue` (end markers are not counted, never dropped).
    size_t datagramsQueued GUARDED_BY(queueLock) = 0;
    uint64_t datagramsDropped GUARDED_BY(queueLock) = 0;

    Mutex stateLock;
    CondVar stateSignal;
    // Signalled for good by requestStop: ends the waits for the service's
    // answers at once.
    os::Waker stopWaker;
    // Signalled by changed(): the receiver looks at the flags again.
    os::Waker sessionChanged;

    WorkerThread mainThread;
    WorkerThread senderThread, receiverThread, keepAliveThread;
};

// Whole seconds of the monotonic clock.
int64_t monotonicSeconds();

}  // namespace rendezvous
