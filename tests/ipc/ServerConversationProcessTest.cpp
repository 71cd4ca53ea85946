// The server conversation through the real client in its sandbox, against
// the scripted server on the sandbox's loopback: LIST REVERSE answered by
// the server and left unanswered, device events that edit client hooks with
// a hostile server serial, a server message beyond ASCII, and a server's own
// request to use a device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

class LocalCommandServerConversation : public ::testing::Test {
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

TEST_F(LocalCommandServerConversation, ListReverseReturnsTheServersListOrTimesOut) {
    kxtest::Process list = box->spawn({client, "-t", "LIST REVERSE," + hostileSerial});
    ASSERT_TRUE(server.waitForFrame(1, 64, 20s)) << box->readFile("/tmp/client.log");
    const std::string answer = "10.0.0.5:7573\n10.0.0.6:7574";
    ASSERT_TRUE(server.command("message 1 65 0 " +
                               TestServer::toHex(std::vector<std::uint8_t>(answer.begin(), answer.end())) + "00"));
    int status = 0;
    ASSERT_TRUE(list.waitExit(status, kxtest::scaled(20s)));
    EXPECT_EQ(list.stdoutText(), answer + "\n");

    // Nobody answers this one.
    const kxtest::RunResult silent = control(*box, "LIST REVERSE," + hostileSerial);
    EXPECT_EQ(silent.out, "FAILED: API Timeout 3 sec\n");
    EXPECT_FALSE(silent.timedOut);
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(LocalCommandServerConversation, DeviceEventHookEditsNeverRunTheServerSerial) {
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

TEST_F(LocalCommandServerConversation, ANonAsciiServerMessageIsLoggedAsSent) {
    const std::string words =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus dem Labor";
    ASSERT_TRUE(server.command("message 1 24 0 " +
                               TestServer::toHex(std::vector<std::uint8_t>(words.begin(), words.end())) + "00"));
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", words + " (127.0.0.1:"))
        << box->readFile("/tmp/client.log");
}

TEST_F(LocalCommandServerConversation, AServersUseRequestNeedsALocalRule) {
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
