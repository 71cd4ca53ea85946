// The whole program with a server known only by its Tetherly address: the
// real client, in its sandbox, is configured with the rendezvous service and
// a manual list holding nothing but the server's "id-pin" address. The
// sandbox is joined by a veth pair to a "server" namespace made here, which
// holds the test rendezvous service, the server's rendezvous end (a
// rendezvous client of mode 1 in this process), the ENet end of the peer
// link (support/TetherlyPeer) and the scripted server (kxserver.py) with TLS
// behind it on loopback. The client meets the server through the service,
// logs in over the link with TLS, lists the server's device and uses it: the
// use request reaches the server over the link and the stand-in vhci_hcd
// gets its attach line. Nothing leaves the two namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ServerAddress.h"
#include "discovery/NetLab.h"
#include "discovery/RendezvousLab.h"
#include "discovery/SandboxLink.h"
#include "discovery/rendezvous/RendezvousClient.h"
#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/TetherlyPeer.h"
#include "support/TimeScale.h"

#ifndef KX_SOURCE_DIR
#error "KX_SOURCE_DIR must name the source tree"
#endif

using namespace std::chrono_literals;
using kxtest::Sandbox;
using rdvtest::hex;

namespace {

constexpr auto kWait = 60s;
constexpr const char* python = "/usr/bin/python3";
constexpr const char* serverAddress = "10.99.12.1";
constexpr const char* clientAddress = "10.99.12.2";
constexpr const char* serverInterface = "kxs0";
constexpr const char* clientInterface = "kxc0";
constexpr const char* caInside = "/tmp/kx-ca.pem";
constexpr std::uint32_t deviceAddress = 5;
constexpr int msgLogin = 0;
constexpr int msgUse = 25;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string hostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The server's rendezvous end, which serves the punched path the moment the
// meeting hands it over, on the rendezvous client's own thread (it lives in
// the server's namespace). The client gives the link's connect 3 s, which a
// test thread woken after the hand-over, switching namespaces and setting up
// is not promised on a loaded machine; here only a loopback connect and the
// peer's start remain, and neither waits for anyone. (The stream is not
// connected before the client starts: the scripted server begins its TLS
// handshake the moment it accepts, with a time limit of its own.)
class LinkServer : public rdvtest::Recorder {
public:
    explicit LinkServer(kxtest::TetherlyPeer& peer) : Recorder("kx-test-server"), peer(peer) {}

    // The scripted server's port on the server namespace's loopback; set
    // before the client starts.
    std::atomic<int> serverPort{0};

    void connectionAvailable(rendezvous::PunchedPath& handed) override EXCLUDES(lock) {
        const std::string failure = serve(handed);
        {
            MutexLock guard(lock);
            problem = failure;
        }
        Recorder::connectionAvailable(handed);
    }

    // Empty once the handed link is served, else why it is not.
    std::string failure() EXCLUDES(lock) {
        MutexLock guard(lock);
        return problem;
    }

private:
    std::string serve(rendezvous::PunchedPath& handed) {
        if (handed.peerAddress.ss_family != AF_INET) return "the punched path is not IPv4";
        kxtest::TetherlyPeer::Options o;
        std::memcpy(&o.clientAddress, &handed.peerAddress, sizeof o.clientAddress);
        // The client waits when this end has the connecting role.
        o.connect = handed.role == 0;
        o.streamFd = kxtest::TetherlyPeer::connectTcp(serverPort.load());
        if (o.streamFd < 0) return "no stream to the scripted server, error " + std::to_string(errno);
        o.udpSocket = handed.socket;
        handed.socket = -1;  // the peer owns it now
        return peer.start(o) ? std::string() : peer.error();
    }

    kxtest::TetherlyPeer& peer;
    std::string problem GUARDED_BY(lock) = "the link was not served";
};

class TetherlyProcess : public ::testing::Test {
protected:
    void TearDown() override {
        // The rendezvous end first (its thread starts the peer), then the
        // link, so the server's end vanishes before what it relays to.
        serverEnd.reset();
        peer.stop();
        server.stop();
    }

    // The sandbox, the server's namespace and the link between them.
    void buildLab() {
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(serverNs.valid());
        ASSERT_EQ(netlab::linkSandbox(serverNs, *box, {serverInterface, clientInterface, serverAddress, clientAddress}),
                  "");
    }

    // The rendezvous service on the server's link address, and the server's
    // rendezvous end registered with it.
    void startRendezvous() {
        service = netlab::spawnIn(
            serverNs, {python, KX_SOURCE_DIR "/tests/discovery/rendezvous_service.py", "--bind", serverAddress});
        const auto first = service.readLine(kxtest::scaled(20s));
        ASSERT_TRUE(first && first->rfind("PORT ", 0) == 0) << service.stderrText();
        servicePort = std::stoi(first->substr(5));

        rendezvous::RendezvousOptions options;
        options.host = serverAddress;
        options.port = std::to_string(servicePort);
        options.ownId = serverId;
        options.ownPin = serverPin;
        options.mode = 1;
        // Threads and sockets made here live in the server's namespace.
        netlab::ScopedNetns in(serverNs);
        ASSERT_TRUE(in.entered());
        serverEnd = std::make_unique<rendezvous::RendezvousClient>(options, meeting, random);
        ASSERT_TRUE(serverEnd->start());
        ASSERT_TRUE(serviceLine("REGISTERED " + hex(serverId))) << service.stderrText();
    }

    // The scripted server with TLS on the server namespace's loopback; its
    // login acknowledgement names the server's Tetherly id.
    void startServer() {
        TestServer::Options o;
        o.scenarioJson = "{\"devices\": [{\"address\": " + std::to_string(deviceAddress) +
                         "}], \"login_ack\": {\"rendezvous_id\": \"" + hex(serverId) + "\"}}";
        o.tlsCert = cert("server.pem");
        o.tlsKey = cert("server.key");
        o.maxLifetimeSeconds = static_cast<int>(240 * kxtest::timeScale());
        // Forked from this thread while it is in the server's namespace.
        netlab::ScopedNetns in(serverNs);
        ASSERT_TRUE(in.entered());
        ASSERT_TRUE(server.start(o)) << server.error();
        meeting.serverPort = server.port();
    }

    // Waits until the meeting has handed the server's end its punched socket
    // and the ENet end of the link runs on it, relaying to the scripted server.
    void awaitTheLink() {
        ASSERT_TRUE(meeting.waitFor([](const rdvtest::Recorder::State& s) { return s.link.has_value(); }, kWait))
            << clientLog();
        ASSERT_EQ(meeting.failure(), "") << clientLog();
    }

    kxtest::Process startClient() {
        box->writeFile(caInside, hostFile(cert("ca.pem")));
        const std::string address = base58Text(serverId.data(), serverId.size()).ToStdString() + "-" +
                                    base58Text(serverPin.data(), serverPin.size()).ToStdString();
        box->writeFile("/tmp/home/.kxui", std::string("[General]\nSSLCAFile=") + caInside +
                                              "\n[Settings]\nManualHubs=" + address +
                                              "\n[Transport]\nTetherlyHostname=" + serverAddress +
                                              "\nTetherlyPort=" + std::to_string(servicePort) + "\n");
        return kxtest::startForeground(*box);
    }

    bool serviceLine(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(20s);
        for (int guard = 0; guard < 10000; ++guard) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const auto line = service.readLine(left);
            if (!line) return false;
            if (line->rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    kxtest::RunResult control(const std::string& command) {
        return box->run({Sandbox::clientPath, "-t", command}, 20s);
    }
    std::string clientLog() const { return box ? box->readFile("/tmp/client.log") : std::string(); }
    static std::string cert(const std::string& name) { return kxtest::Certificates::get().path(name); }

    const rendezvous::TetherlyId serverId = [] {
        rendezvous::TetherlyId id;
        for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x31 + 7 * i);
        return id;
    }();
    const rendezvous::TetherlyPin serverPin{0x00, 0x5A, 0x17, 0x2C};

    std::unique_ptr<Sandbox> box;
    netlab::NetNamespace serverNs;
    netlab::Child service;
    int servicePort = 0;
    RandomSource random;
    kxtest::TetherlyPeer peer;
    LinkServer meeting{peer};
    std::unique_ptr<rendezvous::RendezvousClient> serverEnd;
    TestServer server;
};

TEST_F(TetherlyProcess, AServerKnownByItsTetherlyAddressIsMetLoggedInOverTlsAndItsDeviceUsed) {
    KX_SKIP_WITHOUT_SANDBOX();
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_TRUE(kxtest::Certificates::get().ok()) << kxtest::Certificates::get().log();
    ASSERT_NO_FATAL_FAILURE(buildLab());
    ASSERT_NO_FATAL_FAILURE(startRendezvous());
    ASSERT_NO_FATAL_FAILURE(startServer());

    kxtest::Process client = startClient();
    ASSERT_NO_FATAL_FAILURE(awaitTheLink());

    std::string list;
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(list = control("LIST").out, "Kx Product"); }, kWait))
        << list << "\n"
        << clientLog() << server.stderrText();
    // Logged in over TLS, through the link's relay.
    ASSERT_TRUE(server.waitForFrame(1, msgLogin, 1s));
    std::string tlsPeer, connectPeer;
    for (const TestServer::Event& e : server.events()) {
        if (e.name == "tls" && tlsPeer.empty()) tlsPeer = e.field("peer");
        if (e.name == "connect" && e.conn == 1) connectPeer = e.field("peer");
    }
    EXPECT_FALSE(tlsPeer.empty()) << server.stderrText();
    EXPECT_EQ(tlsPeer, connectPeer);  // the relay's one stream
    EXPECT_TRUE(contains(clientLog(), std::string("TLS session with ") + serverAddress + ":")) << clientLog();
    EXPECT_GT(peer.bytesReceived(), 0u);

    const std::string device = std::to_string((std::uint64_t{1} << 32) + deviceAddress);
    ASSERT_EQ(control("USE," + device).out, "OK\n") << list << "\n" << clientLog();
    const auto use = server.waitForFrame(1, msgUse, kWait);
    ASSERT_TRUE(use) << clientLog();
    EXPECT_EQ(use->address(), deviceAddress);
    const std::string attachFile = Sandbox::vhciDir(kxtest::VhciLayout::New) + "/attach";
    std::vector<std::string> attach;
    EXPECT_TRUE(kxtest::waitUntil([&] { return (attach = words(box->readFile(attachFile))).size() >= 4; }, kWait))
        << clientLog();
    EXPECT_EQ(attach.size(), 4u) << box->readFile(attachFile);

    ASSERT_EQ(control("EXIT").out, "OK\n");
    kxtest::expectCleanExit(client, kWait);
    if (HasFailure()) ADD_FAILURE() << "client log:\n" << clientLog();
}

}  // namespace
