// The real client executable finds a server by DNS-SD and connects to it
// with no address typed in. The client runs in its sandbox, whose network
// namespace is joined by a veth pair to a "server" namespace made here; the
// scripted server listens there on its link address, and the scripted
// responder (tests/discovery/mdns_responder.py) or Debian's avahi-daemon
// advertises it. Nothing leaves the two namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "discovery/DnsBytes.h"
#include "discovery/NetLab.h"
#include "discovery/SandboxLink.h"
#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

#ifndef KX_SOURCE_DIR
#error "KX_SOURCE_DIR must name the source tree"
#endif

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

constexpr const char* python = "/usr/bin/python3";
using netlab::avahiDaemon;
constexpr const char* serverAddress = "10.99.9.1";
constexpr const char* clientAddress = "10.99.9.2";
constexpr const char* serverInterface = "kxs0";
constexpr const char* clientInterface = "kxc0";
constexpr int msgLogin = 0;
constexpr int msgProtocolReady = 9;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeHostFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The client's query for the plain service type: one PTR question asking
// for a direct answer, as it is sent from a port of its own.
dnsbytes::Bytes clientQuery() {
    return dnsbytes::cat(
        {dnsbytes::header(1, 0, 0, 0, 0, 0), dnsbytes::question("_kxusb._tcp.local.", dnsbytes::PTR, 0x8001)});
}

class ClientFindsServerNet : public ::testing::Test {
protected:
    void TearDown() override {
        // avahi-daemon does not watch its input: ask it to end at once.
        if (responder.valid()) kill(responder.pid(), SIGTERM);
        responder = netlab::Child();
        server.stop();
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }

    // The sandbox, the server's namespace, the link between them and the
    // server listening on its side of it.
    void buildLab() {
        char tmpl[] = "/tmp/kxe2e.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(serverNs.valid());
        // The client asks once at start-up: the link must carry that query.
        ASSERT_EQ(
            netlab::linkSandbox(serverNs, *box, {serverInterface, clientInterface, serverAddress, clientAddress, true}),
            "");

        TestServer::Options options;
        options.listenAddress = serverAddress;
        options.maxLifetimeSeconds = 60;
        // Forked from this thread while it is in the server's namespace.
        netlab::ScopedNetns in(serverNs);
        ASSERT_TRUE(in.entered());
        ASSERT_TRUE(server.start(options)) << server.error();
    }

    void startScriptedResponder() {
        recordPath = dir + "/queries.txt";
        writeHostFile(recordPath, "");
        writeHostFile(dir + "/scenario.json",
                      std::string(R"({"answers": [{"service": {"instance": "Hub", "type": "_kxusb._tcp", "ipv4": ")") +
                          serverAddress + R"(", "port": )" + std::to_string(server.port()) +
                          R"(, "txt": ["KXS-E2E-1"]}}]})");
        const std::string script = std::string(KX_SOURCE_DIR) + "/tests/discovery/mdns_responder.py";
        responder = netlab::spawnIn(serverNs, {python, script, "--address", serverAddress, "--scenario",
                                               dir + "/scenario.json", "--record", recordPath, "--lifetime", "60"});
        ASSERT_TRUE(responder.valid());
        const auto line = responder.readLine(20s);
        ASSERT_EQ(line.value_or("(none)"), "ready") << responder.stderrText();
    }

    // Kept off the host: avahi-daemon runs in the server's namespace and in a
    // mount namespace of its own, where /etc/avahi and /run hold only this
    // test's files.
    void startAvahi() {
        std::string error;
        responder = netlab::startAvahi(serverNs, dir + "/avahi", "kxtest-e2e",
                                       netlab::avahiService("kxtest e2e hub", server.port(), {"KXS-E2E-AVAHI"}), error);
        ASSERT_TRUE(responder.valid()) << error;
    }

    // Empty manual list, auto-find left at its default, and the first
    // refresh an hour away: a connection within the test's waits comes from
    // the pass that starts with the client. That pass listens for answers
    // far longer than the test waits for the connection, so however slowly
    // the responder answers, its answer is heard.
    kxtest::Process startClient(const std::vector<std::string>& extra = {}) {
        box->writeFile("/tmp/home/.kxui",
                       "[General]\nBonjourLookupTimeout=255\nAutoRefreshLookupPeriod=3600\n[Settings]\nManualHubs=\n");
        std::vector<std::string> args = {Sandbox::clientPath, "-l", "/tmp/client.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        return box->spawn(args);
    }

    static int connectsIn(const std::vector<TestServer::Event>& events) {
        int n = 0;
        for (const TestServer::Event& e : events) n += e.name == "connect";
        return n;
    }
    int connects() const { return connectsIn(server.events()); }

    std::string clientLog() const { return box->readFile("/tmp/client.log"); }

    // Lines of the responder's record: "<address> <port> <hex>".
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        std::ifstream in(recordPath);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }

    // The server's first connection: login and protocol-ready, from the
    // client's link address (the route the advertisement named).
    void expectConnectedByDiscovery(kxtest::Process& client) {
        const auto login = server.waitForFrame(1, msgLogin, 30s);
        ASSERT_TRUE(login) << clientLog() << client.stderrText() << server.stderrText();
        ASSERT_TRUE(server.waitForFrame(1, msgProtocolReady, 30s)) << clientLog();
        std::string peer;
        for (const TestServer::Event& e : server.events())
            if (e.name == "connect" && e.conn == 1) peer = e.field("peer");
        EXPECT_EQ(peer.rfind(std::string(clientAddress) + ":", 0), 0u) << peer;
        EXPECT_TRUE(contains(clientLog(), "Auto-find (Bonjour) on")) << clientLog();
    }

    void expectCleanExitOnSigterm(kxtest::Process& client) {
        ASSERT_TRUE(client.signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(client.waitExit(status, 20s)) << "client did not end\n" << clientLog();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status) << "\n"
                                                                   << client.stderrText();
    }

    // A UDP socket in the sandbox's network namespace, sending on its link.
    int sandboxSocket() const {
        const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (self < 0) return -1;
        int fd = -1;
        if (setns(box->netNamespaceFd(), CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (setns(self, CLONE_NEWNET) != 0) std::abort();  // this thread would stay inside
        }
        close(self);
        if (fd < 0) return -1;
        in_addr local{};
        inet_pton(AF_INET, clientAddress, &local);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::unique_ptr<Sandbox> box;
    netlab::NetNamespace serverNs;
    TestServer server;
    netlab::Child responder;
    std::string dir;
    std::string recordPath;
};

TEST_F(ClientFindsServerNet, ConnectsToTheServerTheScriptedResponderAdvertises) {
    KX_SKIP_WITHOUT_SANDBOX();
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_NO_FATAL_FAILURE(buildLab());
    ASSERT_NO_FATAL_FAILURE(startScriptedResponder());

    kxtest::Process client = startClient();
    ASSERT_NO_FATAL_FAILURE(expectConnectedByDiscovery(client));

    // It asked over the link, from a port of its own.
    const std::string asked = std::string(clientAddress) + " ";
    const std::string wanted = " " + dnsbytes::hex(clientQuery());
    bool found = false;
    for (const std::string& q : queries()) {
        EXPECT_EQ(q.rfind(asked, 0), 0u) << q;
        found = found || (q.size() > wanted.size() && q.compare(q.size() - wanted.size(), wanted.size(), wanted) == 0);
    }
    EXPECT_TRUE(found) << "no PTR question for _kxusb._tcp.local";
    EXPECT_EQ(connects(), 1);

    ASSERT_NO_FATAL_FAILURE(expectCleanExitOnSigterm(client));
}

TEST_F(ClientFindsServerNet, ConnectsToTheServerAvahiAdvertises) {
    KX_SKIP_WITHOUT_SANDBOX();
    NETLAB_SKIP_UNLESS_POSSIBLE();
    if (access(avahiDaemon, X_OK) != 0) GTEST_SKIP() << "avahi-daemon is not installed";
    ASSERT_NO_FATAL_FAILURE(buildLab());
    ASSERT_NO_FATAL_FAILURE(startAvahi());

    kxtest::Process client = startClient();
    ASSERT_NO_FATAL_FAILURE(expectConnectedByDiscovery(client));
    ASSERT_NO_FATAL_FAILURE(expectCleanExitOnSigterm(client));
}

TEST_F(ClientFindsServerNet, WithAutoFindOffItNeitherAsksNorConnects) {
    KX_SKIP_WITHOUT_SANDBOX();
    NETLAB_SKIP_UNLESS_POSSIBLE();
    ASSERT_NO_FATAL_FAILURE(buildLab());
    ASSERT_NO_FATAL_FAILURE(startScriptedResponder());

    kxtest::Process client = startClient({"-e"});
    ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "IPC available at /tmp/kxclient", 20s))
        << clientLog() << client.stderrText();

    // The link itself works: a query sent from the sandbox is heard and
    // answered, and it is the only one the responder has had.
    const int fd = sandboxSocket();
    ASSERT_GE(fd, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    const dnsbytes::Bytes query = clientQuery();
    const ssize_t sent =
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
    pollfd p{fd, POLLIN, 0};
    const int answered =
        sent == static_cast<ssize_t>(query.size()) ? poll(&p, 1, static_cast<int>(kxtest::scaled(10s).count())) : -1;
    close(fd);
    EXPECT_EQ(answered, 1) << "the responder did not answer over the link";
    const std::vector<std::string> heard = queries();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].rfind(std::string(clientAddress) + " " + std::to_string(ntohs(own.sin_port)) + " ", 0), 0u)
        << heard[0];

    // Its whole log: no browser was ever started, so nothing asked.
    ASSERT_NO_FATAL_FAILURE(expectCleanExitOnSigterm(client));
    EXPECT_FALSE(contains(clientLog(), "Auto-find (Bonjour")) << clientLog();
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_EQ(connects(), 0);
}

}  // namespace
