// Runs the real client executable, unchanged and with its fixed system paths,
// inside a private mount and network namespace, so whole-program tests need
// no hooks in the product and may run in parallel.
//
//     KX_SKIP_WITHOUT_SANDBOX();                     // not root: skip
//     kxtest::Sandbox box;                           // vhci_hcd stand-in, new layout
//     kxtest::SyslogSink log(box);                   // receives the client's syslog()
//     box.writeFile("/tmp/home/.kxui", "...");       // its configuration
//     kxtest::RunResult r = box.run({"kxclient", "-n"}, 5s);     // starts a daemon
//     std::optional<pid_t> pid = box.waitForPidFile("/var/run/kxclient.pid", 5s);
//     kxtest::Process daemon = box.adopt(*pid);
//     r = box.run({"kxclient", "-t", "some command"}, 5s);
//     daemon.signal(SIGTERM);
//     int status = 0;
//     ASSERT_TRUE(daemon.waitExit(status, 5s));
//     auto line = log.waitFor([](const kxtest::SyslogRecord& rec) { ... }, 2s);
//
// Inside, "/" is a private copy of the host's mount tree in which /run (and so
// /var/run), /tmp, /dev, /sys/bus/platform/drivers and /sys/devices/platform
// are fresh, so each sandbox starts with its own empty state:
//   - the client is a copy at /run/kxtest/bin/kxclient, so "kxui.ini beside the
//     executable" is /run/kxtest/bin/kxui.ini and belongs to this sandbox;
//   - HOME is /tmp/home; /tmp holds nothing else at start;
//   - /dev has only null, zero, full, random, urandom, tty, pts, ptmx, shm
//     and the fd links; /dev/log exists while a SyslogSink is bound, and there is no
//     /dev/console, so LOG_CONS output goes nowhere;
//   - the vhci_hcd driver directory and controller files are plain files
//     (see VhciLayout); the test reads what the client wrote to "attach";
//   - the network has only "lo", and it is up;
//   - modprobe is a stub first on PATH (/run/kxtest/sbin/modprobe) that appends
//     its arguments to /run/kxtest/modprobe.log and fails, so nothing reaches
//     the host's kernel. A test may rewrite it to act differently.
//
// The test process reaches those files through path(inside), which maps a
// path inside to /proc/<holder>/root/..., following the sandbox's symbolic
// links within the sandbox (/var/run -> /run is absolute).
//
// Processes started by spawn() are children of the test process. The test
// process is made a child subreaper, so a daemon whose parent exits becomes
// its child as well: adopt() it to signal it and read its exit status.
// Children are only ever reaped by their own pid. Destroying the Sandbox kills
// and reaps every process still inside it; if the test process dies, the
// holder kills them instead. The holder dies with the thread that created the
// Sandbox, so create it on the thread that runs the test.
//
// Every time-out given here (not the collecting time of records()) is
// stretched by kxtest::timeScale().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kxtest {

// Why a sandbox cannot be made here (not root, namespaces not allowed), or
// nothing when it can. Checked once per process.
std::optional<std::string> sandboxSkipReason();

#define KX_SKIP_WITHOUT_SANDBOX()                                                              \
    do {                                                                                       \
        if (const auto kxSkipReason_ = ::kxtest::sandboxSkipReason())                          \
            GTEST_SKIP() << "needs a private mount and network namespace: " << *kxSkipReason_; \
    } while (0)

// "exited with 3", "killed by signal 9 (Killed)" - for assertion messages.
std::string describeStatus(int waitStatus);

enum class VhciLayout {
    None,  // empty driver directory: no vhci_hcd is loaded
    New,   // vhci_hcd.0 with the hub column and ports 0000-0015 (kernel 4.13 on)
    Old,   // vhci_hcd without the hub column, ports 0000-0007 (older kernels)
};

struct SandboxOptions {
    VhciLayout vhci = VhciLayout::New;
    // Copied to Sandbox::clientPath; empty copies nothing. Defaults to the
    // client built with the tests.
    std::string clientBinary;
    bool copyClient = true;
};

struct SpawnOptions {
    std::string cwd = "/tmp";
    // Extra "NAME=value" entries; they replace defaults of the same name.
    std::vector<std::string> env;
    // Fed on standard input; without it stdin is /dev/null.
    std::optional<std::string> stdinText;
};

// A child of the test process. Killed and reaped on destruction if it is
// still running and still a child.
class Process {
public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    bool reaped() const { return reaped_; }

    // Waits up to `timeout` for the process to end and reaps it. `status` is
    // the raw wait status (WIFEXITED/WEXITSTATUS, describeStatus). Once
    // reaped, returns the same status again at once.
    bool waitExit(int& status, std::chrono::milliseconds timeout);
    // Sends `sig` if the process is still an unreaped child.
    bool signal(int sig);

    // What it wrote so far (empty for an adopted process).
    std::string stdoutText() const;
    std::string stderrText() const;

private:
    friend class Sandbox;
    void release();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int outFd_ = -1;
    int errFd_ = -1;
};

struct RunResult {
    int status = -1;    // raw wait status; -1 when it did not end in time
    int exitCode = -1;  // exit status, or -1 when killed by a signal or timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

class Sandbox {
public:
    static constexpr const char* clientPath = "/run/kxtest/bin/kxclient";
    static constexpr const char* clientDir = "/run/kxtest/bin";
    static constexpr const char* home = "/tmp/home";
    static constexpr const char* modprobeLog = "/run/kxtest/modprobe.log";

    // Throws std::runtime_error when the sandbox cannot be made within 20 s.
    explicit Sandbox(const SandboxOptions& options = SandboxOptions());
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    pid_t holderPid() const { return holder_; }

    // The host path of `inside` (an absolute path inside the sandbox).
    std::string path(const std::string& inside) const;
    // Writes `text` (creating missing parent directories), then sets `mode`;
    // an existing file keeps its inode. Throws on failure.
    void writeFile(const std::string& inside, const std::string& text, mode_t mode = 0644) const;
    // The whole file; empty when it cannot be read.
    std::string readFile(const std::string& inside) const;
    bool exists(const std::string& inside) const;
    bool isSymlink(const std::string& inside) const;
    // Sorted names in a directory, without "." and "..".
    std::vector<std::string> list(const std::string& inside) const;
    void makeDirs(const std::string& inside, mode_t mode = 0755) const;

    // (Re)creates the vhci_hcd stand-in, e.g. to act as if modprobe loaded it.
    void installVhci(VhciLayout layout) const;
    static std::string vhciStatusText(VhciLayout layout);
    // The controller directory inside ("/sys/devices/platform/vhci_hcd.0").
    static std::string vhciDir(VhciLayout layout);

    // Starts args[0] inside the sandbox: "kxclient" means clientPath (and
    // argv[0] becomes clientPath), an absolute path is run as is, any other
    // name is looked up on PATH. Environment: PATH, HOME and options.env.
    // Throws if it cannot be started.
    Process spawn(const std::vector<std::string>& args, const SpawnOptions& options = SpawnOptions()) const;
    // spawn() and wait; a process still running at `timeout` is killed.
    RunResult run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  const SpawnOptions& options = SpawnOptions()) const;

    // Takes over a child of the test process that no Process owns: a daemon
    // whose parent exited, or one the test forked itself. Waits up to
    // `timeout` for the reparenting; throws when `pid` does not become a child.
    Process adopt(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The pid written in a pid file, once it holds a whole number.
    std::optional<pid_t> waitForPidFile(const std::string& inside, std::chrono::milliseconds timeout) const;

    int netNamespaceFd() const { return netFd_; }

private:
    std::string resolve(const std::string& inside) const;
    void killEverythingInside();

    pid_t holder_ = -1;
    int mntFd_ = -1;
    int netFd_ = -1;
    std::string mntId_;  // "mnt:[...]" of the sandbox's mount namespace
    std::string root_;   // "/proc/<holder>/root"
};

struct SyslogRecord {
    int priority = -1;    // the whole <N>: facility * 8 + severity
    std::string ident;    // "Korvaldimex Client", without any "[pid]"
    pid_t pid = -1;       // from "ident[pid]:", else -1
    std::string message;  // without trailing newlines
    std::string raw;      // the datagram as received
};

// A /dev/log for the sandbox: a datagram socket bound at path("/dev/log").
// Without threads: datagrams are collected whenever records() or waitFor()
// is called. The socket is made in the sandbox's network namespace, where the
// holder raised net.unix.max_dgram_qlen, so a few hundred messages queue
// before a sender would block; collect regularly in chatty tests.
class SyslogSink {
public:
    explicit SyslogSink(const Sandbox& box, const std::string& inside = "/dev/log");
    ~SyslogSink();
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    // Everything received so far, after collecting for `waitFor` more
    // (records a process sent before it ended are all there with 0).
    std::vector<SyslogRecord> records(std::chrono::milliseconds waitFor = std::chrono::milliseconds(0));
    // The first record (received before or within `timeout`) that `match` accepts.
    std::optional<SyslogRecord> waitFor(const std::function<bool(const SyslogRecord&)>& match,
                                        std::chrono::milliseconds timeout);
    std::optional<SyslogRecord> waitForMessage(const std::string& part, std::chrono::milliseconds timeout);
    void clear() { kept_.clear(); }

    // "<9>Dec 14 10:43:22 Korvaldimex Client: text"; the timestamp is optional.
    static std::optional<SyslogRecord> parse(const std::string& datagram);

private:
    void drain();

    int fd_ = -1;
    std::string hostPath_;
    dev_t dev_ = 0;  // identify our socket file when removing it
    ino_t ino_ = 0;
    std::vector<SyslogRecord> kept_;
};

}  // namespace kxtest
