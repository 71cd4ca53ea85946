// The listeners for servers that connect in: what they accept and report,
// how they start and stop, and the connection manager with reverse
// connections, against real test servers connecting in over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/ConnectionStates.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/LocalApplication.h"
#include "base/EventBus.h"
#include "discovery/LookupRegistry.h"
#include "discovery/ReverseLookupService.h"
#include "link/ConnectionManager.h"
#include "link/TCPTransport.h"
#include "os/Fd.h"
#include "os/Socket.h"
#include "support/EventRecorder.h"
#include "support/TestCertificates.h"
#include "support/TempApp.h"
#include "support/TestServer.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;

sockaddr_storage peerAddress(const char* text) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1)
        storage.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) == 1)
        storage.ss_family = AF_INET6;
    return storage;
}

TEST(ReverseAllowList, MatchesAddressesAndRanges) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"", "192.0.2.7", true},
        {"  ", "2001:db8::1", true},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"10.0.0.0/8, 192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.0/25", "192.0.2.200", false},
        {"192.0.2.0/25", "192.0.2.100", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},        // IPv4 peer on a dual-stack socket
        {"::ffff:127.0.0.0/104", "127.1.2.3", true},     // mapped range
        {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false},
        {"2001:db8::/32", "192.0.2.7", false},
        {"::1", "::1", true},
        {"bogus, 10.0.0.0/99, 192.0.2.7/x", "192.0.2.7", false},
        {"bogus,192.0.2.7", "192.0.2.7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
        const sockaddr_storage peer = peerAddress(c.peer);
        ASSERT_NE(peer.ss_family, 0);
        EXPECT_EQ(ReverseLookupService::peerAllowed(c.list, reinterpret_cast<const sockaddr*>(&peer)), c.allowed);
    }
}

// Whether a TCP connect to the port on 127.0.0.1 succeeds.
bool portOpen(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    os::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return os::connectWithDeadline(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                   os::deadlineIn(kWait), nullptr)
        .ok();
}

// The listeners alone: what they report, and their run state.
class ReverseListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        temp.emplace(testapp::bus(), "kxreverse");
        app = &temp->app();
        app->configWriteInt("/General/ReverseLookupPort", 0);
        app->configWriteInt("/General/SSLReverseLookupPort", 0);
    }
    void TearDown() override {
        for (ReverseLookupService* l : {plain.get(), tls.get()}) {
            if (!l) continue;
            l->stop();
            l->unbindEvents();
        }
        // Offers still queued own their transports: let them go here.
        ASSERT_TRUE(testapp::settle());
        plain.reset();
        tls.reset();
        temp.reset();
    }
    void make(bool preferIPv6) {
        plain = std::make_unique<ReverseLookupService>(*app, testapp::bus(), preferIPv6);
        tls = std::make_unique<SSLReverseLookupService>(*app, testapp::bus(), preferIPv6);
    }
    void control(const char* name, unsigned action) {
        LookupStateControlEvent c;
        c.name = name;
        c.action = action;
        bus::post(EVT_LOOKUP_STATE_CONTROL, c);
        ASSERT_TRUE(testapp::settle());
    }
    bool waitListening(const ReverseLookupService& l) {
        return testapp::pumpUntil([&] { return l.listeningPort() != 0; }, kWait);
    }

    std::optional<kxtest::TempApp<>> temp;
    LocalApplication* app = nullptr;
    std::unique_ptr<ReverseLookupService> plain, tls;
    kxtest::EventRecorder recorder{{EVT_LOOKUP_STATE_CHANGE}};
};

TEST_F(ReverseListenerTest, ControlEventsStartAndStopOnlyTheNamedListener) {
    make(false);
    EXPECT_TRUE(plain->isStopped());
    EXPECT_TRUE(tls->isStopped());
    control("SSLReverse", 0);
    EXPECT_TRUE(plain->isStopped());
    EXPECT_FALSE(tls->isStopped());
    ASSERT_TRUE(waitListening(*tls));
    const int port = tls->listeningPort();
    control("SSLReverse", 0);  // a second start makes no second listener
    EXPECT_EQ(tls->listeningPort(), port);
    control("", 2);  // refresh changes nothing
    control("SSLReverse", 3);
    EXPECT_EQ(tls->listeningPort(), port);
    EXPECT_TRUE(portOpen(port));

    control("SSLReverse", 1);
    EXPECT_TRUE(tls->isStopped());
    EXPECT_EQ(tls->listeningPort(), 0);
    EXPECT_FALSE(portOpen(port));
    control("SSLReverse", 1);  // stopping a stopped one returns at once
    control("Reverse", 0);
    EXPECT_FALSE(plain->isStopped());
    ASSERT_TRUE(waitListening(*plain));
}

TEST_F(ReverseListenerTest, AcceptedPeersAreReportedByTheirAddress) {
    struct Case {
        bool preferIPv6;
        const char* host;
        const char* suffix;
    };
    const Case cases[] = {
        {false, "127.0.0.1", " "},
        // An IPv4 peer on the dual-stack socket keeps its lower-case prefix.
        {true, "::ffff:127.0.0.1", " (IPv6 dual-stack)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        testapp::LogCapture log;
        recorder.clear();
        make(c.preferIPv6);
        plain->start();
        tls->start();
        ASSERT_TRUE(waitListening(*plain));
        ASSERT_TRUE(waitListening(*tls));
        for (const ReverseLookupService* l : {plain.get(), tls.get()}) {
            const bool ssl = l == tls.get();
            os::Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(l->listeningPort()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_TRUE(os::connectWithDeadline(client.get(), reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address, os::deadlineIn(kWait), nullptr)
                            .ok());
            sockaddr_in own{};
            socklen_t length = sizeof own;
            ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &length), 0);
            ASSERT_TRUE(recorder.waitForCount(EVT_LOOKUP_STATE_CHANGE, ssl ? 2 : 1, kWait));
            const LookupStateChangePayload offer =
                recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE).back();
            ASSERT_TRUE(offer.transport && *offer.transport);
            const Transport& t = **offer.transport;
            EXPECT_EQ(offer.key, c.host);
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, ntohs(own.sin_port));
            EXPECT_EQ(t.useSSL, ssl);
            // A plain one arrives connected; a TLS one has its handshake ahead.
            EXPECT_EQ(t.isClosed(), ssl);
            EXPECT_EQ(offer.lookupService, l);
        }
        // The clients never speak: the TLS listener handed its peer on without
        // waiting for a handshake, and stops at once.
        const wxString plainPort = wxString::Format("%d", plain->listeningPort());
        const wxString tlsPort = wxString::Format("%d", tls->listeningPort());
        plain->stop();
        tls->stop();
        ASSERT_TRUE(testapp::settle());
        EXPECT_TRUE(log.contains("ReverseLookupService listening on port " + plainPort + c.suffix));
        EXPECT_TRUE(log.contains("SSLReverseLookupService listening on port " + tlsPort + c.suffix));
        EXPECT_TRUE(log.contains(wxString("Reverse connection from ") + c.host + " port"));
        EXPECT_TRUE(log.contains(wxString("SSL reverse connection from ") + c.host + " port"));
        EXPECT_TRUE(log.contains("ReverseLookupService stopped"));
        EXPECT_TRUE(log.contains("SSLReverseLookupService stopped"));
        plain->unbindEvents();
        tls->unbindEvents();
        ASSERT_TRUE(testapp::settle());
        plain.reset();
        tls.reset();
    }
}

TEST_F(ReverseListenerTest, AListenerThatCouldNotStartCountsAsStoppedAndStartsAgain) {
    // Another listener holds the port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    os::Acceptor blocker;
    ASSERT_EQ(blocker.listenTcp(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                os::Acceptor::TcpOptions{}),
              0);
    const int port = blocker.localPort();
    app->configWriteInt("/General/ReverseLookupPort", port);
    testapp::LogCapture log;
    make(false);
    plain->start();
    ASSERT_TRUE(testapp::pumpUntil([&] { return plain->isStopped(); }, kWait));
    ASSERT_TRUE(testapp::pumpUntil(
        [&] { return log.contains("Failed to initialize the ReverseLookupService due to an error"); }, kWait));
    blocker.close();
    plain->start();
    ASSERT_TRUE(waitListening(*plain));
    EXPECT_EQ(plain->listeningPort(), port);
    EXPECT_FALSE(plain->isStopped());
}

// The whole chain: a server connects in, logs in, and the connection manager
// treats it as any other connection.
class ReverseConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        temp.emplace(testapp::bus(), "kxreverse");
        app = &temp->app();
        app->autoFind = false;
        app->configWriteBool("/General/AutoFind", false);
        app->configWriteBool("/General/ReverseLookup", true);
        app->configWriteInt("/General/ReverseLookupPort", 0);
    }
    void TearDown() override {
        if (manager) {
            bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
            EXPECT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, kWait));
            for (const auto& l : manager->lookups()) {
                auto& lookup = static_cast<LookupService&>(*l);
                lookup.stop();
            }
            manager.reset();
        }
        temp.reset();
    }
    void startManager() {
        manager = std::make_unique<ConnectionManager>(*app, app->eventTarget(), *app, &app->clientDriverHandle);
        manager->bindHandlers();
        manager->createLookupServices(createLookupRegistry(*app, app->eventTarget(), app->preferIPv6, app->autoFind));
        manager->startAutoRefresh();
        reverse = dynamic_cast<ReverseLookupService*>(manager->lookups()[3].get());
        ASSERT_TRUE(reverse);
        ASSERT_TRUE(testapp::pumpUntil([&] { return reverse->listeningPort() != 0; }, kWait));
    }
    std::string listenerAddress() const { return "127.0.0.1:" + std::to_string(reverse->listeningPort()); }
    bool startConnectingServer(TestServer& server) {
        TestServer::Options options;
        options.listen = false;
        options.connectTo = listenerAddress();
        return server.start(options);
    }

    std::vector<ConnectionEvent> states() const { return kxtest::ConnectionStates(recorder).all(); }
    std::set<uint16_t> loggedIn() const { return kxtest::ConnectionStates(recorder).loggedIn(); }
    bool closed(uint16_t id) const { return kxtest::ConnectionStates(recorder).closed(id); }
    bool waitLoggedIn(std::size_t n) {
        return recorder.waitUntil([&] { return loggedIn().size() >= n; }, kWait);
    }

    std::optional<kxtest::TempApp<>> temp;
    LocalApplication* app = nullptr;
    std::unique_ptr<ConnectionManager> manager;
    ReverseLookupService* reverse = nullptr;  // owned by the manager
    kxtest::EventRecorder recorder{{EVT_CONNECTION_STATE}};
};

TEST_F(ReverseConnectionTest, ServerConnectingInLogsInAndFollowsTheDuplicateRules) {
    startManager();
    TestServer server;
    ASSERT_TRUE(startConnectingServer(server)) << server.error();
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    EXPECT_EQ(manager->connectionCount(), 1u);
    EXPECT_EQ(manager->peerAddressOfConnection(1), "127.0.0.1");
    EXPECT_EQ(manager->serverSerialOfConnection(1), "KXS-TEST-0001");

    // The same server offered by another lookup under its serial is a
    // duplicate; a refresh leaves the connection and the listener alone.
    const int port = reverse->listeningPort();
    auto transport = std::make_unique<TCPTransport>(-1, app, "localhost", 1, false);
    reverse->reportServer(std::move(transport), "KXS-TEST-0001");
    LookupStateControlEvent refresh;
    refresh.action = 2;
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(manager->connectionCount(), 1u);
    EXPECT_EQ(reverse->listeningPort(), port);
    EXPECT_FALSE(closed(1));

    // A second server connecting in is a connection of its own.
    TestServer second;
    ASSERT_TRUE(startConnectingServer(second)) << second.error();
    ASSERT_TRUE(waitLoggedIn(2)) << second.stderrText();
    EXPECT_EQ(manager->connectionCount(), 2u);
}

TEST_F(ReverseConnectionTest, PeersOutsideTheAllowedAddressesAreRefused) {
    app->configWriteString("/General/ReverseLookupAllow", "10.0.0.0/8");
    testapp::LogCapture log;
    startManager();
    TestServer server;
    ASSERT_TRUE(startConnectingServer(server)) << server.error();
    ASSERT_TRUE(testapp::pumpUntil([&] { return log.contains("Refused reverse connection from 127.0.0.1 port"); },
                                   kWait));
    ASSERT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "close") return true;
            return false;
        },
        kWait));
    EXPECT_EQ(manager->connectionCount(), 0u);

    // The setting is read for every peer.
    app->configWriteString("/General/ReverseLookupAllow", "10.0.0.0/8, 127.0.0.0/8");
    ASSERT_TRUE(server.command("connect 127.0.0.1 " + std::to_string(reverse->listeningPort())));
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    EXPECT_TRUE(log.contains("Reverse connection from 127.0.0.1 port"));
}

// The handshake is the connection's connect: a peer on the TLS port that
// makes none is a failed connect and leaves nothing behind.
TEST_F(ReverseConnectionTest, APeerOnTheTlsPortWithoutAHandshakeIsDropped) {
    app->configWriteBool("/General/SSLReverseLookup", true);
    app->configWriteInt("/General/SSLReverseLookupPort", 0);
    startManager();
    auto* tls = dynamic_cast<ReverseLookupService*>(manager->lookups()[4].get());
    ASSERT_TRUE(tls);
    ASSERT_TRUE(testapp::pumpUntil([&] { return tls->listeningPort() != 0; }, kWait));
    kxtest::EventRecorder offers({EVT_LOOKUP_STATE_CHANGE});
    {
        os::Fd peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(tls->listeningPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_TRUE(os::connectWithDeadline(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                            os::deadlineIn(kWait), nullptr)
                        .ok());
        ASSERT_TRUE(offers.waitForCount(EVT_LOOKUP_STATE_CHANGE, 1, kWait));
    }  // and goes away
    ASSERT_TRUE(recorder.waitUntil([&] { return closed(1); }, kWait));
    EXPECT_TRUE(loggedIn().empty());
    EXPECT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, kWait));
    EXPECT_FALSE(tls->isStopped());  // the listener goes on
}

// A TLS server connecting in: the client keeps the TLS client role and logs
// in when the server's certificate chains to the configured CA; one from
// another CA is a failed connect.
TEST_F(ReverseConnectionTest, TlsServerConnectingInLogsInWhenItsCertificateChecks) {
    const kxtest::Certificates& certificates = kxtest::Certificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.log();
    app->configWriteBool("/General/ReverseLookup", false);
    app->configWriteBool("/General/SSLReverseLookup", true);
    app->configWriteInt("/General/SSLReverseLookupPort", 0);
    app->configWriteString("/General/SSLCAFile", certificates.path("ca.pem"));
    manager = std::make_unique<ConnectionManager>(*app, app->eventTarget(), *app, &app->clientDriverHandle);
    manager->bindHandlers();
    manager->createLookupServices(createLookupRegistry(*app, app->eventTarget(), app->preferIPv6, app->autoFind));
    auto* tls = dynamic_cast<ReverseLookupService*>(manager->lookups()[4].get());
    ASSERT_TRUE(tls);
    ASSERT_TRUE(testapp::pumpUntil([&] { return tls->listeningPort() != 0; }, kWait));

    auto startTlsServer = [&](TestServer& server, const std::string& name) {
        TestServer::Options options;
        options.tlsCert = certificates.path(name + ".pem");
        options.tlsKey = certificates.path(name + ".key");
        options.listen = false;
        options.connectTo = "127.0.0.1:" + std::to_string(tls->listeningPort());
        return server.start(options);
    };
    TestServer stranger;
    ASSERT_TRUE(startTlsServer(stranger, "stranger")) << stranger.error();
    ASSERT_TRUE(recorder.waitUntil([&] { return closed(1); }, kWait));
    EXPECT_TRUE(loggedIn().empty());

    TestServer server;
    ASSERT_TRUE(startTlsServer(server, "server")) << server.error();
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    EXPECT_EQ(loggedIn(), std::set<uint16_t>{2});
    EXPECT_EQ(manager->serverSerialOfConnection(2), "KXS-TEST-0001");
    EXPECT_NE(manager->peerCertificateOfConnection(2), "");
}

// The pings go quiet for far longer than the test waits, so the close is
// the shutdown's.
TEST_F(ReverseConnectionTest, ShutdownClosesReverseConnectionsAndTheListener) {
    app->configWriteInt("/Transport/PingInterval", 600);
    app->configWriteInt("/Transport/PingTimeout", 1200);
    startManager();
    TestServer server;
    ASSERT_TRUE(startConnectingServer(server)) << server.error();
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    const int port = reverse->listeningPort();

    ASSERT_TRUE(app->reachShutdownStage(LocalApplication::ShutdownStage::ExitRequested));
    kxtest::EventRecorder cleanup({EVT_APP_CLEANUP});
    bus::post(EVT_CONNECTION_MANAGER_SHUTDOWN);
    ASSERT_TRUE(cleanup.waitForCount(EVT_APP_CLEANUP, 1, kWait));
    EXPECT_EQ(manager->connectionCount(), 0u);
    EXPECT_TRUE(manager->lookups().empty());
    EXPECT_TRUE(closed(1));
    EXPECT_FALSE(portOpen(port));
}

}  // namespace
