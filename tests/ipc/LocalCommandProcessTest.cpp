// The local command interface of the real client, each case in its own
// sandbox: command words through the control client ("-t"), the USE and
// STOP USING waits against a scripted server on the sandbox's loopback, the
// FIFO pair, the instance check, who may use the interface, and many callers
// at once on the socket.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/Fd.h"
#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kxtest::Sandbox;

namespace {

constexpr const char* client = Sandbox::clientPath;
constexpr const char* version = "6.0.2";
constexpr const char* notRunningTail = "Make sure the client is already running before calling the IPC";
constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* python = "/usr/bin/python3";
// The uuid of the scripted server's login acknowledgement: a device record
// that repeats it as its bound uuid is in use by this client.
constexpr const char* ourUuid = "5ab0c0de000111102222333344445555";
constexpr const char* otherUuid = "00112233445566778899aabbccddeeff";
constexpr std::uint32_t deviceAddress = 5;
// Connection 1 in bits 32-47, the device address in the low 32 bits.
const std::string deviceNumber = std::to_string((std::uint64_t{1} << 32) + deviceAddress);

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool stillRunning(kxtest::Process& p, std::chrono::milliseconds forAtLeast) {
    int status = 0;
    return !p.waitExit(status, forAtLeast);
}

kxtest::RunResult control(const Sandbox& box, const std::string& command) {
    return box.run({client, "-t", command}, 20s);
}

// Ends the client through its own command and checks that it leaves cleanly.
void exitThroughCommand(const Sandbox& box, kxtest::Process& p) {
    const kxtest::RunResult r = control(box, "EXIT");
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.exitCode, 0);
    kxtest::expectCleanExit(p, 20s);
}

// ---- one exchange on the socket, from the test process ----

struct Exchange {
    enum Outcome { Reply, ConnectFailed, SendFailed, Reset, TimedOut } outcome = Reply;
    std::string reply;
    int error = 0;
};

void setTimeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects to `socketPath` (a host path into the sandbox), sends `request`
// as it is and collects the reply until the client closes. Connecting,
// sending and every receive are bounded by `limit` (stretched by the time
// scale); a reply longer than `maxReply` is cut there.
Exchange socketExchange(const std::string& socketPath, const std::string& request,
                        std::chrono::milliseconds limit = 10s, std::size_t maxReply = 1 << 20) {
    Exchange x;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        x.outcome = Exchange::ConnectFailed;
        x.error = errno;
        return x;
    }
    setTimeouts(fd, kxtest::scaled(limit));  // SO_SNDTIMEO also bounds a connect that waits for the backlog
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), std::min(socketPath.size(), sizeof addr.sun_path - 1));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        x.outcome = errno == EAGAIN || errno == EINPROGRESS ? Exchange::TimedOut : Exchange::ConnectFailed;
        x.error = errno;
        close(fd);
        return x;
    }
    std::size_t sent = 0;
    for (int tries = 0; sent < request.size() && tries < 100000; ++tries) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The client may answer and close before taking everything (a
            // request over the limit); what it answered is still readable.
            x.outcome = errno == EAGAIN ? Exchange::TimedOut : Exchange::SendFailed;
            x.error = errno;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (x.outcome == Exchange::TimedOut) {
        close(fd);
        return x;
    }
    const Exchange::Outcome afterSend = x.outcome;
    x.outcome = Exchange::Reply;
    char chunk[4096];
    for (int reads = 0; reads < 100000; ++reads) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            x.error = errno;
            x.outcome = errno == EAGAIN ? Exchange::TimedOut : Exchange::Reset;
            break;
        }
        if (n == 0) break;
        x.reply.append(chunk, static_cast<std::size_t>(
                                  std::min<std::size_t>(static_cast<std::size_t>(n), maxReply - x.reply.size())));
        if (x.reply.size() >= maxReply) break;
    }
    if (x.outcome == Exchange::Reply && x.reply.empty() && afterSend == Exchange::SendFailed)
        x.outcome = Exchange::SendFailed;
    close(fd);
    return x;
}

std::string socketHostPath(const Sandbox& box) {
    const std::string path = box.path("/tmp/kxclient_ipc/socket");
    EXPECT_LT(path.size(), sizeof(sockaddr_un{}.sun_path)) << path;
    return path;
}

// ---- command words ----

TEST(LocalCommandProcess, CommandWordsAnswerWithTheirTextAndExitStatus) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    box.writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:1,127.0.0.3:7000\n");
    kxtest::Process p = kxtest::startForeground(box);

    struct Case {
        const char* request;
        std::string reply;
        int exitCode;
        bool prefixOnly = false;
    };
    const Case cases[] = {
        {"VERSION", version, 0},
        {"  version ", version, 0},
        {"IS SERVICE", "FALSE", 0},
        {"LISTX", "ERROR: Unknown IPC request \"LISTX\"", 2},
        {"USE,12x", "ERROR: Invalid address", 2},
        {"STOP USING,12x", "ERROR: invalid address", 2},
        {"DEVICE RENAME,nohost.7,x", "ERROR: Invalid address", 2},
        {"CONFIG_WRITE_STRING,/General/X,a,b", "OK", 0},
        {"CONFIG_READ_STRING,/General/X", "a,b", 0},
        {"CONFIG_READ_STRING,/General/Missing, fallback ", "fallback", 0},
        {"CONFIG_WRITE_STRING,/General/Big,5000000000", "OK", 0},
        {"CONFIG_READ_LONG,/General/Big", "5000000000", 0},
        {"CONFIG_WRITE_STRING,/General/Small,-5000000000", "OK", 0},
        {"CONFIG_READ_LONG,/General/Small", "-5000000000", 0},
        {"CONFIG_READ_INT,/General/Missing,-7", "-7", 0},
        {"MANUAL HUB LIST", "127.0.0.1:1\n127.0.0.3:7000\n", 0},
        {"EVT,<QualifiedAddressPayload eventId=\"57\" address=\"3\" connectionId=\"1\"/>", "OK", 0},
        {"EVT,<StringPayload eventId=\"34\" value=\"x\"/>", "ERROR:", 2, true},
        {"EVT,not xml at all", "ERROR:XML load failed", 2},
        {"HAS CMDLINE ARG,n", "FALSE", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const kxtest::RunResult r = control(box, c.request);
        ASSERT_FALSE(r.timedOut);
        if (c.prefixOnly) {
            EXPECT_TRUE(startsWith(r.out, c.reply)) << r.out;
        } else {
            EXPECT_EQ(r.out, c.reply + "\n");
        }
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err, "");
    }

    const kxtest::RunResult help = control(box, "HELP");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_GT(help.out.size(), 100u);
    EXPECT_TRUE(contains(help.out, "-t \"LIST\"")) << help.out;

    const kxtest::RunResult list = control(box, "LIST");
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(startsWith(list.out, "Korvaldimex Client IPC, below are the available devices:\n")) << list.out;
    EXPECT_TRUE(endsWith(list.out, "Korvaldimex Client not running as a service\n")) << list.out;

    // -r: nothing on standard output; the file holds the reply and a line feed.
    box.writeFile("/tmp/reply.txt", "old content that is longer than the reply\n");
    const kxtest::RunResult redirected = box.run({client, "-t", "HELP", "-r", "/tmp/reply.txt"}, 20s);
    EXPECT_EQ(redirected.exitCode, 0);
    EXPECT_EQ(redirected.out, "");
    EXPECT_EQ(box.readFile("/tmp/reply.txt"), help.out);
    const kxtest::RunResult redirectedError = box.run({client, "-t", "LISTX", "-r", "/tmp/error.txt"}, 20s);
    EXPECT_EQ(redirectedError.exitCode, 2);
    EXPECT_EQ(redirectedError.out, "");
    EXPECT_EQ(box.readFile("/tmp/error.txt"), "ERROR: Unknown IPC request \"LISTX\"\n");

    exitThroughCommand(box, p);

    // Nobody answers any more.
    const kxtest::RunResult none = control(box, "VERSION");
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(endsWith(none.out, std::string(notRunningTail) + "\n")) << none.out;
    EXPECT_FALSE(box.exists("/tmp/kxclient_ipc"));
    EXPECT_FALSE(box.exists("/tmp/kxclient"));
    EXPECT_FALSE(box.exists("/tmp/kxclient_response"));
}

// ---- USE and STOP USING waits ----

class LocalCommandUseWaitProcess : public ::testing::Test {
protected:
    void SetUp() override {
        KX_SKIP_WITHOUT_SANDBOX();
        box = std::make_unique<Sandbox>();
        TestServer::Options options;
        options.netnsPid = box->holderPid();  // on the client's loopback
        ASSERT_TRUE(server.start(options)) << server.error();
        box->writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) + "\n");
        clientProcess = kxtest::startForeground(*box);
        // The client's protocol-ready message: the login is through.
        ASSERT_TRUE(server.waitForFrame(1, 9, 20s)) << box->readFile("/tmp/client.log");
        ASSERT_TRUE(announce(1, ""));  // free
        // The client knows it before the commands start.
        ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, "Kx Product"); }, 20s))
            << control(*box, "LIST").out;
        mainGate.emplace(*box, "1d6b.0104");
        firstGate.emplace(*box, "1d6b.0107");
        secondGate.emplace(*box, "1d6b.0108");
    }

    void TearDown() override {
        if (!box) return;
        for (auto* gate : {&mainGate, &firstGate, &secondGate})
            if (*gate) (*gate)->open();
        if (clientProcess.valid() && !clientProcess.reaped()) exitThroughCommand(*box, clientProcess);
        for (Call& c : calls)
            if (c.thread.joinable()) c.thread.join();
        for (auto* gate : {&mainGate, &firstGate, &secondGate}) gate->reset();  // before the sandbox goes
        server.stop();
    }

    // A request sent on the socket from a thread of its own.
    struct Call {
        std::thread thread;
        Exchange reply;
    };
    std::list<Call> calls;  // joined by TearDown, after the gates opened
    Call& call(const std::string& request) {
        Call& c = calls.emplace_back();
        const std::string path = box->path("/tmp/kxclient_ipc/socket");
        c.thread = std::thread([&c, path, request] { c.reply = socketExchange(path, request + "\x04", 120s); });
        return c;
    }

    // Gates: devices of their own, 7 and 8 (ids 1d6b.0107 and 1d6b.0108),
    // announced by announceGateDevice; mainGate is a USE of the device itself.
    static std::string gateNumber(int address) { return std::to_string((std::uint64_t{1} << 32) + address); }
    void announceGateDevice(int address) {
        const std::string product = "Gate " + std::to_string(address);
        ASSERT_TRUE(server.command("send_device 1 {\"address\": " + std::to_string(address) + ", \"product_id\": " +
                                   std::to_string(0x100 + address) + ", \"product\": \"" + product + "\"}"));
        ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, product); }, 20s))
            << control(*box, "LIST").out;
    }
    std::optional<kxtest::MainThreadGate> mainGate, firstGate, secondGate;
    // Holds the main thread at `gate`, a USE of `number`.
    void holdMainThread(kxtest::MainThreadGate& gate, const std::string& number) {
        ASSERT_NO_FATAL_FAILURE(gate.queue(number));
        ASSERT_TRUE(gate.reached()) << box->readFile("/tmp/client.log");
    }
    // At a USE of the device itself.
    void holdMainThread() { holdMainThread(*mainGate, deviceNumber); }
    void openGate() { mainGate->open(); }

    // Waits until `n` callers' requests are in the main thread's queue or
    // waiting for their outcome.
    bool sleepingCallersAre(int n) {
        return kxtest::waitUntil([&] { return kxtest::sleepingRequestThreads(clientProcess.pid()) == n; }, 20s);
    }

    bool announce(int state, const std::string& boundUuid) {
        std::string json = "{\"address\": " + std::to_string(deviceAddress) + ", \"state\": " + std::to_string(state);
        if (!boundUuid.empty()) json += ", \"bound_uuid\": \"" + boundUuid + "\"";
        json += "}";
        return server.command("send_device 1 " + json);
    }

    struct Timed {
        int status = 0;
        bool ended = false;
        double elapsed = 0;
        std::string out;
    };

    // Runs "-t request" and, from the start, announces the device every
    // 100 ms (or so: the wait for the request's end is stretched by the
    // time scale) with `state` and `boundUuid` (state < 0: announces
    // nothing) until the request ends. `quietFirst` announcements use
    // `earlyState` instead.
    Timed runAnnouncing(const std::string& request, int state, const std::string& boundUuid, int quietFirst = 0,
                        int earlyState = 0, const std::string& earlyUuid = "") {
        Timed t;
        const auto start = Clock::now();
        const auto deadline = start + kxtest::scaled(30s);
        kxtest::Process p = box->spawn({client, "-t", request});
        for (int i = 0; i < 1000 && !t.ended && Clock::now() < deadline; ++i) {
            if (i < quietFirst) {
                EXPECT_TRUE(announce(earlyState, earlyUuid));
            } else if (state >= 0) {
                EXPECT_TRUE(announce(state, boundUuid));
            }
            t.ended = p.waitExit(t.status, 100ms);
            if (i + 1 == quietFirst) {
                EXPECT_FALSE(t.ended) << "completed by the early announcements";
            }
        }
        t.elapsed = seconds(Clock::now() - start);
        t.out = p.stdoutText();
        return t;
    }

    // Runs "-t request" and lends the device: the server's bind answer is
    // sent while the request waits behind a gate, so that it reaches the
    // main thread after the use went out, however late.
    Timed runLending(const std::string& request) {
        Timed t;
        const auto start = Clock::now();
        size_t asked = 0;
        for (const auto& f : server.frames()) asked += f.type == 25 && f.address() == deviceAddress;
        announceGateDevice(7);
        EXPECT_TRUE(sleepingCallersAre(0));
        holdMainThread(*firstGate, gateNumber(7));
        kxtest::Process p = box->spawn({client, "-t", request});
        EXPECT_TRUE(sleepingCallersAre(2));
        EXPECT_TRUE(server.command("bind_answer 1 " + std::to_string(deviceAddress)));
        firstGate->open();
        EXPECT_TRUE(server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                size_t n = 0;
                for (const auto& f : all) n += f.type == 25 && f.address() == deviceAddress;
                return n > asked;
            },
            20s));
        t.ended = p.waitExit(t.status, kxtest::scaled(20s));
        t.elapsed = seconds(Clock::now() - start);
        t.out = p.stdoutText();
        return t;
    }

    std::unique_ptr<Sandbox> box;
    TestServer server;
    kxtest::Process clientProcess;
};

// "OK" is the device's outcome: the wait's time-out would have said so. A
// lent device is in use once it is attached.
TEST_F(LocalCommandUseWaitProcess, UseEndsWhenTheDeviceIsInUseByThisClientAndStopUsingWhenItIsFree) {
    const Timed use = runLending("USE," + deviceNumber);
    ASSERT_TRUE(use.ended);
    EXPECT_EQ(use.out, "OK\n");
    EXPECT_TRUE(WIFEXITED(use.status) && WEXITSTATUS(use.status) == 0) << kxtest::describeStatus(use.status);

    // Still in use (ours) does not end STOP USING; free does.
    const Timed stop = runAnnouncing("STOP USING," + deviceNumber, 1, "", 3, 3, ourUuid);
    ASSERT_TRUE(stop.ended);
    EXPECT_EQ(stop.out, "OK\n");
    EXPECT_TRUE(WIFEXITED(stop.status) && WEXITSTATUS(stop.status) == 0) << kxtest::describeStatus(stop.status);

    // The host-name form names the same device.
    const Timed byName = runLending("USE,kxserver-host." + std::to_string(deviceAddress));
    ASSERT_TRUE(byName.ended);
    EXPECT_EQ(byName.out, "OK\n");
}

// The time-out is the behaviour here: at least its 3 s, and the reply is the
// client's own time-out text; the run's own bound catches a wait that never
// ends.
TEST_F(LocalCommandUseWaitProcess, UseWithoutAnnouncementTimesOutAfterThreeSeconds) {
    const auto start = Clock::now();
    const kxtest::RunResult r = control(*box, "USE," + deviceNumber);
    const double elapsed = seconds(Clock::now() - start);
    EXPECT_EQ(r.out, "FAILED: API Timeout 3 sec\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_GE(elapsed, 3.0);
    EXPECT_FALSE(r.timedOut);
    // The client answers again: nothing is left waiting.
    const kxtest::RunResult again = control(*box, "VERSION");
    EXPECT_FALSE(again.timedOut);
    EXPECT_EQ(again.out, std::string(version) + "\n");
}

TEST_F(LocalCommandUseWaitProcess, UseOfADeviceInUseByAnotherClientTimesOut) {
    const Timed use = runAnnouncing("USE," + deviceNumber, 3, otherUuid);
    ASSERT_TRUE(use.ended);
    EXPECT_EQ(use.out, "FAILED: API Timeout 3 sec\n");
    EXPECT_TRUE(WIFEXITED(use.status) && WEXITSTATUS(use.status) == 1) << kxtest::describeStatus(use.status);
    EXPECT_GE(use.elapsed, 3.0);  // ended (above) by the client's answer, not the announcing loop's bound
}

// Two USE commands for the device at once share its one record: the
// server's answer to the first request ends both, a refusal with its reason
// and a lend once attached (the answer to the second request finds no use
// asked for and is ignored). The answer is sent while both wait behind a
// gate, so it reaches the main thread after both uses went out.
TEST_F(LocalCommandUseWaitProcess, TwoUsesOfTheDeviceAtOnceBothGetItsOutcome) {
    const struct {
        const char* answer;  // the status of a bind answer message, or empty: a lend
        const char* reply;
    } cases[] = {
        {"ffffffff", "FAILED: Error"},           // -1
        {"f7ffffff", "FAILED: Already in use"},  // -9
        {"fdffffff", "FAILED: Unauthorized"},    // -3, any other refusal
        {"", "OK"},                              // last: the device stays attached
    };
    ASSERT_NO_FATAL_FAILURE(announceGateDevice(7));
    size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_TRUE(sleepingCallersAre(0));
        ASSERT_NO_FATAL_FAILURE(holdMainThread(*firstGate, gateNumber(7)));
        kxtest::Process first = box->spawn({client, "-t", "USE," + deviceNumber});
        ASSERT_TRUE(sleepingCallersAre(2));
        kxtest::Process second = box->spawn({client, "-t", "USE," + deviceNumber});
        ASSERT_TRUE(sleepingCallersAre(3));
        const std::string address = std::to_string(deviceAddress);
        ASSERT_TRUE(
            server.command(*c.answer ? "message 1 39 " + address + " " + c.answer : "bind_answer 1 " + address));
        firstGate->open();
        asked += 2;
        ASSERT_TRUE(server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                size_t n = 0;
                for (const auto& f : all) n += f.type == 25 && f.address() == deviceAddress;
                return n >= asked;
            },
            20s))
            << box->readFile("/tmp/client.log");
        for (kxtest::Process* use : {&first, &second}) {
            int status = 0;
            ASSERT_TRUE(use->waitExit(status, kxtest::scaled(20s)));
            EXPECT_EQ(use->stdoutText(), std::string(c.reply) + "\n") << box->readFile("/tmp/client.log");
        }
    }
}

// Races around one device's use, each ending the USE that waits with its own
// outcome: a second USE outlives the first one's time-out and gets the lend;
// a STOP USING, an unknown connection, or the device gone end it at once
// with why, not with the time-out; a script cannot post the driver's attach
// result, so a forged "attached" ends nothing.
TEST_F(LocalCommandUseWaitProcess, RacesEndEachUseWithItsOwnOutcome) {
    const std::string address = std::to_string(deviceAddress);
    const auto asked = [&](size_t n) {
        return server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                size_t count = 0;
                for (const auto& f : all) count += f.type == 25 && f.address() == deviceAddress;
                return count >= n;
            },
            20s);
    };
    size_t uses = 0;
    const auto reply = [&](kxtest::Process& p) {
        int status = 0;
        EXPECT_TRUE(p.waitExit(status, kxtest::scaled(20s)));
        return p.stdoutText();
    };
    for (const int gate : {7, 8}) ASSERT_NO_FATAL_FAILURE(announceGateDevice(gate));
    const struct {
        const char* name;
        std::function<void()> race;
    } cases[] = {
        // In the first three the stimulus is sent while the USE waits
        // behind a gate, so it reaches the main thread right after the use
        // went out, however slow everything is.
        {"STOP USING ends the USE before the lend",
         [&] {
             ASSERT_TRUE(sleepingCallersAre(0));
             ASSERT_NO_FATAL_FAILURE(holdMainThread(*firstGate, gateNumber(7)));
             kxtest::Process use = box->spawn({client, "-t", "USE," + deviceNumber});
             ASSERT_TRUE(sleepingCallersAre(2));
             kxtest::Process stop = box->spawn({client, "-t", "STOP USING," + deviceNumber});
             ASSERT_TRUE(sleepingCallersAre(3));
             ASSERT_TRUE(announce(1, ""));  // free: the STOP USING is done
             firstGate->open();
             EXPECT_TRUE(asked(++uses));
             EXPECT_EQ(reply(use), "FAILED: the use was stopped\n");
             EXPECT_EQ(reply(stop), "OK\n");
         }},
        {"the device gone ends the USE",
         [&] {
             ASSERT_TRUE(sleepingCallersAre(0));
             ASSERT_NO_FATAL_FAILURE(holdMainThread(*firstGate, gateNumber(7)));
             kxtest::Process use = box->spawn({client, "-t", "USE," + deviceNumber});
             ASSERT_TRUE(sleepingCallersAre(2));
             ASSERT_TRUE(announce(0, ""));
             firstGate->open();
             EXPECT_TRUE(asked(++uses));
             EXPECT_EQ(reply(use), "FAILED: the device is gone\n");
             ASSERT_TRUE(announce(1, ""));
             ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, "Kx Product"); }, 20s));
         }},
        {"a forged attach result is refused",
         [&] {
             ASSERT_TRUE(sleepingCallersAre(0));
             ASSERT_NO_FATAL_FAILURE(holdMainThread(*firstGate, gateNumber(7)));
             kxtest::Process use = box->spawn({client, "-t", "USE," + deviceNumber});
             ASSERT_TRUE(sleepingCallersAre(2));
             Call& forged = call("EVT,<AddressConnIdStringPayload eventId=\"156\" address=\"" + address +
                                 "\" connectionId=\"1\" string=\"\"/>");
             ASSERT_TRUE(sleepingCallersAre(3));
             firstGate->open();
             EXPECT_TRUE(asked(++uses));
             forged.thread.join();
             EXPECT_TRUE(contains(forged.reply.reply, "ERROR:")) << forged.reply.reply;
             EXPECT_EQ(reply(use), "FAILED: API Timeout 3 sec\n");
         }},
        {"an unknown connection answers at once",
         [&] {
             const kxtest::RunResult r = control(*box, "USE," + std::to_string((uint64_t{9} << 32) | deviceAddress));
             EXPECT_EQ(r.out, "FAILED: no such connection\n");
             EXPECT_EQ(r.exitCode, 1);
         }},
        // Last: the device stays attached. The second USE is carried out
        // after the first one's wait began and before the first one's
        // time-out is: the main thread is held at a gate until the first
        // USE has been queued behind it, and then at another, ahead of the
        // second, until the first has timed out and the lend is on its way.
        // The lend then reaches the main thread after the give-up, and the
        // second USE waits only for the client to carry it out.
        {"a second USE outlives the first one's time-out",
         [&] {
             // Each request below is in the main thread's queue before the
             // next one is sent.
             ASSERT_TRUE(sleepingCallersAre(0));
             ASSERT_NO_FATAL_FAILURE(secondGate->setHook());
             ASSERT_NO_FATAL_FAILURE(holdMainThread(*firstGate, gateNumber(7)));
             Call& first = call("USE," + deviceNumber);
             ASSERT_TRUE(sleepingCallersAre(2));
             ASSERT_NO_FATAL_FAILURE(secondGate->queue(gateNumber(8)));
             ASSERT_TRUE(sleepingCallersAre(3));
             Call& second = call("USE," + deviceNumber);
             ASSERT_TRUE(sleepingCallersAre(4));

             firstGate->open();
             ASSERT_TRUE(secondGate->reached()) << box->readFile("/tmp/client.log");
             EXPECT_TRUE(asked(++uses)) << box->readFile("/tmp/client.log");
             first.thread.join();
             EXPECT_EQ(first.reply.reply, "FAILED: API Timeout 3 sec");
             ASSERT_TRUE(server.command("bind_answer 1 " + address));
             secondGate->open();
             EXPECT_TRUE(asked(++uses)) << box->readFile("/tmp/client.log");
             second.thread.join();
             EXPECT_EQ(second.reply.reply, "OK") << box->readFile("/tmp/client.log");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.race();
    }
}

// The whole way of a use and a release through the running client: the
// command, the before-bind hook, the request on the wire, the server's
// refusal ending the wait; then STOP USING ALL for this server's host and
// port asks the server to release the device this client holds.
TEST_F(LocalCommandUseWaitProcess, UseAndStopUsingAllReachTheServer) {
    EXPECT_EQ(control(*box, "CONFIG_WRITE_STRING,/Events/onClientBeforeBind.1d6b.0104,touch /tmp/hooked").out, "OK\n");
    kxtest::Process use = box->spawn({client, "-t", "USE," + deviceNumber});
    const auto request = server.waitForFrame(1, 25, 20s);  // MSG_USE_DEVICE
    ASSERT_TRUE(request) << box->readFile("/tmp/client.log");
    EXPECT_EQ(request->address(), deviceAddress);
    EXPECT_TRUE(box->exists("/tmp/hooked"));  // the hook ended before the request went out
    ASSERT_TRUE(server.command("message 1 39 " + std::to_string(deviceAddress) + " f7ffffff"));  // status -9
    int status = 0;
    ASSERT_TRUE(use.waitExit(status, kxtest::scaled(20s)));
    EXPECT_EQ(use.stdoutText(), "FAILED: Already in use\n");

    ASSERT_TRUE(server.command("send_device 1 {\"address\": " + std::to_string(deviceAddress) +
                               ", \"state\": 3, \"bound_uuid\": \"" + ourUuid + "\", \"client_id\": \"me\"}"));
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control(*box, "LIST").out, "(In-use by you)"); }, 20s));
    EXPECT_EQ(control(*box, "STOP USING ALL,127.0.0.1:" + std::to_string(server.port())).out, "OK\n");
    const auto stop = server.waitForFrame(1, 35, 20s);  // MSG_STOP_USING_DEVICE
    ASSERT_TRUE(stop) << box->readFile("/tmp/client.log");
    EXPECT_EQ(stop->address(), deviceAddress);
}

// A USE of the device this client holds answers at once, asking the server
// nothing: the server would refuse the repeat or leave it unanswered. Many
// at once all get the device.
TEST_F(LocalCommandUseWaitProcess, UsesOfAHeldDeviceAnswerAtOnceAndAskNothing) {
    const Timed use = runLending("USE," + deviceNumber);
    ASSERT_TRUE(use.ended);
    ASSERT_EQ(use.out, "OK\n") << box->readFile("/tmp/client.log");
    std::vector<kxtest::Process> again;
    for (int i = 0; i < 8; ++i) again.push_back(box->spawn({client, "-t", "USE," + deviceNumber}));
    for (kxtest::Process& p : again) {
        int status = 0;
        ASSERT_TRUE(p.waitExit(status, kxtest::scaled(20s)));
        EXPECT_EQ(p.stdoutText(), "OK\n");
    }
    // The release goes out after anything the uses sent.
    kxtest::Process stop = box->spawn({client, "-t", "STOP USING," + deviceNumber});
    ASSERT_TRUE(server.waitForFrame(1, 35, 20s)) << box->readFile("/tmp/client.log");
    size_t asked = 0;
    for (const auto& f : server.frames()) asked += f.type == 25 && f.address() == deviceAddress;
    EXPECT_EQ(asked, 1u);
    ASSERT_TRUE(announce(1, ""));  // free: the STOP USING is done
    int status = 0;
    EXPECT_TRUE(stop.waitExit(status, kxtest::scaled(20s)));
}

// STOP USING is answered from the server's answer: its refusal with its
// status, its release with "OK"; no time-out stands in for either.
TEST_F(LocalCommandUseWaitProcess, StopUsingAnswersWithTheServersAnswer) {
    ASSERT_TRUE(server.command("scenario {\"devices\": [{\"address\": " + std::to_string(deviceAddress) +
                               ", \"unbind_status\": [-1, 0]}]}"));
    const kxtest::RunResult use = control(*box, "USE," + deviceNumber);
    ASSERT_EQ(use.out, "OK\n") << box->readFile("/tmp/client.log");
    const struct {
        const char* reply;
        int exitCode;
    } answers[] = {
        {"FAILED: There was an error unsharing this device (status -1)\n", 1},  // the device stays lent
        {"OK\n", 0},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.reply);
        const kxtest::RunResult stop = control(*box, "STOP USING," + deviceNumber);
        EXPECT_EQ(stop.out, a.reply) << box->readFile("/tmp/client.log");
        EXPECT_EQ(stop.exitCode, a.exitCode);
    }
}

// A device with a password: the log says at once which device needs one,
// or that the one given is wrong, and the command that gives it; that
// command then uses the device.
TEST_F(LocalCommandUseWaitProcess, PasswordAnswersAreLoggedWithTheCommandThatGivesIt) {
    ASSERT_TRUE(server.command("scenario {\"devices\": [{\"address\": " + std::to_string(deviceAddress) +
                               ", \"password\": \"secret\"}]}"));
    const std::string name = "kxserver-host." + std::to_string(deviceAddress);
    const struct {
        std::string request;
        std::string logged;
    } asks[] = {
        {"USE," + deviceNumber, "Device " + name + " (Kx Product) needs a password; give it with USE," + name},
        {"USE," + deviceNumber + ",guess",
         "Device " + name + " (Kx Product): the password given is wrong; give it with USE," + name},
    };
    for (const auto& a : asks) {
        SCOPED_TRACE(a.request);
        kxtest::Process use = box->spawn({client, "-t", a.request});
        EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", a.logged)) << box->readFile("/tmp/client.log");
        int status = 0;
        EXPECT_TRUE(use.waitExit(status, kxtest::scaled(20s)));
    }
    EXPECT_EQ(control(*box, "USE," + name + ",secret").out, "OK\n") << box->readFile("/tmp/client.log");
}

// ---- the FIFO pair ----

// A shell line that writes `line` (a printf format, so backslash-n is a line feed)
// to the request FIFO and prints the reply.
std::string fifoRequest(const std::string& line) {
    return "printf '" + line + "' > /tmp/kxclient && cat /tmp/kxclient_response";
}

TEST(LocalCommandProcess, FifoPairAnswersLinesAndRefusesLongOnes) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);

    for (const char* fifo : {"/tmp/kxclient", "/tmp/kxclient_response"}) {
        SCOPED_TRACE(fifo);
        struct stat st;
        ASSERT_EQ(lstat(box.path(fifo).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    struct stat dir;
    ASSERT_EQ(lstat(box.path("/tmp/kxclient_ipc").c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    EXPECT_EQ(dir.st_uid, 0u);

    kxtest::RunResult r =
        box.run({"/bin/sh", "-c", "printf 'VERSION\\r\\n' > /tmp/kxclient; cat /tmp/kxclient_response"}, 20s);
    EXPECT_EQ(r.out, version);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // 1023 bytes are a line; 1024 and more are refused, and the reader goes on.
    const std::string fits = "VERSION" + std::string(1016, ' ');
    r = box.run({"/bin/sh", "-c", fifoRequest(fits + "\\n")}, 20s);
    EXPECT_EQ(r.out, version);
    r = box.run({"/bin/sh", "-c", fifoRequest(fits + " \\n")}, 20s);
    EXPECT_TRUE(startsWith(r.out, "ERROR:")) << r.out;
    r = box.run({"/bin/sh", "-c", fifoRequest(std::string(2000, 'A') + "\\n")}, 20s);
    EXPECT_TRUE(startsWith(r.out, "ERROR:")) << r.out;
    r = box.run({"/bin/sh", "-c", fifoRequest("LISTX\\n")}, 20s);
    EXPECT_EQ(r.out, "ERROR: Unknown IPC request \"LISTX\"");
    r = box.run({"/bin/sh", "-c", fifoRequest("IS SERVICE")}, 20s);  // no line feed: the close ends it
    EXPECT_EQ(r.out, "FALSE");

    // A burst of lines whose answers nobody takes: once the first answer
    // finds no reader, the rest of the burst is dropped, so it neither holds
    // the reader for each of its lines nor answers the next requester.
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "LISTX\\n";
    r = box.run({"/bin/sh", "-c", "printf '" + burst + "' > /tmp/kxclient"}, 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC Server failed to open client pipe", 20s))
        << box.readFile("/tmp/client.log");
    r = box.run({"/bin/sh", "-c", fifoRequest("VERSION\\n")}, 20s);
    EXPECT_EQ(r.out, version);

    // The response FIFO replaced by a link: the reply is not written through it.
    box.writeFile("/tmp/victim", "untouched\n");
    ASSERT_EQ(unlink(box.path("/tmp/kxclient_response").c_str()), 0);
    ASSERT_EQ(symlink("/tmp/victim", (box.path("/tmp") + "/kxclient_response").c_str()), 0);
    r = box.run({"/bin/sh", "-c", "printf 'VERSION\\n' > /tmp/kxclient"}, 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The second such line: the burst above wrote the first.
    EXPECT_TRUE(kxtest::waitUntil(
        [&] { return kxtest::countOf(box.readFile("/tmp/client.log"), "IPC Server failed to open client pipe") >= 2; },
        20s))
        << box.readFile("/tmp/client.log");
    EXPECT_EQ(box.readFile("/tmp/victim"), "untouched\n");

    // The socket still serves.
    EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
    exitThroughCommand(box, p);
}

// ---- the socket's own limits ----

TEST(LocalCommandProcess, SocketRequestsAreCappedAt64KiB) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    const std::string path = socketHostPath(box);

    Exchange x = socketExchange(path, "VERSION\r\n\x04");
    EXPECT_EQ(x.outcome, Exchange::Reply);
    EXPECT_EQ(x.reply, version);

    // Up to 64 KiB before the end byte are a request.
    x = socketExchange(path, "VERSION" + std::string(65536 - 7, ' ') + "\x04");
    EXPECT_EQ(x.outcome, Exchange::Reply) << x.error;
    EXPECT_EQ(x.reply, version);
    x = socketExchange(path, "VERSION" + std::string(65536 - 6, ' ') + "\x04");
    EXPECT_TRUE(startsWith(x.reply, "ERROR:")) << x.outcome << " " << x.error << " " << x.reply;
    // A sender that never ends its request is answered once it passes the cap.
    x = socketExchange(path, std::string(200000, 'A'));
    EXPECT_TRUE(startsWith(x.reply, "ERROR:")) << x.outcome << " " << x.error << " " << x.reply;

    // Whatever follows the end byte is ignored.
    x = socketExchange(path, "VERSION\x04LISTX");
    EXPECT_EQ(x.reply, version);

    EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
    exitThroughCommand(box, p);
}

// ---- what callers send ----

TEST(LocalCommandProcess, RequestsThatAreNotUtf8AreQuotedWithReplacements) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);

    const Exchange x = socketExchange(socketHostPath(box), "LIST\xff\xc3(\x04");
    EXPECT_EQ(x.outcome, Exchange::Reply) << x.error;
    EXPECT_EQ(x.reply, "ERROR: Unknown IPC request \"LIST\xEF\xBF\xBD\xEF\xBF\xBD(\"");
    const kxtest::RunResult r = box.run({"/bin/sh", "-c", fifoRequest("V\\377\\n")}, 10s);
    EXPECT_EQ(r.out, "ERROR: Unknown IPC request \"V\xEF\xBF\xBD\"") << r.err;
    // A valid text after the invalid one is still a command of its own.
    EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
    exitThroughCommand(box, p);
}

TEST(LocalCommandProcess, HostileConfigurationKeysLeaveTheFileAlone) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    box.writeFile("/tmp/home/.kxui", "[General]\nKept=yes\n", 0600);
    kxtest::Process p = kxtest::startForeground(box);
    const std::string path = socketHostPath(box);
    const std::string before = box.readFile("/tmp/home/.kxui");

    const struct {
        std::string request;
        const char* reply;
    } cases[] = {
        {"CONFIG_WRITE_STRING,,v", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_STRING,/General/A\n[Evil]\nB,v", "ERROR: Invalid configuration key"},
        {std::string("CONFIG_WRITE_BOOL,/General/A\0B,1", 32), "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_INT,/General/A\rB,1,1", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_STRING,/General/V,one\n[Evil]\nB=two", "ERROR: Invalid configuration value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        const Exchange x = socketExchange(path, c.request + "\x04");
        EXPECT_EQ(x.reply, c.reply);
        EXPECT_EQ(box.readFile("/tmp/home/.kxui"), before);
    }
    const kxtest::RunResult r = control(box, "CONFIG_WRITE_STRING,,v");
    EXPECT_EQ(r.out, "ERROR: Invalid configuration key\n");
    EXPECT_EQ(r.exitCode, 2);
    exitThroughCommand(box, p);
    EXPECT_EQ(box.readFile("/tmp/home/.kxui"), before);
}

// ---- the instance check ----

TEST(LocalCommandProcess, SecondForegroundStartPrintsNothingAndLeavesTheFirstRunning) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process first = kxtest::startForeground(box);
    const kxtest::RunResult second = box.run({client, "-l", "/tmp/second.log"}, 20s);
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(box.exists("/tmp/second.log"));  // it never started a client of its own
    EXPECT_TRUE(stillRunning(first, 0ms));
    EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
    exitThroughCommand(box, first);
}

TEST(LocalCommandProcess, ForegroundStartWhileADaemonRunsPointsToTheHelp) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    const kxtest::RunResult parent = box.run({client, "-n", "-l", "/tmp/client.log"}, 20s);
    ASSERT_EQ(parent.exitCode, 0) << parent.err;
    const std::optional<pid_t> pid = box.waitForPidFile("/var/run/kxclient.pid", 20s);
    ASSERT_TRUE(pid);
    kxtest::Process daemon = box.adopt(*pid);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available at /tmp/kxclient"));

    EXPECT_EQ(control(box, "IS SERVICE").out, "TRUE\n");

    // The program path as it was typed.
    kxtest::SpawnOptions inBin;
    inBin.cwd = Sandbox::clientDir;
    // It cannot start beside it: a failed start, said on standard error.
    kxtest::Process fg = box.spawn({"./kxclient"}, inBin);
    int status = 0;
    ASSERT_TRUE(fg.waitExit(status, 20s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << kxtest::describeStatus(status);
    EXPECT_EQ(fg.stderrText(),
              "Korvaldimex Client is currently running as a service, run:\n\n./kxclient -t \"HELP\"\n\non the "
              "command line for help.\n");
    EXPECT_EQ(fg.stdoutText(), "");

    const kxtest::RunResult typedInFull = box.run({client}, 20s);
    EXPECT_EQ(typedInFull.exitCode, 1);
    EXPECT_EQ(typedInFull.err, "Korvaldimex Client is currently running as a service, run:\n\n" + std::string(client) +
                                   " -t \"HELP\"\n\non the command line for help.\n");

    // A second daemon leaves the first one alone, and fails.
    const kxtest::RunResult another = box.run({client, "-n"}, 20s);
    EXPECT_EQ(another.exitCode, 1);
    EXPECT_TRUE(contains(another.err, "An instance of Korvaldimex Client service is already running!")) << another.err;
    EXPECT_EQ(box.readFile("/var/run/kxclient.pid"), std::to_string(*pid));

    EXPECT_TRUE(stillRunning(daemon, 0ms));
    exitThroughCommand(box, daemon);
}

// Two clients started together: the lock decides, and the one that loses
// behaves as the instance check says for a client that is already running.
TEST(LocalCommandProcess, TwoClientsStartedTogetherLeaveExactlyOneRunning) {
    KX_SKIP_WITHOUT_SANDBOX();
    for (const bool asDaemons : {false, true}) {
        SCOPED_TRACE(asDaemons ? "daemons" : "foreground");
        Sandbox box;
        std::vector<std::string> a = {client, "-l", "/tmp/a.log"}, b = {client, "-l", "/tmp/b.log"};
        if (asDaemons) {
            a.push_back("-n");
            b.push_back("-n");
        }
        kxtest::Process first = box.spawn(a), second = box.spawn(b);
        std::optional<kxtest::Process> running;
        kxtest::Process* quitter = nullptr;
        if (!asDaemons) {
            // One of them ends by itself, printing nothing; the other runs on.
            const auto deadline = Clock::now() + 30s;
            int status = 0;
            while (!quitter && Clock::now() < deadline) {
                if (first.waitExit(status, 50ms))
                    quitter = &first;
                else if (second.waitExit(status, 50ms))
                    quitter = &second;
            }
            ASSERT_NE(quitter, nullptr) << "both clients kept running";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
            EXPECT_EQ(quitter->stdoutText(), "");
            running = std::move(quitter == &first ? second : first);
            EXPECT_TRUE(stillRunning(*running, 200ms));
            // Only the one that runs started a client of its own.
            EXPECT_NE(box.exists("/tmp/a.log"), box.exists("/tmp/b.log"));
        } else {
            // Both parents end once the daemon has started; exactly one of
            // them went on as a daemon, the other failed and says why.
            int statusA = 0, statusB = 0;
            ASSERT_TRUE(first.waitExit(statusA, 30s));
            ASSERT_TRUE(second.waitExit(statusB, 30s));
            ASSERT_TRUE(WIFEXITED(statusA) && WIFEXITED(statusB));
            const std::string refusal = "An instance of Korvaldimex Client service is already running!";
            for (const auto& [process, status] :
                 {std::pair<kxtest::Process*, int>{&first, statusA}, {&second, statusB}})
                EXPECT_EQ(WEXITSTATUS(status), contains(process->stderrText(), refusal) ? 1 : 0)
                    << process->stderrText();
            EXPECT_NE(contains(first.stderrText(), refusal), contains(second.stderrText(), refusal))
                << first.stderrText() << "\n--\n"
                << second.stderrText();
            const std::optional<pid_t> pid = box.waitForPidFile("/var/run/kxclient.pid", 10s);
            ASSERT_TRUE(pid);
            running = box.adopt(*pid);
            const std::string log = box.exists("/tmp/a.log") ? "/tmp/a.log" : "/tmp/b.log";
            ASSERT_TRUE(kxtest::waitForFileText(box, log, "IPC available at /tmp/kxclient"));
        }
        const kxtest::RunResult r = control(box, "IS SERVICE");
        EXPECT_EQ(r.out, asDaemons ? "TRUE\n" : "FALSE\n");
        // Its files are all there: the other removed nothing of it.
        for (const char* file : {"/tmp/kxclient_ipc/socket", "/tmp/kxclient", "/tmp/kxclient_response"})
            EXPECT_TRUE(box.exists(file)) << file;
        exitThroughCommand(box, *running);
        EXPECT_FALSE(box.exists("/tmp/kxclient_ipc"));
    }
}

// A client removes only the socket and FIFOs it made, not what stands at
// their paths by the time it stops.
TEST(LocalCommandProcess, StopLeavesFilesItDidNotMake) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    ASSERT_EQ(
        rename(box.path("/tmp/kxclient_ipc/socket").c_str(), (box.path("/tmp/kxclient_ipc") + "/socket.moved").c_str()),
        0);
    ASSERT_EQ(rename(box.path("/tmp/kxclient").c_str(), (box.path("/tmp") + "/kxclient.moved").c_str()), 0);
    box.writeFile("/tmp/kxclient_ipc/socket", "planted\n");
    ASSERT_EQ(mkfifo((box.path("/tmp") + "/kxclient").c_str(), 0600), 0);

    const Exchange x = socketExchange(box.path("/tmp/kxclient_ipc/socket.moved"), "EXIT\x04");
    EXPECT_EQ(x.reply, "OK");
    kxtest::expectCleanExit(p, 10s);
    EXPECT_EQ(box.readFile("/tmp/kxclient_ipc/socket"), "planted\n");
    EXPECT_TRUE(box.exists("/tmp/kxclient"));
    EXPECT_FALSE(box.exists("/tmp/kxclient_response"));  // its own
}

// ---- peers that accept and then misbehave ----

// Stands in for a client that accepts every caller and then, by mode, never
// answers ("silent") or drops the caller with its request unread ("reset"),
// or does so after the start of a reply ("cut"), or that prints each
// request's bytes and answers "OK" ("record").
// Prints one line per caller it took.
constexpr const char* misbehavingServer = R"(
import socket, sys
mode = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("/tmp/kxclient_ipc/socket")
s.listen(8)
s.settimeout(120)
print("READY", flush=True)
held = []
while True:
    try:
        c, _ = s.accept()
    except OSError:
        break
    if mode == "record":
        # Prints the request's bytes in hex and answers "OK".
        c.settimeout(10)
        seen = b""
        while b"\x04" not in seen:
            more = c.recv(65536)
            if not more:
                break
            seen += more
        print("GOT " + seen.hex(), flush=True)
        c.sendall(b"OK")
        c.close()
    elif mode in ("reset", "cut"):
        c.settimeout(10)
        # With a peek offset each peek blocks for bytes not seen yet, and
        # every byte stays queued, so the close resets the caller.
        c.setsockopt(socket.SOL_SOCKET, 42, 0)  # SO_PEEK_OFF
        seen = b""
        while b"\x04" not in seen:
            more = c.recv(65536, socket.MSG_PEEK)
            if not more:
                break
            seen += more
        if mode == "cut":
            c.sendall(b"<state>\n    <server")
        c.close()
    else:
        held.append(c)
    print("TOOK", flush=True)
)";

class MisbehavingPeer {
public:
    MisbehavingPeer(const Sandbox& box, const char* mode) {
        box.makeDirs("/tmp/kxclient_ipc");
        chmod(box.path("/tmp/kxclient_ipc").c_str(), 0755);
        process = box.spawn({python, "-c", misbehavingServer, mode});
        ok = waitForLines("READY", 1);
    }
    // Whether it has printed `word` at least `count` times.
    bool waitForLines(const std::string& word, int count, std::chrono::milliseconds timeout = 20s) {
        return kxtest::waitUntil(
            [&] {
                const std::string out = process.stdoutText();
                int seen = 0;
                for (size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + 1)) ++seen;
                return seen >= count;
            },
            timeout);
    }
    kxtest::Process process;
    bool ok = false;
};

// The command goes out in the bytes it was typed in when they are UTF-8,
// whatever the locale; bytes that are not UTF-8 go as the locale reads them.
TEST(LocalCommandProcess, ControlClientSendsTypedUtf8WhateverTheLocale) {
    KX_SKIP_WITHOUT_SANDBOX();
    if (access(python, X_OK) != 0) GTEST_SKIP() << python << " is not installed";
    Sandbox box;
    MisbehavingPeer peer(box, "record");
    ASSERT_TRUE(peer.ok) << peer.process.stderrText();
    const std::string cafe = "Caf\xc3\xa9";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;  // none: no locale variable at all
        const char* sent;              // hex, the end-of-request byte included
    } cases[] = {
        {{client, "-t", cafe}, {}, "436166c3a904"},
        {{client, "-t" + cafe}, {}, "436166c3a904"},
        {{client, "--control=" + cafe}, {}, "436166c3a904"},
        {{client, "-t", "USE,h.5,p\xe2\x82\xac\xf0\x9f\x94\x91"}, {}, "5553452c682e352c70e282acf09f949104"},
        {{client, "-t", cafe}, {"LC_ALL=C.UTF-8"}, "436166c3a904"},
        {{client, "-t", cafe}, {"LANG=C"}, "436166c3a904"},
        // Not UTF-8: each byte as the "C" locale reads it.
        {{client, "-t", "Caf\xe9"}, {}, "436166c3a904"},
    };
    int taken = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + (c.env.empty() ? "" : " " + c.env[0]));
        kxtest::SpawnOptions options;
        options.env = c.env;
        const kxtest::RunResult r = box.run(c.args, 20s, options);
        EXPECT_EQ(r.out, "OK\n") << r.err;
        ASSERT_TRUE(peer.waitForLines("GOT ", ++taken)) << r.out << r.err;
        const std::string out = peer.process.stdoutText();
        const size_t last = out.rfind("GOT ");
        EXPECT_EQ(out.substr(last + 4, out.find('\n', last) - last - 4), c.sent);
    }
}

TEST(LocalCommandProcess, StopSignalsEndAWaitOnASilentClientAtOnce) {
    KX_SKIP_WITHOUT_SANDBOX();
    if (access(python, X_OK) != 0) GTEST_SKIP() << python << " is not installed";
    Sandbox box;
    MisbehavingPeer peer(box, "silent");
    ASSERT_TRUE(peer.ok) << peer.process.stderrText();
    const struct {
        std::vector<std::string> args;
        int sig;
    } cases[] = {
        {{client, "-t", "VERSION"}, SIGTERM},
        {{client, "-t", "VERSION"}, SIGINT},
        {{client, "-l", "/tmp/client.log"}, SIGTERM},  // the instance check
        {{client, "-l", "/tmp/client.log"}, SIGINT},
    };
    int taken = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + std::to_string(c.sig));
        kxtest::Process p = box.spawn(c.args);
        ASSERT_TRUE(peer.waitForLines("TOOK", ++taken)) << p.stdoutText() << p.stderrText();
        ASSERT_TRUE(stillRunning(p, 100ms)) << p.stdoutText();
        p.signal(c.sig);
        int status = 0;
        ASSERT_TRUE(p.waitExit(status, 10s)) << "still waiting after the signal";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << kxtest::describeStatus(status);
        EXPECT_TRUE(startsWith(p.stdoutText(), "IPC client stopped by signal " + std::to_string(c.sig)))
            << p.stdoutText();
    }
    EXPECT_FALSE(box.exists("/tmp/client.log"));  // no client was started
}

// A reset is a failure (exit status 2): before the reply, the error alone;
// after a part of it, that part as it came and a line on stderr saying the
// reply was cut.
TEST(LocalCommandProcess, AResetBeforeTheReplyIsAFailure) {
    KX_SKIP_WITHOUT_SANDBOX();
    if (access(python, X_OK) != 0) GTEST_SKIP() << python << " is not installed";
    const struct {
        const char* mode;
        const char* out;  // how stdout starts
        const char* err;  // what stderr holds, if anything
    } cases[] = {
        {"reset", "IPC AF_UNIX client read error", ""},
        {"cut", "<state>\n    <server\n",
         "IPC AF_UNIX client read error 104 (Connection reset by peer): the reply was cut short after 19 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Sandbox box;
        MisbehavingPeer peer(box, c.mode);
        ASSERT_TRUE(peer.ok) << peer.process.stderrText();
        const kxtest::RunResult r = control(box, "GET CLIENT STATE");
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(startsWith(r.out, c.out)) << r.out;
        EXPECT_EQ(r.err, c.err);
        if (*c.err == '\0') {
            EXPECT_TRUE(contains(r.out, "Connection reset by peer")) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// ---- who may use the interface ----

std::vector<std::string> asNobody(std::vector<std::string> args) {
    std::vector<std::string> out = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

TEST(LocalCommandProcess, OtherUsersAreDeniedUnlessInTheConfiguredGroup) {
    KX_SKIP_WITHOUT_SANDBOX();
    if (access(setpriv, X_OK) != 0) GTEST_SKIP() << setpriv << " is not installed";
    {
        SCOPED_TRACE("no group configured");
        Sandbox box;
        kxtest::Process p = kxtest::startForeground(box);
        kxtest::RunResult r = box.run(asNobody({client, "-t", "VERSION"}), 20s);
        EXPECT_EQ(r.out, "ERROR: Access denied\n") << r.err;
        EXPECT_EQ(r.exitCode, 2);
        // The FIFOs are closed to it as well.
        r = box.run(asNobody({"/bin/sh", "-c", "printf 'VERSION\\n' > /tmp/kxclient"}), 20s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
        exitThroughCommand(box, p);
    }
    {
        SCOPED_TRACE("IpcGroup=nogroup");
        Sandbox box;
        box.writeFile("/tmp/home/.kxui", "[General]\nIpcGroup=nogroup\n");
        kxtest::Process p = kxtest::startForeground(box);
        for (const char* fifo : {"/tmp/kxclient", "/tmp/kxclient_response"}) {
            SCOPED_TRACE(fifo);
            struct stat st;
            ASSERT_EQ(lstat(box.path(fifo).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0660u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
        kxtest::RunResult r = box.run(asNobody({client, "-t", "VERSION"}), 20s);
        EXPECT_EQ(r.out, std::string(version) + "\n") << r.err;
        EXPECT_EQ(r.exitCode, 0);
        r = box.run(asNobody({"/bin/sh", "-c", fifoRequest("VERSION\\n")}), 20s);
        EXPECT_EQ(r.out, version) << r.err;
        exitThroughCommand(box, p);
    }
}

// What another user (or nobody) put at the client's own paths before it
// started is removed, without following it, and the client makes its own
// there: the socket, its instance lock and the FIFOs all come up, and the log
// says what went. What a planted link pointed to is left alone.
TEST(LocalCommandProcess, PlantedPathsAreRemovedAndTheInterfaceComesUp) {
    KX_SKIP_WITHOUT_SANDBOX();
    const uid_t nobody = 65534;
    enum Plant { Link, Directory, GroupWritableDirectory, Fifo };
    const struct {
        Plant plant;
        const char* at;
        const char* removed;  // the log's words for what was there
    } cases[] = {
        {Link, "/tmp/kxclient_ipc", "a symbolic link of user 65534"},
        {Directory, "/tmp/kxclient_ipc", "a directory of user 65534"},
        {GroupWritableDirectory, "/tmp/kxclient_ipc", "a directory of user 0"},
        {Directory, "/tmp/kxclient", "a directory of user 65534"},
        {Link, "/tmp/kxclient", "a symbolic link of user 65534"},
        {Fifo, "/tmp/kxclient_response", "a FIFO of user 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.removed) + " at " + c.at);
        Sandbox box;
        const std::string at = box.path("/tmp") + (c.at + 4);
        // What links point to: a directory of nobody's with a file in it.
        box.makeDirs("/tmp/elsewhere");
        box.writeFile("/tmp/elsewhere/keep", "kept\n");
        ASSERT_EQ(chown(box.path("/tmp/elsewhere").c_str(), nobody, nobody), 0);
        if (c.plant == Link) {
            ASSERT_EQ(symlink("/tmp/elsewhere", at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), nobody, nobody), 0);
        } else if (c.plant == Fifo) {
            ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
            ASSERT_EQ(chown(at.c_str(), nobody, nobody), 0);
        } else {
            box.makeDirs(c.at);
            // Inside it, a link out that must not be followed.
            ASSERT_EQ(symlink("/tmp/elsewhere", (at + "/socket").c_str()), 0);
            if (c.plant == GroupWritableDirectory)
                ASSERT_EQ(chmod(at.c_str(), 0775), 0);
            else
                ASSERT_EQ(chown(at.c_str(), nobody, nobody), 0);
        }

        kxtest::Process p = kxtest::startForeground(box);
        const std::string log = box.readFile("/tmp/client.log");
        EXPECT_TRUE(contains(log, std::string("IPC Server removed ") + c.removed + " that was at " + c.at)) << log;
        EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
        kxtest::RunResult r = box.run({"/bin/sh", "-c", fifoRequest("VERSION\\n")}, 20s);
        EXPECT_EQ(r.out, version) << r.err;

        struct stat st;
        ASSERT_EQ(lstat(box.path("/tmp/kxclient_ipc").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(box.exists("/tmp/kxclient_ipc/instance.lock"));
        for (const char* fifo : {"/tmp/kxclient", "/tmp/kxclient_response"}) {
            ASSERT_EQ(lstat(box.path(fifo).c_str(), &st), 0) << fifo;
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo;
            EXPECT_EQ(st.st_uid, 0u) << fifo;
        }
        EXPECT_EQ(box.readFile("/tmp/elsewhere/keep"), "kept\n");
        EXPECT_EQ(box.list("/tmp/elsewhere"), std::vector<std::string>{"keep"});

        exitThroughCommand(box, p);
    }
}

// ---- callers with other credentials, from a forked child ----

struct Credentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary
};

// A child of the test process that takes `who`'s credentials and opens
// `count` connections to the client's socket (through its directory, which
// the child enters while still root), sending `request` on each. It reports
// 'c' once all are open, holds them until the parent says so, then reads
// every reply and reports how many equal `expected`.
class ForeignCaller {
public:
    ForeignCaller(const Sandbox& box, const Credentials& who, int count, const std::string& request,
                  const std::string& expected) {
        int toParent[2], toChild[2];
        if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) return;
        const std::string dir = box.path("/tmp/kxclient_ipc");
        pid = fork();
        if (pid == 0) {
            close(toParent[0]);
            close(toChild[1]);
            run(dir, who, count, request, expected, toParent[1], toChild[0]);
        }
        close(toParent[1]);
        close(toChild[0]);
        fromChild = toParent[0];
        release = toChild[1];
    }
    ~ForeignCaller() {
        if (release >= 0) close(release);
        if (fromChild >= 0) close(fromChild);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Whether every connection is open (within a generous bound).
    bool connected() { return readByte() == 'c'; }
    // Lets the child read its replies; the number that matched.
    int matchingReplies() {
        close(release);
        release = -1;
        const int n = readByte();
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return n;
    }

private:
    int readByte() {
        pollfd p{fromChild, POLLIN, 0};
        unsigned char b = 0;
        if (poll(&p, 1, 60000) != 1 || read(fromChild, &b, 1) != 1) return -1;
        return b;
    }

    // In the child: system calls and fixed buffers only.
    [[noreturn]] static void run(const std::string& dir, const Credentials& who, int count, const std::string& request,
                                 const std::string& expected, int out, int in) {
        if (chdir(dir.c_str()) != 0 || setgroups(who.groups.size(), who.groups.data()) != 0 ||
            setresgid(who.gid, who.gid, who.gid) != 0 || setresuid(who.uid, who.uid, who.uid) != 0)
            _exit(1);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, "socket", 7);
        int fds[256];
        const int n = count < 256 ? count : 256;
        for (int i = 0; i < n; ++i) {
            fds[i] = socket(AF_UNIX, SOCK_STREAM, 0);
            timeval tv{30, 0};
            setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fds[i], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
            if (!request.empty() && send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(3);
        }
        const char c = 'c';
        if (write(out, &c, 1) != 1) _exit(4);
        char b;
        while (read(in, &b, 1) > 0) {}
        // The requests end here; what is not a whole request is not served.
        for (int i = 0; i < n; ++i) shutdown(fds[i], SHUT_WR);
        unsigned char matched = 0;
        for (int i = 0; i < n; ++i) {
            char reply[256];
            size_t got = 0;
            for (int reads = 0; reads < 64 && got < sizeof reply; ++reads) {
                const ssize_t r = recv(fds[i], reply + got, sizeof reply - got, 0);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            if (got == expected.size() && std::memcmp(reply, expected.data(), got) == 0 && matched < 255) ++matched;
        }
        if (write(out, &matched, 1) != 1) _exit(5);
        _exit(0);
    }

    pid_t pid = -1;
    int fromChild = -1;
    int release = -1;
};

int threadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Threads of the client that serve one socket caller each.
int callerThreads(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "kx-ipc-request") ++count;
    }
    closedir(dir);
    return count;
}

TEST(LocalCommandProcess, ManyConnectionsStartFewThreads) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    constexpr int handlerCap = 8;
    // Once it answers, the client has started all its own threads.
    ASSERT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
    const int baseline = threadCount(p.pid());
    {
        SCOPED_TRACE("another user");
        // Each sends a request it never ends: refused callers are read, and
        // answered, without a thread of their own.
        ForeignCaller nobody(box, {65534, 65534, {}}, 120, "VERSION", "ERROR: Access denied");
        ASSERT_TRUE(nobody.connected());
        EXPECT_LE(threadCount(p.pid()), baseline + handlerCap);
        EXPECT_EQ(callerThreads(p.pid()), 0);
        // The client's own user is still served meanwhile.
        EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
        EXPECT_EQ(nobody.matchingReplies(), 120);
    }
    {
        SCOPED_TRACE("the client's own user");
        // Callers it serves get a thread only once their request is whole:
        // more than the cap that take their time hold none, and the next
        // caller is served meanwhile.
        ForeignCaller slow(box, {0, 0, {}}, 2 * handlerCap, "VERSION", "");
        ASSERT_TRUE(slow.connected());
        EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
        EXPECT_TRUE(kxtest::waitUntil([&] { return callerThreads(p.pid()) == 0; }, 20s));
        EXPECT_LE(threadCount(p.pid()), baseline + handlerCap);
        EXPECT_EQ(slow.matchingReplies(), 2 * handlerCap);  // they end their requests unsent
    }
    exitThroughCommand(box, p);
}

// A crowd of callers the socket refuses takes no place of a caller it
// serves: root's request, half sent before a hundred of nobody's connections
// came in and ended after, is still answered, and each of them has its
// refusal.
TEST(LocalCommandProcess, RefusedCallersTakeNoPlaceOfServedOnes) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    const std::string listText = control(box, "LIST").out;
    ASSERT_FALSE(listText.empty());
    const std::string path = socketHostPath(box);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        os::Fd root(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        setTimeouts(root.get(), kxtest::scaled(20s));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
        ASSERT_EQ(connect(root.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
        ASSERT_EQ(send(root.get(), "LI", 2, MSG_NOSIGNAL), 2);
        // Taken in after root (the listen queue keeps the order of arrival),
        // more than all the places there are.
        ForeignCaller nobody(box, {65534, 65534, {}}, 2 * 64 + 8, "VERSION", "ERROR: Access denied");
        ASSERT_TRUE(nobody.connected());
        ASSERT_EQ(send(root.get(), "ST\x04", 3, MSG_NOSIGNAL), 3);
        std::string reply;
        char chunk[4096];
        for (ssize_t n; (n = recv(root.get(), chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, n);
        EXPECT_EQ(reply + "\n", listText);
        EXPECT_EQ(nobody.matchingReplies(), 2 * 64 + 8);
    }
    exitThroughCommand(box, p);
}

TEST(LocalCommandProcess, TheConfiguredGroupCountsAsASupplementaryGroup) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    box.writeFile("/tmp/home/.kxui", "[General]\nIpcGroup=nogroup\n");
    kxtest::Process p = kxtest::startForeground(box);
    // A uid and primary group that no account has, so only the process's own
    // group list can tell.
    const struct {
        Credentials who;
        const char* reply;
    } cases[] = {
        {{54321, 54321, {65534}}, version},
        {{54321, 54321, {54322, 65534}}, version},
        {{54321, 65534, {}}, version},  // as the primary group
        {{54321, 54321, {}}, "ERROR: Access denied"},
        {{54321, 54321, {54322}}, "ERROR: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.who.groups) + " primary " + std::to_string(c.who.gid));
        ForeignCaller caller(box, c.who, 1, "VERSION\x04", c.reply);
        ASSERT_TRUE(caller.connected());
        EXPECT_EQ(caller.matchingReplies(), 1);
    }
    exitThroughCommand(box, p);
}

// Binds the socket as root, then listens as nobody: SO_PEERCRED names the
// listener's credentials at listen(), so a caller sees uid 65534.
constexpr const char* foreignServer = R"(
import os, socket, sys, time
path = "/tmp/kxclient_ipc/socket"
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chmod(path, 0o666)
os.setgid(65534)
os.setuid(65534)
s.listen(4)
s.settimeout(10)
print("READY", flush=True)
for _ in range(8):
    try:
        c, _ = s.accept()
    except OSError:
        break
    c.settimeout(5)
    try:
        data = b""
        while b"\x04" not in data and len(data) < 65536:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        c.sendall(b"6.0.2")
    except OSError:
        pass
    c.close()
)";

TEST(LocalCommandProcess, ControlClientRefusesASocketServedByAnotherUser) {
    KX_SKIP_WITHOUT_SANDBOX();
    if (access(python, X_OK) != 0) GTEST_SKIP() << python << " is not installed";
    Sandbox box;
    box.makeDirs("/tmp/kxclient_ipc");
    ASSERT_EQ(chmod(box.path("/tmp/kxclient_ipc").c_str(), 0755), 0);
    kxtest::Process server = box.spawn({python, "-c", foreignServer});
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(server.stdoutText(), "READY"); }, 20s)) << server.stderrText();

    // It does answer, to whoever does not check.
    const Exchange direct = socketExchange(socketHostPath(box), "VERSION\x04");
    EXPECT_EQ(direct.reply, version);

    const kxtest::RunResult r = control(box, "VERSION");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(contains(r.out, version)) << r.out;
    EXPECT_TRUE(endsWith(r.out, std::string(notRunningTail) + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "(Operation not permitted)")) << r.out;

    // Nor does a client start behind it: the instance check does not trust it.
    kxtest::Process p = box.spawn({client, "-l", "/tmp/client.log"});
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available at /tmp/kxclient"))
        << box.readFile("/tmp/client.log") << p.stderrText();
    EXPECT_EQ(control(box, "VERSION").out, std::string(version) + "\n");
    exitThroughCommand(box, p);
}

// ---- many callers at once ----

TEST(LocalCommandProcess, ManyCallersAtOnceThenExit) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    const std::string path = socketHostPath(box);

    constexpr int threads = 16;
    // Each exchange's own bound; any exchange that needs it is a problem.
    constexpr auto perExchange = 10s;
    std::atomic<bool> exitSent{false};
    std::mutex resultMutex;
    int versions = 0, errors = 0, afterExitDrops = 0, maxExchanges = 0;
    std::vector<std::string> problems;

    // Every caller goes on until a few exchanges after the EXIT, or until
    // nobody takes its connection any more.
    auto worker = [&] {
        int mine = 0;
        int sinceExit = 0;
        for (int i = 0; i < 100000 && sinceExit < 20; ++i) {
            const bool exitBefore = exitSent.load();
            sinceExit += exitBefore ? 1 : 0;
            const Exchange x = socketExchange(path, "VERSION\x04", perExchange);
            const bool overlapsExit = exitBefore || exitSent.load();
            std::lock_guard<std::mutex> lock(resultMutex);
            ++mine;
            if (x.outcome == Exchange::Reply && x.reply == version) {
                ++versions;
            } else if (x.outcome == Exchange::Reply && startsWith(x.reply, "ERROR:") && overlapsExit) {
                ++errors;
            } else if (overlapsExit && (x.outcome == Exchange::ConnectFailed || x.outcome == Exchange::Reset ||
                                        x.outcome == Exchange::SendFailed)) {
                // Gone, or still in the backlog when the socket closed.
                ++afterExitDrops;
                if (x.outcome == Exchange::ConnectFailed) break;
            } else {
                problems.push_back("outcome " + std::to_string(x.outcome) + " errno " + std::to_string(x.error) +
                                   " reply \"" + x.reply + "\"" + (overlapsExit ? " (around EXIT)" : ""));
                if (problems.size() > 20) break;
            }
        }
        std::lock_guard<std::mutex> lock(resultMutex);
        maxExchanges = std::max(maxExchanges, mine);
    };

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
    // EXIT once the callers have had a few answers each, while they are
    // still at it.
    EXPECT_TRUE(kxtest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(resultMutex);
            return versions >= 4 * threads || problems.size() > 20;
        },
        30s));
    exitSent = true;
    const auto exitAt = Clock::now();
    const Exchange exitReply = socketExchange(path, "EXIT\x04", perExchange);
    for (std::thread& t : pool) t.join();

    int status = 0;
    const bool ended = p.waitExit(status, 20s);
    const double exitTook = seconds(Clock::now() - exitAt);
    EXPECT_TRUE(exitReply.outcome == Exchange::Reply &&
                (exitReply.reply == "OK" || startsWith(exitReply.reply, "ERROR:")))
        << exitReply.outcome << " " << exitReply.reply;
    ASSERT_TRUE(ended) << "client did not end after EXIT";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::describeStatus(status);
    EXPECT_GE(versions, 4 * threads);
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    std::printf(
        "[ stress   ] %d x %s, %d ERROR replies and %d dropped around EXIT, busiest caller %d, "
        "exit after %.2f s\n",
        versions, version, errors, afterExitDrops, maxExchanges, exitTook);
}

// ---- callers that stop half-way ----

// Whether the client has closed (or written to) the connection `fd` by now.
bool heardFromClient(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

// Bytes waiting in the pipe behind a FIFO descriptor.
int fifoBacklog(int fd) {
    int bytes = -1;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Ten callers that sent "LIST" without its end and then stopped, on the
// socket or on the request FIFO, hold up nobody: fifty LIST requests at once
// and a LIST on the FIFO are answered while they still hang there, and EXIT
// ends the client.
TEST(LocalCommandProcess, StalledCallersHoldNobodyUp) {
    KX_SKIP_WITHOUT_SANDBOX();
    for (const bool onFifo : {false, true}) {
        SCOPED_TRACE(onFifo ? "stalled on the FIFO" : "stalled on the socket");
        Sandbox box;
        kxtest::Process p = kxtest::startForeground(box);
        const std::string path = socketHostPath(box);
        const std::string listText = control(box, "LIST").out;
        ASSERT_FALSE(listText.empty());

        constexpr int stalled = 10;
        // The client closes a caller that has not finished its request in
        // 10 s; on a slow machine the exchanges below may take longer, and
        // then the stallers are rightly gone before they are looked at.
        const auto stalledSince = std::chrono::steady_clock::now();
        const auto stillWaiting = [&] { return std::chrono::steady_clock::now() - stalledSince < 9s; };
        std::vector<os::Fd> stallers;
        for (int i = 0; i < stalled; ++i) {
            os::Fd fd;
            if (onFifo) {
                // The client's reader holds the FIFO open, so this does not
                // wait.
                fd.reset(open(box.path("/tmp/kxclient").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            } else {
                fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
                ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
            }
            ASSERT_TRUE(fd.valid()) << errno;
            ASSERT_EQ(write(fd.get(), "LIST", 4), 4);
            stallers.push_back(std::move(fd));
        }
        if (onFifo) {
            // The reader has taken what they sent before anyone else writes.
            ASSERT_TRUE(kxtest::waitUntil([&] { return fifoBacklog(stallers[0].get()) == 0; }, 20s));
        }

        std::vector<Exchange> replies(50);
        std::vector<std::thread> pool;
        for (Exchange& x : replies) pool.emplace_back([&] { x = socketExchange(path, "LIST\x04", 60s); });
        for (std::thread& t : pool) t.join();
        for (const Exchange& x : replies) {
            EXPECT_EQ(x.outcome, Exchange::Reply) << x.error;
            EXPECT_EQ(x.reply + "\n", listText);
        }
        kxtest::RunResult r = box.run({"/bin/sh", "-c", fifoRequest("LIST\\n")}, 60s);
        EXPECT_EQ(r.out + "\n", listText) << r.err;
        // All that while, the stalled callers were neither served nor sent
        // away (a caller that takes too long is closed in the end).
        for (const os::Fd& fd : stallers) {
            if (onFifo || !stillWaiting()) break;
            EXPECT_FALSE(heardFromClient(fd.get()));
        }

        const Exchange exitReply = socketExchange(path, "EXIT\x04", 60s);
        const bool toldAtExit = stillWaiting();
        EXPECT_EQ(exitReply.reply, "OK");
        kxtest::expectCleanExit(p, 20s);
        if (!onFifo && toldAtExit) {
            // Told, not just dropped.
            char buffer[128] = {};
            const ssize_t got = recv(stallers[0].get(), buffer, sizeof buffer - 1, 0);
            EXPECT_TRUE(got > 0 && startsWith(buffer, "ERROR:")) << got;
        }
    }
}

// ---- what waits for the main thread ----

// Requests that write a key each, queued behind the held main thread.
struct QueuedWrites {
    QueuedWrites(const std::string& path, int count) : replies(static_cast<size_t>(count)) {
        for (int i = 0; i < count; ++i)
            pool.emplace_back([this, path, i] {
                replies[static_cast<size_t>(i)] =
                    socketExchange(path, "CONFIG_WRITE_STRING,/Queued/Key" + std::to_string(i) + ",1\x04", 120s);
            });
    }
    ~QueuedWrites() { join(); }
    void join() {
        for (std::thread& t : pool)
            if (t.joinable()) t.join();
    }
    std::vector<Exchange> replies;
    std::vector<std::thread> pool;
};

// SIGTERM acts ahead of the requests queued before it: they are answered
// that the client is going, none of them is carried out, and it ends.
TEST_F(LocalCommandUseWaitProcess, SigtermEndsTheClientAheadOfQueuedRequests) {
    holdMainThread();
    constexpr int queued = 6;
    QueuedWrites writes(socketHostPath(*box), queued);
    ASSERT_TRUE(sleepingCallersAre(queued + 1));
    clientProcess.signal(SIGTERM);
    openGate();
    kxtest::expectCleanExit(clientProcess, 30s);
    writes.join();
    for (const Exchange& x : writes.replies) EXPECT_EQ(x.reply, "ERROR: The client is shutting down");
    EXPECT_EQ(box->readFile("/tmp/home/.kxui").find("Queued"), std::string::npos) << box->readFile("/tmp/home/.kxui");
}

// EXIT is carried out before the requests queued ahead of it, which are
// answered that the client is going.
TEST_F(LocalCommandUseWaitProcess, ExitIsCarriedOutBeforeQueuedRequests) {
    holdMainThread();
    constexpr int queued = 5;
    const std::string path = socketHostPath(*box);
    QueuedWrites writes(path, queued);
    ASSERT_TRUE(sleepingCallersAre(queued + 1));
    Exchange exitReply;
    std::thread exiting([&] { exitReply = socketExchange(path, "exit\x04", 120s); });
    ASSERT_TRUE(sleepingCallersAre(queued + 2));
    openGate();
    exiting.join();
    EXPECT_EQ(exitReply.reply, "OK");
    kxtest::expectCleanExit(clientProcess, 30s);
    writes.join();
    for (const Exchange& x : writes.replies) EXPECT_EQ(x.reply, "ERROR: The client is shutting down");
    EXPECT_EQ(box->readFile("/tmp/home/.kxui").find("Queued"), std::string::npos) << box->readFile("/tmp/home/.kxui");
}

// Whole requests waiting for the main thread are bounded: 8 at the handlers
// and 64 waiting for one; a request beyond them is answered at once that
// the client is busy, while the main thread is still held, rather than
// left hanging. The others are served once it goes on.
TEST_F(LocalCommandUseWaitProcess, RequestsBeyondTheWaitingBoundAreAnsweredAtOnce) {
    holdMainThread();
    constexpr int handlers = 8, waiting = 64, beyond = 9;
    constexpr int total = (handlers - 1) + waiting + beyond;  // the USE holds one handler
    const std::string path = socketHostPath(*box);
    std::vector<os::Fd> callers;
    for (int i = 0; i < total; ++i) {
        os::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        setTimeouts(fd.get(), kxtest::scaled(10s));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
        ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i << " " << errno;
        ASSERT_EQ(send(fd.get(), "VERSION\x04", 8, MSG_NOSIGNAL), 8) << i;
        callers.push_back(std::move(fd));
    }
    // Whole replies, each followed by the end of the connection.
    const auto replyOf = [](int fd) {
        std::string reply;
        char chunk[512];
        for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, n);
        return reply;
    };
    std::vector<bool> answered(callers.size(), false);
    int busy = 0;
    EXPECT_TRUE(kxtest::waitUntil(
        [&] {
            for (size_t i = 0; i < callers.size(); ++i) {
                if (answered[i] || !heardFromClient(callers[i].get())) continue;
                answered[i] = true;
                const std::string reply = replyOf(callers[i].get());
                EXPECT_EQ(reply, "ERROR: Too many requests waiting, try again later");
                ++busy;
            }
            return busy >= beyond;
        },
        30s));
    EXPECT_EQ(busy, beyond);
    openGate();
    int served = 0;
    for (size_t i = 0; i < callers.size(); ++i) {
        if (answered[i]) continue;
        const std::string reply = replyOf(callers[i].get());
        served += reply == version;
    }
    EXPECT_EQ(served, total - beyond);
}

// ---- out of descriptors ----

// The client's thread that accepts local callers.
pid_t acceptorThread(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    pid_t found = -1;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "kx-ipc-socket") found = std::stoi(entry->d_name);
    }
    closedir(dir);
    return found;
}

// How often a thread has gone to sleep.
long sleepsOf(pid_t pid, pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// The lowest descriptor number the process has free: with its limit there,
// it can open nothing more.
rlim_t lowestFreeDescriptor(pid_t pid) {
    std::vector<int> used;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') used.push_back(std::stoi(entry->d_name));
    closedir(dir);
    std::sort(used.begin(), used.end());
    rlim_t free = 0;
    for (const int fd : used)
        if (static_cast<rlim_t>(fd) == free) ++free;
    return free;
}

// With its descriptors used up, the client stops accepting local callers for
// a while, says so once per shortage however often it tries meanwhile, and
// serves the callers that waited once descriptors are free again.
TEST(LocalCommandProcess, AcceptingPausesOnceWhenDescriptorsRunOut) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    const std::string path = socketHostPath(box);
    ASSERT_EQ(socketExchange(path, "VERSION\x04").reply, version);
    const pid_t acceptor = acceptorThread(p.pid());
    ASSERT_GT(acceptor, 0);
    rlimit old{};
    ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    const std::string pausedLine = "IPC Server accept AF_LOCAL socket failed, error 24";

    int lines = 0;  // pause lines so far
    for (int shortage = 1; shortage <= 2; ++shortage) {
        SCOPED_TRACE("shortage " + std::to_string(shortage));
        auto linesNow = [&] { return kxtest::countOf(box.readFile("/tmp/client.log"), pausedLine); };
        std::vector<Exchange> replies;
        std::vector<std::thread> callers;
        std::atomic<int> answered{0};
        // A descriptor the client held only for a moment (a finished
        // caller's) may leave a gap below the limit: a caller is then
        // accepted, which ends the pause, and the next shortage is a pause
        // of its own. When all are served that way, it is tried again.
        for (int attempt = 0; attempt < 5 && linesNow() == lines; ++attempt) {
            for (std::thread& t : callers) t.join();
            callers.clear();
            replies.assign(3, Exchange());
            answered = 0;
            rlimit low = old;
            low.rlim_cur = lowestFreeDescriptor(p.pid());
            ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
            for (Exchange& x : replies)
                callers.emplace_back([&] {
                    x = socketExchange(path, "VERSION\x04", 60s);
                    ++answered;
                });
            kxtest::waitUntil([&] { return linesNow() > lines || answered == 3; }, 20s);
        }
        if (linesNow() == lines) {
            prlimit(p.pid(), RLIMIT_NOFILE, &old, nullptr);
            for (std::thread& t : callers) t.join();
            FAIL() << "no pause was logged\n" << box.readFile("/tmp/client.log");
        }
        // It tries again several times (each wait is a sleep of its
        // thread), and says nothing more: one line per pause, and a pause
        // ends only with a caller accepted.
        const long before = sleepsOf(p.pid(), acceptor);
        EXPECT_TRUE(kxtest::waitUntil([&] { return sleepsOf(p.pid(), acceptor) >= before + 4; }, 30s));
        // A caller accepted through a gap may still be on its way to its
        // answer, so the count may lag by the callers in flight, not more.
        EXPECT_TRUE(kxtest::waitUntil([&] { return linesNow() - lines <= 1 + answered.load(); }, 10s))
            << linesNow() - lines << " lines, " << answered.load() << " answered\n"
            << box.readFile("/tmp/client.log");

        ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
        for (std::thread& t : callers) t.join();
        for (const Exchange& x : replies) EXPECT_EQ(x.reply, version) << x.outcome << " " << x.error;
        lines = linesNow();
    }
    exitThroughCommand(box, p);
}

}  // namespace
