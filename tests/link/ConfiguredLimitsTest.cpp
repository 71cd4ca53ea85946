// Values that reach the link from outside (settings, host texts) stay within
// what clocks and log lines can take.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "app/LocalApplication.h"
#include "base/ConfigLimits.h"
#include "base/EventBus.h"
#include "discovery/LookupRegistry.h"
#include "link/ConnectionManager.h"
#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TempApp.h"
#include "support/TestServer.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

TEST(ConfiguredLimits, SecondsAreClampedToADay) {
    EXPECT_EQ(clampConfiguredSeconds(30), 30);
    EXPECT_EQ(clampConfiguredSeconds(10000000000L), 86400);
    EXPECT_EQ(clampConfiguredSeconds(-5), 0);
    EXPECT_EQ(clampConfiguredSeconds(0, 1), 1);
}

// A refresh period far beyond a day used to overflow the deadline and post
// refreshes in a tight loop. Here the refresh thread must sleep while a
// manual server gets connected (which takes the first lookup's second).
TEST(ConfiguredLimits, HugeRefreshPeriodSleeps) {
    testapp::pumpFor(10ms);
    kxtest::TempApp<> temp(testapp::bus(), "kxlimits");
    LocalApplication& app = temp.app();
    app.autoFind = false;  // this process is on the host's network
    TestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    app.configWriteString("/General/AutoRefreshLookupPeriod", "10000000000");
    app.configWriteString("/Settings/ManualHubs", "127.0.0.1:" + std::to_string(server.port()));

    int refreshes = 0;
    bool loggedIn = false;
    auto onRefresh = [&](wxThreadEvent& e) {
        e.Skip();
        ++refreshes;
    };
    auto onState = [&](wxThreadEvent& e) {
        e.Skip();
        ConnectionEvent state;
        if (bus::extract(e, state, "test") && state.state == 3) loggedIn = true;
    };
    wxEvtHandler* bus = testapp::bus();
    bus->Bind(wxEVT_THREAD, onRefresh, EVT_REFRESH_LOOKUPS);
    bus->Bind(wxEVT_THREAD, onState, EVT_CONNECTION_STATE);

    auto manager = std::make_unique<ConnectionManager>(app, bus, app, &app.clientDriverHandle);
    manager->bindHandlers();
    manager->createLookupServices([&] { return createLookupRegistry(app, bus, false, false); });
    manager->startAutoRefresh();
    EXPECT_TRUE(testapp::pumpUntil([&] { return loggedIn; }, 30s)) << server.stderrText();
    EXPECT_EQ(refreshes, 0);

    bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
    EXPECT_TRUE(testapp::pumpUntil([&] { return manager->connectionCount() == 0; }, 30s));
    manager.reset();
    bus->Unbind(wxEVT_THREAD, onRefresh, EVT_REFRESH_LOOKUPS);
    bus->Unbind(wxEVT_THREAD, onState, EVT_CONNECTION_STATE);
}

// A host text that cannot be resolved is logged once, as given: the text is
// an argument of the log line, never a format, so nothing is doubled.
TEST(ConfiguredLimits, UnresolvableHostIsLoggedAsGiven) {
    KX_SKIP_WITHOUT_SANDBOX();
    kxtest::Sandbox box;  // only "lo": the lookup fails without leaving the namespace
    box.writeFile("/tmp/home/.kxui", "[General]\nAutoFind=0\n[Settings]\nManualHubs=bad%host:7575\n");
    kxtest::Process p = kxtest::startForeground(box);
    EXPECT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "getaddrinfo failed for bad%host:7575", 60s))
        << box.readFile("/tmp/client.log");
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
    EXPECT_EQ(box.readFile("/tmp/client.log").find("%%"), std::string::npos) << box.readFile("/tmp/client.log");
}

}  // namespace
