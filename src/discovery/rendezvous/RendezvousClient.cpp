/*
 * Finds a peer through a rendezvous service over UDP and hands the punched path to the listener.
 * registerOnce tries the host's local IPv4 addresses in turn: a plaintext hello, a key agreement
 * with the service's answer, then an encrypted register and acknowledgement on the same socket. A
 * session then runs three threads on that socket: the receiver decrypts datagrams and dispatches
 * them through handle, the sender seals and sends what the others queue, and the keep-alive thread
 * pings the service and fails the session when answers stop. The atomic flags they share are
 * announced through changed(). When the session ends, mainRoutine gives the socket and keys to the
 * listener, or closes the socket, and stops for good.
 */
#include "discovery/rendezvous/RendezvousClient.h"

#include <mbedtls/platform_util.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/Fd.h"
#include "os/Net.h"
#include "os/Socket.h"

namespace rendezvous {

// Whole seconds on the steady clock, so keep-alive ages are not disturbed by changes to the wall
// clock.
int64_t monotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Both sides must be AF_INET, so a zeroed address (family 0), such as peerAddress before any peer
// was taken, never matches. Port and address are compared in network order.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The non-loopback IPv4 addresses, in interface order.
std::vector<sockaddr_in> localAddresses(size_t limit) {
    // The limit is checked before each push, so at most `limit` addresses come back. The port is
    // left zero. An interface list that cannot be read yields no addresses, and the registration
    // attempt then fails.
    std::vector<sockaddr_in> out;
    std::vector<os::InterfaceAddress> interfaces;
    if (!os::ipv4Interfaces(interfaces)) return out;
    for (const os::InterfaceAddress& it : interfaces) {
        if (out.size() >= limit) break;
        if (it.address.s_addr == htonl(INADDR_LOOPBACK)) continue;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = it.address;
        out.push_back(address);
    }
    return out;
}

// Receives one datagram from exactly `from` by `deadline` (others are
// dropped); its full length, or -1 (also when `stop` is woken).
ssize_t receiveFrom(int fd, const sockaddr_in& from, uint8_t* buffer, os::Deadline deadline, const os::Waker& stop) {
    // At most 1000 datagrams from other senders are drained before giving up, and every try shares
    // the same deadline. MSG_TRUNC makes the result the datagram's real length even when it
    // exceeds the buffer, so the callers' comparison with datagramSize rejects both short and long
    // answers. The buffer must hold datagramSize bytes.
    for (int guard = 0; guard < 1000; ++guard) {
        os::SocketAddress source;
        const os::IoResult got =
            os::receiveFrom(fd, buffer, datagramSize, MSG_TRUNC | MSG_DONTWAIT, source, &stop, deadline);
        // A time-out, a wake of `stop` and a socket error all end the wait with -1.
        if (!got.ok()) return -1;
        if (sameEndpoint(source.as<sockaddr_in>(), from)) return static_cast<ssize_t>(got.done);
    }
    return -1;
}

// The broadcast addresses of this host's IPv4 networks.
std::vector<in_addr> localBroadcasts() {
    std::vector<in_addr> out;
    std::vector<os::InterfaceAddress> interfaces;
    if (!os::ipv4Interfaces(interfaces)) return out;
    for (const os::InterfaceAddress& it : interfaces)
        if (it.broadcast.s_addr != 0) out.push_back(it.broadcast);
    return out;
}

std::string endpointText(const sockaddr_in& endpoint) {
    return os::addressText(&endpoint.sin_addr, 4) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

}  // namespace

const char* endpointRefusal(const sockaddr_in& endpoint, const sockaddr_in& own, const sockaddr_in& service,
                            const std::vector<in_addr>& broadcasts) {
    const uint32_t address = ntohl(endpoint.sin_addr.s_addr);
    if (address >> 24 == 0) return "unspecified address";
    if (endpoint.sin_port == 0) return "port 0";
    if (address == INADDR_BROADCAST) return "broadcast address";
    if (address >> 28 == 0xE) return "multicast address";
    if (address >> 28 == 0xF) return "reserved address";
    if (address >> 24 == 127) return "loopback address";
    for (const in_addr& b : broadcasts)
        if (b.s_addr == endpoint.sin_addr.s_addr) return "broadcast address";
    if (sameEndpoint(endpoint, own)) return "this client's own socket";
    if (sameEndpoint(endpoint, service)) return "the rendezvous service";
    return nullptr;
}

// Items that are dropped, cleared or already sent leave no key or plaintext behind in freed
// memory.
RendezvousClient::QueueItem::~QueueItem() {
    mbedtls_platform_zeroize(key.data(), key.size());
    mbedtls_platform_zeroize(plain.data(), plain.size());
}

RendezvousClient::RendezvousClient(RendezvousOptions options, RendezvousListener& listener, RandomSource& random)
    : options(std::move(options)), listener(listener), random(random) {}

// The main thread is stopped and joined before the socket is closed. exchange(-1) ensures the
// descriptor is closed only once, since mainRoutine also takes it that way.
RendezvousClient::~RendezvousClient() {
    requestStop();
    join();
    os::closeFd(socket.exchange(-1));
    clearQueue();
    mbedtls_platform_zeroize(ownSessionKey.data(), ownSessionKey.size());
    mbedtls_platform_zeroize(peerSessionKey.data(), peerSessionKey.size());
}

bool RendezvousClient::start() {
    return mainThread.start("kx-rdv-main", [this](WorkerThread&) { mainRoutine(); });
}

// Each wake reaches a different waiter: stopWaker aborts a registration receive, changed() reaches
// waitFor and the receiver, and the end marker releases a sender blocked in pop.
void RendezvousClient::requestStop() {
    stop = true;
    stopWaker.wake();
    changed();
    pushEnd();
}

void RendezvousClient::join() { mainThread.join(); }

// Notifying under stateLock means a waiter between its done() test and its wait cannot miss the
// change. sessionChanged interrupts the receiver's blocking receive.
void RendezvousClient::changed() {
    {
        MutexLock guard(stateLock);
        stateSignal.notifyAll();
    }
    sessionChanged.wake();
}

// True once `done` holds. False only when the deadline passed and `done` is still false on one
// last look. The predicate runs with stateLock held, so it must not take that lock itself.
template <class Done>
bool RendezvousClient::waitFor(std::chrono::milliseconds total, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    MutexLock guard(stateLock);
    while (!done()) {
        if (!stateSignal.waitUntil(stateLock, deadline)) return done();
    }
    return true;
}

void RendezvousClient::logf(const char* format, ...) {
    // Messages longer than 1023 characters are cut off.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    listener.log(text);
}

// A null item is the end marker: it is never counted and never refused. The notify happens only on
// the change from empty, because pop waits only while the queue is empty.
void RendezvousClient::push(std::unique_ptr<QueueItem> item) {
    MutexLock guard(queueLock);
    if (item) {
        // Whatever makes the session queue datagrams, they take no more
        // than this; an end marker always gets in.
        if (datagramsQueued >= maxQueuedDatagrams) {
            ++datagramsDropped;
            return;
        }
        ++datagramsQueued;
    }
    queue.push_back(std::move(item));
    if (queue.size() == 1) queueSignal.notifyAll();
}

size_t RendezvousClient::queuedDatagrams() {
    MutexLock guard(queueLock);
    return datagramsQueued;
}

void RendezvousClient::pushEnd() { push(nullptr); }

// Blocks until an item arrives. An end marker comes back as null, and the sender loop stops on it.
// Only real datagrams lower the count.
std::unique_ptr<RendezvousClient::QueueItem> RendezvousClient::pop() {
    MutexLock guard(queueLock);
    while (queue.empty()) queueSignal.wait(queueLock);
    std::unique_ptr<QueueItem> item = std::move(queue.front());
    queue.pop_front();
    if (item) --datagramsQueued;
    return item;
}

// Removes end markers as well. The destroyed items zeroize their keys and plaintext.
void RendezvousClient::clearQueue() {
    MutexLock guard(queueLock);
    queue.clear();
    datagramsQueued = 0;
}

// The dropped count is reset with each report, so each session reports only its own drops.
void RendezvousClient::logSessionCounts() {
    uint64_t dropped;
    {
        MutexLock guard(queueLock);
        dropped = datagramsDropped;
        datagramsDropped = 0;
    }
    if (dropped)
        logf("Rendezvous session dropped %llu datagrams past its send queue of %zu",
             static_cast<unsigned long long>(dropped), maxQueuedDatagrams);
    if (introductionsIgnored)
        logf("Rendezvous service sent %llu more peer addresses in one session: the probes went out once",
             static_cast<unsigned long long>(introductionsIgnored));
}

// The plaintext and key are copied into the item, and sealing happens later on the sender thread.
void RendezvousClient::queueDatagram(const Datagram& plain, const sockaddr_in& to, const SessionKey& key) {
    auto item = std::make_unique<QueueItem>();
    item->plain = plain;
    item->destination = to;
    item->key = key;
    push(std::move(item));
}

// Sealed with this client's session key and sent to the service that accepted the registration.
void RendezvousClient::requestPeer(const TetherlyId& peer, const TetherlyPin& pin) {
    queueDatagram(buildConnectRequest(sessionId, peer, pin), serviceAddress, ownSessionKey);
}

bool RendezvousClient::fromService(const sockaddr_in& source) const { return sameEndpoint(source, serviceAddress); }

// Runs both before and after a session so no flag or peer key carries over. ownSessionKey is kept
// because the registration has just set it.
void RendezvousClient::clearSessionState() {
    error = false;
    replySent = false;
    peerHeard = false;
    probeAnswered = false;
    replyQueued = false;
    probesSent = false;
    introductionsIgnored = 0;
    role = 0;
    mbedtls_platform_zeroize(peerSessionKey.data(), peerSessionKey.size());
}

// Registration is retried every registerRetry until it succeeds or a stop comes. After that,
// exactly one session runs and the routine returns.
void RendezvousClient::mainRoutine() {
    if (stop) return;
    for (;;) {
        if (!registerOnce()) {
            waitFor(options.registerRetry, [this] { return stop.load() || error.load(); });
            if (stop) return;
            continue;
        }
        clearSessionState();
        lastKeepAliveAnswer = monotonicSeconds();
        listener.registered(*this);

        runSession();

        // Taking the descriptor out of `socket` means the destructor will not close it again. When
        // a link was made, it leaves with the PunchedPath.
        const int fd = socket.exchange(-1);
        if (linkMade()) {
            PunchedPath link;
            link.socket = fd;
            std::memcpy(&link.peerAddress, &peerAddress, sizeof peerAddress);
            link.localAddress = localAddress;
            link.peerId = peerTetherlyId;
            link.ownKey = ownSessionKey;
            link.peerKey = peerSessionKey;
            link.identity = peerIdentity;
            link.role = role;
            listener.connectionAvailable(link);
            // Only this copy of the keys is wiped, so the listener must keep its own copy before
            // returning.
            mbedtls_platform_zeroize(link.ownKey.data(), link.ownKey.size());
            mbedtls_platform_zeroize(link.peerKey.data(), link.peerKey.size());
        } else if (fd >= 0) {
            os::shutdownSocket(fd);
            os::closeFd(fd);
        }
        clearSessionState();
        mbedtls_platform_zeroize(ownSessionKey.data(), ownSessionKey.size());
        // A session never outlives its attempt: the owner hears of the end
        // and the attempt is over, whether the link was made or not.
        listener.disconnected();
        // With stop set, the client never registers again.
        stop = true;
        return;
    }
}

// If any thread fails to start, error is set so that the threads already started end. The receiver
// and keep-alive threads are joined first. The end marker then frees a sender waiting in pop, and
// datagrams still queued are discarded after it is joined.
void RendezvousClient::runSession() {
    if (!receiverThread.start("kx-rdv-recv", [this](WorkerThread&) { receiverRoutine(); }) ||
        !keepAliveThread.start("kx-rdv-alive", [this](WorkerThread&) { keepAliveRoutine(); }) ||
        !senderThread.start("kx-rdv-send", [this](WorkerThread&) { senderRoutine(); })) {
        // A session short of a thread fails at once; those that started end.
        logf("Error %d starting a rendezvous session thread", errno);
        error = true;
        changed();
    }
    receiverThread.join();
    keepAliveThread.join();
    pushEnd();
    senderThread.join();
    clearQueue();
    logSessionCounts();
}

// A fresh key pair is made for each registration attempt. Local addresses are tried in interface
// order, and the first one the service accepts wins.
bool RendezvousClient::registerOnce() {
    KeyPair pair;
    PublicKey publicKey{};
    int rc = pair.loadGroup();
    if (rc != 0) {
        logf("Error %d loading 22219 group", rc);
        return false;
    }
    if ((rc = pair.generate(random)) != 0) {
        logf("Error %d generating public key", rc);
        return false;
    }
    if ((rc = pair.exportPublic(publicKey)) != 0) {
        logf("Error %d writing public key", rc);
        return false;
    }
    for (const sockaddr_in& local : localAddresses(options.maxLocalAddresses)) {
        if (stop) break;
        if (registerFrom(local, publicKey, pair)) return true;
    }
    return false;
}

// The socket is bound to one local address and each IPv4 address of the service is tried until one
// accepts or refuses. The descriptor is released from `owned` into `socket` only on acceptance.
bool RendezvousClient::registerFrom(const sockaddr_in& local, const PublicKey& publicKey, const KeyPair& pair) {
    os::UdpOptions udp;
    udp.address = local.sin_addr;
    udp.port = ntohs(local.sin_port);
    udp.reuseAddress = true;
    os::Opened owned = os::openUdp(udp);
    if (!owned.ok()) return false;
    const int fd = owned.fd.get();
    // Without a service host name the attempt fails before anything is sent.
    if (options.host.empty()) return false;
    const os::Resolved resolved = os::udpAddresses(options.host, options.port);
    if (resolved.lookupError != 0) return false;
    const Datagram hello = buildClientHello(publicKey);
    bool accepted = false, refused = false;
    for (auto ai = resolved.addresses.begin(); ai != resolved.addresses.end() && !accepted && !refused && !stop; ++ai) {
        // Only IPv4 results with a full sockaddr_in are used.
        if (ai->family() != AF_INET || ai->length < sizeof(sockaddr_in)) continue;
        sockaddr_in service = ai->as<sockaddr_in>();
        const os::SocketAddress& serviceEndpoint = *ai;
        const auto sent = [&](const Datagram& d) {
            const os::IoResult r = os::sendTo(fd, d.data(), d.size(), serviceEndpoint);
            return r.ok() && r.done == d.size();
        };
        if (!sent(hello)) continue;
        uint8_t buffer[datagramSize];
        Message answer;
        // The server hello must come from this service address and be exactly datagramSize bytes
        // long, or the next address is tried.
        if (receiveFrom(fd, service, buffer, os::deadlineIn(options.receiveTimeout), stopWaker) !=
                static_cast<ssize_t>(datagramSize) ||
            !parseDatagram(buffer, sizeof buffer, answer) || answer.type != RDV_SERVER_HELLO)
            continue;
        SessionKey shared{};
        if (pair.agree(answer.publicKey, random, shared) != 0) continue;
        // sessionId is set before the register exchange succeeds, and a later attempt overwrites
        // it.
        sessionId = answer.sessionId;
        // If the bound address is not IPv4, the endpoint sent in the register stays at its
        // defaults.
        const sockaddr_in bound = os::localAddress(fd).as<sockaddr_in>();
        Endpoint localEndpoint;
        if (bound.sin_family == AF_INET) {
            localEndpoint.port = bound.sin_port;
            localEndpoint.address = bound.sin_addr.s_addr;
        }
        Datagram request =
            buildRegister(sessionId, options.ownId, options.ownPin, registrationToken, options.mode, localEndpoint);
        Datagram sealed;
        Message ack;
        Datagram opened;
        // Any failure in the chain, from sealing through the ack's type, just moves on to the next
        // service address.
        const bool answered = encryptDatagram(shared, request, sealed) && sent(sealed) &&
                              receiveFrom(fd, service, buffer, os::deadlineIn(options.receiveTimeout), stopWaker) ==
                                  static_cast<ssize_t>(datagramSize) &&
                              decryptDatagram(shared, buffer, opened) &&
                              parseDatagram(opened.data(), opened.size(), ack) && ack.type == RDV_REGISTER_ACK;
        mbedtls_platform_zeroize(request.data(), request.size());
        mbedtls_platform_zeroize(opened.data(), opened.size());
        if (answered) {
            // A non-zero status is an acceptance and zero a refusal. Either way the listener hears
            // the token and status, and a refusal stops the loop.
            if (ack.status != 0) {
                registrationToken = ack.token;
                ownSessionKey = shared;
                serviceAddress = service;
                accepted = true;
            } else {
                refused = true;
            }
            listener.registrationResult(ack.token, ack.status);
        }
        // The shared key is wiped after every address. On acceptance a copy survives in
        // ownSessionKey.
        mbedtls_platform_zeroize(shared.data(), shared.size());
    }
    if (!accepted) return false;
    socket = owned.fd.release();
    return true;
}

// The descriptor is read once. It stays open until the main thread takes it after all joins. A
// failed or short send sets error, which ends the whole session.
void RendezvousClient::senderRoutine() {
    const int fd = socket.load();
    while (!stop && !error && !linkMade()) {
        std::unique_ptr<QueueItem> item = pop();
        if (!item) break;
        Datagram sealed;
        os::IoResult r;
        const bool sent =
            encryptDatagram(item->key, item->plain, sealed) &&
            (r = os::sendTo(fd, sealed.data(), sealed.size(), os::SocketAddress(item->destination))).ok() &&
            r.done == sealed.size();
        if (!sent) {
            error = true;
            changed();
        } else if (item->plain[0] == RDV_PEER_PROBE_REPLY || item->plain[0] == RDV_PEER_CONFIRM) {
            replySent = true;
            changed();
        }
    }
}

void RendezvousClient::receiverRoutine() {
    const int fd = socket.load();
    while (!stop && !error && !linkMade()) {
        uint8_t buffer[datagramSize];
        os::SocketAddress from;
        // Every change of the flags above wakes the wait; without a waker
        // they are looked at once per receive time-out.
        const os::Deadline deadline = sessionChanged.valid() ? os::noDeadline : os::deadlineIn(options.receiveTimeout);
        const os::IoResult got =
            os::receiveFrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, from, &sessionChanged, deadline);
        if (got.outcome == os::Outcome::Woken) {
            // Cleared before the flags are looked at again: a change after
            // this wakes the next wait.
            sessionChanged.clear();
            continue;
        }
        if (got.outcome == os::Outcome::TimedOut) continue;
        if (!got.ok()) {
            error = true;
            changed();
            break;
        }
        const sockaddr_in source = from.as<sockaddr_in>();
        // Datagrams shorter than datagramSize and non-IPv4 senders are ignored without ending the
        // session.
        if (got.done < datagramSize || source.sin_family != AF_INET) continue;
        Datagram opened;
        Message m;
        // Every datagram is opened with this client's own session key, the service's and the
        // peer's alike.
        if (decryptDatagram(ownSessionKey, buffer, opened) && parseDatagram(opened.data(), opened.size(), m))
            handle(m, source);
        mbedtls_platform_zeroize(opened.data(), opened.size());
        // The parsed message carries keys, so it is wiped as well.
        mbedtls_platform_zeroize(&m, sizeof m);
    }
}

// Records the peer from whichever probe or reply came first. probeAnswered makes later probes and
// unconfirmed replies be ignored.
void RendezvousClient::takePeer(const Message& m, const sockaddr_in& source) {
    peerAddress = source;
    localAddress = os::localAddress(socket.load()).storage;
    peerTetherlyId = m.id;
    peerSessionKey = m.key;
    peerIdentity = m.identity;
    peerSessionId = m.sessionId;
    probeAnswered = true;
}

// The probe is sealed with the key the service gave for the peer. It goes to each of the peer's up
// to two endpoints that endpointRefusal allows, and refused ones are gathered into one log line.
void RendezvousClient::probePeer(const Message& m) {
    probesSent = true;
    const char* text = listener.roleText();
    const Datagram probe = buildPeerProbe(sessionId, options.ownId, ownSessionKey, text ? text : "");
    const sockaddr_in own = os::localAddress(socket.load()).as<sockaddr_in>();
    const std::vector<in_addr> broadcasts = localBroadcasts();
    std::string refused;
    for (const Endpoint& e : {m.first, m.second}) {
        // A peer without one of its endpoints leaves it zero.
        if (e.address == 0 && e.port == 0) continue;
        const sockaddr_in to = e.toSockaddr();
        if (const char* why = endpointRefusal(to, own, serviceAddress, broadcasts)) {
            refused += (refused.empty() ? "" : ", ") + endpointText(to) + " (" + why + ")";
            continue;
        }
        queueDatagram(probe, to, m.key);
    }
    // Said once a session at most: only this introduction is acted on.
    if (!refused.empty())
        logf("Rendezvous service named endpoints that are no peer's; no probe went to %s", refused.c_str());
}

// Service messages count only when they come from the registered service address. With no
// expectedPeer configured, any peer id is wanted.
void RendezvousClient::handle(const Message& m, const sockaddr_in& source) {
    const auto peerWanted = [this](const TetherlyId& id) {
        return !options.expectedPeer || *options.expectedPeer == id;
    };
    switch (m.type) {
        case RDV_PEER_ADDRESSES:
            if (!fromService(source)) return;
            // One pair of probes a session, whatever the service sends:
            // it names the addresses this client sends to.
            if (probesSent) {
                ++introductionsIgnored;
                return;
            }
            probePeer(m);
            return;
        case RDV_PEER_PROBE: {
            // Only the first wanted probe is answered, and the reply goes back to the address the
            // probe came from.
            if (probeAnswered || !peerWanted(m.id)) return;
            takePeer(m, source);
            queueDatagram(buildPeerProbeReply(sessionId, options.ownId, peerIdentity, ownSessionKey), source,
                          peerSessionKey);
            replyQueued = true;
            return;
        }
        case RDV_PEER_PROBE_REPLY: {
            if (!peerWanted(m.id)) return;
            // This end already answered the peer's probe, so the reply must come from the same
            // address. Mode 0 then gives role 1, and any other mode gives role 0.
            if (replyQueued) {
                // Both ends answered each other's probe: the mode decides.
                if (!sameEndpoint(source, peerAddress)) return;
                role = options.mode == 0 ? 1 : 0;
                peerHeard = true;
                changed();
                // Once this end's own reply has gone out too, the end marker stops the sender.
                if (replySent) pushEnd();
                return;
            }
            if (probeAnswered) return;  // a confirm went out already
            // The peer answered this end's probe first. This end takes role 0 and confirms.
            takePeer(m, source);
            role = 0;
            peerHeard = true;
            changed();
            queueDatagram(buildPeerConfirm(sessionId), source, peerSessionKey);
            return;
        }
        case RDV_KEEPALIVE_ACK:
            if (!fromService(source)) return;
            lastKeepAliveAnswer = monotonicSeconds();
            return;
        case RDV_PEER_CONFIRM:
            // Only the peer whose probe this end answered may confirm.
            if (!replyQueued || !sameEndpoint(source, peerAddress) || m.sessionId != peerSessionId) return;
            role = 1;
            peerHeard = true;
            changed();
            if (replySent) pushEnd();
            return;
        case RDV_WRONG_PIN:
            if (!fromService(source)) return;
            listener.wrongPin(m.id, m.pin);
            return;
        default: return;
    }
}

void RendezvousClient::keepAliveRoutine() {
    if (stop) return;
    // Ends on stop, on error, or once linkMade() is true.
    const auto ended = [this] { return stop.load() || error.load() || linkMade(); };
    while (!ended()) {
        // waitFor returns false only when the full interval passed, and only then is a keep-alive
        // queued. An early wake skips the send but still runs the age check below.
        const bool early = waitFor(std::chrono::seconds(options.keepAliveSeconds), ended);
        if (!early) {
            queueDatagram(buildKeepAlive(sessionId), serviceAddress, ownSessionKey);
        }
        // With keepAliveSeconds 10, the session fails once 15 seconds pass without an
        // acknowledgement from the service.
        if (monotonicSeconds() - lastKeepAliveAnswer.load() >= options.keepAliveSeconds * 3 / 2.0) {
            error = true;
            changed();
        }
    }
}

}  // namespace rendezvous
