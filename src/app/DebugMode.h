// Debug mode: the kernel's USB traffic of the used devices recorded in the
// system log between two markers, and copied out when it is switched off.
// The handlers run on the main thread; the copying runs on a thread of its
// own, stopped by stop() or the destructor.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <functional>

#include "base/WorkerThread.h"

class DebugMode {
public:
    // What debug mode asks of the application, on the main thread.
    struct Needs {
        std::function<size_t()> connectionCount;  // servers the connection manager holds now
        std::function<void(const wxString&)> askQuestion;
        std::function<bool()> ensureDriver;  // makes the client driver unless it exists
    };

    explicit DebugMode(Needs needs);
    ~DebugMode() { stop(); }
    DebugMode(const DebugMode&) = delete;
    DebugMode& operator=(const DebugMode&) = delete;

    // Switched on and off by one request, while exactly one server is
    // connected; switching off asks for the extraction.
    void onDebugMode(wxThreadEvent& event);
    // Copies the last run's system-log lines into the driver log file; a
    // newer extraction replaces one still running.
    void onDebugFinished(wxThreadEvent& event);
    // Stops and joins an extraction still running.
    void stop() { extraction.stopAndJoin(); }

    bool on() const { return debugMode; }

private:
    const Needs needs;
    bool debugMode = false;
    wxString debugMarker;  // of the current or last run
    WorkerThread extraction;
};
