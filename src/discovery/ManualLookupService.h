// Servers the user listed by address in "/Settings/ManualHubs": reported
// once shortly after start-up and again on every refresh and addition.
#pragma once

#include "base/WorkerThread.h"
#include "discovery/LookupService.h"

class ManualLookupService : public LookupService {
public:
    ManualLookupService(Settings& settings, wxEvtHandler* bus);
    ~ManualLookupService() override;

    void unbindEvents() override;
    void start() override { runLookup(); }
    void stop() override {}
    void refresh() override { runLookup(); }

    void handleAddHub(wxThreadEvent& event);
    void handleRunLookup(wxThreadEvent& event);
    void handleRemoveHub(wxThreadEvent& event);

    void runLookup();
    void removeHub(const wxString& host, int port);
    static bool isSslPort(int port, const wxString& list);

    // List edits work on whole entries: "host:port", host compared without
    // regard to case.
    static bool listContains(const wxString& list, const wxString& entry);
    static wxString listWithout(const wxString& list, const wxString& entry, bool& removed);

private:
    void report(const wxString& host, int port, const wxString& key);

    WorkerThread initialLookupThread;  // joined before the lookup goes away
};
