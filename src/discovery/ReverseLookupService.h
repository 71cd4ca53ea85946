// Listeners for servers that connect in: each accepted connection becomes a
// framing that is reported like any found server. The plain and the TLS
// listener share everything but their settings, texts and what they hand on.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>

#include "base/Mutex.h"
#include "discovery/LookupService.h"
#include "os/Acceptor.h"
#include "os/Fd.h"

class ByteStream;
class Framing;

class ReverseLookupService : public LookupService {
public:
    ReverseLookupService(Settings& settings, wxEvtHandler* bus, bool preferIPv6);
    // The listening thread uses the object: it is stopped here at the latest.
    ~ReverseLookupService() override;

    void start() override EXCLUDES(runMutex);
    void stop() override EXCLUDES(runMutex);
    void refresh() override {}
    // A listener whose thread ended by itself counts as stopped, so that a
    // start opens the port again.
    bool isStopped() override EXCLUDES(runMutex);

    // The port the listener is bound to, 0 while it is not listening.
    int listeningPort() const { return boundPort.load(); }
    // Whether one of this process's reverse listeners is bound to `port`.
    static bool listensOn(int port);

    // Whether `peer` is in `list`, a comma list of addresses and address/prefix
    // ranges (IPv4 or IPv6; an IPv4 peer on an IPv6 socket is matched as
    // IPv4). An empty list allows everyone; items that do not parse match
    // nothing.
    static bool peerAllowed(const wxString& list, const sockaddr* peer);

    // Each port's peers still in their handshake or login hold its waiting
    // places, at most `waitingPerSource` from one source. A newcomer that
    // finds its source's share or the port full takes the place of the peer
    // (its source's own, else one of the source holding the most) that has
    // waited longest. A source is one IPv4 address or one IPv6 /64: a site
    // gets one address to share, a single IPv6 host a whole /64. A waiting
    // peer that has hung up already gives way before any other when the
    // port's waiting places or servers are full.
    static constexpr int maxWaitingPeers = 32;
    static constexpr int waitingPerSource = 8;
    // Servers connected in, waiting or logged in, in all: far more than a site
    // has, far fewer than the descriptors. One port holds at most
    // `maxServersPerPort` (the other keeps the rest), one source at most
    // `serversPerSource` of a port. When a port, or both together, are full,
    // the source holding the most of the port's places gives one up (its
    // longest waiting peer, else its server that logged in last); a
    // newcomer is closed at once only when its own source holds the most.
    static constexpr int maxReverseServers = 128;
    static constexpr int maxServersPerPort = 96;
    static constexpr int serversPerSource = 32;
    // Connections the kernel holds for the listener until it takes them:
    // enough for every place, so that a storm drops no real server's SYN.
    static constexpr int listenBacklog = maxReverseServers;
    // Servers connected in through either port now (tests).
    static int reverseServers();
    // Peers of this port in their handshake or login now (tests).
    int waitingPeers() const;
    // Peers this port took in, and TLS handshakes of its that failed or were
    // abandoned, since it was made (tests).
    unsigned long peersTakenIn() const { return takenIn.load(); }
    unsigned long handshakesFailed() const { return failedHandshakes.load(); }
    // Sources whose failed handshakes are counted one by one; those past
    // them are counted together.
    static constexpr size_t failureSources = 64;

protected:
    // What tells the twins apart.
    struct Variant {
        const char* portKey;
        int defaultPort;
        bool useTls;
        // Setting that limits the peers accepted, or null for none.
        const char* allowKey;
        const char* listening;
        const char* lookupFailure;
        const char* setupFailure;
        const char* peerNameFailure;
        const char* noDelayFailure;
        const char* acceptFailure;
        const char* waitFailure;
        const char* ended;
        const char* accepted;
        const char* paused;
        const char* atWaitingLimit;
        const char* refusedAtLimit;
        const char* portName;
    };
    static const Variant& plainVariant();
    static const Variant& tlsVariant();

    ReverseLookupService(Settings& settings, wxEvtHandler* bus, const wxString& name, const wxString& description,
                         bool preferIPv6, const Variant& variant);

private:
    struct Handshake;
    struct Source;
    // The peers of a port, shared with the streams handed on, which may
    // outlive the listener.
    struct Places;
    class AdmittedStream;

    void lookupThreadRoutine(WorkerThread& self);
    bool setupTcpServer(os::Acceptor& acceptor);
    void serveSockets(os::Acceptor& acceptor, WorkerThread& self);
    void handOn(os::Fd connection, const sockaddr* peer, socklen_t peerLength);
    // Whether a peer may come in now; takes its places when it may, closing
    // another peer to make room when a share or a cap is full (see
    // maxWaitingPeers and maxServersPerPort).
    bool admit(AdmittedStream& stream, const Source& source);
    void refuseAtLimit(const wxString& reason);
    void noteEviction(const wxString& first);
    // The TLS port's handshakes run on threads of their own, one per peer
    // (the waiting ones, and those closed to make room until they end: at
    // most twice the waiting places); a peer is handed on once its
    // handshake is made, and closed at once when it fails.
    void startHandshake(std::unique_ptr<Framing> framing, const wxString& key, const wxString& service,
                        const Source& source, const ByteStream* stream);
    void reapHandshakes(bool stopping);
    // A failed or abandoned handshake, counted by its source as evictions
    // are: the first of a period said in full, the rest in one line with
    // the next after the period, or when the listener stops.
    void noteFailedHandshake(const Source& source, const wxString& failure) EXCLUDES(failuresLock);
    void reportFailedHandshakes() EXCLUDES(failuresLock);

    const Variant& variant;
    const std::shared_ptr<Places> places;
    // The listening thread's: handshakes under way, the peers closed at a
    // limit since it was last reached, and those closed to make room.
    std::list<std::unique_ptr<Handshake>> handshakes;
    unsigned long refused = 0;
    std::chrono::steady_clock::time_point lastRefusalLog;
    unsigned long evicted = 0;
    std::chrono::steady_clock::time_point lastEvictionLog;
    bool fullLogged = false;
    std::chrono::steady_clock::time_point lastFullLog;
    struct FailureCount {
        std::chrono::steady_clock::time_point since;
        unsigned long more = 0;
        wxString last;  // the newest of those counted
    };
    Mutex failuresLock;
    // By source text; "other sources" past failureSources.
    std::map<wxString, FailureCount> failures GUARDED_BY(failuresLock);
    std::atomic<unsigned long> takenIn{0}, failedHandshakes{0};
    const bool preferIPv6;
    // Set by the listening thread when it ends, cleared by start.
    std::atomic<bool> ended{false};
    std::atomic<int> boundPort{0};
};

class TlsReverseLookupService : public ReverseLookupService {
public:
    TlsReverseLookupService(Settings& settings, wxEvtHandler* bus, bool preferIPv6);
};
