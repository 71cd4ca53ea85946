// The three log targets (system log, file, memory) and the assertion reporter.
// Exactly one target is active for a run; the framework owns it once
// installed. Targets that bind on the application unbind through detach()
// before the application goes away, since the framework deletes its active
// target only after the application object.
#pragma once

#include <wx/event.h>
#include <wx/log.h>

#include <cstddef>
#include <cstdio>
#include <deque>
#include <vector>

#include "base/Mutex.h"

// Every record is written as one line, whatever target: many of them carry
// texts a server or peer chose (names, serials, messages, alerts), and the
// log is read line by line. A record's line breaks and other control
// characters are written escaped, C-style ("\n", "\r", "\t", "\x1b",
// "\u0085" for the C1 controls, "\u2028" for the Unicode line and paragraph
// separators); the client's own texts with line breaks (some catalogue
// messages) are written the same way. Backslashes are left as they are. A
// record longer than maxLogRecordChars is cut and ends in logCutMark, so no
// target, nor the system log's console fall-back, takes unbounded text.
constexpr size_t maxLogRecordChars = 16384;
constexpr const char* logCutMark = "[cut]";
wxString oneLogLine(const wxString& msg);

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

    // What the records may hold in all; the oldest go first to make room.
    static constexpr size_t maxHeldBytes = size_t{4} << 20;
    // The messages held, oldest first, and what they are counted as; for tests.
    std::vector<wxString> messages() EXCLUDES(recordsMutex);
    size_t heldBytes() EXCLUDES(recordsMutex);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    static size_t weight(const LogItem& item);

    Mutex recordsMutex;
    std::deque<LogItem> records GUARDED_BY(recordsMutex);
    size_t held GUARDED_BY(recordsMutex) = 0;  // the records' weights summed
};

// The framework's assertion handler: one "assert:file,line,func,cond,msg"
// line to the system log (LOG_ERR) and to standard error. Never stops the
// process.
void onAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg);
