// The browser's life: when it starts, what start, stop and refresh log and
// do, how control events reach it, and its search announcement. Each test
// runs in a network namespace of its own: with only loopback a pass finds no
// interface and ends at once; with a link that nobody answers on it waits for answers
// that never come.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "discovery/BrowserTestKit.h"
#include "events/CommandPayloads.h"
#include "resources/Catalogue.h"
#include "support/TimeScale.h"

using browsertest::BrowserTest;
using Clock = std::chrono::steady_clock;

namespace {

// The catalogue is built before main: not usable in a static initialiser.
wxString searching() { return translate("PLEASE_WAIT_SEARCHING_HUBS"); }

// Control events are handled on this thread: once settled, they are done.
void control(const wxString& name, uint32_t action) {
    LookupStateControlEvent event;
    event.name = name;
    event.action = action;
    bus::post(EVT_LOOKUP_STATE_CONTROL, event);
    ASSERT_TRUE(testapp::settle());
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
// A socket in the calling thread's namespace that hears what is sent to the
// mDNS group on the interface with `address`: a browser's query comes back
// to it through the multicast loop.
class GroupListener {
public:
    explicit GroupListener(const char* address) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        ip_mreq membership{};
        inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
        inet_pton(AF_INET, address, &membership.imr_interface);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5353);
        ok = fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
             bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    ~GroupListener() {
        if (fd >= 0) close(fd);
    }
    GroupListener(const GroupListener&) = delete;
    GroupListener& operator=(const GroupListener&) = delete;

    bool ready() const { return ok; }
    // Whether a datagram arrives within `timeout` (stretched by the time scale).
    bool heard(std::chrono::milliseconds timeout) const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(kxtest::scaled(timeout).count())) == 1;
    }

private:
    int fd = -1;
    bool ok = false;
};

class LiteLookupNet : public BrowserTest {
protected:
    netlab::NetNamespace bare;  // loopback only
};

TEST_F(LiteLookupNet, LookupTimeoutIsClampedToOneByte) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    struct Case {
        std::optional<int> configured;
        int expected;
    };
    const Case cases[] = {{std::nullopt, 4}, {0, 1}, {-3, 1}, {1, 1}, {7, 7}, {255, 255}, {256, 255}, {100000, 255}};
    settings->writeBool("/General/AutoFind", false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured ? *c.configured : -999);
        if (c.configured) settings->writeInt("/General/BonjourLookupTimeout", *c.configured);
        EXPECT_EQ(makeBrowser("Bonjour", "_kxusb._tcp").getLookupTimeout(), c.expected);
    }
}

TEST_F(LiteLookupNet, StartsAtConstructionOnlyWithAutoFind) {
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
        if (c.configured) settings->writeBool("/General/AutoFind", *c.configured);
        testapp::LogCapture log;
        LiteLookupService& b = makeBrowser("Bonjour", "_kxusb._tcp", c.autoFindDefault);
        ASSERT_TRUE(testapp::settle());
        EXPECT_EQ(b.isStopped(), !c.runs);
        EXPECT_EQ(log.count("Auto-find (Bonjour) on"), c.runs ? 1 : 0);
        b.stop();
    }
}

TEST_F(LiteLookupNet, StartAndStopActOnceAndStopCutsAWaitingPassShort) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    netlab::QuietLab lab;
    ASSERT_TRUE(lab.up()) << lab.error();
    enterNamespace(lab.ns());
    GroupListener listener("10.99.8.1");
    ASSERT_TRUE(listener.ready());
    settings->writeBool("/General/AutoFind", false);
    settings->writeInt("/General/BonjourLookupTimeout", 30);
    LiteLookupService& b = makeBrowser("Bonjour SSL", "_ssl_kxusb._tcp");
    ASSERT_TRUE(b.isStopped());

    // The search announcement, asked for by event, shows the pass's start and end.
    bus::post(EVT_ABORT_AUTOFIND_QUERY);
    ASSERT_TRUE(testapp::settle());
    ASSERT_TRUE(LiteLookupService::announceSearch.load());

    testapp::LogCapture log;
    b.start();
    b.start();  // running: nothing more
    ASSERT_TRUE(recorder.waitForCount(EVT_SET_STATUS_TEXT, 1));
    EXPECT_EQ(statusTexts(), std::vector<wxString>{searching()});
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) on"), 1);
    EXPECT_FALSE(b.isStopped());

    // The query is out: the pass waits on the quiet link for answers, 30
    // quiet seconds, unless the stop cuts it short. The bound is far below
    // those, and loose enough for a busy machine (the stop is seen within a
    // tenth of a second).
    ASSERT_TRUE(listener.heard(std::chrono::seconds(10)));
    EXPECT_EQ(passesEnded(), 0);
    const auto before = Clock::now();
    b.stop();
    EXPECT_LT(Clock::now() - before, kxtest::scaled(std::chrono::seconds(3)));
    EXPECT_TRUE(b.isStopped());
    ASSERT_TRUE(waitPasses(1));
    EXPECT_FALSE(LiteLookupService::announceSearch.load());
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) stopped"), 1);

    b.stop();
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) stopped"), 1);
    EXPECT_EQ(passesEnded(), 1);
}

// A quiet second is a second by the clock: signals that keep interrupting
// the pass's waits neither shorten nor lengthen the count.
TEST_F(LiteLookupNet, QuietSecondsAreCountedByTheClockWhileSignalsInterruptTheWaits) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    netlab::QuietLab lab;
    ASSERT_TRUE(lab.up()) << lab.error();
    enterNamespace(lab.ns());
    settings->writeBool("/General/AutoFind", false);
    settings->writeInt("/General/BonjourLookupTimeout", 2);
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
            return passesEnded() == 1;
        },
        std::chrono::seconds(30)));
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_GT(signalsSent, 20);
}

// Each case counts the passes of a browser that is gone by then: deleting a
// browser joins its pass, so every pass it ran has posted its text.
TEST_F(LiteLookupNet, RefreshStartsAPassOnlyWhileRunningWithAutoFind) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    enum class Before { Stopped, Started, StartedAndStopped };
    struct Case {
        const char* what;
        Before before;
        bool autoFind;
        const char* refreshed;  // the name the refresh is addressed to
        std::size_t passes;
    };
    const Case cases[] = {
        {"a stopped browser", Before::Stopped, true, "Bonjour", 0},
        {"auto-find off", Before::Started, false, "", 1},
        {"every browser", Before::Started, true, "", 2},
        {"this browser by name", Before::Started, true, "Bonjour", 2},
        {"after a stop", Before::StartedAndStopped, true, "Bonjour", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        settings->writeBool("/General/AutoFind", false);
        // With no interface a pass ends before its query and leaves the
        // announcement asked for, so every pass posts exactly one text.
        LiteLookupService::announceSearch.store(true);
        LiteLookupService& b = makeBrowser("Bonjour", "_kxusb._tcp");
        if (c.before != Before::Stopped) control("Bonjour", 0);
        if (c.before == Before::StartedAndStopped) control("Bonjour", 1);
        settings->writeBool("/General/AutoFind", c.autoFind);
        control(c.refreshed, 2);
        EXPECT_EQ(b.isStopped(), c.before != Before::Started);
        dropBrowser(b);
        ASSERT_TRUE(testapp::settle());
        EXPECT_EQ(statusTexts(), std::vector<wxString>(c.passes, searching()));
        EXPECT_TRUE(LiteLookupService::announceSearch.load());
    }
}

TEST_F(LiteLookupNet, ControlEventsAddressBrowsersByName) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    settings->writeBool("/General/AutoFind", false);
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
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) on"), 1);
    EXPECT_EQ(log.count("Auto-find (Bonjour) on"), 1);
    EXPECT_EQ(log.count("Auto-find (Bonjour) stopped"), 1);
    EXPECT_EQ(log.count("Auto-find (Bonjour SSL) stopped"), 1);
}

TEST_F(LiteLookupNet, UnboundBrowserHearsNoMoreEvents) {
    NETLAB_SKIP_UNLESS_POSSIBLE();
    enterNamespace(bare);
    settings->writeBool("/General/AutoFind", false);
    LiteLookupService& b = makeBrowser("Bonjour", "_kxusb._tcp");
    b.unbindEvents();
    bus::post(EVT_ABORT_AUTOFIND_QUERY);
    control("Bonjour", 0);
    EXPECT_FALSE(LiteLookupService::announceSearch.load());
    EXPECT_TRUE(b.isStopped());
}

}  // namespace
