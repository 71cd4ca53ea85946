// The file and memory log targets write each record as one line, control
// characters escaped, bounded in length; the memory target is bounded in
// all. (The system log target is shown by the whole-program test in
// LogProcessTest.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <wx/app.h>

#include "app/LogTargets.h"
#include "base/ThreadLog.h"
#include "base/WorkerThread.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

// The targets' record operation, callable from the test.
class FileProbe : public FileCustomLog {
public:
    using FileCustomLog::DoLogRecord;
    using FileCustomLog::FileCustomLog;
};
class MemoryProbe : public MemoryCustomLog {
public:
    using MemoryCustomLog::DoLogRecord;
    using MemoryCustomLog::MemoryCustomLog;
};

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string prefixed(const std::string& line) {
    // "YYYY-MM-DD HH:MM:SS INFO  :" is 27 characters.
    return line.size() >= 27 ? line.substr(27) : std::string();
}

const struct {
    const char* what;
    wxString record;
    std::string line;  // UTF-8
} escapes[] = {
    {"line feed", "one\nERROR :forged", "one\\nERROR :forged"},
    {"carriage return", "one\rtwo", "one\\rtwo"},
    {"terminal escape", "plain \x1b[31mred\x1b[0m", "plain \\x1b[31mred\\x1b[0m"},
    {"tab, bell, DEL", "a\tb\ac\x7f", "a\\tb\\x07c\\x7f"},
    {"NUL", wxString(L"a\0b", 3), "a\\x00b"},
    // clang-format off
    {"C1 CSI and NEL", wxString(L"a\x9b" L"31mb\x85" L"c"), "a\\u009b31mb\\u0085c"},
    {"Unicode line separators", wxString(L"a\x2028" L"b\x2029" L"c"), "a\\u2028b\\u2029c"},
    {"kept as it is", wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F" "e %s \\n"), "Gr\xC3\xBC\xC3\x9F" "e %s \\n"},
    // clang-format on
};

TEST(LogTargets, FileAndMemoryWriteEachRecordOnOneLine) {
    kxtest::TempDir dir("kxlog");
    const std::string path = dir.path() + "/client.log";
    wxEvtHandler app;
    FileProbe file(&app, path);
    MemoryProbe memory(&app);
    memory.detach();  // nobody to tell about records
    for (const auto& e : escapes) {
        file.DoLogRecord(wxLOG_Message, e.record, wxLogRecordInfo());
        memory.DoLogRecord(wxLOG_Message, e.record, wxLogRecordInfo());
    }
    file.detach();

    const std::vector<std::string> lines = fileLines(path);
    ASSERT_EQ(lines.size(), 1 + std::size(escapes)) << "one line per record, after \"Log Started\"";
    const std::vector<wxString> held = memory.messages();
    ASSERT_EQ(held.size(), std::size(escapes));
    for (size_t i = 0; i < std::size(escapes); ++i) {
        SCOPED_TRACE(escapes[i].what);
        EXPECT_EQ(prefixed(lines[1 + i]), escapes[i].line);
        EXPECT_EQ(held[i].utf8_string(), escapes[i].line);
    }
}

TEST(LogTargets, LongRecordIsCutAndMarked) {
    const std::string mark = logCutMark;
    const struct {
        const char* what;
        wxString record;
        std::string start;
    } cases[] = {
        {"plain", wxString(300000, 'x'), "xxxx"},
        {"escapes, four characters each", wxString(300000, '\x1b'), "\\x1b\\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = oneLogLine(c.record).utf8_string();
        EXPECT_EQ(line.size(), maxLogRecordChars + mark.size());
        EXPECT_EQ(line.rfind(c.start, 0), 0u);
        EXPECT_EQ(line.substr(line.size() - mark.size()), mark);
    }
    // Up to the bound nothing is cut.
    EXPECT_EQ(oneLogLine(wxString(maxLogRecordChars, 'y')), wxString(maxLogRecordChars, 'y'));
}

TEST(LogTargets, MemoryLogKeepsTheNewestWithinItsBound) {
    wxEvtHandler app;
    MemoryProbe memory(&app);
    memory.detach();
    // Each record near the longest one: together many times the bound.
    const size_t records = 3 * MemoryCustomLog::maxHeldBytes / (maxLogRecordChars * sizeof(wxChar)) + 10;
    for (size_t i = 0; i < records; ++i) {
        memory.DoLogRecord(wxLOG_Message, wxString::Format("%zu ", i) + wxString(maxLogRecordChars - 16, 'r'),
                           wxLogRecordInfo());
        ASSERT_LE(memory.heldBytes(), MemoryCustomLog::maxHeldBytes);
    }
    const std::vector<wxString> held = memory.messages();
    ASSERT_FALSE(held.empty());
    EXPECT_LT(held.size(), records / 2);
    EXPECT_TRUE(held.back().StartsWith(wxString::Format("%zu ", records - 1)));
    EXPECT_TRUE(held.front().StartsWith(wxString::Format("%zu ", records - held.size())));
    // Short records still come in; the log stays bounded.
    for (int i = 0; i < 1000; ++i) memory.DoLogRecord(wxLOG_Message, "short", wxLogRecordInfo());
    EXPECT_LE(memory.heldBytes(), MemoryCustomLog::maxHeldBytes);
    EXPECT_EQ(memory.messages().back(), "short");
}

// A routed worker's records reach the target as they are made: none waits
// for a main thread that is busy elsewhere (here: does not flush at all).
TEST(LogTargets, WorkerRecordsDoNotWaitForTheMainThread) {
    testapp::bus();  // the framework knows its main thread
    testapp::LogCapture capture;
    constexpr int records = 100000;
    WorkerThread worker;
    ASSERT_TRUE(worker.start("worker", [](WorkerThread&) {
        threadlog::routeThisThread();
        for (int i = 0; i < records; ++i) wxLogMessage("worker record %d", i);
    }));
    worker.join();
    // Asked from another thread than the main one, which would flush first.
    const int arrived = std::async(std::launch::async, [&] { return capture.count("worker record "); }).get();
    EXPECT_EQ(arrived, records);
}

// The program's targets take records from a worker and the main thread at
// once, each written whole; the memory target's notices to a busy main
// thread stay within their bound.
TEST(LogTargets, TargetsTakeWorkerRecordsAsTheyAreMade) {
    kxtest::TempDir dir("kxlog");
    const std::string path = dir.path() + "/client.log";
    constexpr int fromWorker = 100000;
    constexpr int fromMain = 2000;
    enum class Kind { File, Memory };
    for (const Kind kind : {Kind::File, Kind::Memory}) {
        SCOPED_TRACE(kind == Kind::File ? "file" : "memory");
        testapp::bus();
        std::unique_ptr<FileProbe> file;
        std::unique_ptr<MemoryProbe> memory;
        threadlog::Sink* sink;
        if (kind == Kind::File) {
            file = std::make_unique<FileProbe>(wxTheApp, path);
            sink = file.get();
        } else {
            memory = std::make_unique<MemoryProbe>(wxTheApp);
            sink = memory.get();
        }
        threadlog::Sink* before = threadlog::setSink(sink);
        WorkerThread worker;
        ASSERT_TRUE(worker.start("worker", [](WorkerThread&) {
            threadlog::routeThisThread();
            for (int i = 0; i < fromWorker; ++i) wxLogMessage("worker record %d", i);
        }));
        for (int i = 0; i < fromMain; ++i) {
            const wxString text = wxString::Format("main record %d", i);
            if (file)
                file->DoLogRecord(wxLOG_Message, text, wxLogRecordInfo());
            else
                memory->DoLogRecord(wxLOG_Message, text, wxLogRecordInfo());
        }
        worker.join();
        threadlog::setSink(before);

        if (file) {
            file->detach();
            const std::vector<std::string> lines = fileLines(path);
            ASSERT_EQ(lines.size(), size_t{1 + fromWorker + fromMain});
            int workerLines = 0;
            for (const std::string& line : lines) {
                const std::string text = prefixed(line);
                const bool fromWorkerLine = text.rfind("worker record ", 0) == 0;
                EXPECT_TRUE(fromWorkerLine || text.rfind("main record ", 0) == 0 || text == "Log Started") << line;
                workerLines += fromWorkerLine;
            }
            EXPECT_EQ(workerLines, fromWorker);
            continue;
        }
        EXPECT_LE(memory->heldBytes(), MemoryCustomLog::maxHeldBytes);
        const std::vector<wxString> held = memory->messages();
        EXPECT_NE(std::find(held.begin(), held.end(), wxString::Format("worker record %d", fromWorker - 1)),
                  held.end());
        // Nobody handled the notices: they stop at their bound.
        EXPECT_GT(memory->noticeBytes(), 0u);
        EXPECT_LE(memory->noticeBytes(), MemoryCustomLog::maxNoticeBytes);
        EXPECT_TRUE(testapp::settle());
        EXPECT_EQ(memory->noticeBytes(), 0u);
        memory->detach();
    }
}

}  // namespace
