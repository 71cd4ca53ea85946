// The whole-program sandbox itself, exercised with /bin/sh and small tools
// instead of the client: file and network isolation, the vhci_hcd stand-in,
// syslog capture, daemon adoption and clean-up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Sandbox.h"
#include "support/TimeScale.h"

namespace {

using namespace std::chrono_literals;
using kxtest::Process;
using kxtest::RunResult;
using kxtest::Sandbox;
using kxtest::SandboxOptions;
using kxtest::SpawnOptions;
using kxtest::SyslogRecord;
using kxtest::SyslogSink;
using kxtest::VhciLayout;

using Names = std::vector<std::string>;

// Fixture for every test below: SetUp runs before each test body, so a process that cannot make a
// sandbox (not root, namespaces not allowed) skips the test instead of failing it.
class SandboxProcess : public ::testing::Test {
protected:
    void SetUp() override { KX_SKIP_WITHOUT_SANDBOX(); }
};

// Changes only the vhci layout; the client is still copied from its default binary.
SandboxOptions layout(VhciLayout vhci) {
    SandboxOptions o;
    o.vhci = vhci;
    return o;
}

// Signal 0 checks for the pid without sending anything. A zombie still answers it, so "gone" also
// means the process was reaped. Any error other than ESRCH, such as EPERM, counts as still
// present.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(SandboxProcess, FilesArePrivateToEachSandbox) {
    // Two sandboxes at once show that files made in one are not visible in the other.
    Sandbox a, b;
    // /var/run resolves to /run, which at start holds only the kxtest directory with the client
    // copy, the modprobe stub and its log.
    EXPECT_EQ(a.list("/tmp"), Names{"home"});
    EXPECT_EQ(a.list("/var/run"), Names{"kxtest"});
    EXPECT_TRUE(a.list("/tmp/home").empty());
    const Names dev = a.list("/dev");
    // /dev/log is absent because no SyslogSink is bound yet.
    for (const char* absent : {"log", "console", "vda", "kmsg"})
        EXPECT_EQ(std::find(dev.begin(), dev.end(), absent), dev.end()) << absent;
#ifdef KX_CLIENT_BINARY
    EXPECT_TRUE(a.exists(Sandbox::clientPath));
#endif

    // The same name is checked inside a, inside b and on the host below.
    const std::string name = "kxsandbox-" + std::to_string(getpid());
    a.writeFile("/tmp/" + name, "from the test\n");
    SpawnOptions opts;
    opts.env = {"PROBE=" + name};
    // A single shell run shows that a file written by the test is readable inside, /var/run and
    // /dev/null are writable, and HOME, the default cwd and PATH are as documented.
    const RunResult r = a.run({"/bin/sh", "-c",
                               "cat /tmp/$PROBE && echo inside > /var/run/$PROBE.pid && echo -n x > /dev/null && "
                               "echo \"$HOME $(pwd) $PATH\""},
                              10s, opts);
    ASSERT_EQ(r.exitCode, 0) << kxtest::describeStatus(r.status) << r.err;
    // The PATH starts with the modprobe stub's directory, so a bare "modprobe" finds the stub
    // first.
    EXPECT_EQ(r.out, "from the test\n/tmp/home /tmp /run/kxtest/sbin:/usr/sbin:/usr/bin:/sbin:/bin\n");

    // /var/run is an absolute link to /run: resolved inside, not on the host.
    EXPECT_EQ(a.path("/var/run/" + name + ".pid"), a.path("/run/" + name + ".pid"));
    EXPECT_EQ(a.readFile("/var/run/" + name + ".pid"), "inside\n");
    EXPECT_FALSE(b.exists("/tmp/" + name));
    EXPECT_FALSE(b.exists("/var/run/" + name + ".pid"));
    // Neither file appears on the host, so the writes stayed in the private /tmp and /run.
    EXPECT_EQ(access(("/tmp/" + name).c_str(), F_OK), -1);
    EXPECT_EQ(access(("/run/" + name + ".pid").c_str(), F_OK), -1);

    // Output, input and failures to start.
    SpawnOptions in;
    in.stdinText = "line one\nline two\n";
    // "cat" is found on PATH, and stdinText becomes its whole standard input.
    const RunResult cat = a.run({"cat"}, 10s, in);
    EXPECT_EQ(cat.out, "line one\nline two\n");
    const RunResult err = a.run({"/bin/sh", "-c", "echo oops >&2; exit 4"});
    EXPECT_EQ(err.exitCode, 4);
    EXPECT_EQ(err.err, "oops\n");
    // After the scaled 200 ms the shell is killed, so status and exitCode stay -1.
    const RunResult slow = a.run({"/bin/sh", "-c", "sleep 30"}, 200ms);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_THROW(a.spawn({"/no/such/program"}), std::runtime_error);
}

TEST_F(SandboxProcess, VhciStandInLayouts) {
    Sandbox box;
    const std::string driver = "/sys/bus/platform/drivers/vhci_hcd";
    EXPECT_EQ(box.list("/sys/bus/platform/drivers"), Names{"vhci_hcd"});
    // The driver entry is a link to the controller directory, as in sysfs.
    EXPECT_TRUE(box.isSymlink(driver + "/vhci_hcd.0"));
    EXPECT_EQ(box.list("/sys/devices/platform/vhci_hcd.0"), (Names{"attach", "detach", "status"}));
    const std::string status = box.readFile("/sys/devices/platform/vhci_hcd.0/status");
    // rfind with position 0 only matches at the start, so this checks that the status begins with
    // the header and port 0000.
    EXPECT_EQ(status.rfind("hub port sta spd dev      sockfd local_busid\n"
                           "hs  0000 004 000 00000000 000000 0-0\n",
                           0),
              0u);
    EXPECT_NE(status.find("\nss  0015 004 000 00000000 000000 0-0\n"), std::string::npos);

    // The program sees the same files through the driver's link.
    const RunResult r = box.run({"/bin/sh", "-c",
                                 "cd /sys/bus/platform/drivers/vhci_hcd/vhci_hcd.0 && printf '3 7 65538 3\\n' > attach"
                                 " && printf 5 > detach && grep -c 004 status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "16\n");
    // attach and detach are plain files that keep exactly the bytes written, newline included, so
    // the test can read back what a program sent.
    EXPECT_EQ(box.readFile("/sys/devices/platform/vhci_hcd.0/attach"), "3 7 65538 3\n");
    EXPECT_EQ(box.readFile("/sys/devices/platform/vhci_hcd.0/detach"), "5");

    // modprobe cannot reach the host's kernel.
    const RunResult probe = box.run({"/bin/sh", "-c", "modprobe vhci-hcd"});
    // The stub logs its arguments and exits with 1, so the module never loads.
    EXPECT_EQ(probe.exitCode, 1);
    EXPECT_EQ(box.readFile(Sandbox::modprobeLog), "vhci-hcd\n");

    // The old layout names the controller vhci_hcd without ".0" and has no hub column.
    Sandbox old(layout(VhciLayout::Old));
    EXPECT_TRUE(old.isSymlink(driver + "/vhci_hcd"));
    EXPECT_FALSE(old.exists("/sys/devices/platform/vhci_hcd.0"));
    EXPECT_EQ(old.readFile("/sys/devices/platform/vhci_hcd/status")
                  .rfind("port sta spd dev      sockfd local_busid\n"
                         "0000 004 000 00000000 000000 0-0\n",
                         0),
              0u);

    Sandbox none(layout(VhciLayout::None));
    EXPECT_TRUE(none.list("/sys/bus/platform/drivers").empty());
    EXPECT_TRUE(none.list("/sys/devices/platform").empty());
    // installVhci fills the empty directories at runtime, as a successful modprobe would.
    none.installVhci(VhciLayout::New);  // as if modprobe had loaded it
    EXPECT_TRUE(none.exists(driver + "/vhci_hcd.0/status"));
}

TEST_F(SandboxProcess, OnlyLoopbackAndItIsUp) {
    Sandbox box;
    const RunResult r =
        box.run({"/bin/sh", "-c", "ls /sys/class/net; tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "lo\nlo\n");
    // The flags file holds hex such as "0x9", and base 16 accepts the 0x prefix. Bit 0x1 is
    // IFF_UP.
    const int flags = std::stoi(box.readFile("/sys/class/net/lo/flags"), nullptr, 16);
    EXPECT_TRUE(flags & 0x1) << "lo is down";

    // A TCP connection over the sandbox's loopback, from a child in its namespace.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setns(box.netNamespaceFd(), CLONE_NEWNET) != 0) _exit(10);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port; getsockname writes it back into addr for
        // connect.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            _exit(11);
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(12);
        // connect completes against the listen backlog before accept, so one thread can play both
        // ends.
        const int server = accept(listener, nullptr, nullptr);
        char c = 0;
        if (server < 0 || write(client, "k", 1) != 1 || read(server, &c, 1) != 1 || c != 'k') _exit(13);
        _exit(0);
    }
    // adopt takes any child no Process owns, not only reparented daemons. If the child hangs,
    // destroying the Process kills it.
    Process probe = box.adopt(child);  // any child: killed if it hangs
    int status = 0;
    ASSERT_TRUE(probe.waitExit(status, 10s));
    EXPECT_EQ(kxtest::describeStatus(status), "exited with 0");
}

TEST_F(SandboxProcess, SyslogIsCapturedAndParsed) {
    Sandbox box;
    SyslogSink log(box);
    // logger sends to /dev/log inside the sandbox, which is the sink's bound socket.
    RunResult r = box.run({"logger", "-t", "Korvaldimex Client", "hello"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = box.run({"logger", "-i", "-p", "user.alert", "-t", "Korvaldimex Client", "second: with colon"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::optional<SyslogRecord> hello = log.waitForMessage("hello", 10s);
    ASSERT_TRUE(hello);
    // Facility user (1) * 8 + severity notice (5) = 13.
    EXPECT_EQ(hello->priority, 13);  // user.notice
    EXPECT_EQ(hello->ident, "Korvaldimex Client");
    EXPECT_EQ(hello->message, "hello");
    const std::optional<SyslogRecord> alert =
        log.waitFor([](const SyslogRecord& rec) { return rec.priority == 9; }, 10s);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->ident, "Korvaldimex Client");
    // -i makes logger send "ident[pid]:", from which the pid is taken.
    EXPECT_GT(alert->pid, 0);
    EXPECT_EQ(alert->message, "second: with colon");
    // Exactly two records are kept, so matching did not consume or duplicate any.
    EXPECT_EQ(log.records().size(), 2u);

    // A single-digit day is padded with a second space. The trailing newline is dropped, and
    // without "[pid]" the pid stays -1.
    const auto parsed = SyslogSink::parse("<9>Dec  4 10:43:22 Korvaldimex Client: Caught SIGTERM\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->priority, 9);
    EXPECT_EQ(parsed->ident, "Korvaldimex Client");
    EXPECT_EQ(parsed->pid, -1);
    EXPECT_EQ(parsed->message, "Caught SIGTERM");
    EXPECT_FALSE(SyslogSink::parse("no priority"));
}

TEST_F(SandboxProcess, DaemonsAreAdoptedAndReaped) {
    Sandbox box;
    // The shell exits at once and leaves its child behind, like a daemon.
    RunResult r = box.run({"/bin/sh", "-c", "(sleep 0.2; exit 3) & echo $! > /var/run/x.pid"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::optional<pid_t> pid = box.waitForPidFile("/var/run/x.pid", 10s);
    ASSERT_TRUE(pid);
    Process daemon = box.adopt(*pid);
    int status = 0;
    ASSERT_TRUE(daemon.waitExit(status, 10s));
    EXPECT_EQ(kxtest::describeStatus(status), "exited with 3");

    r = box.run({"/bin/sh", "-c", "sleep 30 & echo $! > /var/run/y.pid"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::optional<pid_t> sleeper = box.waitForPidFile("/var/run/y.pid", 10s);
    ASSERT_TRUE(sleeper);
    Process second = box.adopt(*sleeper);
    // signal works only while the process is an unreaped child; after waitExit reaps it, the same
    // call returns false.
    EXPECT_TRUE(second.signal(SIGTERM));
    ASSERT_TRUE(second.waitExit(status, 10s));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << kxtest::describeStatus(status);
    EXPECT_FALSE(second.signal(SIGTERM));

    // A pid file that never appears gives nullopt once the scaled 50 ms have passed.
    EXPECT_FALSE(box.waitForPidFile("/var/run/never.pid", 50ms));
}

TEST_F(SandboxProcess, DestroyingLeavesNoProcessBehind) {
    // Held through a pointer so the sandbox can be destroyed mid-test and the aftermath checked.
    auto box = std::make_unique<Sandbox>();
    const pid_t holder = box->holderPid();
    RunResult r = box->run({"/bin/sh", "-c", "sleep 600 & echo $! > /tmp/d.pid"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::optional<pid_t> leftover = box->waitForPidFile("/tmp/d.pid", 10s);
    ASSERT_TRUE(leftover);
    // This child is owned by `running`, which outlives the sandbox.
    Process running = box->spawn({"/bin/sh", "-c", "sleep 600"});

    // Killed, not waited for: far sooner than the sleeps would end.
    const auto start = std::chrono::steady_clock::now();
    box.reset();
    // The bound is far below the 600 s sleeps, so the processes were killed, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kxtest::scaled(20s));
    EXPECT_TRUE(processGone(holder));
    // Both the reparented daemon and the owned child must be gone, and since zombies count as
    // present, they must also have been reaped.
    EXPECT_TRUE(processGone(*leftover));
    EXPECT_TRUE(processGone(running.pid()));
    // The sandbox already reaped this process, so the Process no longer has an unreaped child to
    // signal.
    EXPECT_FALSE(running.signal(SIGTERM));
}

}  // namespace
