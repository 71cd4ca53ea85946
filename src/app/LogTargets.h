// The three log targets (system log, file, memory) and the assertion reporter.
// Exactly one target is active for a run; the framework owns it once
// installed. Targets that bind on the application unbind through detach()
// before the application goes away, since the framework deletes its active
// target only after the application object.
#pragma once

#include <wx/event.h>
#include <wx/log.h>

#include <cstdio>
#include <vector>

#include "base/Mutex.h"

class PosixEventLog : public wxLog {
public:
    PosixEventLog();
    ~PosixEventLog() override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};

// Base of the targets that serve EVT_CLEAR_LOG.
class ClearableLog : public wxLog {
public:
    explicit ClearableLog(wxEvtHandler* app) : app(app) {}
    // Unbinds from the application; called before the application is destroyed.
    virtual void detach() = 0;

protected:
    wxEvtHandler* app;  // null once detached
};

class FileCustomLog : public ClearableLog {
public:
    FileCustomLog(wxEvtHandler* app, const wxString& path);
    ~FileCustomLog() override;
    void detach() override;
    void handleClearLog(wxThreadEvent& event);

    // "YYYY-MM-DD HH:MM:SS <prefix><message>"; exposed for tests.
    static wxString formatLine(wxLogLevel level, const wxString& msg, time_t when);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void openLogFile();

    wxString path;
    FILE* fileLog = nullptr;  // null: failed open, records go to standard error
};

struct LogItem {
    unsigned level = 0;
    wxString msg;
    wxLogRecordInfo info;
};

class MemoryCustomLog : public ClearableLog {
public:
    explicit MemoryCustomLog(wxEvtHandler* app);
    ~MemoryCustomLog() override;
    void detach() override;
    void handleClearLog(wxThreadEvent& event);


protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    Mutex recordsMutex;
    std::vector<LogItem> records GUARDED_BY(recordsMutex);  // unbounded until "CLEAR LOG"
};

// The framework's assertion handler: one "assert:file,line,func,cond,msg"
// line to the system log (LOG_ERR) and to standard error. Never stops the
// process.
void onAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond,
                     const wxString& msg);
