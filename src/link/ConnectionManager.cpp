#include "link/ConnectionManager.h"

#include "app/EventBus.h"
#include "app/LocalApplication.h"
#include "app/payloads/Payloads.h"
#include "discovery/LookupService.h"

namespace {
using Handler = void (ConnectionManager::*)(wxThreadEvent&);
struct Binding {
    int id;
    Handler handler;
};
// Bound in this order; the order decides who sees a broadcast id first.
const Binding managerBindings[] = {
    {EVT_LOOKUP_STATE_CHANGE, &ConnectionManager::handleLookupStateChange},
    {EVT_REMOVE_MANUAL_HUB, &ConnectionManager::handleRemoveManualHub},
    {EVT_CONNECTION_STATE, &ConnectionManager::handleConnectionEvent},
    {EVT_CONNECTION_MANAGER_SHUTDOWN, &ConnectionManager::handleShutdown},
    {EVT_REFRESH_LOOKUPS, &ConnectionManager::handleRefreshLookups},
    {EVT_DISCONNECT_ALL, &ConnectionManager::handleDisconnectAll},
    {EVT_CONNECTION_MANAGER_STOPPED, &ConnectionManager::handleStopped},
    {EVT_BLOCK_NEW_CONNECTIONS, &ConnectionManager::handleBlockNewConnections},
    {EVT_ALLOW_NEW_CONNECTIONS, &ConnectionManager::handleAllowNewConnections},
};
}  // namespace

ConnectionManager::ConnectionManager(LocalApplication& app) : app(app) {}

ConnectionManager::~ConnectionManager() {
    unbindHandlers();
    for (auto& lookup : lookupServices) lookup->unbindEvents();
}

void ConnectionManager::bindHandlers() {
    if (bound) return;
    for (const Binding& b : managerBindings) app.eventTarget()->Bind(wxEVT_THREAD, b.handler, this, b.id);
    bound = true;
}

void ConnectionManager::unbindHandlers() {
    if (!bound) return;
    for (const Binding& b : managerBindings) app.eventTarget()->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    bound = false;
}

void ConnectionManager::createLookupServices() {
    struct Named {
        const char* name;
        const char* description;
    };
    static const Named registry[] = {
        {"Bonjour", "Bonjour"},
        {"Bonjour SSL", "Bonjour SSL"},
        {"Manual", "Manually specify servers"},
        {"Reverse", "Reverse Lookup"},
        {"SSLReverse", "SSL Reverse Lookup"},
        {"Tetherly Lookup", "Easily finds USB servers wherever they are"},
    };
    for (const Named& n : registry)
        lookupServices.push_back(
            std::make_unique<StandInLookupService>(app, app.eventTarget(), n.name, n.description));
}

void ConnectionManager::handleLookupStateChange(wxThreadEvent&) {}
void ConnectionManager::handleRemoveManualHub(wxThreadEvent& event) { event.Skip(); }
void ConnectionManager::handleConnectionEvent(wxThreadEvent& event) { event.Skip(); }
void ConnectionManager::handleRefreshLookups(wxThreadEvent&) {}
void ConnectionManager::handleDisconnectAll(wxThreadEvent&) {}
void ConnectionManager::handleBlockNewConnections(wxThreadEvent&) { blockNewConnections = true; }
void ConnectionManager::handleAllowNewConnections(wxThreadEvent&) { blockNewConnections = false; }

void ConnectionManager::handleShutdown(wxThreadEvent&) {
    if (!app.reachShutdownStage(LocalApplication::ShutdownStage::ManagerShutdown)) return;
    LookupStateControlEvent stopAll;
    stopAll.action = 1;
    bus::post(EVT_LOOKUP_STATE_CONTROL, stopAll);
    bus::post(EVT_CONNECTION_MANAGER_STOPPED);
}

void ConnectionManager::handleStopped(wxThreadEvent&) {
    if (!app.reachShutdownStage(LocalApplication::ShutdownStage::ManagerStopped)) return;
    unbindHandlers();
    for (auto& lookup : lookupServices) lookup->unbindEvents();
    lookupServices.clear();
    bus::post(EVT_APP_CLEANUP);
}
