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

#include "support/ClientProcess.h"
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

namespace {

// 32 peers at the reverse port, one from each of 32 addresses, that never
// log in: each connects, sends the start of a frame the client may not take
// before a login (a literal-only LZ4 block of a 50 MiB message of type 14 or
// 24, about 205 KB of LZ4 decoding to 50 MiB, or 4 KB decoding to 1 MiB,
// every other type in turn), is closed by the client and connects again, at
// most `count` times each and for at most 120 s. Once each has been closed
// three times it prints "churning".
std::string refusedPeersScript(int count) {
    return R"(import socket, struct, threading, time
MAX = 50 << 20
def message_head(mtype, size):
    head = bytearray(33)
    head[0] = mtype
    struct.pack_into('<II', head, 25, 1 if mtype in (14, 19) else 0, size - 33)
    return bytes(head)
def ext(n):
    return b'\xff' * (n // 255) + bytes([n % 255])
def literal(mtype):
    size = MAX - MAX // 256
    while size + (size - 15) // 255 + 2 > MAX:
        size -= 1
    lead = bytes([0xF0]) + ext(size - 15) + message_head(mtype, size)
    block = len(lead) - 33 + size
    return struct.pack('<II', block, size) + lead[:65536]
def zero_tail(mtype, size):
    head = message_head(mtype, size)
    lit = len(head.rstrip(b'\0')) + 1
    match = size - lit - 16
    out = bytes([(min(lit, 15) << 4) | 15]) + ext(lit - 15) + (head + bytes(1))[:lit] + struct.pack('<H', 1)
    out += ext(match - 4 - 15) + bytes([0xF0]) + ext(1) + bytes(16)
    return struct.pack('<II', len(out), size) + out
frames = [literal(14), literal(24), zero_tail(14, MAX), zero_tail(45, MAX), zero_tail(57, 1 << 20) * 16,
          zero_tail(24, 1 << 20) * 16]
peers = 32
ready = threading.Condition()
churning = [0]
end = time.monotonic() + 120
def peer(i):
    frame = frames[i % len(frames)]
    closed = 0
    for n in range()" +
           std::to_string(count) + R"():
        if time.monotonic() > end:
            break
        s = socket.socket()
        s.settimeout(10)
        try:
            s.bind(('127.0.3.%d' % (i + 2), 0))
            s.connect(('127.0.0.1', 7573))
            s.sendall(frame)
            while s.recv(65536):
                pass
        except OSError:
            pass
        s.close()
        closed += 1
        if closed == 3:
            with ready:
                churning[0] += 1
                ready.notify_all()
threads = [threading.Thread(target=peer, args=(i,), daemon=True) for i in range(peers)]
for t in threads:
    t.start()
with ready:
    if ready.wait_for(lambda: churning[0] == peers, 60):
        print('churning', flush=True)
for t in threads:
    t.join()
)";
}

// Peers that never log in are closed by the client as fast as they come
// back, each at its first frame header, so at any moment some of their
// connections are closing. A SIGTERM then ends the client all the same: the
// exit's drop of what connections received, which runs alongside those
// closes, takes nothing away that a close needs to end. Ten rounds: each
// SIGTERM finds the closes at another point, and only some points showed it.
TEST(ClientShutdownProcess, SigtermEndsTheClientWhilePeersThatNeverLogInAreClosedAgainAndAgain) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    box.writeFile("/tmp/home/.kxui", "[General]\nReverseLookup=1\n");
    constexpr int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        box.writeFile("/tmp/client.log", "");
        kxtest::Process client = kxtest::startForeground(box);
        ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "ReverseLookupService listening on port 7573"))
            << box.readFile("/tmp/client.log");
        kxtest::Process peers = box.spawn({"/usr/bin/python3", "-c", refusedPeersScript(100000)});
        ASSERT_TRUE(kxtest::waitUntil([&] { return peers.stdoutText() == "churning\n"; }, kxtest::scaled(60s)))
            << peers.stderrText() << box.readFile("/tmp/client.log");

        client.signal(SIGTERM);
        int status = 0;
        const bool ended = client.waitExit(status, kxtest::scaled(10s));
        peers.signal(SIGKILL);
        ASSERT_TRUE(ended) << "no end within " << kxtest::scaled(10s).count() << " ms of SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
        const std::string log = box.readFile("/tmp/client.log");
        EXPECT_EQ(kxtest::countOf(log, "ReverseLookupService stopped"), 1)
            << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
        EXPECT_GT(kxtest::countOf(log, "more than the 65536 it may hold, refused"), 0);
        int peersStatus = 0;
        ASSERT_TRUE(peers.waitExit(peersStatus, kxtest::scaled(20s)));
    }
}

}  // namespace
