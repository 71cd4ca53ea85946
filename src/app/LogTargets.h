// The three log targets (system log, file, memory) and the assertion reporter.
// Exactly one target is active for a run; the framework owns it once
// installed. Targets that bind on the application unbind through detach()
// before the application goes away, since the framework deletes its active
// target only after the application object.
#pragma once

#include <wx/event.h>
#include <wx/log.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadLog.h"
#include "events/Subscription.h"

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

// How every target's DoLogRecord writes a record: one the main thread made
// while working for a peer passes that peer's limit first (see PeerLog);
// the workers' records passed theirs on their own threads.
void writeAdmitted(threadlog::Sink& sink, wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info);

// Every target takes records from the main thread (the framework calls
// DoLogRecord) and, once installed as the worker threads' sink, from any
// worker at the same time (writeRecord): each writes under its own lock.
class PosixEventLog : public wxLog, public threadlog::Sink {
public:
    PosixEventLog();
    ~PosixEventLog() override;
    void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
        writeAdmitted(*this, level, msg, info);
    }
};

// Base of the targets that serve EVT_CLEAR_LOG.
class ClearableLog : public wxLog, public threadlog::Sink {
public:
    explicit ClearableLog(wxEvtHandler* app) : app(app) {}
    // Unbinds from the application; called before the application is destroyed.
    virtual void detach() = 0;

protected:
    wxEvtHandler* app;               // null once detached
    bus::Subscription subscription;  // until detached
};

class FileCustomLog : public ClearableLog {
public:
    FileCustomLog(wxEvtHandler* app, const wxString& path);
    ~FileCustomLog() override;
    void detach() override;
    void handleClearLog(wxThreadEvent& event) EXCLUDES(fileMutex);
    void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override EXCLUDES(fileMutex);

    // "YYYY-MM-DD HH:MM:SS <prefix><message>"; exposed for tests.
    static wxString formatLine(wxLogLevel level, const wxString& msg, time_t when);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
        writeAdmitted(*this, level, msg, info);
    }

private:
    // Returns the errno of a failed open, else 0.
    int openLogFile() REQUIRES(fileMutex);
    void reportOpenFailure(int err);

    wxString path;
    Mutex fileMutex;
    FILE* fileLog GUARDED_BY(fileMutex) = nullptr;  // null: failed open, records go to standard error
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
    void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
        EXCLUDES(recordsMutex);

    // What the records may hold in all; the oldest go first to make room.
    static constexpr size_t maxHeldBytes = size_t{4} << 20;
    // What the notices of new records (EVT_LOG_ITEM) not yet handled may
    // hold; past it a record is kept without a notice.
    static constexpr size_t maxNoticeBytes = size_t{4} << 20;
    // The bytes of notices out now; for tests.
    size_t noticeBytes() const { return notices->load(); }
    // The messages held, oldest first, and what they are counted as; for tests.
    std::vector<wxString> messages() EXCLUDES(recordsMutex);
    size_t heldBytes() EXCLUDES(recordsMutex);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
        writeAdmitted(*this, level, msg, info);
    }

private:
    static size_t weight(const LogItem& item);
    void postNotice(wxLogLevel level, const wxString& line, const wxLogRecordInfo& info);

    // Shared with the notices out, which may outlive the target.
    std::shared_ptr<std::atomic<size_t>> notices = std::make_shared<std::atomic<size_t>>(0);

    Mutex recordsMutex;
    std::deque<LogItem> records GUARDED_BY(recordsMutex);
    size_t held GUARDED_BY(recordsMutex) = 0;     // the records' weights summed
    bool notify GUARDED_BY(recordsMutex) = true;  // false once detached: nobody to tell
};

// The framework's assertion handler: one "assert:file,line,func,cond,msg"
// line to the system log (LOG_ERR) and to standard error. Never stops the
// process.
void onAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg);
