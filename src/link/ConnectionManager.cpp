#include "link/ConnectionManager.h"
#include "base/SettingKeys.h"

#include <wx/log.h>

#include <cerrno>
#include <cstring>

#include "base/ConfigLimits.h"
#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/DirectSend.h"
#include "link/ProtocolHandler.h"

namespace {
using Handler = void (ConnectionManager::*)(wxThreadEvent&);
struct Binding {
    int id;
    Handler handler;
};
// Bound in this order; the order decides who sees a broadcast id first.
const Binding managerBindings[] = {
    {EVT_LOOKUP_STATE_CHANGE, &ConnectionManager::handleLookupStateChange},
    {EVT_REMOVE_MANUAL_HUB, &ConnectionManager::handleManualHubRemoved},
    {EVT_CONNECTION_STATE, &ConnectionManager::handleConnectionEvent},
    {EVT_CONNECTION_MANAGER_SHUTDOWN, &ConnectionManager::startShutdown},
    {EVT_REFRESH_LOOKUPS, &ConnectionManager::handleRefresh},
    {EVT_DISCONNECT_ALL, &ConnectionManager::disconnectAll},
    {EVT_CONNECTION_MANAGER_STOPPED, &ConnectionManager::handleShutdownDone},
    {EVT_BLOCK_NEW_CONNECTIONS, &ConnectionManager::blockNewConnections},
    {EVT_ALLOW_NEW_CONNECTIONS, &ConnectionManager::allowNewConnections},
};

const char* keyKindName(LookupKeyKind kind) {
    switch (kind) {
        case LookupKeyKind::serverSerial: return "serial";
        case LookupKeyKind::manualEntry: return "manual entry";
        case LookupKeyKind::peerAddress: return "address";
        case LookupKeyKind::tetherlyIdentity: return "Tetherly identity";
    }
    return "key";
}

// Distinct dropped offers logged for one connection; later ones go unsaid.
constexpr size_t droppedOffersLogged = 8;

void postLookupControl(uint32_t action) {
    LookupStateControlEvent control;  // empty name: every lookup
    control.action = action;
    bus::post(EVT_LOOKUP_STATE_CONTROL, control);
}
}  // namespace

ConnectionManager::ConnectionManager(Settings& settings, wxEvtHandler* bus, ShutdownChain& chain,
                                     ClientDriverRef driver)
    : settings(settings), bus(bus), chain(chain), driver(driver) {}

ConnectionManager::~ConnectionManager() {
    unbindHandlers();
    // The shutdown thread joins the refresh thread itself: end it first so
    // that no two threads ever join the same one.
    shutdownThread.stopAndJoin();
    autoRefreshThread.stopAndJoin();
    for (auto& lookup : lookupServices) lookup->unbindEvents();
    lookupServices.clear();
    // Connections still here (a start-up that never reached the shutdown)
    // close themselves in their destructors.
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> left;
    {
        MutexLock guard(lock);
        left.swap(connections);
        offered.clear();
    }
}

void ConnectionManager::bindHandlers() {
    if (bound) return;
    for (const Binding& b : managerBindings) subscription.add(bus, b.id, b.handler, this);
    if (requests)
        requests->bind();
    else
        requests = std::make_unique<ConnectionRequests>(bus, *this);
    bound = true;
}

void ConnectionManager::unbindHandlers() {
    if (!bound) return;
    subscription.reset();
    // Kept: the use records hold it until the application's clean-up.
    requests->unbind();
    bound = false;
}

// Under the lock the main thread removes connections with; the handler's
// send only queues.
bool ConnectionManager::withHandler(uint16_t id, const std::function<void(ProtocolHandler&)>& request) {
    MutexLock guard(lock);
    const auto it = connections.find(id);
    ProtocolHandler* handler = it == connections.end() ? nullptr : it->second->requestHandler();
    if (handler) request(*handler);
    return handler != nullptr;
}

bool ConnectionManager::untilTaken(const std::function<bool(ProtocolHandler&)>& request) {
    MutexLock guard(lock);
    for (const auto& [id, connection] : connections) {
        ProtocolHandler* handler = connection->requestHandler();
        if (handler && request(*handler)) return true;
    }
    return false;
}

void ConnectionManager::createLookupServices(LookupRegistry lookups) { lookupServices = std::move(lookups); }

void ConnectionManager::startAutoRefresh() {
    if (!autoRefreshThread.start("kx-refresh", [this](WorkerThread& self) { autoRefreshThreadRoutine(self); })) {
        const int err = errno;
        wxLogError("Cannot start the lookup refresh thread, error %d (%s): lookups are refreshed only on request", err,
                   wxString(std::strerror(err)));
    }
}

void ConnectionManager::autoRefreshThreadRoutine(WorkerThread& self) {
    // Below 1 counts as 1; above a day would only overflow the deadline.
    const long period = clampConfiguredSeconds(settings.readLong(settingkeys::autoRefreshLookupPeriod, 30), 1);
    while (self.sleepFor(std::chrono::seconds(period), std::chrono::milliseconds(500))) bus::post(EVT_REFRESH_LOOKUPS);
}

uint16_t ConnectionManager::freeIdFrom(uint16_t start, const std::function<bool(uint16_t)>& inUse) {
    uint16_t id = start == 0 ? 1 : start;
    // 65535 ids and at most as many connections: the search ends.
    for (int tries = 0; tries < 65535 && inUse(id); ++tries) {
        ++id;
        if (id == 0) id = 1;
    }
    return id;
}

uint16_t ConnectionManager::allocateId() {
    nextConnectionId = freeIdFrom(nextConnectionId, [this](uint16_t id) NO_THREAD_SAFETY_ANALYSIS {
        return connections.count(id) != 0;  // called with the lock held
    });
    return nextConnectionId;
}

void ConnectionManager::handleLookupStateChange(wxThreadEvent& event) {
    LookupStateChangePayload offer;
    if (!bus::extract(event, offer, "handleLookupStateChange")) return;
    // The framing is ours from here on, whatever becomes of the offer.
    std::unique_ptr<Framing> framing = offer.framing.take<Framing>();
    // Once the exit chain has begun, a late offer (a refresh or a manual
    // addition already queued) must not open a connection the shutdown no
    // longer closes.
    if (!framing || newConnectionsBlocked || chain.shutdownStage() != ShutdownStage::Running) return;

    wxString dropped;
    {
        MutexLock guard(lock);
        if (!isDuplicate(offer, *framing, dropped)) {
            connect(offer, std::move(framing));
            return;
        }
    }
    // Logged outside the lock, which worker threads take.
    if (!dropped.empty()) wxLogMessage("%s", dropped);
}

void ConnectionManager::connect(const LookupStateChangePayload& offer, std::unique_ptr<Framing> framing) {
    const uint16_t id = allocateId();
    // A listener hands on its streams connected (a TLS one with its
    // handshake made).
    const bool mustConnect = framing->needsConnect();
    auto connection = std::make_unique<Connection>(settings, bus, id, std::move(framing), offer.key, driver);
    Connection& created = *connection;
    connections.emplace(id, std::move(connection));
    offered[id] = Offered{offer.keyKind, offer.key, {}};
    nextConnectionId = static_cast<uint16_t>(id + 1);
    if (mustConnect)
        created.startConnect();
    else
        created.onConnected();
}

bool ConnectionManager::isDuplicate(const LookupStateChangePayload& offer, const Framing& framing, wxString& dropped) {
    for (const auto& [id, connection] : connections) {
        Offered& mine = offered[id];
        // Keys compare only with keys of their kind: a server may name
        // itself after another server's address.
        // A connection not started yet is NEW, a negative value: no flag of
        // it counts.
        const int32_t state = connection->currentState();
        // One that has ended waits only for its removal here: it is no
        // server any more, and a server reconnecting from its address (its
        // peer gone) is a server of its own.
        if (state == CONNECTION_STATE_CLOSED) continue;
        const bool loggedIn = state > 0 && (state & CONNECTION_STATE_LOGGED_IN) != 0;
        const LookupKeyKind kind = loggedIn ? LookupKeyKind::serverSerial : mine.kind;
        // A serial is the server's only once its login gave it: any host may
        // announce another's serial with an address that never logs in, so
        // until then an offer from another endpoint is tried.
        const bool holdsKey = loggedIn || kind != LookupKeyKind::serverSerial;
        const bool sameKey = holdsKey && kind == offer.keyKind &&
                             (loggedIn ? connection->serverInfo().serverSerial : mine.key) == offer.key;
        const Framing& known = connection->getFraming();
        // Host names are not case-sensitive: "LocalHost" typed in and
        // "localhost" from the list are one server.
        if (!sameKey && (known.port != framing.port || !known.host.IsSameAs(framing.host, false))) continue;
        // The same offer comes again with every refresh: said once.
        const wxString what = offer.lookupName + '\n' + keyKindName(offer.keyKind) + '\n' + offer.key;
        if (mine.droppedLogged.size() < droppedOffersLogged && mine.droppedLogged.insert(what).second)
            dropped = wxString::Format("Server offered by %s as %s \"%s\" dropped: connection %d has the same %s",
                                       offer.lookupName, keyKindName(offer.keyKind), offer.key, static_cast<int>(id),
                                       sameKey ? keyKindName(kind) : "host and port");
        return true;
    }
    return false;
}

void ConnectionManager::handleManualHubRemoved(wxThreadEvent& event) {
    event.Skip();
    HostPortPayload removed;
    if (!bus::extract(event, removed, "handleManualHubRemoved")) return;
    MutexLock guard(lock);
    for (const auto& [id, connection] : connections) {
        const Framing& t = connection->getFraming();
        // Host names are not case-sensitive: the list keeps them lower-cased.
        if (t.port == removed.port && t.host.IsSameAs(removed.host, false)) {
            bus::postExtraLong(EVT_CLOSE_CONNECTION, id);
            return;
        }
    }
}

void ConnectionManager::handleConnectionEvent(wxThreadEvent& event) {
    event.Skip();
    ConnectionEvent state;
    if (!bus::extract(event, state, "handleConnectionEvent")) return;
    if (state.state != CONNECTION_STATE_CLOSED) return;
    std::unique_ptr<Connection> closed;
    {
        MutexLock guard(lock);
        const auto it = connections.find(state.connectionId);
        if (it == connections.end()) return;
        closed = std::move(it->second);
        connections.erase(it);
        offered.erase(state.connectionId);
        if (shutdownWithoutThread && connections.empty()) bus::post(EVT_CONNECTION_MANAGER_STOPPED);
    }
    // Deleted outside the lock: its destructor joins its last thread.
}

void ConnectionManager::startShutdown(wxThreadEvent&) {
    if (!chain.reachShutdownStage(ShutdownStage::ManagerShutdown)) return;
    if (shutdownThread.start("kx-shutdown", [this](WorkerThread& self) { shutdownThreadRoutine(self); })) return;
    // Without a thread to wait for the connections, the main thread does
    // the same steps and the last connection's end goes on with the chain.
    const int err = errno;
    wxLogError("Cannot start the shutdown thread, error %d (%s): shutting down on the main thread", err,
               wxString(std::strerror(err)));
    autoRefreshThread.stopAndJoin();
    postLookupControl(1);
    shutdownWithoutThread = true;
    if (connectionCount() == 0)
        bus::post(EVT_CONNECTION_MANAGER_STOPPED);
    else
        bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::shutdownThreadRoutine(WorkerThread& self) {
    autoRefreshThread.stopAndJoin();
    postLookupControl(1);
    bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
    // No time limit: every connection ends within its own close.
    while (connectionCount() != 0) {
        if (!self.sleepFor(std::chrono::milliseconds(300), std::chrono::milliseconds(100))) return;
    }
    bus::post(EVT_CONNECTION_MANAGER_STOPPED);
}

void ConnectionManager::dropReceived() {
    MutexLock guard(lock);
    for (auto& [id, connection] : connections) connection->dropReceived();
}

size_t ConnectionManager::connectionCount() {
    MutexLock guard(lock);
    return connections.size();
}

int32_t ConnectionManager::connectionState(uint16_t connectionId) {
    MutexLock guard(lock);
    const auto it = connections.find(connectionId);
    return it == connections.end() ? 0 : it->second->currentState();
}

bool ConnectionManager::hasTetherlyServer(const std::array<uint8_t, 16>& tetherlyId) {
    MutexLock guard(lock);
    for (const auto& [id, connection] : connections) {
        const ServerInfo info = connection->serverInfo();
        if (info.tetherlyAvailable && info.tetherlyEnabled && info.tetherlyId == tetherlyId) return true;
    }
    return false;
}

wxString ConnectionManager::serverSerialOfConnection(uint16_t connectionId) {
    MutexLock guard(lock);
    const auto it = connections.find(connectionId);
    return it == connections.end() ? wxString() : it->second->serverInfo().serverSerial;
}

bool ConnectionManager::queueOnConnection(uint16_t connectionId, MessageBuffer message) {
    Connection* direct = nullptr;
    {
        MutexLock guard(lock);
        const auto it = connections.find(connectionId);
        if (it == connections.end()) return false;
        if (!DirectSendScope::active() || !it->second->beginDirectSend()) {
            it->second->queueMessage(std::move(message));
            return true;
        }
        direct = it->second.get();
    }
    // Outside the lock, which a send must never hold up; the registration
    // keeps the connection alive until the send is over.
    direct->sendDirect(std::move(message));
    return true;
}

bool ConnectionManager::serverVersionOfConnection(uint16_t connectionId, uint8_t& major, uint8_t& minor,
                                                  uint8_t& revision) {
    MutexLock guard(lock);
    const auto it = connections.find(connectionId);
    if (it == connections.end()) return false;
    it->second->serverVersion(major, minor, revision);
    return true;
}

wxString ConnectionManager::peerAddressOfConnection(uint16_t connectionId) {
    MutexLock guard(lock);
    const auto it = connections.find(connectionId);
    return it == connections.end() ? wxString() : it->second->getFraming().peerAddressText();
}

wxString ConnectionManager::peerCertificateOfConnection(uint16_t connectionId) {
    MutexLock guard(lock);
    const auto it = connections.find(connectionId);
    return it == connections.end() ? wxString() : it->second->getFraming().peerCertificateDetails();
}

wxString ConnectionManager::peerFingerprintOfConnection(uint16_t connectionId) {
    MutexLock guard(lock);
    const auto it = connections.find(connectionId);
    return it == connections.end() ? wxString() : it->second->getFraming().peerCertificateFingerprint();
}

void ConnectionManager::handleShutdownDone(wxThreadEvent&) {
    if (!chain.reachShutdownStage(ShutdownStage::ManagerStopped)) return;
    unbindHandlers();
    for (auto& lookup : lookupServices) lookup->unbindEvents();
    lookupServices.clear();
    bus::post(EVT_APP_CLEANUP);
}

void ConnectionManager::handleRefresh(wxThreadEvent&) { postLookupControl(2); }
void ConnectionManager::disconnectAll(wxThreadEvent&) { bus::postExtraLong(EVT_CLOSE_CONNECTION, -1); }

void ConnectionManager::blockNewConnections(wxThreadEvent& event) {
    event.Skip();
    newConnectionsBlocked = true;
}

void ConnectionManager::allowNewConnections(wxThreadEvent& event) {
    event.Skip();
    newConnectionsBlocked = false;
}
