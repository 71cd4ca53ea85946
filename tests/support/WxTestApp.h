// A framework application object for tests that post and handle events:
// created once for the test binary; tests pump its queue on the main thread
// the way the client's event loop would.
#pragma once

#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/Mutex.h"

namespace testapp {

// The application object (created on first use).
wxEvtHandler* bus();

// Dispatches queued events and buffered log records until `done` holds or
// the time is up; returns whether `done` held.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Dispatches for a while (to see that something does not happen).
void pumpFor(std::chrono::milliseconds duration);

// Collects every log record while it exists (records of worker threads
// arrive when the queue is pumped).
class LogCapture : public wxLog {
public:
    LogCapture();
    ~LogCapture() override;
    std::vector<wxString> messages() EXCLUDES(mutex);
    bool contains(const wxString& fragment) EXCLUDES(mutex);
    int count(const wxString& fragment) EXCLUDES(mutex);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override EXCLUDES(mutex);

private:
    Mutex mutex;
    std::vector<wxString> records GUARDED_BY(mutex);
    wxLog* previous;
};

}  // namespace testapp
