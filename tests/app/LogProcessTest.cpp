// The real client, with a server that sends texts made to break log lines
// and long texts: for the file and the system-log target, and the console
// that takes the system log's records when it cannot, every record is one
// line, its control characters escaped, and a long text costs the log no
// more than its bound. (The memory target has no outside view; its
// records are shown in LogTargetsTest.cpp.)
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"
#include "wire/ServerNotices.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

std::string hexOf(const std::string& bytes) {
    return TestServer::toHex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The log lines of a file target without their time stamp and prefix.
std::vector<std::string> fileMessages(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 27 ? line.substr(27) : line);
    return out;
}

enum class Target { File, SystemLog, Console };

TEST(ClientProcess, ServerTextsAreLoggedOneRecordPerLine) {
    KX_SKIP_WITHOUT_SANDBOX();
    // What the server sends: a message, an alert, and long texts of control
    // characters (each written as four characters), the alert inflated
    // from a small LZ4 frame.
    const std::string message = "one\ntwo\rthree \x1b[31mred";
    const std::string alert = "alert\nERROR :forged\x1b]0;title\x07";
    const std::string longText(60 * 1024, '\x1b');
    const std::string loggedMessage = "one\\ntwo\\rthree \\x1b[31mred";
    const std::string loggedAlert = "alert\\nERROR :forged\\x1b]0;title\\x07";
    // The longest a long text's record may be: the kept bytes as the log
    // writes them, the cut mark, the server's address.
    const size_t longRecord = wire::maxNoticeTextBytes + 64;

    const struct {
        const char* what;
        Target target;
    } targets[] = {
        {"file", Target::File},
        {"system log", Target::SystemLog},
        // No system log: the C library's fall-back writes each record to
        // the console, here a plain file.
        {"console", Target::Console},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.what);
        Sandbox box;
        std::optional<kxtest::SyslogSink> syslogSink;
        if (t.target == Target::SystemLog) syslogSink.emplace(box);
        if (t.target == Target::Console) box.writeFile("/dev/console", "", 0600);
        TestServer server;
        TestServer::Options options;
        options.netnsPid = box.holderPid();
        ASSERT_TRUE(server.start(options)) << server.error();
        box.writeFile("/tmp/home/.kxui", "[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" +
                                             std::to_string(server.port()) + "\n");
        std::vector<std::string> args = {Sandbox::clientPath};
        if (t.target == Target::File) args.insert(args.end(), {"-l", "/tmp/client.log"});
        kxtest::Process client = box.spawn(args);
        ASSERT_TRUE(server.waitForFrame(1, MSG_PROTOCOL_READY, 30s)) << client.stderrText();

        const std::string x32(32, 'x');
        ASSERT_TRUE(server.command("message 1 24 0 " + hexOf(message + '\0')));
        ASSERT_TRUE(server.command("message 1 24 0 " + hexOf(longText + '\0')));
        ASSERT_TRUE(server.command("compression 1 lz4"));
        ASSERT_TRUE(server.command("message 1 45 0 " + hexOf(x32 + longText)));
        ASSERT_TRUE(server.command("compression 1 auto"));
        ASSERT_TRUE(server.command("message 1 45 0 " + hexOf(x32 + alert + '\0')));

        // Records in the order they were made; the alert comes last.
        std::vector<std::string> records;
        if (t.target == Target::Console) {
            // The C library writes each record, then "\r\n", over the start
            // of the last: what the console holds is the newest record over
            // what is left of the longest.
            ASSERT_TRUE(kxtest::waitForFileText(box, "/dev/console", loggedAlert)) << box.readFile("/dev/console");
            std::string console = box.readFile("/dev/console");
            EXPECT_LE(console.size(), longRecord + 64);
            for (size_t at; (at = console.find("\r\n")) != std::string::npos;) console.erase(at, 2);
            EXPECT_EQ(console.find_first_of(std::string("\r\n\x1b\x07", 4)), std::string::npos) << console;
            EXPECT_TRUE(contains(console, wire::textCutMark));
            client.signal(SIGTERM);
            kxtest::expectCleanExit(client);
            continue;
        }
        if (t.target == Target::File) {
            ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", loggedAlert))
                << box.readFile("/tmp/client.log");
            const std::string file = box.readFile("/tmp/client.log");
            EXPECT_EQ(file.find_first_of(std::string("\r\x1b\x07", 3)), std::string::npos);
            records = fileMessages(file);
        } else {
            ASSERT_TRUE(syslogSink->waitForMessage(loggedAlert, 20s)) << client.stderrText();
            for (const auto& r : syslogSink->records()) {
                EXPECT_EQ(r.raw.find_first_of(std::string("\r\x1b\x07", 3)), std::string::npos) << r.raw;
                EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.raw;
                records.push_back(r.message);
            }
        }
        const std::string where = " (127.0.0.1:" + std::to_string(server.port()) + ")";
        EXPECT_EQ(std::count(records.begin(), records.end(), loggedMessage + where), 1);
        EXPECT_EQ(std::count(records.begin(), records.end(), loggedAlert + where), 1);
        size_t longRecords = 0;
        size_t attributed = 0;
        for (const std::string& r : records) {
            EXPECT_NE(r.rfind("two", 0), 0u) << r;
            EXPECT_NE(r.rfind("ERROR :forged", 0), 0u) << r;
            if (r.rfind("\\x1b\\x1b", 0) != 0) continue;
            ++longRecords;
            EXPECT_LE(r.size(), longRecord);
            EXPECT_TRUE(contains(r, wire::textCutMark)) << r.substr(r.size() - 64);
            // Both long texts keep the client's words after them.
            attributed += r.size() > where.size() && r.compare(r.size() - where.size(), where.size(), where) == 0;
        }
        EXPECT_EQ(longRecords, 2u);
        EXPECT_EQ(attributed, 2u);
        if (t.target == Target::File) {
            // Everything the client wrote stays within a few long records.
            EXPECT_LT(box.readFile("/tmp/client.log").size(), 3 * longRecord);
        }
        client.signal(SIGTERM);
        kxtest::expectCleanExit(client);
    }
}

}  // namespace
