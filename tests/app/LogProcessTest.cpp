// The real client, with a server that sends texts made to break log lines
// and long texts: for the file and the system-log target every record is
// one line, its control characters escaped, and a long text costs the log
// no more than its bound. (The memory target has no outside view; its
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
    // The longest a long text's record may be: the kept bytes escaped, the
    // cut mark, the server's address.
    const size_t longRecord = 4 * wire::maxNoticeTextBytes + 64;

    const struct {
        const char* target;
        bool file;
    } targets[] = {{"file", true}, {"system log", false}};
    for (const auto& t : targets) {
        SCOPED_TRACE(t.target);
        Sandbox box;
        kxtest::SyslogSink syslogSink(box);
        TestServer server;
        TestServer::Options options;
        options.netnsPid = box.holderPid();
        ASSERT_TRUE(server.start(options)) << server.error();
        box.writeFile("/tmp/home/.kxui",
                      "[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) + "\n");
        std::vector<std::string> args = {Sandbox::clientPath};
        if (t.file) args.insert(args.end(), {"-l", "/tmp/client.log"});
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
        if (t.file) {
            ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", loggedAlert)) << box.readFile("/tmp/client.log");
            const std::string file = box.readFile("/tmp/client.log");
            EXPECT_EQ(file.find('\r'), std::string::npos);
            EXPECT_EQ(file.find('\x1b'), std::string::npos);
            records = fileMessages(file);
        } else {
            ASSERT_TRUE(syslogSink.waitForMessage(loggedAlert, 20s)) << client.stderrText();
            for (const auto& r : syslogSink.records()) {
                EXPECT_EQ(r.raw.find_first_of(std::string("\r\x1b\x07", 3)), std::string::npos) << r.raw;
                EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.raw;
                records.push_back(r.message);
            }
        }
        const std::string where = " (127.0.0.1:" + std::to_string(server.port()) + ")";
        EXPECT_EQ(std::count(records.begin(), records.end(), loggedMessage + where), 1);
        EXPECT_EQ(std::count(records.begin(), records.end(), loggedAlert), 1);
        size_t longRecords = 0;
        for (const std::string& r : records) {
            EXPECT_NE(r.rfind("two", 0), 0u) << r;
            EXPECT_NE(r.rfind("ERROR :forged", 0), 0u) << r;
            if (r.rfind("\\x1b\\x1b", 0) != 0) continue;
            ++longRecords;
            EXPECT_LE(r.size(), longRecord);
            EXPECT_TRUE(contains(r, wire::textCutMark)) << r.substr(r.size() - 64);
        }
        EXPECT_EQ(longRecords, 2u);
        if (t.file) {
            // Everything the client wrote stays within a few long records.
            EXPECT_LT(box.readFile("/tmp/client.log").size(), 3 * longRecord);
        }
        client.signal(SIGTERM);
        kxtest::expectCleanExit(client);
    }
}

}  // namespace
