#include "support/WxTestApp.h"

#include <wx/app.h>
#include <wx/init.h>

#include <thread>

namespace testapp {

wxEvtHandler* bus() {
    static bool ready = [] {
        wxApp::SetInstance(new wxAppConsole);
        static int argc = 1;
        static char name[] = "kxtests";
        static char* argv[] = {name, nullptr};
        return wxEntryStart(argc, argv);
    }();
    return ready ? wxTheApp : nullptr;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    bus();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        wxLog::FlushActive();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

LogCapture::LogCapture() { previous = wxLog::SetActiveTarget(this); }

LogCapture::~LogCapture() {
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
}

void LogCapture::DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) {
    MutexLock lock(mutex);
    records.push_back(msg);
}

std::vector<wxString> LogCapture::messages() {
    MutexLock lock(mutex);
    return records;
}

bool LogCapture::contains(const wxString& fragment) { return count(fragment) > 0; }

int LogCapture::count(const wxString& fragment) {
    MutexLock lock(mutex);
    int n = 0;
    for (const wxString& r : records)
        if (r.Contains(fragment)) ++n;
    return n;
}

}  // namespace testapp
