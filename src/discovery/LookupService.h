// A way of finding servers, started, stopped and refreshed on its own and
// addressed by name in EVT_LOOKUP_STATE_CONTROL.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <memory>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "events/DiscoveryPayloads.h"
#include "events/Subscription.h"
#include "link/ServerLookup.h"

class Settings;
class Framing;

class LookupService : public wxEvtHandler, public ServerLookup {
public:
    LookupService(Settings& settings, wxEvtHandler* bus, const wxString& name, const wxString& description);
    ~LookupService() override = default;

    void unbindEvents() override;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    void handleLookupStateControl(wxThreadEvent& event);

    // Hands a found server to whoever decides about connecting (the
    // receiver of EVT_LOOKUP_STATE_CHANGE owns the framing from then on).
    // Only queues an event, so any thread may call it.
    void reportServer(std::unique_ptr<Framing> framing, const wxString& key,
                      LookupKeyKind kind = LookupKeyKind::serverSerial);

    virtual bool isStopped() EXCLUDES(runMutex) {
        MutexLock lock(runMutex);
        return stopped;
    }

    const wxString name;

protected:
    Settings& settings;
    wxEvtHandler* const bus;
    // This lookup's handlers and its kind's, until unbindEvents.
    bus::Subscription subscription;
    const wxString description;

    // Run state of the lookups that own a worker thread. start and stop of
    // one lookup are serialised by runMutex; the worker polls its own stop
    // flag (runThread.stopRequested()), which start clears and stop sets.
    Mutex runMutex;
    bool stopped GUARDED_BY(runMutex) = true;
    WorkerThread runThread GUARDED_BY(runMutex);
};

// Holds the place of a lookup whose finding is not built yet.
class StandInLookupService : public LookupService {
public:
    using LookupService::LookupService;
    void start() override {
        MutexLock lock(runMutex);
        stopped = false;
    }
    void stop() override {
        MutexLock lock(runMutex);
        stopped = true;
    }
    void refresh() override {}
};
