// The browser's life: when it starts, what start, stop and refresh log and
// do, how control events reach it, and its search announcement. Each test
// runs in a network namespace of its own: with only loopback a pass finds no
// interface and ends at once; with a link that nobody answers on it waits for answers
// that never come.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "resources/Catalogue.h"
#include "discovery/BrowserTestKit.h"

using namespace std::chrono_literals;
using browsertest::BrowserTest;
using Clock = std::chrono::steady_clock;

namespace {

// The catalogue is built before main: not usable in a static initialiser.
wxString searching() { return translate("PLEASE_WAIT_SEARCHING_HUBS"); }

void control(const wxString& name, uint32_t action) {
    LookupStateControlEvent event;
    event.name = name;
    event.action = action;
    bus::post(EVT_LOOKUP_STATE_CONTROL, event);
    testapp::pumpFor(20ms);
}

std::set<pid_t> taskIds() {
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(dir);
    }
    return ids;
}

// A do-nothing handler, so the signal only interrupts the waits it reaches.
// It stays for the rest of the process: a signal still on its way when the
// test ends must not meet the default action.
void catchWithoutAction(int signal) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

class LiteLookupTest : public BrowserTest {
protected:
    netlab::NetNamespace bare;  // loopback only
};

TEST_F(LiteLookupTest, LookupTimeoutIsClampedToOneByte) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    struct Case {
        std::optional<int> configured;
        int expected;
    };
    const Case cases[] = {{std::nullopt, 4}, {0, 1}, {-3, 1}, {1, 1}, {7, 7}, {255, 255}, {256, 255}, {100000, 255}};
    app->configWriteBool("/General/AutoFind", false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured ? *c.configured : -999);
        if (c.configured) app->configWriteInt("/General/BonjourLookupTimeout", *c.configured);
        EXPECT_EQ(makeBrowser("Bonjour", "_kxusb._tcp").getLookupTimeout(), c.expected);
    }
}

TEST_F(LiteLookupTest, StartsAtConstructionOnlyWithAutoFind) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    struct Case {
        std::optional<bool> configured;
        bool autoFindDefault;
        bool runs;
    };
    const Case cases[] = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {false, true, false}, {true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.configured ? int(*c.configured) : -1) << " " << c.autoFindDefault);
        // The cases without a value come first, while the file has none.
        if (c.configured) app->configWriteBool("/General/AutoFind", *c.configured);
        testapp::LogCapture log;
        LiteLookupService& b = makeBrowser("Bonjour", "_kxusb._tcp", c.autoFindDefault);
        testapp::pumpFor(20ms);
        EXPECT_EQ(b.isStopped(), !c.runs);
        EXPECT_EQ(log.count("Auto-find (Bonjour) on"), c.runs ? 1 : 0);
        b.stop();
    }
}

TEST_F(LiteLookupTest, StartAndStopActOnceAndStopEndsAWaitingPassWithinASecond) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    netlab::QuietLab lab;
    ASSERT_TRUE(lab.up()) << lab.error();
    enterNamespace(lab.ns());
    app->configWriteBool("/General/AutoFind", false);
    app->configWriteInt("/General/BonjourLookupTimeout", 30);
    LiteLookupService& b = makeBrowser("Bonjour SSL", "_ssl_kxusb._tcp");
    ASSERT_TRUE(b.isStopped());

    // The search announcement, asked for by event, shows the pass's start and end.
    bus::post(EVT_ABORT_AUTOFIND_QUERY);
    testapp::pumpFor(20ms);
    ASSERT_TRUE(LiteLookupService::announceSearch.load());

    testapp::LogCapture log;
    b.start();
    b.start();  // running: nothing more
    ASSERT_TRUE(testapp::pumpUntil([&] { return !recorder.statusTexts.empty(); }, 2s));
    EXPECT_EQ(recorder.statusTexts, std::vector<wxString>{searching()});
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) on"), 1);
    EXPECT_FALSE(b.isStopped());

    // The pass has a socket on the quiet link and waits for answers;
    // the stop cuts it short.
    testapp::pumpFor(300ms);
    EXPECT_EQ(recorder.passesEnded(), 0);
    const auto before = Clock::now();
    b.stop();
    EXPECT_LT(Clock::now() - before, 1500ms);
    EXPECT_TRUE(b.isStopped());
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.passesEnded() == 1; }, 1s));
    EXPECT_FALSE(LiteLookupService::announceSearch.load());
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) stopped"), 1);

    const auto again = Clock::now();
    b.stop();
    EXPECT_LT(Clock::now() - again, 100ms);
    testapp::pumpFor(20ms);
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) stopped"), 1);
}

// A quiet second is a second by the clock: signals that keep interrupting
// the pass's waits neither shorten nor lengthen the count.
TEST_F(LiteLookupTest, QuietSecondsAreCountedByTheClockWhileSignalsInterruptTheWaits) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    netlab::QuietLab lab;
    ASSERT_TRUE(lab.up()) << lab.error();
    enterNamespace(lab.ns());
    app->configWriteBool("/General/AutoFind", false);
    app->configWriteInt("/General/BonjourLookupTimeout", 2);
    LiteLookupService& b = makeBrowser("Bonjour", "_kxusb._tcp");
    LiteLookupService::announceSearch.store(true);

    catchWithoutAction(SIGUSR2);
    const std::set<pid_t> before = taskIds();
    const auto start = Clock::now();
    b.start();
    int signalsSent = 0;
    // Every new thread (the pass's) is interrupted every few milliseconds.
    ASSERT_TRUE(testapp::pumpUntil(
        [&] {
            for (pid_t t : taskIds())
                if (!before.count(t) && syscall(SYS_tgkill, getpid(), t, SIGUSR2) == 0) ++signalsSent;
            return recorder.passesEnded() == 1;
        },
        30s));
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_GT(signalsSent, 20);
}

TEST_F(LiteLookupTest, RefreshStartsAPassOnlyWhileRunningWithAutoFind) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    app->configWriteBool("/General/AutoFind", false);
    LiteLookupService& b = makeBrowser("Bonjour", "_kxusb._tcp");
    // With no interface a pass ends before its query and leaves the
    // announcement asked for, so every pass posts exactly one text.
    LiteLookupService::announceSearch.store(true);
    const auto passes = [&] { return recorder.statusTexts.size(); };

    control("Bonjour", 2);
    testapp::pumpFor(200ms);
    EXPECT_EQ(passes(), 0u) << "refresh of a stopped browser";

    control("Bonjour", 0);
    ASSERT_TRUE(testapp::pumpUntil([&] { return passes() == 1; }, 2s));
    control("", 2);
    testapp::pumpFor(300ms);
    EXPECT_EQ(passes(), 1u) << "refresh while auto-find is off";

    app->configWriteBool("/General/AutoFind", true);
    control("", 2);
    ASSERT_TRUE(testapp::pumpUntil([&] { return passes() == 2; }, 2s));
    control("Bonjour", 2);
    ASSERT_TRUE(testapp::pumpUntil([&] { return passes() == 3; }, 2s));
    EXPECT_EQ(recorder.statusTexts, std::vector<wxString>(3, searching()));
    EXPECT_TRUE(LiteLookupService::announceSearch.load());

    control("Bonjour", 1);
    EXPECT_TRUE(b.isStopped());
    control("Bonjour", 2);
    testapp::pumpFor(200ms);
    EXPECT_EQ(passes(), 3u) << "refresh after stop";
}

TEST_F(LiteLookupTest, ControlEventsAddressBrowsersByName) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    app->configWriteBool("/General/AutoFind", false);
    LiteLookupService& plain = makeBrowser("Bonjour", "_kxusb._tcp");
    LiteLookupService& tls = makeBrowser("Bonjour SSL", "_ssl_kxusb._tcp");
    testapp::LogCapture log;

    control("Bonjour SSL", 0);
    EXPECT_TRUE(plain.isStopped());
    EXPECT_FALSE(tls.isStopped());
    control("bonjour", 0);  // names compare exactly
    EXPECT_TRUE(plain.isStopped());
    control("", 0);
    EXPECT_FALSE(plain.isStopped());
    control("", 3);  // no such action
    EXPECT_FALSE(plain.isStopped());
    EXPECT_FALSE(tls.isStopped());
    control("", 1);
    EXPECT_TRUE(plain.isStopped());
    EXPECT_TRUE(tls.isStopped());
    testapp::pumpFor(20ms);
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) on"), 1);
    EXPECT_EQ(log.count("Auto-find (Bonjour) on"), 1);
    EXPECT_EQ(log.count("Auto-find (Bonjour) stopped"), 1);
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) stopped"), 1);
}

TEST_F(LiteLookupTest, UnboundBrowserHearsNoMoreEvents) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    app->configWriteBool("/General/AutoFind", false);
    LiteLookupService& b = makeBrowser("Bonjour", "_kxusb._tcp");
    b.unbindEvents();
    bus::post(EVT_ABORT_AUTOFIND_QUERY);
    control("Bonjour", 0);
    EXPECT_FALSE(LiteLookupService::announceSearch.load());
    EXPECT_TRUE(b.isStopped());
}

}  // namespace
