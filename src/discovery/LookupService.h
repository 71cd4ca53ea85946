// A way of finding servers, started, stopped and refreshed on its own and
// addressed by name in EVT_LOOKUP_STATE_CONTROL.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <memory>

class Transport;

class Application;

class LookupService : public wxEvtHandler {
public:
    LookupService(Application& app, wxEvtHandler* bus, const wxString& name, const wxString& description);
    ~LookupService() override = default;

    virtual void unbindEvents();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    void handleLookupStateControl(wxThreadEvent& event);

    // Hands a found server to the connection manager; any thread.
    void reportServer(std::unique_ptr<Transport> transport, const wxString& key);

    const wxString name;

protected:
    Application& app;
    wxEvtHandler* const bus;
    const wxString description;
    bool stopped = true;
};

// Holds the place of a lookup whose finding is not built yet.
class StandInLookupService : public LookupService {
public:
    using LookupService::LookupService;
    void start() override { stopped = false; }
    void stop() override { stopped = true; }
    void refresh() override {}
};
