// The server conversation through the real client in its sandbox, against
// the scripted server on the sandbox's loopback: LIST REVERSE answered by
// the server and left unanswered, device events that edit client hooks with
// a hostile server serial, a server message beyond ASCII, and a server's own
// request to use a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

constexpr const char* client = Sandbox::clientPath;
constexpr std::uint32_t deviceAddress = 5;
const std::string deviceNumber = std::to_string((std::uint64_t{1} << 32) + deviceAddress);
// A serial no shell should ever run: quotes, a command substitution, backticks.
const std::string hostileSerial = "S'$(touch /tmp/pwned)'\"`id`";

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

kxtest::RunResult control(const Sandbox& box, const std::string& command) {
    return box.run({client, "-t", command}, 20s);
}

class LocalCommandServerConversationProcess : public ::testing::Test {
protected:
    void SetUp() override {
        KX_SKIP_WITHOUT_SANDBOX();
        box = std::make_unique<Sandbox>();
        TestServer::Options options;
        options.netnsPid = box->holderPid();
        options.scenarioJson = "{\"login_ack\": {\"serial\": " + TestServer::jsonQuote(hostileSerial) + "}}";
        ASSERT_TRUE(server.start(options)) << server.error();
        box->writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) + "\n");
        clientProcess = kxtest::startForeground(*box);
        ASSERT_TRUE(server.waitForFrame(1, 9, 20s)) << box->readFile("/tmp/client.log");
        ASSERT_TRUE(server.command("send_device 1 {\"address\": " + std::to_string(deviceAddress) + ", \"state\": 1}"));
        ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, "Kx Product"); }, 20s))
            << control(*box, "LIST").out;
    }

    void TearDown() override {
        if (!box) return;
        if (clientProcess.valid() && !clientProcess.reaped()) {
            EXPECT_EQ(control(*box, "EXIT").out, "OK\n");
            kxtest::expectCleanExit(clientProcess, 20s);
        }
        server.stop();
    }

    std::unique_ptr<Sandbox> box;
    TestServer server;
    kxtest::Process clientProcess;
};

// The server answers the request as it comes, so the answer is in before
// the client's wait ends however slow the machine is.
TEST_F(LocalCommandServerConversationProcess, ListReverseReturnsTheServersListOrTimesOut) {
    const std::string answer = "10.0.0.5:7573\n10.0.0.6:7574";
    ASSERT_TRUE(server.command("scenario {\"reverse_clients\": " + TestServer::jsonQuote(answer) + "}"));
    const kxtest::RunResult listed = control(*box, "LIST REVERSE," + hostileSerial);
    EXPECT_EQ(listed.out, answer + "\n") << box->readFile("/tmp/client.log");
    EXPECT_TRUE(server.waitForFrame(1, 64, 20s));

    // Nobody answers this one.
    ASSERT_TRUE(server.command("scenario {\"reverse_clients\": null}"));
    const kxtest::RunResult silent = control(*box, "LIST REVERSE," + hostileSerial);
    EXPECT_EQ(silent.out, "FAILED: API Timeout 3 sec\n");
    EXPECT_FALSE(silent.timedOut);
}

// A serial no connected server has is answered at once, named, and nothing
// is sent; serials compare exactly, so the letter case counts.
TEST_F(LocalCommandServerConversationProcess, ListReverseOfAnUnknownSerialFailsAtOnce) {
    std::string lower = hostileSerial;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& serial : {lower, std::string("NO-SUCH-SERIAL")}) {
        SCOPED_TRACE(serial);
        const kxtest::RunResult r = control(*box, "LIST REVERSE," + serial);
        // The serial is quoted as replies quote a caller's text: '"' and
        // '\\' escaped.
        std::string quoted;
        for (const char ch : serial) {
            if (ch == '"' || ch == '\\') quoted += '\\';
            quoted += ch;
        }
        EXPECT_EQ(r.out, "FAILED: no server with serial \"" + quoted + "\"\n");
        EXPECT_EQ(r.exitCode, 1);
    }
    // The server's own serial goes out, and only it did.
    kxtest::Process list = box->spawn({client, "-t", "LIST REVERSE," + hostileSerial});
    ASSERT_TRUE(server.waitForFrame(1, 64, 20s)) << box->readFile("/tmp/client.log");
    ASSERT_TRUE(server.command("message 1 65 0 00"));
    int status = 0;
    ASSERT_TRUE(list.waitExit(status, kxtest::scaled(20s)));
    size_t asked = 0;
    for (const auto& f : server.frames()) asked += f.type == 64;
    EXPECT_EQ(asked, 1u);
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(LocalCommandServerConversationProcess, DeviceEventHookEditsNeverRunTheServerSerial) {
    // In the command, bare or inside double quotes, this serial is refused.
    const std::string deviceHook = "CUSTOM EVENT," + deviceNumber + ",onClientBeforeBind.$VENDOR_ID$.$PRODUCT_ID$=";
    EXPECT_EQ(control(*box, deviceHook + "printf %s $SERVER_SERIAL$ > /tmp/serial").out, "OK\n");
    EXPECT_EQ(control(*box, deviceHook + "printf %s \"$SERVER_SERIAL$\" > /tmp/serial").out, "OK\n");
    const std::string refusal = "refused: the server serial is not made only of";
    ASSERT_TRUE(kxtest::waitUntil([&] { return occurrences(box->readFile("/tmp/client.log"), refusal) == 2; }, 20s))
        << box->readFile("/tmp/client.log");
    EXPECT_FALSE(contains(box->readFile("/tmp/home/.kxui"), "onClientBeforeBind"));

    // In the hook's name it names the server: the server's own hook, which
    // the USE that follows runs before its request goes out.
    EXPECT_EQ(control(*box, "CUSTOM EVENT," + deviceNumber +
                                ",onClientBeforeBind.$SERVER_SERIAL$=printf %s per-server > /tmp/serial")
                  .out,
              "OK\n");
    ASSERT_TRUE(
        kxtest::waitUntil([&] { return contains(box->readFile("/tmp/home/.kxui"), "onClientBeforeBind"); }, 20s))
        << box->readFile("/tmp/home/.kxui");
    kxtest::Process use = box->spawn({client, "-t", "USE," + deviceNumber});
    ASSERT_TRUE(server.waitForFrame(1, 25, 20s)) << box->readFile("/tmp/client.log");
    EXPECT_EQ(box->readFile("/tmp/serial"), "per-server");
    EXPECT_FALSE(box->exists("/tmp/pwned"));
    int status = 0;
    EXPECT_TRUE(use.waitExit(status, kxtest::scaled(20s)));

    // Keys outside the hooks are refused.
    EXPECT_EQ(control(*box, "CUSTOM EVENT," + deviceNumber + ",ONCLIENT/../General/AllowServerUseRequests=1").out,
              "OK\n");
    ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "refused"));
    EXPECT_FALSE(contains(box->readFile("/tmp/home/.kxui"), "AllowServerUseRequests"));
}

TEST_F(LocalCommandServerConversationProcess, ANonAsciiServerMessageIsLoggedAsSent) {
    const std::string words =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus dem Labor";
    ASSERT_TRUE(server.command("message 1 24 0 " +
                               TestServer::toHex(std::vector<std::uint8_t>(words.begin(), words.end())) + "00"));
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", words + " (127.0.0.1:"))
        << box->readFile("/tmp/client.log");
}

// The '... N more' lines of the log that name `kind`, their counts summed.
uint64_t leftOut(const std::string& log, const std::string& kind) {
    uint64_t sum = 0;
    for (size_t at = log.find("... "); at != std::string::npos; at = log.find("... ", at + 1)) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        if (!contains(line, kind)) continue;
        sum += std::stoull(line.substr(4));
    }
    return sum;
}

// One server's floods of alerts, messages and empty notices grow the log by
// a few records of each kind a second; the rest are counted, and every one
// is accounted for once the connection ends.
TEST_F(LocalCommandServerConversationProcess, AServersFloodsGrowTheLogBoundedly) {
    constexpr int sent = 10000;
    const auto hex = [](const std::string& s) {
        return TestServer::toHex(std::vector<std::uint8_t>(s.begin(), s.end()));
    };
    const size_t logBefore = box->readFile("/tmp/client.log").size();
    const auto started = std::chrono::steady_clock::now();
    const std::string floods[] = {
        "flood 1 message " + std::to_string(sent) + " 45 0 " + hex(std::string(32, 'x') + "flood alert") + "00",
        "flood 1 message " + std::to_string(sent) + " 24 0 " + hex("flood message") + "00",
        "flood 1 message " + std::to_string(sent) + " 45 0 -",
    };
    for (const std::string& flood : floods) ASSERT_TRUE(server.floodWhole(flood, 20s)) << flood << server.error();
    // Handled in order: once a device announced after the floods is listed,
    // every message before it has been dealt with.
    ASSERT_TRUE(server.command("send_device 1 {\"address\": 6, \"state\": 1}"));
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, ".6)"); }, 20s))
        << control(*box, "LIST").out;
    const auto windows =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
    EXPECT_EQ(control(*box, "EXIT").out, "OK\n");
    kxtest::expectCleanExit(clientProcess, 20s);

    const std::string log = box->readFile("/tmp/client.log");
    const int alerts = occurrences(log, "INFO  :flood alert (127.0.0.1:");
    const int messages = occurrences(log, "INFO  :flood message (127.0.0.1:");
    const int shortOnes = occurrences(log, "type 45 of 0 payload bytes is shorter");
    for (const int written : {alerts, messages, shortOnes}) {
        EXPECT_GE(written, 1);
        EXPECT_LE(written, 10 * windows) << "in " << windows << " windows";
    }
    EXPECT_EQ(alerts + leftOut(log, "more server alerts"), std::uint64_t{sent});
    EXPECT_EQ(messages + leftOut(log, "more server messages"), std::uint64_t{sent});
    EXPECT_EQ(shortOnes + leftOut(log, "more messages of type 45"), std::uint64_t{sent});
    const size_t grown = log.size() - logBefore;
    std::printf("log grew %zu bytes in %lld s for %d messages of each kind\n", grown,
                static_cast<long long>(windows - 1), sent);
    EXPECT_LE(grown, static_cast<size_t>(256 * 1024 * windows));
}

// Whatever one server floods the client with, on whichever thread its
// records are written (the connection's own or the main thread's handlers),
// the log grows by at most 256 KiB a second of the flood; and each kind of
// record still names its server.
TEST_F(LocalCommandServerConversationProcess, EveryMessageTypeAServerFloodsIsBoundInLogBytes) {
    constexpr int sent = 20000;
    const auto hex = [](const std::string& s) {
        return TestServer::toHex(std::vector<std::uint8_t>(s.begin(), s.end()));
    };
    const struct {
        const char* what;
        std::string message;  // type, address, payload
        const char* logged;   // a record the flood makes
    } floods[] = {
        {"use requests", "67 5", "asks to use device 5: ignored"},
        {"gadget sends", "91 5", "asks to use device 5: ignored"},
        {"port power errors", "49 5 ffffffff",
         "Error -1 switching port power, please see server log for more details (127.0.0.1:"},
        {"alerts", "45 0 " + hex(std::string(32, 'x') + "flood alert") + "00", "INFO  :flood alert (127.0.0.1:"},
        {"messages", "24 0 " + hex("flood message") + "00", "INFO  :flood message (127.0.0.1:"},
        {"short alerts", "45 0 -", "type 45 of 0 payload bytes is shorter"},
        {"short port power answers", "49 5 -", "type 49 of 0 payload bytes is shorter"},
        {"short configuration changes", "41 0 -", "type 41 of 0 payload bytes is shorter"},
        {"short device records", "16 5 00", "device record of 1 bytes is shorter"},
        {"gadget lists that do not fit", "90 5 ffffffff", "gadget records do not fit"},
        {"answers about a device not held", "76 5 ffffff7f0000000000000000",
         "answer of type 76 for device 5, which this connection does not hold"},
    };
    int next = 6;
    for (const auto& f : floods) {
        SCOPED_TRACE(f.what);
        const size_t logBefore = box->readFile("/tmp/client.log").size();
        const auto started = std::chrono::steady_clock::now();
        const std::string flood = "flood 1 message " + std::to_string(sent) + " " + f.message;
        ASSERT_TRUE(server.floodWhole(flood, 60s)) << flood << server.error();
        // Handled in order: once a device announced after the flood is
        // listed, every message before it has been dealt with.
        const int address = next++;
        ASSERT_TRUE(server.command("send_device 1 {\"address\": " + std::to_string(address) + ", \"state\": 1}"));
        const std::string listed = "." + std::to_string(address) + ")";
        ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, listed); }, 60s))
            << control(*box, "LIST").out;
        const double seconds =
            std::max(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        const std::string log = box->readFile("/tmp/client.log");
        const size_t grown = log.size() - logBefore;
        std::printf("%s: log grew %zu bytes in %.2f s for %d messages\n", f.what, grown, seconds, sent);
        EXPECT_LE(grown, static_cast<size_t>(256 * 1024 * seconds));
        EXPECT_TRUE(contains(log.substr(logBefore), f.logged)) << log.substr(logBefore, 4096);
    }
}

TEST_F(LocalCommandServerConversationProcess, AServersUseRequestNeedsALocalRule) {
    ASSERT_TRUE(server.command("message 1 67 " + std::to_string(deviceAddress)));
    ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "asks to use device 5: ignored"))
        << box->readFile("/tmp/client.log");
    // Decided and logged before anything could be sent: nothing was.
    for (const auto& f : server.frames()) EXPECT_NE(f.type, 25);

    EXPECT_EQ(control(*box, "CONFIG_WRITE_STRING,/AutoShare/All,1").out, "OK\n");
    ASSERT_TRUE(server.command("message 1 91 " + std::to_string(deviceAddress)));
    const auto use = server.waitForFrame(1, 25, 20s);
    ASSERT_TRUE(use) << box->readFile("/tmp/client.log");
    EXPECT_EQ(use->address(), deviceAddress);
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "an auto-use rule covers it"));
}

}  // namespace
