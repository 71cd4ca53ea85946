/*
 * Delivers the bus events meant for connections to the Connection objects living on that bus. Each
 * bus has one shared ConnectionEvents, found through a registry of weak pointers, so it lives only
 * while some Membership holds it. A Membership adds its connection to the member list when made
 * and removes it when destroyed. Each handler walks the member list under the instance's lock,
 * calling the connections whose id matches.
 */
#include "link/ConnectionEvents.h"

#include <algorithm>
#include <map>

#include "events/AppPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "link/Connection.h"

namespace {
// Guards the registry map, which `of` and the destructor both change from any thread.
Mutex registryLock;
// Every bus's instance while it has members.
std::map<wxEvtHandler*, std::weak_ptr<ConnectionEvents>>& registry() REQUIRES(registryLock) {
    static std::map<wxEvtHandler*, std::weak_ptr<ConnectionEvents>> instances;
    return instances;
}
}  // namespace

std::shared_ptr<ConnectionEvents> ConnectionEvents::of(wxEvtHandler* bus) {
    MutexLock guard(registryLock);
    // operator[] makes an empty slot for a new bus; lock() then gives null, as it does for an
    // expired instance, and a fresh one is made.
    std::weak_ptr<ConnectionEvents>& slot = registry()[bus];
    std::shared_ptr<ConnectionEvents> events = slot.lock();
    if (!events) {
        events = std::make_shared<ConnectionEvents>(bus);
        slot = events;
    }
    return events;
}

ConnectionEvents::Membership::Membership(wxEvtHandler* bus, Connection& connection)
    : events(ConnectionEvents::of(bus)), connection(connection) {
    MutexLock guard(events->lock);
    events->members.push_back(&connection);
}

ConnectionEvents::Membership::~Membership() {
    MutexLock guard(events->lock);
    auto& members = events->members;
    members.erase(std::remove(members.begin(), members.end(), &connection), members.end());
}

ConnectionEvents::ConnectionEvents(wxEvtHandler* bus) : bus(bus) {
    subscription.add(bus, EVT_CLOSE_CONNECTION, &ConnectionEvents::onCloseRequest, this);
    subscription.add(bus, EVT_SERVER_CONFIG_CHANGED, &ConnectionEvents::onServerConfigChanged, this);
    subscription.add(bus, EVT_SET_SERVER_DEBUG_LEVEL, &ConnectionEvents::onSetDebugLevel, this);
    subscription.add(bus, EVT_BIND_PROTOCOL_HANDLER, &ConnectionEvents::onBindProtocolHandler, this);
}

ConnectionEvents::~ConnectionEvents() {
    // Unsubscribes first, so no handler runs on the instance as it is torn down.
    subscription.reset();
    MutexLock guard(registryLock);
    const auto it = registry().find(bus);
    // A newer instance may have taken the slot already.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
}

void ConnectionEvents::onCloseRequest(wxThreadEvent& event) {
    event.Skip();  // others may watch the requests
    // A target of -1 closes every member; any other value closes only the connection with that id.
    const long target = event.GetExtraLong();
    MutexLock guard(lock);
    for (Connection* connection : members)
        if (target == -1 || target == connection->connectionId) connection->requestClose();
}

void ConnectionEvents::onServerConfigChanged(wxThreadEvent& event) {
    event.Skip();
    ServerConfigChangedEvent changed;
    if (!bus::extract(event, changed, "ConnectionEvents::onServerConfigChanged")) return;
    MutexLock guard(lock);
    for (Connection* connection : members)
        if (connection->connectionId == changed.connectionId) connection->serverConfigChanged(changed);
}

// Unlike the other handlers, this one never calls Skip.
void ConnectionEvents::onSetDebugLevel(wxThreadEvent& event) {
    SetDebugLevelPayload level;
    if (!bus::extract(event, level, "ConnectionEvents::onSetDebugLevel")) return;
    MutexLock guard(lock);
    for (Connection* connection : members) connection->setDebugLevel(level);
}

// The first member with the target id makes its handler and the event ends there; with no match it
// is skipped on to other handlers.
void ConnectionEvents::onBindProtocolHandler(wxThreadEvent& event) {
    const long target = event.GetExtraLong();
    MutexLock guard(lock);
    for (Connection* connection : members) {
        if (target != connection->connectionId) continue;
        connection->createProtocolHandler();
        return;
    }
    event.Skip();
}
