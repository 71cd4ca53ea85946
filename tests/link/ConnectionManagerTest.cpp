// The connection manager with its lookups against real test servers on
// loopback: offers, duplicates, blocking, removal, closing and shutdown.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "support/ConnectionStates.h"

#include <memory>
#include <optional>
#include <set>

#include "discovery/LookupRegistry.h"
#include "discovery/LookupService.h"
#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/ConnectionManager.h"
#include "link/TcpStream.h"
#include "os/Acceptor.h"
#include "support/EventRecorder.h"
#include "support/ShutdownChainStub.h"
#include "support/TempSettings.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

TEST(ConnectionIds, FirstFreeIdWrapsAndSkipsZero) {
    struct Case {
        uint16_t start;
        std::set<uint16_t> used;
        uint16_t expected;
    };
    const Case cases[] = {
        {1, {}, 1}, {0, {}, 1}, {3, {3, 4}, 5}, {65535, {}, 65535}, {65535, {65535}, 1}, {65535, {65535, 1, 2}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectionManager::freeIdFrom(c.start, [&](uint16_t id) { return c.used.count(id) != 0; }),
                  c.expected)
            << c.start;
}

// How long anything that should happen may take on a busy machine.
constexpr auto kWait = 20s;

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());  // what earlier tests left queued is not ours
        recorder.clear();
        temp.emplace("kxmanager");
        settings = &temp->settings();
        // This process is on the host's network: no DNS-SD browsing here.
        settings->writeBool("/General/AutoFind", false);
        ASSERT_TRUE(server.start()) << server.error();
    }
    void TearDown() override {
        offers.reset();
        if (manager) {
            bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
            EXPECT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, kWait));
            manager.reset();
        }
        temp.reset();
    }
    void startManager() {
        manager = std::make_unique<ConnectionManager>(*settings, testapp::bus(), chain, &driverHandle);
        manager->bindHandlers();
        // Bound after the manager, so it sees the offers before the manager
        // takes them.
        offers.emplace(std::vector<int>{EVT_LOOKUP_STATE_CHANGE});
        manager->createLookupServices(createLookupRegistry(*settings, testapp::bus(), false, false));
        manager->startAutoRefresh();
    }
    std::string entry(const char* host) const { return std::string(host) + ":" + std::to_string(server.port()); }
    void addHub(const char* host) {
        HostPortPayload hub;
        hub.host = host;
        hub.port = server.port();
        bus::post(EVT_ADD_MANUAL_HUB, hub);
    }

    std::vector<ConnectionEvent> states() const { return kxtest::ConnectionStates(recorder).all(); }
    std::set<uint16_t> loggedIn() const { return kxtest::ConnectionStates(recorder).loggedIn(); }
    bool closed(uint16_t id) const { return kxtest::ConnectionStates(recorder).closed(id); }
    bool waitLoggedIn(std::size_t n) {
        return recorder.waitUntil([&] { return loggedIn().size() >= n; }, kWait);
    }
    // Offers are handled on this thread: once the bus has settled after
    // them, the manager has made its connections or dropped the offers.
    void waitOffers(std::size_t n) {
        ASSERT_TRUE(offers->waitForCount(EVT_LOOKUP_STATE_CHANGE, n, kWait));
        ASSERT_TRUE(testapp::settle());
    }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    kxtest::ShutdownChainStub chain;
    std::atomic<DriverQueue*> driverHandle{nullptr};
    std::unique_ptr<ConnectionManager> manager;
    TestServer server;
    kxtest::EventRecorder recorder{{EVT_CONNECTION_STATE}};
    std::optional<kxtest::EventRecorder> offers;
};

TEST_F(ConnectionManagerTest, ManualServersAreConnectedAfterStartWithIdsInOrder) {
    settings->writeString("/Settings/ManualHubs",
                          entry("127.0.0.1") + "," + entry("localhost") + "," + entry("127.0.0.1"));
    startManager();
    // "localhost" and "127.0.0.1" are two hosts; the repeated entry is one.
    ASSERT_NO_FATAL_FAILURE(waitOffers(3));
    EXPECT_EQ(manager->connectionCount(), 2u);
    ASSERT_TRUE(waitLoggedIn(2)) << server.stderrText();
    EXPECT_EQ(loggedIn(), (std::set<uint16_t>{1, 2}));
    EXPECT_EQ(manager->peerAddressOfConnection(1), "127.0.0.1");
    EXPECT_EQ(manager->peerAddressOfConnection(3), "");
    EXPECT_EQ(manager->peerCertificateOfConnection(1), "");  // plain TCP
    EXPECT_EQ(manager->serverSerialOfConnection(2), "KXS-TEST-0001");
}

TEST_F(ConnectionManagerTest, SameSerialFromAnotherLookupIsOneConnection) {
    startManager();
    addHub("127.0.0.1");
    ASSERT_TRUE(waitLoggedIn(1));
    // The logged-in connection's serial names the server; an offer keyed by
    // it is a duplicate whatever its address.
    auto framing = makeTcpFraming(-1, settings, "localhost", server.port(), false);
    static_cast<LookupService&>(*manager->lookups()[0]).reportServer(std::move(framing), "KXS-TEST-0001");
    ASSERT_TRUE(testapp::settle());  // posted from here, handled here
    EXPECT_EQ(manager->connectionCount(), 1u);
}

// A server may name itself after another server's address: an offer keyed
// by an address, a manual entry or a Tetherly identity never matches a
// serial, whatever the texts; a serial still does, and so do the same host
// and port. A dropped offer is logged, once however often it comes.
// A server reached by a host name is the same server whatever the name's
// case, also once its connection has logged in and answers to its serial.
TEST_F(ConnectionManagerTest, HostNamesMatchWhateverTheirCase) {
    startManager();
    addHub("LocalHost");
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    auto& lookup = static_cast<LookupService&>(*manager->lookups()[2]);
    const wxString entry = "localhost:" + std::to_string(server.port());
    lookup.reportServer(makeTcpFraming(-1, settings, "localhost", server.port(), false), entry,
                        LookupKeyKind::manualEntry);
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(manager->connectionCount(), 1u);
}

TEST_F(ConnectionManagerTest, KeysOfDifferentKindsNeverMatch) {
    server.stop();
    TestServer::Options named;
    named.scenarioJson = R"({"login_ack": {"serial": "127.0.0.9"}})";
    ASSERT_TRUE(server.start(named)) << server.error();
    testapp::LogCapture log;
    startManager();
    addHub("127.0.0.1");
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    ASSERT_EQ(manager->serverSerialOfConnection(1), "127.0.0.9");

    struct Case {
        LookupKeyKind kind;
        bool sameHostAndPort;
        const char* dropped;  // the log's reason, or null when the offer is a server of its own
    };
    const Case cases[] = {
        {LookupKeyKind::peerAddress, false, nullptr},
        {LookupKeyKind::manualEntry, false, nullptr},
        {LookupKeyKind::tetherlyIdentity, false, nullptr},
        {LookupKeyKind::serverSerial, false, "as serial \"127.0.0.9\" dropped: connection 1 has the same serial"},
        {LookupKeyKind::peerAddress, true, "as address \"127.0.0.9\" dropped: connection 1 has the same host and port"},
    };
    auto& lookup = static_cast<LookupService&>(*manager->lookups()[2]);
    std::vector<std::unique_ptr<TestServer>> others;
    size_t connected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        int port = server.port();
        if (!c.sameHostAndPort) {
            others.push_back(std::make_unique<TestServer>());
            ASSERT_TRUE(others.back()->start()) << others.back()->error();
            port = others.back()->port();
        }
        for (int offer = 0; offer < 2; ++offer)
            lookup.reportServer(makeTcpFraming(-1, settings, "127.0.0.1", port, false), "127.0.0.9", c.kind);
        ASSERT_TRUE(testapp::settle());
        if (c.dropped) {
            EXPECT_EQ(manager->connectionCount(), connected);
            EXPECT_EQ(log.count(c.dropped), 1) << c.dropped;
            continue;
        }
        // The second offer is a duplicate of the first: the same key of
        // the same kind while it logs in, or the same host and port.
        ++connected;
        EXPECT_EQ(manager->connectionCount(), connected);
        ASSERT_TRUE(waitLoggedIn(connected));
    }
}

// An endpoint offered first under a real server's serial, one that never
// answers the login or one nothing listens on, keeps the real server out
// neither while it connects nor once it failed: until a login gives it, a
// serial is nobody's.
TEST_F(ConnectionManagerTest, ASerialClaimedByAnEndpointThatHasNotLoggedInKeepsNoServerOut) {
    // Takes connections (the kernel's backlog) and never answers.
    os::Acceptor silent;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(silent.listenTcp(reinterpret_cast<const sockaddr*>(&any), sizeof any, {}).ok());
    // Nothing listens here once it is closed.
    int deadPort = 0;
    {
        os::Acceptor dead;
        ASSERT_TRUE(dead.listenTcp(reinterpret_cast<const sockaddr*>(&any), sizeof any, {}).ok());
        deadPort = dead.localPort();
    }
    const int decoyPorts[] = {silent.localPort(), deadPort};
    startManager();
    auto& lookup = static_cast<LookupService&>(*manager->lookups()[0]);
    size_t servers = 0;
    for (const int decoy : decoyPorts) {
        SCOPED_TRACE(decoy == deadPort ? "dead port" : "silent port");
        // The decoy comes first; the real server's offer follows before the
        // decoy's connect is over.
        lookup.reportServer(makeTcpFraming(-1, settings, "127.0.0.1", decoy, false), "KXS-TEST-0001");
        lookup.reportServer(makeTcpFraming(-1, settings, "127.0.0.1", server.port(), false), "KXS-TEST-0001");
        ASSERT_TRUE(waitLoggedIn(++servers)) << server.stderrText();
        // Logged in, the serial is the server's: a third endpoint under it
        // is a duplicate.
        const size_t before = manager->connectionCount();
        lookup.reportServer(makeTcpFraming(-1, settings, "localhost", decoy, false), "KXS-TEST-0001");
        ASSERT_TRUE(testapp::settle());
        EXPECT_EQ(manager->connectionCount(), before);
        bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
        ASSERT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, kWait));
    }
}

// A connection that has ended stays with the manager until the main thread
// takes its last event; a server that connects in again from the same
// address meanwhile (a reverse server reconnecting) is connected, not
// dropped as a duplicate of it.
TEST_F(ConnectionManagerTest, AConnectionThatHasEndedKeepsNoServerFromItsAddressOut) {
    startManager();
    auto& lookup = static_cast<LookupService&>(*manager->lookups()[0]);
    const auto offer = [&] {
        lookup.reportServer(makeTcpFraming(-1, settings, "127.0.0.1", server.port(), false), "127.0.0.9",
                            LookupKeyKind::peerAddress);
    };
    offer();
    ASSERT_TRUE(waitLoggedIn(1)) << server.stderrText();
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    bool ended = false;
    // Runs on the main thread after the close request: the new offer is
    // queued ahead of the ended connection's last event and handled after
    // the connection has ended.
    testapp::bus()->CallAfter([&] {
        offer();
        ended = kxtest::waitUntil([&] { return manager->connectionState(1) == CONNECTION_STATE_CLOSED; }, kWait);
    });
    ASSERT_TRUE(testapp::pumpUntil([&] { return ended && closed(1); }, kWait));
    ASSERT_TRUE(recorder.waitUntil([&] { return loggedIn().count(2) == 1; }, kWait)) << server.stderrText();
    EXPECT_EQ(manager->connectionCount(), 1u);
}

TEST_F(ConnectionManagerTest, BlockedManagerRefusesOffersUntilAllowed) {
    startManager();
    bus::post(EVT_BLOCK_NEW_CONNECTIONS);
    addHub("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(waitOffers(1));
    EXPECT_EQ(manager->connectionCount(), 0u);
    bus::post(EVT_ALLOW_NEW_CONNECTIONS);
    LookupStateControlEvent refresh;
    refresh.action = 2;
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(waitLoggedIn(1));
}

TEST_F(ConnectionManagerTest, OffersAfterTheExitRequestAreDropped) {
    startManager();
    ASSERT_TRUE(chain.reachShutdownStage(ShutdownStage::ExitRequested));
    // A manual addition that was already queued when the exit began.
    addHub("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(waitOffers(1));
    EXPECT_EQ(manager->connectionCount(), 0u);
}

TEST_F(ConnectionManagerTest, RemovingAServerClosesItsConnectionWhateverTheCase) {
    // No refresh within the test: one would connect the listed server again
    // after a close, whatever the removal did.
    settings->writeInt("/General/AutoRefreshLookupPeriod", 3600);
    startManager();
    addHub("LocalHost");
    addHub("127.0.0.1");
    ASSERT_TRUE(waitLoggedIn(2));
    HostPortPayload hub;
    hub.host = "localhost";
    hub.port = server.port();
    bus::post(EVT_REMOVE_MANUAL_HUB, hub);
    ASSERT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 1; }, kWait));
    EXPECT_TRUE(closed(1));
    EXPECT_FALSE(closed(2));
    EXPECT_EQ(settings->readString("/Settings/ManualHubs", ""), wxString(entry("127.0.0.1")));
}

TEST_F(ConnectionManagerTest, RefreshReconnectsAServerThatWentAway) {
    settings->writeInt("/General/AutoRefreshLookupPeriod", 0);  // once a second
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 2);
    settings->writeString("/Settings/ManualHubs", entry("127.0.0.1"));
    startManager();
    ASSERT_TRUE(waitLoggedIn(1));
    ASSERT_TRUE(server.command("close 1"));
    ASSERT_TRUE(recorder.waitUntil([&] { return closed(1); }, kWait));
    ASSERT_TRUE(recorder.waitUntil([&] { return loggedIn().count(2) == 1; }, kWait));
    EXPECT_EQ(manager->connectionCount(), 1u);
}

// The pings go quiet for far longer than the test waits, so the closes are
// the shutdown's, not the ping time-out's.
TEST_F(ConnectionManagerTest, ShutdownClosesEveryConnectionThenStops) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    TestServer second;
    ASSERT_TRUE(second.start()) << second.error();
    settings->writeString("/Settings/ManualHubs", entry("127.0.0.1") + ",localhost:" + std::to_string(second.port()) +
                                                      "," + entry("localhost"));
    startManager();
    ASSERT_TRUE(waitLoggedIn(3));

    // The chain step that follows the exit request.
    ASSERT_TRUE(chain.reachShutdownStage(ShutdownStage::ExitRequested));
    kxtest::EventRecorder cleanup({EVT_APP_CLEANUP});
    bus::post(EVT_CONNECTION_MANAGER_SHUTDOWN);
    bus::post(EVT_CONNECTION_MANAGER_SHUTDOWN);  // a second request changes nothing
    ASSERT_TRUE(cleanup.waitForCount(EVT_APP_CLEANUP, 1, kWait));
    EXPECT_EQ(manager->connectionCount(), 0u);
    EXPECT_TRUE(manager->lookups().empty());
    for (uint16_t id : {1, 2, 3}) EXPECT_TRUE(closed(id)) << id;
}

}  // namespace
