// Values that reach the link from outside (settings, host texts) stay within
// what clocks and log lines can take.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "base/ConfigLimits.h"
#include "discovery/LookupRegistry.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/ConnectionManager.h"
#include "support/ClientProcess.h"
#include "support/EventRecorder.h"
#include "support/Sandbox.h"
#include "support/ShutdownChainStub.h"
#include "support/TempSettings.h"
#include "support/TestServer.h"
#include "support/WxTestApp.h"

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
    ASSERT_TRUE(testapp::settle());
    kxtest::TempSettings temp("kxlimits");
    Settings& settings = temp.settings();
    kxtest::ShutdownChainStub chain;
    std::atomic<DriverQueue*> driverHandle{nullptr};
    TestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    settings.writeString("/General/AutoRefreshLookupPeriod", "10000000000");
    settings.writeString("/Settings/ManualHubs", "127.0.0.1:" + std::to_string(server.port()));

    kxtest::EventRecorder recorder({EVT_REFRESH_LOOKUPS, EVT_CONNECTION_STATE});
    wxEvtHandler* bus = testapp::bus();
    auto manager = std::make_unique<ConnectionManager>(settings, bus, chain, &driverHandle);
    manager->bindHandlers();
    manager->createLookupServices(createLookupRegistry(settings, bus, false, false));
    manager->startAutoRefresh();
    EXPECT_TRUE(recorder.waitFor<ConnectionEvent>(EVT_CONNECTION_STATE, [](const ConnectionEvent& c) {
        return c.state == 3;
    })) << server.stderrText();
    EXPECT_EQ(recorder.count(EVT_REFRESH_LOOKUPS), 0u);

    bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
    EXPECT_TRUE(recorder.waitUntil([&] { return manager->connectionCount() == 0; }));
    manager.reset();
}

// A host text that cannot be resolved is logged once, as given: the text is
// an argument of the log line, never a format, so nothing is doubled.
TEST(ConfiguredLimits, UnresolvableHostIsLoggedAsGiven) {
    KX_SKIP_WITHOUT_SANDBOX();
    kxtest::Sandbox box;  // only "lo": the lookup fails without leaving the namespace
    box.writeFile("/tmp/home/.kxui", "[General]\nAutoFind=0\n[Settings]\nManualHubs=bad%host:7575\n");
    kxtest::Process p = kxtest::startForeground(box);
    // Logged on the connecting thread: this also shows that a worker's record
    // reaches the file while the client has nothing else to do.
    EXPECT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "getaddrinfo failed for bad%host:7575"))
        << box.readFile("/tmp/client.log");
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
    EXPECT_EQ(box.readFile("/tmp/client.log").find("%%"), std::string::npos) << box.readFile("/tmp/client.log");
}

}  // namespace
