/*
 * Writes log records to one of three places: the system log (or standard output with a local time
 * on Android), a file opened for appending, or a bounded in-memory queue. Each record is first
 * turned by oneLogLine into one escaped line of bounded length. A record from the main thread goes
 * through writeAdmitted, which applies the peer limit and may write a report record ahead of it.
 * The file and memory targets subscribe to EVT_CLEAR_LOG on the application and drop that
 * subscription in detach. The memory target also posts one EVT_LOG_ITEM notice per record,
 * counting the notices' bytes in a counter it shares with them.
 */
#include "app/LogTargets.h"

#include <wx/thread.h>

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/LogText.h"
#include "base/PeerLog.h"
#include "base/Product.h"
#include "events/AppPayloads.h"
#include "events/EventBus.h"
#include "ipc/IpcPaths.h"
#include "resources/Catalogue.h"

namespace {

// UTF-8 bytes of a text; the empty text when it does not convert.
std::string utf8(const wxString& text) {
    const wxScopedCharBuffer buf = text.utf8_str();
    return buf.data() ? std::string(buf.data(), buf.length()) : std::string();
}

// The prefixes have equal width, so the messages line up. Every other level, debug and trace
// included, reads as INFO.
const char* levelPrefix(wxLogLevel level) {
    switch (level) {
        case wxLOG_FatalError: return "FATAL :";
        case wxLOG_Error: return "ERROR :";
        case wxLOG_Warning: return "WARN  :";
        default: return "INFO  :";
    }
}

// localtime_r keeps its result in `local`, so workers writing at the same time do not share a
// buffer. The 19-character stamp fits in the 32 bytes.
wxString timeStamp(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return wxString::FromUTF8(buf);
}

}  // namespace

// A first pass checks the length and looks for any character that needs escaping. If it finds
// neither, the text is returned as it is. Otherwise each character is appended, escaped where
// needed, until the output passes the cap. For example, 20000 plain characters stop at 16385, are
// cut to 16384, and end as 16389 characters with "[cut]".
wxString oneLogLine(const wxString& msg) {
    bool plain = msg.length() <= maxLogRecordChars;
    for (auto it = msg.begin(); plain && it != msg.end(); ++it) plain = !logtext::needsEscape((*it).GetValue());
    if (plain) return msg;  // the common case: nothing to copy
    wxString out;
    out.reserve(std::min(msg.length(), maxLogRecordChars) + 16);
    for (auto it = msg.begin(); it != msg.end() && out.length() <= maxLogRecordChars; ++it)
        logtext::appendEscaped(out, (*it).GetValue());
    if (out.length() > maxLogRecordChars) {
        out.Truncate(maxLogRecordChars);
        out += logCutMark;
    }
    return out;
}

void writeAdmitted(threadlog::Sink& sink, wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    // A record the peer limit refuses is dropped. A non-empty report is written first, at message
    // level.
    if (info.threadId == wxThread::GetMainId()) {
        wxString report;
        if (!peerlog::admitRecord(msg, report)) return;
        if (!report.empty()) sink.writeRecord(wxLOG_Message, report, info);
    }
    sink.writeRecord(level, msg, info);
}

// ---- system log ----

PosixEventLog::PosixEventLog() { openlog(product::title, LOG_CONS, 0); }

// The sink is let go of before the connection it writes through is closed.
PosixEventLog::~PosixEventLog() {
    threadlog::forget(this);
    closelog();
}

// The C library's system log takes records from any thread.
void PosixEventLog::writeRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) {
    // Bounded: with LOG_CONS a record the system log refuses goes to the
    // console as it is.
    const std::string text = utf8(oneLogLine(msg));
    // The "%s" format keeps any "%" in a message from being read as a conversion.
    if (!IpcPaths.isAndroid) {
        // Every record goes out at one priority, whatever its level.
        syslog(LOG_ALERT, "%s", text.c_str());
        return;
    }
    char when[1000];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // When strftime finds no room it returns 0, and the time is then left empty.
    if (strftime(when, sizeof when, "%c", &local) == 0) when[0] = '\0';
    std::printf("%s: %s\n", when, text.c_str());
}

// ---- file ----

FileCustomLog::FileCustomLog(wxEvtHandler* app, const wxString& path) : ClearableLog(app), path(path) {
    int err;
    {
        MutexLock lock(fileMutex);
        err = openLogFile();
    }
    // The failure is posted only after fileMutex is released. Records then go to standard error.
    if (err) reportOpenFailure(err);
    subscription.add(app, EVT_CLEAR_LOG, &FileCustomLog::handleClearLog, this);
}

// The order is: forget the sink, drop the subscription, then close the file under its lock.
FileCustomLog::~FileCustomLog() {
    threadlog::forget(this);
    detach();
    MutexLock lock(fileMutex);
    if (fileLog) std::fclose(fileLog);
}

// Repeat calls do nothing once `app` is null.
void FileCustomLog::detach() {
    if (!app) return;
    subscription.reset();
    app = nullptr;
}

wxString FileCustomLog::formatLine(wxLogLevel level, const wxString& msg, time_t when) {
    return timeStamp(when) + " " + levelPrefix(level) + msg;
}

int FileCustomLog::openLogFile() {
    fileLog = std::fopen(path.utf8_str(), "a");
    // fopen may fail without setting errno. EIO is used then, so a failure never reads as 0, which
    // means success.
    if (!fileLog) return errno ? errno : EIO;
    const std::string line = utf8(formatLine(wxLOG_Info, "Log Started", time(nullptr)));
    std::fprintf(fileLog, "%s\n", line.c_str());
    std::fflush(fileLog);
    return 0;
}

void FileCustomLog::reportOpenFailure(int err) {
    MessageBoxEvent box;
    box.text = wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, wxString::Format("%d", err));
    box.style = errorOkStyle;
    bus::post(EVT_SHOW_MESSAGE, box);
}

void FileCustomLog::writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    // timestampMS counts milliseconds, for example 1500 becomes 1 second. A zero means no stamp,
    // and the current time is used instead.
    const time_t when = info.timestampMS ? static_cast<time_t>(info.timestampMS / 1000) : time(nullptr);
    // The line is built before the lock is taken, so the lock covers only the write. Each line is
    // flushed.
    const std::string line = utf8(formatLine(level, oneLogLine(msg), when));
    MutexLock lock(fileMutex);
    FILE* out = fileLog ? fileLog : stderr;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

// Deletes the file and opens it again, so it starts over with a "Log Started" line. If the reopen
// fails, fileLog stays null and records go to standard error.
void FileCustomLog::handleClearLog(wxThreadEvent&) {
    int err;
    {
        MutexLock lock(fileMutex);
        if (fileLog) std::fclose(fileLog);
        fileLog = nullptr;
        std::remove(path.utf8_str());
        err = openLogFile();
    }
    if (err) reportOpenFailure(err);
}

// ---- memory ----

MemoryCustomLog::MemoryCustomLog(wxEvtHandler* app) : ClearableLog(app) {
    subscription.add(app, EVT_CLEAR_LOG, &MemoryCustomLog::handleClearLog, this);
}

MemoryCustomLog::~MemoryCustomLog() {
    threadlog::forget(this);
    detach();
}

void MemoryCustomLog::detach() {
    if (!app) return;
    {
        MutexLock lock(recordsMutex);
        // Each later writeRecord reads this under the same lock and then posts no notice.
        notify = false;
    }
    subscription.reset();
    app = nullptr;
}

size_t MemoryCustomLog::weight(const LogItem& item) {
    // The item's size plus its characters and a terminator. With 4-byte wxChar, a 10-character
    // message counts sizeof(LogItem) + 44.
    return sizeof(LogItem) + (item.msg.length() + 1) * sizeof(wxChar);
}

namespace {
// A record's notice; gives its bytes back when the framework deletes it.
// Copies (Clone) are plain events and count nothing.
class LogNotice : public wxThreadEvent {
public:
    LogNotice(std::shared_ptr<std::atomic<size_t>> out, size_t bytes)
        : wxThreadEvent(wxEVT_THREAD, EVT_LOG_ITEM), out(std::move(out)), bytes(bytes) {}
    // The notice gives back exactly the bytes postNotice reserved, through the shared counter, so
    // this works even after the target is gone.
    ~LogNotice() override { out->fetch_sub(bytes); }
    // The copy is a plain event, so only the original subtracts its bytes.
    wxEvent* Clone() const override { return new wxThreadEvent(*this); }

private:
    std::shared_ptr<std::atomic<size_t>> out;
    const size_t bytes;
};
}  // namespace

void MemoryCustomLog::writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    const wxString line = oneLogLine(msg);
    {
        MutexLock lock(recordsMutex);
        records.push_back(LogItem{static_cast<unsigned>(level), line, info});
        held += weight(records.back());
        // The oldest records go first, but the newest always stays, even if it alone is over the
        // cap.
        while (held > maxHeldBytes && records.size() > 1) {
            held -= weight(records.front());
            records.pop_front();
        }
        if (!notify) return;  // the application is gone: nobody to tell
    }
    postNotice(level, line, info);
}

// Nothing in this program handles the notices; the main thread deletes them
// when it gets to them. While it is busy they are bounded like the records,
// and a record past the bound goes without one.
void MemoryCustomLog::postNotice(wxLogLevel level, const wxString& line, const wxLogRecordInfo& info) {
    // The bytes are reserved before the event is made. On failure, compare_exchange_weak reloads
    // `out`, so the bound is checked again against the current count.
    const size_t bytes = sizeof(LogNotice) + sizeof(LogItemEvent) + (line.length() + 1) * sizeof(wxChar);
    size_t out = notices->load();
    do {
        if (out + bytes > maxNoticeBytes) return;
    } while (!notices->compare_exchange_weak(out, out + bytes));
    LogItemEvent item;
    item.level = static_cast<unsigned>(level);
    item.msg = line;
    item.info = info;
    auto* ev = new LogNotice(notices, bytes);
    ev->SetPayload(item);
    bus::queue(ev);
}

std::vector<wxString> MemoryCustomLog::messages() {
    MutexLock lock(recordsMutex);
    std::vector<wxString> out;
    out.reserve(records.size());
    for (const LogItem& item : records) out.push_back(item.msg);
    return out;
}

size_t MemoryCustomLog::heldBytes() {
    MutexLock lock(recordsMutex);
    return held;
}

void MemoryCustomLog::handleClearLog(wxThreadEvent&) {
    {
        // The notice count is left as it is: notices still out give their own bytes back.
        MutexLock lock(recordsMutex);
        records.clear();
        held = 0;
    }
    bus::post(EVT_LOG_CLEARED);
}

// ---- assertions ----

void onAssertFailure(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    // The line goes through oneLogLine and the "%s" format like every other record.
    const wxString text = "assert:" + file + "," + wxString::Format("%d", line) + "," + func + "," + cond + "," + msg;
    const std::string bytes = utf8(oneLogLine(text));
    syslog(LOG_ERR, "%s", bytes.c_str());
    std::fprintf(stderr, "%s\n", bytes.c_str());
}
