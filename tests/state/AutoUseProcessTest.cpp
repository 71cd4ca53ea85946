// Auto-use and saved device passwords with the real client in a sandbox and
// the scripted server: devices taken without a command, taken back after
// another party gave them back, and used with a saved password that never
// appears in the configuration file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

constexpr const char* client = Sandbox::clientPath;
constexpr const char* configFile = "/tmp/home/.kxui";
constexpr std::uint32_t deviceAddress = 5;
const std::string deviceNumber = std::to_string((std::uint64_t{1} << 32) + deviceAddress);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A vhci_hcd whose ports fill and free as the kernel's do. Every open of its
// status file waits (a fanotify permission event) until what was written to
// its attach and detach files before it (FIFOs read here) has taken or freed
// its port and the status says so: the client sees every port it filled
// itself, in order. The sandbox's stand-in has 8 high-speed ports.
class StandInKernel {
public:
    explicit StandInKernel(const Sandbox& box) {
        const std::string dir = Sandbox::vhciDir(kxtest::VhciLayout::New);
        for (const char* name : {"attach", "detach"}) {
            const std::string path = box.path(dir + "/" + name);
            ::unlink(path.c_str());
            if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
        }
        attachFd = ::open(box.path(dir + "/attach").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        detachFd = ::open(box.path(dir + "/detach").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Opened before the mark: rewriting it asks nobody.
        const std::string status = box.path(dir + "/status");
        statusFd = ::open(status.c_str(), O_RDWR | O_CLOEXEC);
        rewriteStatus();
        notifyFd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (attachFd < 0 || detachFd < 0 || statusFd < 0 || notifyFd < 0 ||
            ::fanotify_mark(notifyFd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, status.c_str()) != 0)
            ADD_FAILURE() << "stand-in kernel: " << std::strerror(errno);
        thread = std::thread([this] { serve(); });
    }
    ~StandInKernel() {
        stopping = true;
        thread.join();
        // Opens still waiting are let through when the group goes.
        for (int fd : {notifyFd, statusFd, attachFd, detachFd})
            if (fd >= 0) ::close(fd);
    }
    StandInKernel(const StandInKernel&) = delete;
    StandInKernel& operator=(const StandInKernel&) = delete;

    size_t usedPorts() {
        std::lock_guard<std::mutex> lock(mutex);
        return used.size();
    }
    size_t attaches() {
        std::lock_guard<std::mutex> lock(mutex);
        return attachCount;
    }

private:
    void serve() {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!stopping) {
            pollfd ready{notifyFd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = ::read(notifyFd, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->mask & FAN_OPEN_PERM) {
                    takeOrders();
                    rewriteStatus();
                    const fanotify_response allow{event->fd, FAN_ALLOW};
                    (void)!::write(notifyFd, &allow, sizeof allow);
                }
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    }
    void rewriteStatus() {
        const std::string text = statusText();
        (void)!::pwrite(statusFd, text.data(), text.size(), 0);
        (void)!::ftruncate(statusFd, static_cast<off_t>(text.size()));
    }
    static std::string drain(int fd) {
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    void takeOrders() {
        const std::string attach = drain(attachFd);
        const std::string detach = drain(detachFd);
        std::lock_guard<std::mutex> lock(mutex);
        unsigned port = 0, devid = 0, speed = 0;
        int socket = 0;
        if (std::sscanf(attach.c_str(), "%u %d %u %u", &port, &socket, &devid, &speed) == 4) {
            used[port] = devid;
            ++attachCount;
        }
        if (!detach.empty()) used.erase(static_cast<unsigned>(std::stoul(detach)));
    }
    std::string statusText() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text = "hub port sta spd dev      sockfd local_busid\n";
        char line[80];
        for (unsigned port = 0; port < 16; ++port) {
            const auto it = used.find(port);
            if (it == used.end())
                std::snprintf(line, sizeof line, "%s  %04u 004 000 00000000 000000 0-0\n", port < 8 ? "hs" : "ss",
                              port);
            else
                std::snprintf(line, sizeof line, "%s  %04u 006 003 %08x 000010 3-%u\n", port < 8 ? "hs" : "ss", port,
                              it->second, port + 1);
            text += line;
        }
        return text;
    }

    int statusFd = -1;
    int notifyFd = -1;
    int attachFd = -1;
    int detachFd = -1;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::map<unsigned, unsigned> used;  // port -> device id
    size_t attachCount = 0;
    std::thread thread;
};

class AutoUseProcess : public ::testing::Test {
protected:
    void SetUp() override { KX_SKIP_WITHOUT_SANDBOX(); }

    // `deviceJson`: fields of the lent device over the defaults;
    // `settings`: further configuration lines (with their groups).
    void start(const std::string& deviceJson, const std::string& settings) {
        std::string device = deviceJson;
        device.insert(1, "\"address\": " + std::to_string(deviceAddress) + (device.size() > 2 ? ", " : ""));
        startServer("[" + device + "]");
        startClient(settings);
    }
    // `devices`: the scenario's device list.
    void startServer(const std::string& devices) {
        box = std::make_unique<Sandbox>();
        TestServer::Options options;
        options.netnsPid = box->holderPid();
        options.scenarioJson = "{\"devices\": " + devices + "}";
        ASSERT_TRUE(server.start(options)) << server.error();
    }
    void startClient(const std::string& settings) {
        box->writeFile(configFile,
                       "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) + "\n" + settings);
        clientProcess = box->spawn({client, "-l", "/tmp/client.log", "-e"});
        ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "IPC available at"))
            << box->readFile("/tmp/client.log");
    }

    void TearDown() override {
        if (!box || !clientProcess.valid() || clientProcess.reaped()) return;
        control("EXIT");
        kxtest::expectCleanExit(clientProcess, 20s);
    }

    kxtest::RunResult control(const std::string& command) { return box->run({client, "-t", command}, 20s); }
    std::string log() const { return box->readFile("/tmp/client.log"); }

    // Events of one kind about the device.
    std::vector<TestServer::Event> events(const std::string& name) const {
        std::vector<TestServer::Event> out;
        for (const TestServer::Event& e : server.events())
            if (e.name == name && e.field("address") == std::to_string(deviceAddress)) out.push_back(e);
        return out;
    }
    bool waitForEventCount(const std::string& name, size_t count, const std::string& field = "",
                           const std::string& value = "") {
        return kxtest::waitUntil(
            [&] {
                size_t n = 0;
                for (const TestServer::Event& e : events(name))
                    if (field.empty() || e.field(field) == value) ++n;
                return n >= count;
            },
            30s);
    }
    size_t binds() const {
        size_t n = 0;
        for (const TestServer::Event& e : events("bind"))
            if (e.field("status") == "1") ++n;
        return n;
    }

    std::unique_ptr<Sandbox> box;
    // Goes before the sandbox, and after the client's EXIT has detached
    // through it.
    std::unique_ptr<StandInKernel> kernel;
    TestServer server;
    kxtest::Process clientProcess;
};

// What a server sends unasked changes nothing on this machine: a lend is
// given back and not attached, a "queued" answer queues no use, a "kicked
// off" answer about a device this client does not hold runs no hook. A
// server's own request, and the device turning free, lead to a use only
// where a rule or "/General/AllowServerUseRequests" allows it.
TEST_F(AutoUseProcess, UnaskedServerInputsUseNothingUnlessAllowed) {
    struct Case {
        const char* name;
        const char* settings;
        size_t uses;  // use requests: the free device (rule), the server's request
    };
    const Case cases[] = {
        {"no setting", "", 0},
        {"a rule", "[AutoShare]\nAll=1\n", 2},
        {"server requests allowed", "[General]\nAllowServerUseRequests=1\n", 1},
    };
    const std::string hooks =
        "[Events]\nonClientAfterBind.1d6b.0104=touch /tmp/after-bind\n"
        "onClientAfterUnbind.1d6b.0104=touch /tmp/after-unbind\n";
    const std::string address = std::to_string(deviceAddress);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Announced in use by another client, so no rule takes it yet; the
        // server keeps what is given back (it refuses the release) until
        // the test frees it.
        start(
            "{\"state\": 3, \"bound_uuid\": \"00112233445566778899aabbccddeeff\", \"client_id\": \"other\", "
            "\"unbind_status\": -1}",
            c.settings + hooks);
        ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, "In-use by"); }, 20s));

        ASSERT_TRUE(server.command("bind_answer 1 " + address + " {\"device_info\": false}"));
        ASSERT_TRUE(kxtest::waitForFileText(
            *box, "/tmp/client.log", "unasked bind answer (status 1) for device 5 ignored, the device is given back"))
            << log();
        ASSERT_TRUE(server.waitForFrame(1, 35, 20s));  // given back
        // Unasked too: counted, not logged again; handled before the kick.
        ASSERT_TRUE(server.command("bind_answer 1 " + address + " {\"status\": -6}"));
        ASSERT_TRUE(server.kick(1, deviceAddress));
        ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "which this client does not hold, ignored"))
            << log();
        // Free again, then the server asks for it.
        ASSERT_TRUE(server.giveBack(1, deviceAddress));
        ASSERT_TRUE(server.command("message 1 67 " + address));
        ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "asks to use device 5")) << log();
        // Everything before the ping's reply has been sent.
        ASSERT_TRUE(server.command("server_ping 1"));
        ASSERT_TRUE(server.waitForFrame(1, 15, 20s));
        control("LIST");  // and every event before it has been handled
        ASSERT_TRUE(server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                size_t n = 0;
                for (const auto& f : all) n += f.type == 25;
                return n >= c.uses;
            },
            20s));
        size_t uses = 0;
        for (const auto& f : server.frames()) uses += f.type == 25;
        EXPECT_EQ(uses, c.uses) << log();
        if (c.uses == 0) {
            EXPECT_EQ(box->readFile(Sandbox::vhciDir(kxtest::VhciLayout::New) + "/attach"), "");
            EXPECT_FALSE(box->exists("/tmp/after-bind"));
        }
        EXPECT_FALSE(box->exists("/tmp/after-unbind"));
        EXPECT_FALSE(contains(log(), "kicked off")) << log();
        EXPECT_EQ(kxtest::countOf(log(), "unasked bind answer"), 1) << log();

        control("EXIT");
        kxtest::expectCleanExit(clientProcess, 20s);
        server.stop();
        box.reset();
    }
}

TEST_F(AutoUseProcess, DeviceIsUsedByItsRuleAndTakenBackAfterThePause) {
    start("{}", "[AutoShare]\nAll=1\n");
    ASSERT_TRUE(waitForEventCount("bind", 1, "status", "1")) << log();
    EXPECT_EQ(events("bind").size(), 1u);
    EXPECT_TRUE(contains(control("LIST").out, "*--> Kx Product"));

    // Another party takes it; once it is free again the client waits its
    // pause and takes it back.
    ASSERT_TRUE(server.kick(1, deviceAddress));
    ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "You were just kicked off 'Kx Product'")) << log();
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.giveBack(1, deviceAddress));
    ASSERT_TRUE(waitForEventCount("bind", 2, "status", "1")) << log();
    EXPECT_GE(std::chrono::steady_clock::now() - freed, 3s);
    EXPECT_EQ(binds(), 2u);
}

// Twelve devices for eight ports under "AUTO USE ALL": the four that find no
// port are given back, and the rule takes them again only after a pause
// that grows (2 s, 4 s, 8 s, ...), so the server is not asked again and
// again, and the log says it once per device. A port that frees, here by
// another client taking one of the eight, lets them try again at once.
TEST_F(AutoUseProcess, AttachesThatFindNoPortBackOff) {
    std::string devices = "[";
    for (int address = 1; address <= 12; ++address)
        devices += std::string(address > 1 ? ", " : "") + "{\"address\": " + std::to_string(address) +
                   ", \"product\": \"Disk " + std::to_string(address) + "\"}";
    startServer(devices + "]");
    kernel = std::make_unique<StandInKernel>(*box);
    startClient("[AutoShare]\nAll=1\n");

    std::optional<TestServer::Frame> first = server.waitForFrame(1, 25, 20s);
    ASSERT_TRUE(first) << log();
    const size_t logBefore = log().size();
    // The window is what is measured: the counts below hold however late it
    // ends.
    constexpr double window = 10;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::duration<double>(window));
    std::vector<TestServer::Frame> frames = server.frames();
    auto countType = [&](int type, double until) {
        size_t n = 0;
        for (const auto& f : frames) n += f.type == type && f.time <= until;
        return n;
    };
    const size_t uses = countType(25, first->time + window);
    const size_t stops = countType(35, first->time + window);
    const std::string text = log();
    const std::string added = text.substr(std::min(logBefore, text.size()));
    const int lines = kxtest::countOf(added, "\n");
    std::printf("12 devices, 8 ports, %.0f s: %zu use requests, %zu stop requests, %d log lines\n", window, uses, stops,
                lines);
    EXPECT_EQ(kernel->usedPorts(), 8u);
    EXPECT_LE(uses, 40u);
    EXPECT_LE(lines, 20) << added.substr(0, 4000);
    EXPECT_EQ(kxtest::countOf(text, "cannot be attached (no free vhci_hcd port)"), 4) << added.substr(0, 4000);

    // The last retries went 6 s after the first failures; the next are due
    // 8 s after them. A port frees well before that: one of the four takes
    // it now.
    double lastUse = 0;
    for (const auto& f : frames)
        if (f.type == 25) lastUse = std::max(lastUse, f.time);
    const size_t attachesBefore = kernel->attaches();
    ASSERT_TRUE(server.kick(1, 1));
    ASSERT_TRUE(kxtest::waitUntil([&] { return kernel->attaches() > attachesBefore; }, 20s)) << log();
    EXPECT_EQ(kernel->usedPorts(), 8u);
    frames = server.frames();
    double woken = 0;
    for (const auto& f : frames)
        if (f.type == 25 && f.time > lastUse && (woken == 0 || f.time < woken)) woken = f.time;
    EXPECT_LT(woken, lastUse + 8) << "the freed port woke nobody: the uses came when their pause ended";
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "failed attaches")) << log();
}

// What the user adds to the settings file by hand while the client runs
// survives the client's next write, whether a command makes it or the
// client itself: here a rule for all devices that switches itself off when
// the device it takes needs a password, which the log says.
TEST_F(AutoUseProcess, HandEditSurvivesTheClientsWrites) {
    const std::string switchedOff =
        "Auto-use of all devices switched off: device \"Kx Product\" (address 5) on server ";
    struct Case {
        const char* name;
        const char* command;  // the write; nullptr: the device is announced
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"a command's write", "CONFIG_WRITE_STRING,/General/Language,DE-DE", {"Language=DE-DE", "All=1"}},
        {"the client's own write", nullptr, {"All=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box = std::make_unique<Sandbox>();
        TestServer::Options options;
        options.netnsPid = box->holderPid();
        options.scenarioJson =
            "{\"announce_devices\": \"never\", \"devices\": [{\"address\": 5, \"product\": \"Kx Product\", "
            "\"password\": \"pw\"}]}";
        ASSERT_TRUE(server.start(options)) << server.error();
        startClient("[AutoShare]\nAll=1\n");
        ASSERT_TRUE(server.waitForFrame(1, 0, 20s)) << log();  // its login: connection 1 is there

        const std::string edit = "[Transport]\nPingTimeout=20\n[Events]\nonClientAfterBind.x=logger bound\n";
        box->writeFile(configFile, box->readFile(configFile) + edit, 0600);
        if (c.command) {
            ASSERT_EQ(control(c.command).out, "OK\n");
        } else {
            ASSERT_TRUE(server.command("send_devices 1"));
            ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", switchedOff)) << log();
            EXPECT_TRUE(contains(log(), ") needs a password")) << log();
        }
        const std::string file = box->readFile(configFile);
        EXPECT_TRUE(contains(file, edit)) << file;
        for (const std::string& part : c.written) EXPECT_TRUE(contains(file, part)) << part << " in\n" << file;
        EXPECT_EQ(control("CONFIG_READ_INT,/Transport/PingTimeout,10").out, "20\n");

        control("EXIT");
        kxtest::expectCleanExit(clientProcess, 20s);
        server.stop();
        box.reset();
    }
}

TEST_F(AutoUseProcess, RuleSwitchedOnByCommandUsesTheDeviceAndListShowsIt) {
    start("{}", "");
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, "Kx Product"); }, 20s));
    EXPECT_TRUE(contains(control("LIST").out, "Auto-Use All currently off"));
    ASSERT_EQ(control("AUTO USE DEVICE PORT," + deviceNumber).out, "OK\n");
    ASSERT_TRUE(waitForEventCount("bind", 1, "status", "1")) << log();
    const std::string list = control("LIST").out;
    EXPECT_TRUE(contains(list, "*--> Kx Product")) << list;
    EXPECT_TRUE(contains(list, "Auto-Use All currently off")) << list;
    ASSERT_EQ(control("AUTO USE ALL").out, "OK\n");
    EXPECT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, "Auto-Use All currently on"); }, 20s));
    ASSERT_EQ(control("AUTO USE CLEAR ALL").out, "OK\n");
    EXPECT_TRUE(kxtest::waitUntil(
        [&] {
            const std::string text = control("LIST").out;
            return contains(text, "Auto-Use All currently off") && contains(text, " --> Kx Product");
        },
        20s));
    EXPECT_FALSE(contains(box->readFile(configFile), "AutoShare"));
}

// A use held back by "/General/AutoUseDelaySec" is given up when the rule
// that started it goes off. The proof that it never goes: device 6, whose
// rule is switched on only afterwards and so is due later, is used first.
TEST_F(AutoUseProcess, SwitchingTheRuleOffDropsTheHeldBackUse) {
    const std::string otherNumber = std::to_string((std::uint64_t{1} << 32) + 6);
    const auto delay = std::chrono::duration_cast<std::chrono::seconds>(kxtest::scaled(6s)).count();
    struct Case {
        const char* name;
        const char* rules;
        std::vector<std::string> commands;  // the last one switches the device's rule off
    };
    const Case cases[] = {
        {"all switched off", "[AutoShare]\nAll=1\n", {"AUTO USE ALL"}},
        {"rules cleared", "[AutoShare]\nAll=1\n", {"AUTO USE CLEAR ALL"}},
        {"device rule switched off",
         "",
         {"AUTO USE DEVICE PORT," + deviceNumber, "AUTO USE DEVICE PORT," + deviceNumber}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("{\"product\": \"Kx Product\"}, {\"address\": 6}",
              "[General]\nAutoUseDelaySec=" + std::to_string(delay) + "\n" + c.rules);
        ASSERT_TRUE(kxtest::waitUntil([&] { return kxtest::countOf(control("LIST").out, "Kx Product") == 2; }, 20s))
            << control("LIST").out;
        for (const std::string& command : c.commands) ASSERT_EQ(control(command).out, "OK\n");
        ASSERT_TRUE(kxtest::waitForFileText(
            *box, "/tmp/client.log", "The delayed use of device 5 on connection 1 is given up: no auto-use rule"))
            << log();
        ASSERT_EQ(control("AUTO USE DEVICE PORT," + otherNumber).out, "OK\n");
        ASSERT_TRUE(server.waitForEvents(
            [](const std::vector<TestServer::Event>& all) {
                for (const TestServer::Event& e : all)
                    if (e.name == "bind" && e.field("address") == "6" && e.field("status") == "1") return true;
                return false;
            },
            kxtest::scaled(30s)))
            << log();
        EXPECT_TRUE(events("bind").empty()) << log();

        control("EXIT");
        kxtest::expectCleanExit(clientProcess, 20s);
        server.stop();
        box.reset();
    }
}

TEST_F(AutoUseProcess, ExitWhileADelayedUseWaitsEndsAtOnce) {
    start("{}", "[General]\nAutoUseDelaySec=3600\n[AutoShare]\nAll=1\n");
    // Listed: the announcement, and the decision that came with it, ran.
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, "*--> Kx Product"); }, 20s));
    ASSERT_EQ(control("EXIT").out, "OK\n");
    kxtest::expectCleanExit(clientProcess, 20s);
    EXPECT_EQ(binds(), 0u);
}

TEST_F(AutoUseProcess, SavedPasswordIsUsedAndAskedForAgainWhenRefused) {
    start("{\"password\": \"s3cr3t-Pw\"}", "");
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, "Kx Product"); }, 20s));

    // Remembered for the device, then confirmed by a bind that succeeds.
    const std::string presave =
        "EVT,<AddressConnIdStringPayload eventId=\"81\" address=\"5\" connectionId=\"1\" "
        "string=\"s3cr3t-Pw\"/>";
    ASSERT_EQ(control(presave).out, "OK\n");
    control("USE," + deviceNumber + ",s3cr3t-Pw");
    ASSERT_TRUE(waitForEventCount("bind", 1, "status", "1")) << log();
    ASSERT_TRUE(kxtest::waitForFileText(*box, configFile, "PresavedPasswords=enc1:")) << log();
    EXPECT_FALSE(contains(box->readFile(configFile), "s3cr3t"));
    EXPECT_TRUE(box->exists(std::string(configFile) + ".key"));

    // Used without a password: the server asks, the saved one is sent.
    ASSERT_EQ(control("STOP USING," + deviceNumber).out, "OK\n");
    ASSERT_TRUE(waitForEventCount("unbind", 1)) << log();
    control("USE," + deviceNumber);
    ASSERT_TRUE(waitForEventCount("bind", 2, "status", "1")) << log();
    EXPECT_TRUE(contains(log(), "Sending presaved password for device 5 on connection 1"));
    EXPECT_EQ(events("password").size(), 2u);

    // The server's password changes: the saved one is refused, forgotten,
    // and the client asks for a new one instead of trying again and again.
    ASSERT_EQ(control("STOP USING," + deviceNumber).out, "OK\n");
    ASSERT_TRUE(waitForEventCount("unbind", 2)) << log();
    ASSERT_TRUE(server.command("scenario {\"devices\": [{\"address\": 5, \"password\": \"changed\"}]}"));
    control("USE," + deviceNumber);
    ASSERT_TRUE(kxtest::waitForFileText(*box, configFile, "PresavedPasswords=\n")) << log();
    EXPECT_LE(events("password").size(), 3u);
    EXPECT_EQ(binds(), 2u);
    EXPECT_FALSE(contains(log(), "s3cr3t"));
    EXPECT_FALSE(contains(box->readFile(configFile), "s3cr3t"));
}

}  // namespace
