// Listeners for servers that connect in: each accepted connection becomes a
// transport that is reported like any found server. The plain and the TLS
// listener share everything but their settings, texts and what they hand on.
#pragma once

#include <sys/socket.h>

#include <atomic>

#include "discovery/LookupService.h"
#include "os/Acceptor.h"
#include "os/Fd.h"

class ReverseLookupService : public LookupService {
public:
    ReverseLookupService(Application& app, wxEvtHandler* bus, bool preferIPv6);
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

    // Whether `peer` is in `list`, a comma list of addresses and address/prefix
    // ranges (IPv4 or IPv6; an IPv4 peer on an IPv6 socket is matched as
    // IPv4). An empty list allows everyone; items that do not parse match
    // nothing.
    static bool peerAllowed(const wxString& list, const sockaddr* peer);

protected:
    // What tells the twins apart.
    struct Variant {
        const char* portKey;
        int defaultPort;
        bool useSSL;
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
    };
    static const Variant& plainVariant();
    static const Variant& tlsVariant();

    ReverseLookupService(Application& app, wxEvtHandler* bus, const wxString& name, const wxString& description,
                         bool preferIPv6, const Variant& variant);

private:
    void lookupThreadRoutine(WorkerThread& self);
    bool setupTCPServer(os::Acceptor& acceptor);
    void serveSockets(os::Acceptor& acceptor, WorkerThread& self);
    void handOn(os::Fd connection, const sockaddr* peer, socklen_t peerLength);

    const Variant& variant;
    const bool preferIPv6;
    // Set by the listening thread when it ends, cleared by start.
    std::atomic<bool> ended{false};
    std::atomic<int> boundPort{0};
};

class SSLReverseLookupService : public ReverseLookupService {
public:
    SSLReverseLookupService(Application& app, wxEvtHandler* bus, bool preferIPv6);
};
