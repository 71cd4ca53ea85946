// Decides which offered servers get a connection, gives each its id, keeps
// the live connections, drives the lookup refresh cycle and the link part of
// the shutdown.
#pragma once

#include <wx/event.h>

#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/Lifecycle.h"
#include "base/Mutex.h"
#include "base/Settings.h"
#include "base/WorkerThread.h"
#include "events/DiscoveryPayloads.h"
#include "events/Subscription.h"
#include "link/Connection.h"
#include "link/ConnectionRequests.h"
#include "link/ServerLookup.h"

class ConnectionManager final : public ConnectionRequests::Directory {
public:
    // `chain`: the exit chain this manager's shutdown steps belong to;
    // `driver`: where connections find the client driver once it exists.
    ConnectionManager(Settings& settings, wxEvtHandler* bus, ShutdownChain& chain, ClientDriverRef driver);
    ~ConnectionManager();

    void bindHandlers();
    // Takes over the lookup services (built above the link, in their order).
    void createLookupServices(LookupRegistry lookups);
    void startAutoRefresh();

    wxString serverSerialOfConnection(uint16_t connectionId) EXCLUDES(lock);
    // The connection's peer address text and TLS peer certificate; empty
    // when there is no such connection.
    wxString peerAddressOfConnection(uint16_t connectionId) EXCLUDES(lock);
    wxString peerCertificateOfConnection(uint16_t connectionId) EXCLUDES(lock);
    wxString peerFingerprintOfConnection(uint16_t connectionId) EXCLUDES(lock);
    size_t connectionCount() EXCLUDES(lock);
    // The connection's state (CONNECTION_STATE_*) as it is now, also once it
    // has ended and until its removal; 0 when there is no such connection.
    int32_t connectionState(uint16_t connectionId) EXCLUDES(lock);
    // Whether a connection's server said at login that it is the Tetherly
    // server with this identifier, available and enabled.
    bool hasTetherlyServer(const std::array<uint8_t, 16>& tetherlyId) EXCLUDES(lock);
    // Hands `message` to the connection's send queue; false (and the message
    // freed) when the connection is gone.
    bool queueOnConnection(uint16_t connectionId, MessageBuffer message) EXCLUDES(lock);
    // The server's version as its login acknowledgement gave it; false when
    // there is no such connection.
    bool serverVersionOfConnection(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision)
        EXCLUDES(lock);

    // The process is ending: every connection drops what its server sent
    // and the client has not handled yet (see Connection::dropReceived).
    void dropReceived() EXCLUDES(lock);

    void handleLookupStateChange(wxThreadEvent& event) EXCLUDES(lock);
    void handleManualHubRemoved(wxThreadEvent& event) EXCLUDES(lock);
    void handleConnectionEvent(wxThreadEvent& event) EXCLUDES(lock);
    void startShutdown(wxThreadEvent& event);
    void handleRefresh(wxThreadEvent& event);
    void disconnectAll(wxThreadEvent& event);
    void handleShutdownDone(wxThreadEvent& event);
    void blockNewConnections(wxThreadEvent& event);
    void allowNewConnections(wxThreadEvent& event);

    // The use records' way to the connections (main thread), from the first
    // binding of the handlers to the manager's end.
    UseLink* useLink() { return requests.get(); }
    // The requests' way to their connection (main thread).
    bool withHandler(uint16_t id, const std::function<void(ProtocolHandler&)>& request) override EXCLUDES(lock);
    bool untilTaken(const std::function<bool(ProtocolHandler&)>& request) override EXCLUDES(lock);

    const LookupRegistry& lookups() const { return lookupServices; }

    // The first id from `start` on (1 to 65535, wrapping, never 0) that is
    // not in use.
    static uint16_t freeIdFrom(uint16_t start, const std::function<bool(uint16_t)>& inUse);

private:
    // Guards the connection table and the next id; taken after the
    // application's table lock, and alone by worker threads.
    Mutex lock;

    void unbindHandlers();
    void autoRefreshThreadRoutine(WorkerThread& self);
    void shutdownThreadRoutine(WorkerThread& self);
    uint16_t allocateId() REQUIRES(lock);
    struct Offered;
    // Whether a connection already serves the offered server; `dropped`
    // then says so for the log, unless it was said for this offer before.
    bool isDuplicate(const LookupStateChangePayload& offer, const Framing& framing, wxString& dropped) REQUIRES(lock);
    // Makes the offered server's connection and starts it.
    void connect(const LookupStateChangePayload& offer, std::unique_ptr<Framing> framing) REQUIRES(lock);

    Settings& settings;
    wxEvtHandler* const bus;
    ShutdownChain& chain;
    const ClientDriverRef driver;
    WorkerThread autoRefreshThread;
    WorkerThread shutdownThread;
    LookupRegistry lookupServices;
    bool newConnectionsBlocked = false;  // main thread only
    // The shutdown runs without its thread: the last connection's end
    // reports the manager stopped. Main thread only.
    bool shutdownWithoutThread = false;
    bool bound = false;
    bus::Subscription subscription;
    std::unique_ptr<ConnectionRequests> requests;
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> connections GUARDED_BY(lock);
    // What each connection was offered as: its key names the server until
    // the login gives the serial. Also the dropped offers already logged
    // against it, so that repeated offers (every refresh) log once.
    struct Offered {
        LookupKeyKind kind = LookupKeyKind::serverSerial;
        wxString key;
        std::set<wxString> droppedLogged;
    };
    std::unordered_map<uint16_t, Offered> offered GUARDED_BY(lock);
    uint16_t nextConnectionId GUARDED_BY(lock) = 1;
};
