/*
 * Creates one console application object on first use and drives its queue from the test thread.
 * pumpUntil() alternates dispatching pending events and flushing buffered log records until a
 * condition holds or the scaled deadline passes. settle() builds on it by queueing a private
 * marker and waiting for its handler. LogCapture installs itself as both the framework's log
 * target and the thread-log sink, restores the previous ones when destroyed, and guards its
 * records with a mutex because writes can come from worker threads.
 */
#include "support/WxTestApp.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <thread>

#include "support/TimeScale.h"

namespace testapp {

namespace {

// Its own event type, so no handler of the product sees the marker.
wxDEFINE_EVENT(settleMarker, wxThreadEvent);

class MarkerWatch : public wxEvtHandler {
public:
    // Bound only for the watch's lifetime, so each settle round observes just its own marker.
    MarkerWatch() { bus()->Bind(settleMarker, &MarkerWatch::on, this); }
    ~MarkerWatch() override { bus()->Unbind(settleMarker, &MarkerWatch::on, this); }
    bool back = false;

private:
    void on(wxThreadEvent&) { back = true; }
};

}  // namespace

wxEvtHandler* bus() {
    // The first result is kept. A failed start is never retried, and bus() then returns null on
    // every call.
    static bool ready = [] {
        wxApp::SetInstance(new wxAppConsole);
        // These are static so they outlive the lambda, because the framework is handed the address
        // of argc and the argv array.
        static int argc = 1;
        static char name[] = "kxtests";
        static char* argv[] = {name, nullptr};
        return wxEntryStart(argc, argv);
    }();
    return ready ? wxTheApp : nullptr;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Makes sure the application exists before wxTheApp is dereferenced below.
    bus();
    const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        wxLog::FlushActive();
        if (done()) return true;
        // Unlike kxtest::waitUntil, there is no final check once the deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool settle() {
    for (int round = 0; round < 2; ++round) {
        MarkerWatch watch;
        bus()->QueueEvent(new wxThreadEvent(settleMarker));
        if (!pumpUntil([&] { return watch.back; }, std::chrono::seconds(10))) return false;
    }
    return true;
}

LogCapture::LogCapture() {
    // The destructor undoes these steps in reverse order.
    previous = wxLog::SetActiveTarget(this);
    previousSink = threadlog::setSink(this);
}

LogCapture::~LogCapture() {
    threadlog::setSink(previousSink);
    // The flush happens while this object is still the active target, so buffered records land
    // here instead of in the restored target.
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
}

// Both framework records and thread-log records end in writeRecord, which takes the lock because
// either kind can arrive off the main thread.
void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    writeRecord(level, msg, info);
}

// Only the message text is kept; the level and record info are dropped.
void LogCapture::writeRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) {
    MutexLock lock(mutex);
    records.push_back(msg);
}

std::vector<wxString> LogCapture::messages() {
    // A worker's record waits in the framework until the main thread
    // flushes it; what a worker logged before the event the test waited for
    // must count as logged.
    if (wxThread::IsMain()) wxLog::FlushActive();
    MutexLock lock(mutex);
    // Returns a copy, so the caller can read it while workers keep logging.
    return records;
}

bool LogCapture::contains(const wxString& fragment) { return count(fragment) > 0; }

int LogCapture::count(const wxString& fragment) {
    if (wxThread::IsMain()) wxLog::FlushActive();
    MutexLock lock(mutex);
    int n = 0;
    for (const wxString& r : records)
        if (r.Contains(fragment)) ++n;
    return n;
}

}  // namespace testapp
