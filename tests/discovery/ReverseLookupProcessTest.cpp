// The real client with its reverse listeners switched on: a server connects
// in and its devices are listed; the local commands close and reopen the
// ports; the client exits cleanly with a server connected in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

kxtest::RunResult control(const Sandbox& box, const std::string& command) {
    return box.run({Sandbox::clientPath, "-t", command}, 20s);
}

// Whether something accepts TCP connections on the port inside the sandbox.
bool portOpen(const Sandbox& box, int port) {
    const kxtest::RunResult r = box.run({"/usr/bin/python3", "-c",
                                         "import socket, sys\n"
                                         "s = socket.socket()\n"
                                         "sys.exit(0 if s.connect_ex(('127.0.0.1', " +
                                             std::to_string(port) + ")) == 0 else 3)\n"},
                                        20s);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.err;
    return r.exitCode == 0;
}

TEST(LocalCommandReverseProcess, ServerConnectsInAndTheCommandsSwitchTheListeners) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    constexpr int plainPort = 7573;
    constexpr int tlsPort = 7572;
    box.writeFile("/tmp/home/.kxui", "[General]\nReverseLookup=1\nSSLReverseLookup=1\n");
    kxtest::Process client = kxtest::startForeground(box);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "ReverseLookupService listening on port 7573"))
        << box.readFile("/tmp/client.log");
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "SSLReverseLookupService listening on port 7572"))
        << box.readFile("/tmp/client.log");

    TestServer server;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    options.listen = false;
    options.connectTo = "127.0.0.1:" + std::to_string(plainPort);
    ASSERT_TRUE(server.start(options)) << server.error();
    ASSERT_TRUE(server.waitForFrame(1, 9, 30s)) << box.readFile("/tmp/client.log");  // protocol ready
    ASSERT_TRUE(server.command("send_device 1 {\"address\": 5, \"state\": 1}"));     // a free device
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(box, "LIST").out, "Kx Product"); }, 20s))
        << control(box, "LIST").out;

    const struct {
        const char* word;
        int port;
        const char* line;
    } switches[] = {
        {"REVERSE", plainPort, "Reverse Lookup currently "},
        {"SSLREVERSE", tlsPort, "Reverse SSL Lookup currently "},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(s.word);
        EXPECT_TRUE(contains(control(box, "LIST").out, std::string(s.line) + "on\n"));
        EXPECT_TRUE(portOpen(box, s.port));
        EXPECT_EQ(control(box, std::string(s.word) + " OFF").out, "OK\n");
        EXPECT_TRUE(kxtest::waitUntil([&] { return !portOpen(box, s.port); }, 20s));
        EXPECT_TRUE(contains(control(box, "LIST").out, std::string(s.line) + "off\n"));
        EXPECT_EQ(control(box, std::string(s.word) + " ON").out, "OK\n");
        EXPECT_TRUE(kxtest::waitUntil([&] { return portOpen(box, s.port); }, 20s));
        EXPECT_TRUE(contains(control(box, "LIST").out, std::string(s.line) + "on\n"));
    }
    // Switching the listener off leaves the server that connected in alone.
    EXPECT_TRUE(contains(control(box, "LIST").out, "Kx Product"));

    const kxtest::RunResult r = control(box, "EXIT");
    EXPECT_EQ(r.out, "OK\n");
    kxtest::expectCleanExit(client, 20s);
    EXPECT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "close") return true;
            return false;
        },
        20s));
}

// Peers that connect to both reverse ports, each from an address of its own
// (one host's second connection would be a duplicate), and say nothing:
// the ports take up to their limit each and close the rest at once, and the
// local commands keep working while they stall.
TEST(LocalCommandReverseProcess, StallingPeersLeaveTheLocalCommandsWorking) {
    KX_SKIP_WITHOUT_SANDBOX();
    const kxtest::Certificates& certificates = kxtest::Certificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.log();
    Sandbox box;
    std::ifstream ca(certificates.path("ca.pem"));
    box.writeFile("/tmp/ca.pem", std::string(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()));
    // The TLS peers' handshakes then wait for an answer.
    box.writeFile("/tmp/home/.kxui", "[General]\nReverseLookup=1\nSSLReverseLookup=1\nSSLCAFile=/tmp/ca.pem\n");
    kxtest::Process client = kxtest::startForeground(box);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "SSLReverseLookupService listening on port 7572"))
        << box.readFile("/tmp/client.log");
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "ReverseLookupService listening on port 7573"))
        << box.readFile("/tmp/client.log");

    // The peers stay connected until the test has seen both ports full and
    // run its command: however slowly the client takes them in, none has
    // gone by then.
    const std::string script =
        "import os, socket, sys, time\n"
        "peers = []\n"
        "for port in (7573, 7572):\n"
        "    for i in range(48):\n"
        "        source = ('127.0.%d.%d' % (port % 256, i + 2), 0)\n"
        "        peers.append(socket.create_connection(('127.0.0.1', port), 20, source))\n"
        "print('connected', flush=True)\n"
        "for _ in range(6000):\n"
        "    if os.path.exists('/tmp/release'):\n"
        "        break\n"
        "    time.sleep(0.05)\n";
    kxtest::Process peers = box.spawn({"/usr/bin/python3", "-c", script});
    ASSERT_TRUE(kxtest::waitUntil([&] { return peers.stdoutText() == "connected\n"; }, 60s))
        << peers.stderrText() << box.readFile("/tmp/client.log");
    EXPECT_TRUE(
        kxtest::waitForFileText(box, "/tmp/client.log", "Reverse connections waiting for their login reached 32"))
        << box.readFile("/tmp/client.log");
    EXPECT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log",
                                        "SSL reverse connections waiting for their handshake or login reached 32"))
        << box.readFile("/tmp/client.log");
    const kxtest::RunResult r = control(box, "LIST");
    EXPECT_EQ(r.exitCode, 0) << r.err << box.readFile("/tmp/client.log");
    EXPECT_TRUE(contains(r.out, "Reverse Lookup currently on")) << r.out;
    box.writeFile("/tmp/release", "");
    int status = 0;
    EXPECT_TRUE(peers.waitExit(status, 60s)) << peers.stderrText();

    EXPECT_EQ(control(box, "EXIT").out, "OK\n");
    kxtest::expectCleanExit(client, 20s);
}

}  // namespace
