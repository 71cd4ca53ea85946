// The connection manager with its lookups against real test servers on
// loopback: offers, duplicates, blocking, removal, closing and shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>

#include "base/EventBus.h"
#include "app/LocalApplication.h"
#include "discovery/LookupRegistry.h"
#include "discovery/LookupService.h"
#include "link/ConnectionManager.h"
#include "link/TCPTransport.h"
#include "support/TempApp.h"
#include "support/TestServer.h"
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
        {1, {}, 1},         {0, {}, 1},        {3, {3, 4}, 5},
        {65535, {}, 65535}, {65535, {65535}, 1}, {65535, {65535, 1, 2}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectionManager::freeIdFrom(c.start, [&](uint16_t id) { return c.used.count(id) != 0; }),
                  c.expected)
            << c.start;
}

struct StateRecorder {
    std::vector<ConnectionEvent> states;
    wxEvtHandler* bus = testapp::bus();
    StateRecorder() { bus->Bind(wxEVT_THREAD, &StateRecorder::on, this, EVT_CONNECTION_STATE); }
    ~StateRecorder() { bus->Unbind(wxEVT_THREAD, &StateRecorder::on, this, EVT_CONNECTION_STATE); }
    void on(wxThreadEvent& e) {
        e.Skip();
        ConnectionEvent c;
        if (bus::extract(e, c, "test")) states.push_back(c);
    }
    std::set<uint16_t> loggedIn() const {
        std::set<uint16_t> ids;
        for (const auto& s : states)
            if (s.state == 3) ids.insert(s.connectionId);
        return ids;
    }
    bool closed(uint16_t id) const {
        for (const auto& s : states)
            if (s.connectionId == id && s.state == CONNECTION_STATE_CLOSED) return true;
        return false;
    }
};

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testapp::pumpFor(10ms);
        temp.emplace(testapp::bus(), "kxmanager");
        app = &temp->app();
        // This process is on the host's network: no DNS-SD browsing here.
        app->autoFind = false;
        app->configWriteBool("/General/AutoFind", false);
        ASSERT_TRUE(server.start()) << server.error();
    }
    void TearDown() override {
        if (manager) {
            bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
            EXPECT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, 10s));
            manager.reset();
        }
        temp.reset();
    }
    void startManager() {
        manager = std::make_unique<ConnectionManager>(*app, app->eventTarget(), *app, &app->clientDriverHandle);
        manager->bindHandlers();
        manager->createLookupServices(
            [this] { return createLookupRegistry(*app, app->eventTarget(), app->preferIPv6, app->autoFind); });
        manager->startAutoRefresh();
    }
    std::string entry(const char* host) const { return std::string(host) + ":" + std::to_string(server.port()); }
    void addHub(const char* host) {
        HostPortPayload hub;
        hub.host = host;
        hub.port = server.port();
        bus::post(EVT_ADD_MANUAL_HUB, hub);
    }

    std::optional<kxtest::TempApp<>> temp;
    LocalApplication* app = nullptr;  // the one temp owns
    std::unique_ptr<ConnectionManager> manager;
    TestServer server;
    StateRecorder recorder;
};

TEST_F(ConnectionManagerTest, ManualServersAreConnectedAfterStartWithIdsInOrder) {
    app->configWriteString("/Settings/ManualHubs", entry("127.0.0.1") + "," + entry("localhost") + "," +
                                                       entry("127.0.0.1"));
    startManager();
    // "localhost" and "127.0.0.1" are two hosts; the repeated entry is one.
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.loggedIn().size() == 2; }, 5s)) << server.stderrText();
    testapp::pumpFor(300ms);
    EXPECT_EQ(manager->connectionCount(), 2u);
    EXPECT_EQ(recorder.loggedIn(), (std::set<uint16_t>{1, 2}));
    EXPECT_EQ(manager->peerAddressOfConnection(1), "127.0.0.1");
    EXPECT_EQ(manager->peerAddressOfConnection(3), "");
    EXPECT_EQ(manager->peerCertificateOfConnection(1), "");  // plain TCP
    EXPECT_EQ(manager->serverSerialOfConnection(2), "KXS-TEST-0001");
}

TEST_F(ConnectionManagerTest, SameSerialFromAnotherLookupIsOneConnection) {
    startManager();
    addHub("127.0.0.1");
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.loggedIn().size() == 1; }, 5s));
    // The logged-in connection's serial names the server; an offer keyed by
    // it is a duplicate whatever its address.
    auto transport = std::make_unique<TCPTransport>(-1, app, "localhost", server.port(), false);
    static_cast<LookupService&>(*manager->lookups()[0]).reportServer(std::move(transport), "KXS-TEST-0001");
    testapp::pumpFor(500ms);
    EXPECT_EQ(manager->connectionCount(), 1u);
}

TEST_F(ConnectionManagerTest, BlockedManagerRefusesOffersUntilAllowed) {
    startManager();
    bus::post(EVT_BLOCK_NEW_CONNECTIONS);
    addHub("127.0.0.1");
    testapp::pumpFor(700ms);
    EXPECT_EQ(manager->connectionCount(), 0u);
    bus::post(EVT_ALLOW_NEW_CONNECTIONS);
    LookupStateControlEvent refresh;
    refresh.action = 2;
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.loggedIn().size() == 1; }, 5s));
}

TEST_F(ConnectionManagerTest, OffersAfterTheExitRequestAreDropped) {
    startManager();
    ASSERT_TRUE(app->reachShutdownStage(LocalApplication::ShutdownStage::ExitRequested));
    // A manual addition that was already queued when the exit began.
    addHub("127.0.0.1");
    testapp::pumpFor(700ms);
    EXPECT_EQ(manager->connectionCount(), 0u);
}

TEST_F(ConnectionManagerTest, RemovingAServerClosesItsConnectionWhateverTheCase) {
    startManager();
    addHub("LocalHost");
    addHub("127.0.0.1");
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.loggedIn().size() == 2; }, 5s));
    HostPortPayload hub;
    hub.host = "localhost";
    hub.port = server.port();
    bus::post(EVT_REMOVE_MANUAL_HUB, hub);
    ASSERT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 1; }, 5s));
    EXPECT_TRUE(recorder.closed(1));
    EXPECT_FALSE(recorder.closed(2));
    EXPECT_EQ(app->configReadString("/Settings/ManualHubs", ""), wxString(entry("127.0.0.1")));
}

TEST_F(ConnectionManagerTest, RefreshReconnectsAServerThatWentAway) {
    app->configWriteInt("/General/AutoRefreshLookupPeriod", 0);  // once a second
    app->configWriteInt("/Transport/PingInterval", 1);
    app->configWriteInt("/Transport/PingTimeout", 2);
    app->configWriteString("/Settings/ManualHubs", entry("127.0.0.1"));
    startManager();
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.loggedIn().size() == 1; }, 5s));
    ASSERT_TRUE(server.command("close 1"));
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.closed(1); }, 8s));
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.loggedIn().count(2) == 1; }, 5s));
    EXPECT_EQ(manager->connectionCount(), 1u);
}

TEST_F(ConnectionManagerTest, ShutdownClosesEveryConnectionThenStops) {
    TestServer second;
    ASSERT_TRUE(second.start()) << second.error();
    app->configWriteString("/Settings/ManualHubs",
                           entry("127.0.0.1") + ",localhost:" + std::to_string(second.port()) + "," + entry("localhost"));
    startManager();
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.loggedIn().size() == 3; }, 5s));

    // The chain step that follows the exit request.
    ASSERT_TRUE(app->reachShutdownStage(LocalApplication::ShutdownStage::ExitRequested));
    bool cleanup = false;
    auto onCleanup = [&](wxThreadEvent&) { cleanup = true; };
    testapp::bus()->Bind(wxEVT_THREAD, onCleanup, EVT_APP_CLEANUP);
    const auto started = std::chrono::steady_clock::now();
    bus::post(EVT_CONNECTION_MANAGER_SHUTDOWN);
    bus::post(EVT_CONNECTION_MANAGER_SHUTDOWN);  // a second request changes nothing
    ASSERT_TRUE(testapp::pumpUntil([&] { return cleanup; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    testapp::bus()->Unbind(wxEVT_THREAD, onCleanup, EVT_APP_CLEANUP);
    EXPECT_EQ(manager->connectionCount(), 0u);
    EXPECT_TRUE(manager->lookups().empty());
    for (uint16_t id : {1, 2, 3}) EXPECT_TRUE(recorder.closed(id)) << id;
}

}  // namespace
