// The real client with live server connections: found from its manual list
// at start, closed in order on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/Resident.h"
#include "support/Sandbox.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

TEST(ClientShutdownProcess, SigtermClosesEveryConnectionAndExitsZero) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    TestServer a, b;
    TestServer::Options options;
    options.netnsPid = box.holderPid();  // the servers live on the client's loopback
    ASSERT_TRUE(a.start(options)) << a.error();
    ASSERT_TRUE(b.start(options)) << b.error();
    // Pings far apart and a ping time-out far beyond the test's waits: the
    // closes below are the shutdown's own.
    box.writeFile("/tmp/home/.kxui",
                  "[Transport]\nPingInterval=600\nPingTimeout=1200\n"
                  "[Settings]\nManualHubs=127.0.0.1:" +
                      std::to_string(a.port()) + ",localhost:" + std::to_string(a.port()) +
                      ",127.0.0.1:" + std::to_string(b.port()) + "\n");

    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
    auto connects = [](const TestServer& s) {
        int n = 0;
        for (const auto& e : s.events()) n += e.name == "connect";
        return n;
    };
    // Both servers see the login and the client's protocol-ready message.
    ASSERT_TRUE(a.waitForFrames(
        [](const std::vector<TestServer::Frame>& f) {
            int ready = 0;
            for (const auto& x : f) ready += x.type == 9;
            return ready == 2;
        },
        30s))
        << box.readFile("/tmp/client.log");
    ASSERT_TRUE(b.waitForFrame(1, 9, 30s));
    EXPECT_EQ(connects(a), 2);
    EXPECT_EQ(connects(b), 1);

    client.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(client.waitExit(status, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
    auto closes = [](const TestServer& s) {
        int n = 0;
        for (const auto& e : s.events()) n += e.name == "close";
        return n;
    };
    EXPECT_TRUE(a.waitForEvents([&](const auto&) { return closes(a) == 2; }, 10s));
    EXPECT_TRUE(b.waitForEvents([&](const auto&) { return closes(b) == 1; }, 10s));
}

}  // namespace

namespace {

// Platform facts come from uname(2): neither start-up nor the first
// connection runs a helper program for them (that used to cost seconds on
// the connecting thread, and two threads raced to fill the framework's
// cached answer).
TEST(ClientShutdownProcess, NoHelperProgramRunsForPlatformFacts) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    TestServer server;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    ASSERT_TRUE(server.start(options)) << server.error();
    // The sandbox's own directory comes first on PATH: these stand-ins note
    // every run, then do the real work.
    for (const char* tool : {"uname", "lsb_release"})
        box.writeFile(std::string("/run/kxtest/sbin/") + tool,
                      std::string("#!/bin/sh\necho ") + tool + " >> /run/kxtest/helpers.log\n" + "exec /usr/bin/" +
                          tool + " \"$@\"\n",
                      0755);
    box.writeFile("/tmp/home/.kxui",
                  "[General]\nAutoFind=0\n[Transport]\nPingInterval=600\nPingTimeout=1200\n"
                  "[Settings]\nManualHubs=127.0.0.1:" +
                      std::to_string(server.port()) + "\n");

    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
    ASSERT_TRUE(server.waitForFrame(1, 9, 30s)) << box.readFile("/tmp/client.log");  // logged in, ready
    client.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(client.waitExit(status, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
    EXPECT_EQ(box.readFile("/run/kxtest/helpers.log"), "");
    EXPECT_NE(box.readFile("/tmp/client.log").find("Client OS is Linux"), std::string::npos);
}

}  // namespace

namespace {

// One server plain and one over TLS, both found from the manual list; the
// TLS one by its port being a TLS port. A third TLS server wants a client
// certificate whose key is protected: a console client has nobody to ask for
// the password, so that connect fails and the others carry on (every other
// server gets the default certificate, whose key is not protected).
TEST(ClientShutdownProcess, PlainAndTlsServersBothConnectThenSigtermExitsZero) {
    KX_SKIP_WITHOUT_SANDBOX();
    const kxtest::Certificates& certs = kxtest::Certificates::get();
    ASSERT_TRUE(certs.ok()) << certs.log();
    Sandbox box;
    TestServer plain, secure, demanding;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    ASSERT_TRUE(plain.start(options)) << plain.error();
    options.tlsCert = certs.path("server.pem");
    options.tlsKey = certs.path("server.key");
    ASSERT_TRUE(secure.start(options)) << secure.error();
    options.tlsCa = certs.path("ca.pem");
    options.tlsRequireClientCert = true;
    ASSERT_TRUE(demanding.start(options)) << demanding.error();
    const auto copyIn = [&](const std::string& name, const std::string& inside) {
        std::ifstream in(certs.path(name));
        box.writeFile(inside, std::string(std::istreambuf_iterator<char>(in), {}));
    };
    copyIn("ca.pem", "/tmp/home/ca.pem");
    copyIn("client-pkcs8.pem", "/tmp/home/client.pem");
    copyIn("client-plain.pem", "/tmp/home/default.pem");
    const std::string demandingEntry = "localhost:" + std::to_string(demanding.port());
    box.writeFile("/tmp/home/.kxui",
                  "[General]\nAutoFind=0\nSSLCAFile=/tmp/home/ca.pem\nSSLPort=" + std::to_string(secure.port()) + "," +
                      std::to_string(demanding.port()) + "\nSSLClientCert=" + demandingEntry +
                      "|/tmp/home/client.pem,/tmp/home/default.pem" +
                      "\n[Transport]\nPingInterval=600\nPingTimeout=1200\n"
                      "[Settings]\nManualHubs=127.0.0.1:" +
                      std::to_string(plain.port()) + ",localhost:" + std::to_string(secure.port()) + "," +
                      demandingEntry + "\n");

    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"});
    ASSERT_TRUE(plain.waitForFrame(1, 9, 30s)) << box.readFile("/tmp/client.log");
    ASSERT_TRUE(secure.waitForFrame(1, 9, 30s)) << box.readFile("/tmp/client.log");
    bool tls = false;
    for (const auto& e : secure.events()) tls = tls || e.name == "tls";
    EXPECT_TRUE(tls);
    const std::string refused = "Error, password required for certificate /tmp/home/client.pem, but none provided";
    EXPECT_TRUE(
        kxtest::waitUntil([&] { return box.readFile("/tmp/client.log").find(refused) != std::string::npos; }, 30s))
        << box.readFile("/tmp/client.log");
    EXPECT_NE(box.readFile("/tmp/client.log").find("Unable to get password with no GUI"), std::string::npos);
    EXPECT_TRUE(demanding.frames().empty());

    client.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(client.waitExit(status, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
    const auto closed = [](const TestServer& s) {
        for (const auto& e : s.events())
            if (e.name == "close") return true;
        return false;
    };
    EXPECT_TRUE(plain.waitForEvents([&](const auto&) { return closed(plain); }, 10s));
    EXPECT_TRUE(secure.waitForEvents([&](const auto&) { return closed(secure); }, 10s));
    EXPECT_NE(box.readFile("/tmp/client.log").find("CN=localhost"), std::string::npos);
}

}  // namespace

namespace {

// Sixteen servers flood alerts of 65,000 characters, more than the client
// handles: events keep coming to the main thread, TCP holds the servers
// back and the client stays small. A SIGTERM then ends it while the floods
// still run: it is noticed between events, not only once they stop, and
// what the client took in is not handled first.
TEST(ClientShutdownProcess, SigtermDuringAnAlertFloodFromManyServersEndsTheClient) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    constexpr size_t serverCount = 16;
    constexpr long count = 100000;  // far more than the client takes in before the end
    std::vector<std::unique_ptr<TestServer>> servers;
    std::string hubs;
    TestServer::Options options;
    options.netnsPid = box.holderPid();
    options.scenarioJson = R"({"compression": "raw"})";
    for (size_t i = 0; i < serverCount; ++i) {
        servers.push_back(std::make_unique<TestServer>());
        ASSERT_TRUE(servers.back()->start(options)) << servers.back()->error();
        hubs += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(servers.back()->port());
    }
    box.writeFile("/tmp/home/.kxui",
                  "[General]\nAutoFind=0\n[Transport]\nPingInterval=600\nPingTimeout=1200\n[Settings]\nManualHubs=" +
                      hubs + "\n");
    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", ""});
    for (auto& server : servers) ASSERT_TRUE(server->waitForFrame(1, 9, 30s));  // logged in, ready
    for (auto& server : servers)
        ASSERT_TRUE(server->command("flood 1 message " + std::to_string(count) + R"( {"type": 45, "payload": ")" +
                                    std::string(64, '0') + R"(", "fill": 65000})"))
            << server->error();
    // Every server is held back, well into its flood.
    for (auto& server : servers) {
        const auto heldBack = [&] {
            const auto status = server->request("flood_status 1");
            long made = 0, left = 0, pending = 0;
            return status &&
                   std::sscanf(status->c_str(), "made=%ld left=%ld pending=%ld", &made, &left, &pending) == 3 &&
                   made > 200 && left > 0 && pending > 0;
        };
        ASSERT_TRUE(kxtest::waitUntil(heldBack, 60s));
    }
    const size_t peak = kxtest::peakResidentBytes(client.pid());
    if (peak != 0) {
        EXPECT_LT(peak, size_t{150} << 20);
    }

    client.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(client.waitExit(status, kxtest::scaled(15s)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
    // Each flood ended with its connection, unfinished.
    for (auto& server : servers) {
        std::string made;
        ASSERT_TRUE(server->waitForEvents(
            [&](const std::vector<TestServer::Event>& events) {
                for (const auto& e : events)
                    if (e.name == "flood_done") made = e.field("made");
                return !made.empty();
            },
            10s));
        EXPECT_LT(std::stol(made), count);
    }
}

}  // namespace
