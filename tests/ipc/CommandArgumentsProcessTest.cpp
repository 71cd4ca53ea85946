// Wrong and unknown arguments through the real control client, against the
// real client in its sandbox and the scripted server on the sandbox's
// loopback: each is answered with what was wrong and the exit status that
// goes with it, and neither the configuration file nor the server sees
// anything of it.
#include <gtest/gtest.h>

#include <algorithm>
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

// Path of the real client binary inside the sandbox; every control call and the foreground client
// both start from it.
constexpr const char* client = Sandbox::clientPath;
// The configuration file the client reads at start; each wrong-argument case compares its full
// text before and after.
constexpr const char* configPath = "/tmp/home/.kxui";
constexpr std::uint32_t deviceAddress = 5;
// Puts 1 in the upper 32 bits and the device address in the lower ones: 4294967296 + 5 gives
// "4294967301", the number form that CUSTOM EVENT, DEVICE RENAME and USE take.
const std::string deviceNumber = std::to_string((std::uint64_t{1} << 32) + deviceAddress);
// As the scripted server's login acknowledgement names itself.
constexpr const char* serverName = "kxserver";
// Used as the serial for the ADD REVERSE and REMOVE REVERSE cases, so those cases reach the port
// or client check rather than an unknown-serial failure.
constexpr const char* serverSerial = "KXS-TEST-0001";
// Device names are this hostname, a dot and an address: "kxserver-host.5" names the device set up
// below, while "kxserver-host.99" names none.
constexpr const char* serverHostname = "kxserver-host";
// Message types the client sends by itself: its pings and its answers to
// the server's.
constexpr int pingTypes[] = {10, 15};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Each call starts a separate client process with -t and the whole command as one argument, so
// commas inside it reach the client unsplit; it is killed or reported as timed out after 20
// seconds.
kxtest::RunResult control(const Sandbox& box, const std::string& command) {
    return box.run({client, "-t", command}, 20s);
}

// True for any frame whose type is not a ping type, so the pinging the running client does on its
// own never counts as traffic caused by a command.
bool sentByCommand(const TestServer::Frame& f) {
    return std::find(std::begin(pingTypes), std::end(pingTypes), f.type) == std::end(pingTypes);
}

class LocalCommandArgumentsProcess : public ::testing::Test {
protected:
    // The order matters: the server must listen in the sandbox's network namespace before the
    // config names it, and the config must exist before the client starts, since the hub is only
    // taken from it at start.
    void SetUp() override {
        // Skipping here leaves box null, which TearDown checks for.
        KX_SKIP_WITHOUT_SANDBOX();
        box = std::make_unique<Sandbox>();
        TestServer::Options options;
        options.netnsPid = box->holderPid();  // on the client's loopback
        ASSERT_TRUE(server.start(options)) << server.error();
        hub = "127.0.0.1:" + std::to_string(server.port());
        box->writeFile(configPath, "[Settings]\nManualHubs=" + hub + "\n");
        clientProcess = kxtest::startForeground(*box);
        // Waits for frame 1, 9 from the client before scripting a device; on timeout the client
        // log is printed.
        ASSERT_TRUE(server.waitForFrame(1, 9, 20s)) << box->readFile("/tmp/client.log");
        ASSERT_TRUE(server.command("send_device 1 {\"address\": " + std::to_string(deviceAddress) + ", \"state\": 1}"));
        // LIST is polled until the scripted device shows up, so no case runs before the client
        // knows the device.
        ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, "Kx Product"); }, 20s))
            << control(*box, "LIST").out;
    }

    void TearDown() override {
        // Set when SetUp skipped before the sandbox was made; there is then no client or server to
        // stop.
        if (!box) return;
        // The client is asked to exit only while it still runs; the server is stopped either way.
        if (clientProcess.valid() && !clientProcess.reaped()) {
            EXPECT_EQ(control(*box, "EXIT").out, "OK\n");
            kxtest::expectCleanExit(clientProcess, 20s);
        }
        server.stop();
    }

    // Takes a fresh snapshot of the server's frames each time; callers compare a count taken
    // before a request with one taken after.
    size_t commandFrames() const {
        const std::vector<TestServer::Frame> all = server.frames();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), sentByCommand));
    }

    // Sends a custom device event with `mark` and waits until the server has
    // it. The main thread takes the events a command posts in order, and the
    // connection sends in order: whatever an earlier command set going has
    // been stored or sent by then.
    void passMark(const std::string& mark) {
        ASSERT_EQ(control(*box, "CUSTOM EVENT," + deviceNumber + "," + mark).out, "OK\n");
        // The predicate rescans every received frame on each check. Marks are numbered, so a frame
        // from an earlier mark never satisfies a later wait.
        ASSERT_TRUE(server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                return std::any_of(all.begin(), all.end(), [&](const TestServer::Frame& f) {
                    return contains(std::string(f.message.begin(), f.message.end()), mark);
                });
            },
            20s))
            << box->readFile("/tmp/client.log");
    }

    // Held by pointer so TearDown can tell that SetUp skipped before creating it.
    std::unique_ptr<Sandbox> box;
    TestServer server;
    kxtest::Process clientProcess;
    std::string hub;
};

TEST_F(LocalCommandArgumentsProcess, WrongOrUnknownArgumentsChangeNothingAndSaySo) {
    const std::string unknownDevice = std::string(serverHostname) + ".99";
    const std::string port = " is not a number from 1 to 65535";
    const std::string intRange = " is not a whole number from -2147483648 to 2147483647";
    const std::string truth = " is not TRUE, FALSE, 1 or 0";
    // One request with the output line expected from it and the expected exit status: 2 for
    // malformed arguments, 1 for well-formed ones naming nothing, 0 for success.
    struct Case {
        std::string request;
        std::string reply;
        int exitCode;
        // When set, only the start of the output is checked, for replies whose tail the test does
        // not fix.
        bool prefixOnly = false;
    };
    // Order matters only at the end: EXIT is last so that, had it been obeyed, the client's exit
    // would not hide the later cases.
    const Case cases[] = {
        // Malformed: exit 2.
        {"MANUAL HUB ADD,host:abc", "ERROR: port \"abc\"" + port, 2},
        {"MANUAL HUB ADD", "ERROR: Specify <address>[:port] | <Tetherly address>", 2},
        {"MANUAL HUB ADD,host:0", "ERROR: port \"0\"" + port, 2},
        {"MANUAL HUB ADD,my host", "ERROR: host \"my host\" is not a host name or address", 2},
        {"MANUAL HUB ADD,abcdefghij-klmnopqrs0", "ERROR: \"abcdefghij-klmnopqrs0\" is not a Tetherly address", 2, true},
        {"MANUAL HUB ADD,a,b", "ERROR: MANUAL HUB ADD takes at most 1 argument, not 2", 2, true},
        {"MANUAL HUB REMOVE,host:70000", "ERROR: port \"70000\"" + port, 2},
        {"AUTO USE HUB", "ERROR: Specify <server name>", 2},
        {"SERVER RENAME," + hub, "ERROR: Specify <hubaddress:port>,<new name>", 2},
        {"SERVER RENAME,127.0.0.1:x,new", "ERROR: port \"x\"" + port, 2},
        {"SERVER INFO", "ERROR: Specify <server name>", 2},
        {"LIST REVERSE", "ERROR: Specify <server serial>", 2},
        {"ADD REVERSE," + std::string(serverSerial) + ",10.0.0.9:x", "ERROR: port \"x\"" + port, 2},
        {"REMOVE REVERSE," + std::string(serverSerial) + ",fe80::1", "ERROR: client \"fe80::1\" is an IPv6", 2, true},
        {"CUSTOM EVENT," + deviceNumber, "ERROR: Specify <address>,<event>", 2},
        {"DEVICE RENAME," + deviceNumber + ",a,b", "ERROR: DEVICE RENAME takes at most 2 arguments, not 3", 2, true},
        {"USE," + deviceNumber + ",pass,word", "ERROR: USE takes at most 2 arguments, not 3", 2, true},
        {"CUSTOM COMMAND,USER,traceMsgs=maybe", "ERROR: custom command \"USER,traceMsgs=maybe\" is none of", 2, true},
        {"CONFIG_WRITE_INT,/General/N,abc", "ERROR: value \"abc\"" + intRange, 2},
        {"CONFIG_WRITE_INT,/General/N,99999999999", "ERROR: value \"99999999999\"" + intRange, 2},
        {"CONFIG_WRITE_INT,/General/N,5,yes", "ERROR: flush \"yes\"" + truth, 2},
        {"CONFIG_WRITE_BOOL,/General/B,true", "ERROR: value \"true\"" + truth, 2},
        {"CONFIG_WRITE_BOOL,/General/B", "ERROR: value \"\"" + truth, 2},
        {"CONFIG_READ_INT,/General/N,abc", "ERROR: default \"abc\" is not a whole number", 2, true},
        {"CONFIG_READ_BOOL,/General/B,yes", "ERROR: default \"yes\"" + truth, 2},
        {"CONFIG_READ_STRING", "ERROR: Invalid configuration key", 2},
        {"GET_CONNECTION_IP_AS_STRING,abc", "ERROR: connection id \"abc\"" + port, 2},
        {"GET_SSL_PEER_INFO_STRING", "ERROR: connection id \"\"" + port, 2},
        // Each of these would switch or store something.
        {"AUTOFIND,OFF", "ERROR: AUTOFIND takes no arguments", 2},
        {"AUTO USE ALL,off", "ERROR: AUTO USE ALL takes no arguments", 2},
        {"REVERSE,ON", "ERROR: REVERSE takes no arguments", 2},
        {"DELETE_CONFIG_ON_EXIT,no", "ERROR: DELETE_CONFIG_ON_EXIT takes no arguments", 2},
        // Well formed, nothing to act on: exit 1.
        {"MANUAL HUB REMOVE,127.0.0.9", "FAILED: no manual hub \"127.0.0.9:7575\"", 1},
        {"AUTO USE HUB,nohub", "FAILED: no server \"nohub\"", 1},
        {"AUTO USE HUB,\x1b[2Jred", "FAILED: no server \"\\x1b[2Jred\"", 1},
        {"STOP USING ALL,nosuch:1", "FAILED: no server \"nosuch:1\"", 1},
        {"SERVER RENAME,127.0.0.1:1,new", "FAILED: no server \"127.0.0.1:1\"", 1},
        {"SERVER INFO,nohub", "FAILED: no server \"nohub\"", 1},
        {"DEVICE INFO," + unknownDevice, "FAILED: no device \"" + unknownDevice + "\"", 1},
        {"STOP USING," + unknownDevice, "FAILED: no device \"" + unknownDevice + "\"", 1},
        {"DEVICE RENAME," + unknownDevice + ",n", "FAILED: no device \"" + unknownDevice + "\"", 1},
        {"CUSTOM EVENT," + unknownDevice + ",x", "FAILED: no device \"" + unknownDevice + "\"", 1},
        {"AUTO USE PORT," + unknownDevice, "FAILED: no device \"" + unknownDevice + "\"", 1},
        {"AUTO USE DEVICE," + unknownDevice, "FAILED: no device \"" + unknownDevice + "\"", 1},
        {"AUTO USE DEVICE PORT," + unknownDevice, "FAILED: no device \"" + unknownDevice + "\"", 1},
        {"ADD REVERSE,NOSERIAL,10.0.0.9", "FAILED: no server with serial \"NOSERIAL\"", 1},
        {"LIST REVERSE,NOSERIAL", "FAILED: no server with serial \"NOSERIAL\"", 1},
        {"GET_CONNECTION_IP_AS_STRING,9", "FAILED: no connection 9", 1},
        // Kept as they were.
        {"USE,12x", "ERROR: Invalid address", 2},
        {"STOP USING,nohost.7", "ERROR: invalid address", 2},
        {"ADD REVERSE," + std::string(serverSerial), "ERROR: Specify <server serial>,<client[:port]>", 2},
        // Last: the client it was would have gone.
        {"EXIT,later", "ERROR: EXIT takes no arguments", 2},
    };
    // Counts up so each case gets its own mark: "mark-1", "mark-2" and so on.
    int marks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Both snapshots are taken before the request, so any write or frame it causes shows up as
        // a difference.
        const std::string config = box->readFile(configPath);
        const size_t sent = commandFrames();
        const kxtest::RunResult r = control(*box, c.request);
        // A hung client would make every later check meaningless, so a timeout ends the test.
        ASSERT_FALSE(r.timedOut);
        if (c.prefixOnly) {
            // rfind with position 0 returns 0 only when the output begins with the reply.
            EXPECT_EQ(r.out.rfind(c.reply, 0), 0u) << r.out;
        } else {
            // Output is one line with its newline, so an exact match rules out any extra lines.
            EXPECT_EQ(r.out, c.reply + "\n");
        }
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // Aborts the loop if passMark's own assertions failed, instead of checking against a mark
        // that never arrived.
        ASSERT_NO_FATAL_FAILURE(passMark("mark-" + std::to_string(++marks)));
        // Once the mark is in, everything the bad request set going has been sent, so exactly one
        // new frame, the mark, means the request sent nothing.
        EXPECT_EQ(commandFrames(), sent + 1) << "the server got more than the mark";
        EXPECT_EQ(box->readFile(configPath), config);
        // Catches a case such as EXIT with an argument that ended the client anyway.
        ASSERT_FALSE(clientProcess.reaped());
    }

    // The same commands with arguments that name what there is still go.
    const Case good[] = {
        {"SERVER INFO," + std::string(serverName), "NAME: kxserver\n", 0, true},
        {"DEVICE INFO," + std::string(serverHostname) + "." + std::to_string(deviceAddress), "ADDRESS: ", 0, true},
        {"GET_CONNECTION_IP_AS_STRING,1", "127.0.0.1", 0},
        {"CONFIG_WRITE_INT,/General/N, -5 ,TRUE", "OK", 0},
        {"CONFIG_READ_INT,/General/N,7", "-5", 0},
        {"CONFIG_WRITE_BOOL,/General/B,0", "OK", 0},
        {"CONFIG_READ_BOOL,/General/B,TRUE", "FALSE", 0},
        {"AUTO USE HUB," + std::string(serverName), "OK", 0},
        {"STOP USING ALL," + hub, "OK", 0},
    };
    // Unlike the cases above, these change state and are not checked for it. The steps build on
    // each other: " -5 " is written with its spaces and a flush flag, then reading with default 7
    // gives -5 because the value exists; writing 0 and reading with default TRUE gives FALSE.
    for (const Case& c : good) {
        SCOPED_TRACE(c.request);
        const kxtest::RunResult r = control(*box, c.request);
        if (c.prefixOnly) {
            EXPECT_EQ(r.out.rfind(c.reply, 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out, c.reply + "\n");
        }
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    }
    // The host is given in mixed case to see how it is stored and matched.
    EXPECT_EQ(control(*box, "MANUAL HUB ADD,Other.Example:7000").out, "OK\n");
    // The wait is for the lower-case form in the file, so a hub kept only as typed would time out
    // here.
    ASSERT_TRUE(kxtest::waitForFileText(*box, configPath, "other.example:7000")) << box->readFile(configPath);
    // The removal names the hub in yet another case and must still find it.
    EXPECT_EQ(control(*box, "MANUAL HUB REMOVE,OTHER.example:7000").out, "OK\n");
}

}  // namespace
