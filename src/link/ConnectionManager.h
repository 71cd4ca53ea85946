// Creates, tracks and deletes the server connections and owns the lookup
// services. Connections are not made yet: the manager takes its part in the
// start-up and in the exit chain.
#pragma once

#include <wx/event.h>

#include <memory>
#include <vector>

class LocalApplication;
class LookupService;

class ConnectionManager {
public:
    explicit ConnectionManager(LocalApplication& app);
    ~ConnectionManager();

    void bindHandlers();
    void unbindHandlers();
    void createLookupServices();
    void startAutoRefresh() {}

    void handleLookupStateChange(wxThreadEvent& event);
    void handleRemoveManualHub(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void handleRefreshLookups(wxThreadEvent& event);
    void handleDisconnectAll(wxThreadEvent& event);
    void handleStopped(wxThreadEvent& event);
    void handleBlockNewConnections(wxThreadEvent& event);
    void handleAllowNewConnections(wxThreadEvent& event);

    const std::vector<std::unique_ptr<LookupService>>& lookups() const { return lookupServices; }

private:
    LocalApplication& app;
    std::vector<std::unique_ptr<LookupService>> lookupServices;
    bool bound = false;
    bool blockNewConnections = false;
};
