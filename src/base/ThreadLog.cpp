#include "base/ThreadLog.h"

#include <wx/thread.h>

#include "base/Mutex.h"
#include "base/PeerLog.h"

namespace threadlog {

namespace {

class Router : public wxLog {
public:
    Sink* set(Sink* next) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        Sink* before = sink;
        sink = next;
        return before;
    }

    void forget(Sink* gone) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        if (sink == gone) sink = nullptr;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override EXCLUDES(mutex) {
        // A record a peer causes passes its limit here, on the thread that
        // made it, whatever the target.
        wxString report;
        if (!peerlog::admitRecord(msg, report)) return;
        if (!report.empty()) write(wxLOG_Message, report, info);
        write(level, msg, info);
    }

private:
    void write(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) EXCLUDES(mutex) {
        {
            // Held while writing, so a sink is never written into after
            // setSink or forget has let it go.
            MutexLock lock(mutex);
            if (sink) {
                sink->writeRecord(level, msg, info);
                return;
            }
        }
        // No sink: the framework's own way, for this record.
        wxLog::SetThreadActiveTarget(nullptr);
        wxLog::OnLog(level, msg, info);
        wxLog::SetThreadActiveTarget(this);
    }

    Mutex mutex;
    Sink* sink GUARDED_BY(mutex) = nullptr;
};

// Never destroyed: a worker may log while the program ends.
Router& router() {
    static Router* instance = new Router;
    return *instance;
}

}  // namespace

Sink* setSink(Sink* sink) { return router().set(sink); }

void forget(Sink* sink) { router().forget(sink); }

void routeThisThread() {
    // Before the framework knows its main thread, every thread counts as it
    // and logs straight into the active target.
    if (!wxThread::IsMain()) wxLog::SetThreadActiveTarget(&router());
}

}  // namespace threadlog
