// The real client executable in a private namespace: start-up, logging,
// configuration, daemon mode and the exit chain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/System.h"
#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

// Path of the client executable inside the sandbox. Every command line these tests spawn starts
// with it.
constexpr const char* client = Sandbox::clientPath;

// Splits text at each newline and drops the newline. A trailing newline adds no empty last line,
// because getline fails at the end of the input.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

#ifndef KX_SOURCE_DIR
#error "KX_SOURCE_DIR must name the source tree"
#endif

// The thread names the README's thread table gives (its second column).
std::set<std::string> documentedThreadNames() {
    // If the README cannot be opened, the stream is failed and the loop reads nothing. The set
    // then comes back empty, and the test's kx-conn-tx check reports it.
    std::ifstream readme(std::string(KX_SOURCE_DIR) + "/README.md");
    // Matches a table row whose second cell holds a backticked name beginning with kx-, and
    // captures that whole cell in group 1. For example, "| Connection | `kx-conn-tx` |" gives
    // group 1 "`kx-conn-tx`".
    const std::regex row(R"(^\s*\| [^|]+ \| ([^|]*`kx-[^|]*) \|)");
    const std::regex name("`([^`]+)`");
    std::set<std::string> names;
    for (std::string line; std::getline(readme, line);) {
        std::smatch cells;
        if (!std::regex_search(line, cells, row)) continue;
        const std::string cell = cells[1];
        // Every backticked word in the cell is taken, so a cell such as "`kx-a` or `kx-b`" adds
        // both names.
        for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
}

// The names of a process's threads now.
std::set<std::string> threadNamesOf(pid_t pid) {
    std::set<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // A process that has already ended has no task directory, so the set comes back empty rather
    // than failing.
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        // Skips the . and .. entries; each other entry is one thread's id.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        // comm holds the thread name followed by a newline, which getline drops. A thread that
        // ended between readdir and the open yields no line and is skipped.
        if (std::getline(comm, name)) names.insert(name);
    }
    closedir(dir);
    return names;
}

// Every worker runs under the name the README's table gives it, the local
// command threads included (watched while commands come in).
TEST(ClientProcess, ThreadsRunUnderTheNamesTheReadmeGives) {
    KX_SKIP_WITHOUT_SANDBOX();
    const std::set<std::string> documented = documentedThreadNames();
    // Guards against a README whose table the regex no longer finds. Without this check, every
    // name below would fail with a misleading message.
    ASSERT_EQ(documented.count("kx-conn-tx"), 1u) << "the table was not found";
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    std::set<std::string> seen;
    std::atomic<bool> done{false};
    // Samples thread names in a tight loop while the commands below run, so short-lived command
    // threads are still caught.
    std::thread watcher([&] {
        while (!done.load()) {
            for (const std::string& name : threadNamesOf(p.pid())) seen.insert(name);
        }
    });
    // Twenty -t VERSION commands make the running client start its local command threads again and
    // again while the watcher samples.
    for (int i = 0; i < 20; ++i) box.run({client, "-t", "VERSION"}, 20s);
    done = true;
    watcher.join();
    // More than one name shows the watcher saw worker threads and not only the main thread.
    EXPECT_GT(seen.size(), 1u);
    for (const std::string& name : seen) {
        // The main thread's name is exempt; only worker names must appear in the table.
        if (name != "kxclient") {
            EXPECT_EQ(documented.count(name), 1u) << name << " is not in the README's table";
        }
    }
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
}

TEST(ClientProcess, FileLogLinesAndStartOrder) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    // Stopping the client before reading the log makes sure every start-up line is in the file.
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);

    const std::vector<std::string> log = lines(box.readFile("/tmp/client.log"));
    // Each line is a date, a time and a level tag seven characters long including its colon, then
    // the message captured in group 2. For example, "INFO  :" is four letters, two spaces and a
    // colon.
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (INFO  :|WARN  :|ERROR :|FATAL :)(.*)$)");
    std::vector<std::string> messages;
    for (const std::string& l : log) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << "bad line: " << l;
        messages.push_back(m[2]);
    }
    // The first six messages are the fixed start-up sequence, checked in order below.
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(messages[0], "Log Started");
    // The build stamp follows the compiler's date form: a three-letter month, then a day padded
    // with a space when it has one digit.
    EXPECT_TRUE(std::regex_match(
        messages[1],
        std::regex(R"(Korvaldimex Client 6\.0\.2 starting \(Compiled: \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d\))")))
        << messages[1];
    // What `uname -s -r -m` prints, read by the client without running it.
    EXPECT_EQ(messages[2], "Client OS is " + os::systemDescription());
    EXPECT_EQ(messages[3], "Using config at /tmp/home/.kxui");
    EXPECT_EQ(messages[4], "Administrator mode");
    EXPECT_EQ(messages[5], "IPC available at /tmp/kxclient");
}

TEST(ClientProcess, SystemLogIsTheDefaultTargetAndSigtermIsLogged) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::SyslogSink syslogSink(box);
    kxtest::Process p = box.spawn({client});
    // Waits for the last start-up message so that SIGTERM arrives only once the client is serving.
    ASSERT_TRUE(syslogSink.waitForMessage("IPC available at /tmp/kxclient", 20s)) << p.stderrText();
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);

    // It has ended: everything it sent is queued on the sink.
    const auto records = syslogSink.records();
    std::vector<std::string> fromClient;
    for (const auto& r : records) {
        EXPECT_EQ(r.ident, "Korvaldimex Client") << r.raw;
        if (r.message == "Caught SIGTERM, shutting down client") {
            // Only the shutdown notice is at info level. Masking the priority with 7 strips the
            // facility bits and leaves the severity.
            EXPECT_EQ(r.priority & 7, LOG_INFO);
        } else {
            EXPECT_EQ(r.priority & 7, LOG_ALERT) << r.raw;  // every record at one priority
        }
        fromClient.push_back(r.message);
    }
    ASSERT_GE(fromClient.size(), 5u);
    // rfind from position 0 tests a prefix: it returns 0 only when the message starts with the
    // text.
    EXPECT_EQ(fromClient[0].rfind("Korvaldimex Client 6.0.2 starting", 0), 0u);
    EXPECT_EQ(fromClient[1].rfind("Client OS is ", 0), 0u);
    EXPECT_EQ(fromClient[2], "Using config at /tmp/home/.kxui");
    EXPECT_EQ(fromClient[3], "Administrator mode");
    EXPECT_EQ(fromClient[4], "IPC available at /tmp/kxclient");
    // The notice must appear exactly once, even though the client may log it from a signal path.
    EXPECT_EQ(std::count(fromClient.begin(), fromClient.end(), "Caught SIGTERM, shutting down client"), 1);
}

TEST(ClientProcess, RepeatedSigtermWhileShuttingDownIsHarmless) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = kxtest::startForeground(box);
    // Five signals back to back: the later ones arrive while shutdown is already under way and
    // must neither crash nor stall the exit.
    for (int i = 0; i < 5; ++i) p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
}

TEST(ClientProcess, AutoFindOffIsStoredInAPrivateConfigFile) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    {
        // -e turns automatic finding off, and the client stores that setting in the per-user file.
        kxtest::Process p = kxtest::startForeground(box, {"-e"});
        p.signal(SIGTERM);
        kxtest::expectCleanExit(p);
    }
    const std::string config = box.readFile("/tmp/home/.kxui");
    EXPECT_NE(config.find("[General]"), std::string::npos) << config;
    EXPECT_NE(config.find("AutoFind=0"), std::string::npos) << config;
    struct stat st;
    ASSERT_EQ(stat(box.path("/tmp/home/.kxui").c_str(), &st), 0);
    // Only the owner may read or write the stored settings.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A later run without -e leaves it off.
    box.writeFile("/tmp/client.log", "");
    kxtest::Process p = kxtest::startForeground(box);
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
    EXPECT_NE(box.readFile("/tmp/home/.kxui").find("AutoFind=0"), std::string::npos);
}

TEST(ClientProcess, ConfigurationIsFoundInOrder) {
    KX_SKIP_WITHOUT_SANDBOX();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool besideExe;
        const char* expected;
    };
    // Each case names its options, whether a kxui.ini sits beside the executable, and the log line
    // that says which file was chosen. The first case puts a file beside the executable and still
    // expects -c to win.
    const Case cases[] = {
        {"option c relative", {"-c", "rel/../rel/dir/my.ini"}, true, "Using config at /tmp/rel/dir/my.ini"},
        {"option c absolute", {"--config=/tmp/other.ini"}, false, "Using config at /tmp/other.ini"},
        {"beside the executable", {}, true, "Found config in executable path, using /run/kxtest/bin/kxui.ini"},
        {"per-user file", {}, false, "Using config at /tmp/home/.kxui"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // The directory of the relative -c path must exist so that the file can be written there;
        // rel/../rel/dir is expected to collapse to /tmp/rel/dir.
        box.makeDirs("/tmp/rel/dir");
        if (c.besideExe) box.writeFile("/run/kxtest/bin/kxui.ini", "[General]\nAdminMode=0\n");
        kxtest::Process p = box.spawn([&] {
            // Passing -e in every case makes the client write AutoFind=0, which then shows on disk
            // which file it used.
            std::vector<std::string> args = {client, "-l", "/tmp/client.log", "-e"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return args;
        }());
        ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available")) << p.stderrText();
        p.signal(SIGTERM);
        kxtest::expectCleanExit(p);
        const std::string log = box.readFile("/tmp/client.log");
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        // The chosen file is the one written (-e stores AutoFind).
        const std::string used = std::string(c.expected).substr(std::string(c.expected).rfind(' ') + 1);
        EXPECT_NE(box.readFile(used).find("AutoFind=0"), std::string::npos) << used;
        // AdminMode=0 in the file beside the executable is honoured.
        EXPECT_EQ(log.find("Administrator mode") == std::string::npos, c.besideExe && c.args.empty());
    }
}

// Run as root, the client reads hooks that it runs as root from its
// settings file: like sudo with a sudoers file, it refuses a file that
// another user could change (through the file itself, a directory above
// it, or where a link leads), says which and what to change, and exits 1.
TEST(ClientProcess, RootRefusesSettingsFilesOthersCanChange) {
    KX_SKIP_WITHOUT_SANDBOX();
    // The cases chown files to another user and run the client as root, so the test itself must
    // run as root.
    ASSERT_EQ(geteuid(), 0u);
    struct Case {
        const char* name;
        std::function<void(const Sandbox&)> prepare;
        const char* config;
        const char* said;  // empty: it starts
    };
    // lchown changes the file or link itself, never what a link leads to. A group of -1 leaves the
    // group unchanged.
    const auto chownTo = [](const Sandbox& box, const char* inside, uid_t uid) {
        ASSERT_EQ(lchown(box.path(inside).c_str(), uid, static_cast<gid_t>(-1)), 0) << inside;
    };
    // The first four cases must start: a private file, a world-readable file, a file not yet made
    // in a root-owned directory, and a file in a sticky world-writable directory. Each later case
    // must name the offending path, the problem with its mode or owner, and the command that
    // removes it.
    const Case cases[] = {
        {"private file", [](const Sandbox& b) { b.writeFile("/tmp/cfg/my.ini", "", 0600); }, "/tmp/cfg/my.ini", ""},
        {"readable by all", [](const Sandbox& b) { b.writeFile("/tmp/cfg/my.ini", "", 0644); }, "/tmp/cfg/my.ini", ""},
        {"not made yet", [](const Sandbox& b) { b.makeDirs("/tmp/cfg", 0755); }, "/tmp/cfg/my.ini", ""},
        {"in a sticky directory",
         [](const Sandbox& b) {
             b.makeDirs("/tmp/cfg", 0755);
             // Mode 01777 is write-for-all plus the sticky bit, like /tmp: others may add files
             // there but not replace or remove root's file, so the directory is accepted.
             ASSERT_EQ(chmod(b.path("/tmp/cfg").c_str(), 01777), 0);
             b.writeFile("/tmp/cfg/my.ini", "", 0600);
         },
         "/tmp/cfg/my.ini", ""},
        {"writable by all", [](const Sandbox& b) { b.writeFile("/tmp/cfg/my.ini", "", 0666); }, "/tmp/cfg/my.ini",
         "/tmp/cfg/my.ini is writable by every user (mode 0666): chmod go-w /tmp/cfg/my.ini"},
        {"writable by its group", [](const Sandbox& b) { b.writeFile("/tmp/cfg/my.ini", "", 0620); }, "/tmp/cfg/my.ini",
         "/tmp/cfg/my.ini is writable by its group (mode 0620): chmod go-w /tmp/cfg/my.ini"},
        {"another user's",
         [&](const Sandbox& b) {
             b.writeFile("/tmp/cfg/my.ini", "", 0600);
             chownTo(b, "/tmp/cfg/my.ini", 1234);
         },
         "/tmp/cfg/my.ini", "/tmp/cfg/my.ini is owned by user 1234, not root: chown root /tmp/cfg/my.ini"},
        {"in a directory others may write",
         [](const Sandbox& b) {
             b.writeFile("/tmp/cfg/my.ini", "", 0600);
             ASSERT_EQ(chmod(b.path("/tmp/cfg").c_str(), 0777), 0);
         },
         "/tmp/cfg/my.ini", "/tmp/cfg is writable by every user (mode 0777): chmod go-w /tmp/cfg"},
        {"not made yet, in another user's directory",
         [&](const Sandbox& b) {
             b.makeDirs("/tmp/cfg", 0755);
             chownTo(b, "/tmp/cfg", 1234);
         },
         "/tmp/cfg/my.ini", "/tmp/cfg is owned by user 1234, not root: chown root /tmp/cfg"},
        {"a link to a file in an open directory",
         [](const Sandbox& b) {
             b.writeFile("/tmp/open/real.ini", "", 0600);
             ASSERT_EQ(chmod(b.path("/tmp/open").c_str(), 0777), 0);
             b.makeDirs("/tmp/cfg", 0755);
             // The link itself lies in a root-owned 0755 directory, and the refusal must name the
             // open directory of the file it leads to.
             ASSERT_EQ(symlink("/tmp/open/real.ini", b.path("/tmp/cfg/my.ini").c_str()), 0);
         },
         "/tmp/cfg/my.ini", "/tmp/open is writable by every user (mode 0777): chmod go-w /tmp/open"},
        {"the per-user file, writable by all", [](const Sandbox& b) { b.writeFile("/tmp/home/.kxui", "", 0666); },
         nullptr, "/tmp/home/.kxui is writable by every user (mode 0666): chmod go-w /tmp/home/.kxui"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        c.prepare(box);
        std::vector<std::string> args = {client, "-l", "/tmp/client.log", "-e"};
        if (c.config) args.insert(args.end(), {"-c", c.config});
        // An empty expected message means the client must start and reach its serving state.
        if (*c.said == '\0') {
            kxtest::Process p = box.spawn(args);
            ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available")) << p.stderrText();
            p.signal(SIGTERM);
            kxtest::expectCleanExit(p);
            continue;
        }
        const kxtest::RunResult r = box.run(args, kxtest::scaled(20s));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // A case without -c falls back on the per-user file, which the message must then name.
        const std::string file = c.config ? c.config : "/tmp/home/.kxui";
        EXPECT_NE(r.err.find("Configuration " + file + ": as root the client uses no settings file"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string log = box.readFile("/tmp/client.log");
        EXPECT_NE(log.find(std::string("ERROR :Configuration ") + file), std::string::npos) << log;
        EXPECT_EQ(log.find("IPC available"), std::string::npos) << log;
        // Nothing was written to the file either.
        if (c.config && box.exists(c.config)) {
            EXPECT_EQ(box.readFile(c.config), "");
        }
    }
}

TEST(ClientProcess, LogFileThatCannotBeOpenedGoesToStandardError) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::Process p = box.spawn({client, "-l", "/tmp/missing/dir/client.log"});
    // Waits until the failure has been reported before stopping the client, so the text is sure to
    // be on standard error.
    ASSERT_TRUE(kxtest::waitUntil([&] { return p.stderrText().find("cannot be opened") != std::string::npos; }, 20s))
        << p.stderrText();
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
    const std::string err = p.stderrText();
    // When the log file cannot be opened, log lines go to standard error in the file's own format,
    // level tag included.
    EXPECT_NE(err.find("INFO  :Korvaldimex Client 6.0.2 starting"), std::string::npos) << err;
    // A user message is logged at message level, whatever its icon.
    EXPECT_NE(err.find("INFO  :The log file /tmp/missing/dir/client.log cannot be opened (2)"), std::string::npos)
        << err;
}

TEST(ClientProcess, EmptyLogOptionKeepsRecordsInMemory) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    kxtest::SyslogSink syslogSink(box);
    kxtest::Process p = box.spawn({client, "-l", ""});
    // Up and serving: its local command socket is there.
    ASSERT_TRUE(kxtest::waitUntil([&] { return box.exists("/tmp/kxclient_ipc/socket"); }, 20s)) << p.stderrText();
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
    // With -l given an empty value, nothing reaches standard output or standard error.
    EXPECT_EQ(p.stdoutText(), "");
    EXPECT_EQ(p.stderrText(), "");
    // Every record the sink saw must be the shutdown notice, so no start-up line reached the
    // system log.
    for (const auto& r : syslogSink.records()) EXPECT_EQ(r.message, "Caught SIGTERM, shutting down client");
}

TEST(ClientProcess, DaemonWritesPidFileUsesNullDescriptorsAndCleansUp) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    // -n starts a daemon. The starting process exits 0 only after the daemon has started.
    kxtest::RunResult parent = box.run({client, "-n", "-l", "/tmp/client.log"}, 20s);
    ASSERT_EQ(parent.exitCode, 0) << parent.err;
    // The daemon is not a child of the test, so it is reached through the pid in its pid file.
    const std::optional<pid_t> pid = box.waitForPidFile("/var/run/kxclient.pid", 20s);
    ASSERT_TRUE(pid);
    kxtest::Process daemon = box.adopt(*pid);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "Korvaldimex Client is running as a service"));

    EXPECT_EQ(box.readFile("/var/run/kxclient.pid"), std::to_string(*pid));  // no line break
    // Standard input, output and error must all point at /dev/null.
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << "fd " << fd;
    }
    const std::string status = box.readFile("/proc/" + std::to_string(*pid) + "/status");
    // The daemon runs with umask 022 and its working directory at the root, which this and the
    // next check confirm through /proc.
    EXPECT_NE(status.find("Umask:\t0022"), std::string::npos) << status;
    char cwd[256] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(*pid) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/");

    daemon.signal(SIGTERM);
    kxtest::expectCleanExit(daemon);
    // A clean exit removes the pid file.
    EXPECT_FALSE(box.exists("/var/run/kxclient.pid"));
}

// The starting process waits for the daemon's start and ends as it did.
TEST(ClientProcess, DaemonThatFailsToStartLogsWhyAndRemovesItsPidFile) {
    KX_SKIP_WITHOUT_SANDBOX();
    // VhciLayout::None gives the sandbox no vhci_hcd controller, so the driver cannot be loaded.
    Sandbox box(kxtest::SandboxOptions{kxtest::VhciLayout::None, {}, true});
    kxtest::RunResult parent = box.run({client, "-n", "-l", "/tmp/client.log"}, 20s);
    // The starting process waits for the daemon's start and exits 1 with the daemon's reason on
    // its own standard error.
    EXPECT_EQ(parent.exitCode, 1) << parent.err;
    EXPECT_NE(parent.err.find("Korvaldimex Client cannot start: the kernel's USB/IP host controller vhci_hcd"),
              std::string::npos)
        << parent.err;
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "Error preloading client driver"));
    // The daemon ends by itself; its pid file goes with it.
    EXPECT_TRUE(kxtest::waitUntil([&] { return !box.exists("/var/run/kxclient.pid"); }, 20s));
    EXPECT_NE(box.readFile("/tmp/client.log").find("ERROR :Error preloading client driver, "), std::string::npos);
    // The modprobe log shows the client tried to load vhci-hcd before it gave up.
    EXPECT_NE(box.readFile(Sandbox::modprobeLog).find("vhci-hcd"), std::string::npos);
}

TEST(ClientProcess, ForegroundWithoutDriverFailsAndSaysSo) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box(kxtest::SandboxOptions{kxtest::VhciLayout::None, {}, true});
    kxtest::RunResult r = box.run({client, "-l", "/tmp/client.log"}, 20s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Standard error holds exactly this one line, naming the kernel option and the module to
    // provide.
    EXPECT_EQ(r.err,
              "Korvaldimex Client cannot start: the kernel's USB/IP host controller vhci_hcd is not there and could "
              "not be loaded (kernel option CONFIG_USBIP_VHCI_HCD, module vhci-hcd)\n");
    EXPECT_NE(box.readFile("/tmp/client.log").find("ERROR :Error preloading client driver, "), std::string::npos);
}

// Kernel modules are code for the kernel: they are taken only from a
// directory that root owns and nobody else may write, and never through a
// link. None of these cases reaches init_module: the host's kernel is never
// asked to load anything.
TEST(ClientProcess, KernelModulesOnlyFromTrustedDirectories) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box(kxtest::SandboxOptions{kxtest::VhciLayout::None, {}, true});
    struct Case {
        const char* dir;
        mode_t mode;
        bool linkCore;  // usbip-core.ko is a symbolic link
        const char* expected;
    };
    // Each case is a module directory. The 0777 and 0775 directories are refused for their mode; a
    // 0755 directory with an empty core module fails on its size; a core module that is a link
    // fails to load with error 40.
    const Case cases[] = {
        {"/tmp/mods-open", 0777, false,
         "Not loading kernel modules from /tmp/mods-open: the directory must belong to root"},
        {"/tmp/mods-group", 0775, false, "Not loading kernel modules from /tmp/mods-group"},
        {"/tmp/mods-empty", 0755, false, "Error, zero byte usbip-core.ko, its probably corrupt"},
        {"/tmp/mods-link", 0755, true, "Failed to load driver usbip-core.ko, 40 ("},
    };
    for (const Case& c : cases) {
        // The explicit chmod makes the mode exact, group and other write bits included, whatever
        // makeDirs left.
        box.makeDirs(c.dir, c.mode);
        ASSERT_EQ(chmod(box.path(c.dir).c_str(), c.mode), 0);
        if (c.linkCore) box.writeFile("/tmp/elsewhere.ko", "");
        if (c.linkCore)
            ASSERT_EQ(symlink("/tmp/elsewhere.ko", box.path(std::string(c.dir) + "/usbip-core.ko").c_str()), 0);
        else
            box.writeFile(std::string(c.dir) + "/usbip-core.ko", "");
        box.writeFile(std::string(c.dir) + "/vhci-hcd.ko", "");
        kxtest::SpawnOptions options;
        // The client is run from the module directory, and the expected messages name that
        // directory.
        options.cwd = c.dir;
        kxtest::RunResult r = box.run({client, "-l", "/tmp/client.log"}, 20s, options);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.dir << ": " << r.err;
        EXPECT_NE(box.readFile("/tmp/client.log").find(c.expected), std::string::npos) << c.dir;
        // An empty core module in an accepted directory is also reported as unreadable.
        if (c.mode == 0755 && !c.linkCore) {
            EXPECT_NE(r.err.find("Cannot read 'usbip-core.ko'"), std::string::npos) << r.err;
        }
    }
}

TEST(ClientProcess, ControllerAccessTestFollowsTheKernelLayout) {
    KX_SKIP_WITHOUT_SANDBOX();
    // Only the old controller directory on a current kernel: a normal user
    // is told to use sudo; the new one is accepted.
    struct Case {
        kxtest::VhciLayout layout;
        bool accepted;
    };
    for (const Case c : {Case{kxtest::VhciLayout::Old, false}, Case{kxtest::VhciLayout::New, true}}) {
        Sandbox box(kxtest::SandboxOptions{c.layout, {}, true});
        const std::string dir = Sandbox::vhciDir(c.layout);
        // The controller files are opened to all users, so that only the directory layout decides
        // whether access is accepted.
        for (const char* f : {"/attach", "/detach"}) ASSERT_EQ(chmod(box.path(dir + f).c_str(), 0666), 0);
        // The home directory is opened so that user 65534 can write its settings there.
        ASSERT_EQ(chmod(box.path("/tmp/home").c_str(), 0777), 0);
        // setpriv runs the client as uid and gid 65534 with no supplementary groups, an
        // unprivileged user.
        kxtest::Process p = box.spawn(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", client, "-l", "/tmp/client.log"});
        int status = 0;
        if (c.accepted) {
            EXPECT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available")) << p.stderrText();
            p.signal(SIGTERM);
            kxtest::expectCleanExit(p);
        } else {
            // The refused client exits by itself. Its status is not checked, only the message it
            // prints.
            ASSERT_TRUE(p.waitExit(status, 20s));
            EXPECT_NE(p.stderrText().find("Please run with sudo"), std::string::npos) << p.stderrText();
        }
    }
}

TEST(ClientProcess, ControlClientWithoutRunningClient) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    // With no client running, -t cannot reach the local socket: the exit code is 2 and the reason
    // goes to standard output.
    kxtest::RunResult r = box.run({client, "-t", "LIST"}, 20s);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the client is "
                         "already running before calling the IPC\n"),
              std::string::npos)
        << r.out;

    // -r sends the same text to the reply file instead, leaving standard output empty.
    r = box.run({client, "-t", "HELP", "-r", "/tmp/reply.txt"}, 20s);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(box.readFile("/tmp/reply.txt").find("Make sure the client is already running before calling the IPC\n"),
              std::string::npos);
}

// The help exits 0; an unknown option or one without its value is a start
// that failed.
TEST(ClientProcess, HelpAndBadOptionsPrintUsage) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    const struct {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {{{client, "-h"}, 0}, {{client, "--bogus"}, 1}, {{client, "-t"}, 1}};
    for (const auto& c : cases) {
        kxtest::RunResult r = box.run(c.args, 20s);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
        // The usage text may go to either stream, so both are searched.
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find("Korvaldimex Client 6.0.2, Use USB devices over a network"), std::string::npos) << text;
        for (const char* option :
             {"--config=<str>", "configuration file to use", "Issue command to running client",
              "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]",
              "When used with argument t, redirect output to file instead of console",
              "log file to write (\"OSEventLog\"=syslog)", "run as a daemon"})
            EXPECT_NE(text.find(option), std::string::npos) << option;
        EXPECT_EQ(text.find("-m"), std::string::npos);  // the hidden switch stays hidden
    }
    EXPECT_FALSE(box.exists("/tmp/home/.kxui"));  // nothing started
}

// Every start that fails ends with status 1 and says why on standard error,
// nothing on standard output: what a service manager or script sees. A
// start handed over to the client already running (told to show itself) is
// no failure.
TEST(ClientProcess, FailedStartsExitOneAndSayWhyOnStandardError) {
    KX_SKIP_WITHOUT_SANDBOX();
    using kxtest::VhciLayout;
    enum class Running { none, foreground, daemon };
    const std::string noDriver = "Korvaldimex Client cannot start: the kernel's USB/IP host controller vhci_hcd";
    struct Case {
        const char* name;
        VhciLayout vhci;
        Running running;
        std::vector<std::string> args;  // after the program
        bool asNobody;
        int exitCode;
        std::string said;  // on standard error; empty: nothing
    };
    // Each case sets the controller layout, what is already running, the arguments, whether to run
    // as user 65534, the exit code and the text expected on standard error. Only the last case,
    // handed to the client running in the foreground, exits 0 and prints nothing.
    const Case cases[] = {
        {"unknown option", VhciLayout::New, Running::none, {"--bogus"}, false, 1, "Unknown long option 'bogus'"},
        {"option without its value", VhciLayout::New, Running::none, {"-c"}, false, 1, "Option 'c' requires a value"},
        {"no vhci_hcd", VhciLayout::None, Running::none, {"-l", "/tmp/client.log"}, false, 1, noDriver},
        {"no vhci_hcd, as a daemon",
         VhciLayout::None,
         Running::none,
         {"-n", "-l", "/tmp/client.log"},
         false,
         1,
         noDriver},
        {"not root", VhciLayout::Old, Running::none, {"-l", "/tmp/client.log"}, true, 1, "Please run with sudo\n"},
        {"not root, as a daemon",
         VhciLayout::Old,
         Running::none,
         {"-n", "-l", "/tmp/client.log"},
         true,
         1,
         "Please run with sudo\n"},
        {"beside a client running as a service",
         VhciLayout::New,
         Running::daemon,
         {"-l", "/tmp/second.log"},
         false,
         1,
         "Korvaldimex Client is currently running as a service, run:\n"},
        {"a daemon beside a running client",
         VhciLayout::New,
         Running::foreground,
         {"-n", "-l", "/tmp/second.log"},
         false,
         1,
         "An instance of Korvaldimex Client service is already running!"},
        {"handed over to the client in the foreground",
         VhciLayout::New,
         Running::foreground,
         {"-l", "/tmp/second.log"},
         false,
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box(kxtest::SandboxOptions{c.vhci, {}, true});
        kxtest::Process running;
        if (c.running == Running::foreground) running = kxtest::startForeground(box);
        // A daemon is started with -n and reached through its pid file, so that it can be stopped
        // at the end of the case.
        if (c.running == Running::daemon) {
            const kxtest::RunResult started = box.run({client, "-n", "-l", "/tmp/client.log"}, 20s);
            ASSERT_EQ(started.exitCode, 0) << started.err;
            const std::optional<pid_t> pid = box.waitForPidFile("/var/run/kxclient.pid", 20s);
            ASSERT_TRUE(pid);
            running = box.adopt(*pid);
        }
        std::vector<std::string> args = {client};
        // As in the controller test, the controller files and the home directory are opened to
        // all, so only the missing root rights refuse the start.
        if (c.asNobody) {
            for (const char* f : {"/attach", "/detach"})
                ASSERT_EQ(chmod(box.path(Sandbox::vhciDir(c.vhci) + f).c_str(), 0666), 0);
            ASSERT_EQ(chmod(box.path("/tmp/home").c_str(), 0777), 0);
            args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", client};
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const kxtest::RunResult r = box.run(args, kxtest::scaled(20s));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.said.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The two option-parsing failures are exempt from the empty-output check because they
        // print the usage text, which may go to standard output.
        if (c.exitCode != 0 && c.args.front() != "--bogus" && c.args.front() != "-c") {
            EXPECT_EQ(r.out, "");
        }
        // Whatever was started for the case is stopped cleanly before the next case's sandbox.
        if (running.valid()) {
            running.signal(SIGTERM);
            kxtest::expectCleanExit(running);
        }
    }
}

// A settings file that cannot be written: the start says so, naming it and
// why, and no command that would change a setting claims to have done it.
TEST(ClientProcess, UnwritableSettingsAreSaidAtStartAndNotAnsweredOk) {
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    // The settings path lies in a directory that does not exist, so every save fails.
    kxtest::Process p = kxtest::startForeground(box, {"-c", "/tmp/missing/dir/my.ini"});
    const std::string problem = "cannot write settings to \"/tmp/missing/dir/my.ini\": No such file or directory";
    // Each of these commands would change a setting. Each must answer FAILED with the start's
    // reason and exit 1.
    for (const char* command :
         {"CONFIG_WRITE_STRING,/Transport/PingTimeout,20", "CONFIG_WRITE_BOOL,/General/AutoFind,0",
          "CONFIG_WRITE_INT,/Transport/PingInterval,4,0", "MANUAL HUB ADD,10.0.0.1:7575", "AUTO USE ALL", "REVERSE ON",
          "SSLREVERSE OFF", "AUTOFIND"}) {
        SCOPED_TRACE(command);
        const kxtest::RunResult r = box.run({client, "-t", command}, 20s);
        EXPECT_EQ(r.out, "FAILED: " + problem + "\n");
        EXPECT_EQ(r.exitCode, 1);
    }
    // Reads still answer: the read returns 10, not the 20 that the failed write above asked for.
    EXPECT_EQ(box.run({client, "-t", "CONFIG_READ_INT,/Transport/PingTimeout,10"}, 20s).out, "10\n");
    // The hub that MANUAL HUB ADD asked for is not listed.
    EXPECT_EQ(box.run({client, "-t", "MANUAL HUB LIST"}, 20s).out, "\n");
    p.signal(SIGTERM);
    kxtest::expectCleanExit(p);
    // The client never creates the missing directory.
    EXPECT_FALSE(box.exists("/tmp/missing"));
    const std::string log = box.readFile("/tmp/client.log");
    // The start warns exactly once, giving the same reason the commands answer with.
    EXPECT_EQ(kxtest::countOf(log, "WARN  :Settings changes will not be saved: " + problem + "\n"), 1) << log;
    EXPECT_EQ(log.find("can't open user configuration file"), std::string::npos) << log;
}

}  // namespace
