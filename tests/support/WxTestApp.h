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
#include "base/ThreadLog.h"

namespace testapp {

// The application object (created on first use).
wxEvtHandler* bus();

// Dispatches queued events and buffered log records until `done` holds or
// the time-out (stretched by kxtest::timeScale()) is up; returns whether
// `done` held.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// "Nothing more happened" is a settle() or a wait for the event that ends
// the phase. settle() dispatches until every event queued so far has been
// handled, and what their handlers queued in turn: a marker queued behind
// them is waited for, twice. Events that worker threads post later are not
// covered; wait for those. False when the marker did not come back in time.
bool settle();

// Collects every log record while it exists. Records of threads that route
// them (threadlog::routeThisThread) arrive as they are made, as the
// program's own targets take them; those of other threads when the main
// thread flushes them: when the queue is pumped, and before each question
// asked on the main thread.
class LogCapture : public wxLog, public threadlog::Sink {
public:
    LogCapture();
    ~LogCapture() override;
    void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override EXCLUDES(mutex);
    std::vector<wxString> messages() EXCLUDES(mutex);
    bool contains(const wxString& fragment) EXCLUDES(mutex);
    int count(const wxString& fragment) EXCLUDES(mutex);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override EXCLUDES(mutex);

private:
    Mutex mutex;
    std::vector<wxString> records GUARDED_BY(mutex);
    wxLog* previous;
    threadlog::Sink* previousSink;
};

}  // namespace testapp
