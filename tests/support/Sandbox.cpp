/*
 * Builds per-test Linux sandboxes for running the client. A forked holder process unshares a mount
 * and a network namespace, lays tmpfs over /run, /tmp, /dev and parts of /sys, copies the client
 * in, covers modprobe with a logging stub, reports each setup step over a pipe, and then waits for
 * the test process to die. Sandbox keeps the holder's pid and namespace descriptors and reaches
 * the inside through /proc/<holder>/root, resolving symlinks against the sandbox root. spawn forks
 * children that join those namespaces, capture output in memfds and report a failed setup step or
 * exec over a close-on-exec pipe; Process owns such a child. SyslogSink binds a datagram socket
 * inside the sandbox and parses what arrives.
 */
#include "support/Sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/TimeScale.h"

// The spawned child assigns environ before execvp, so both the PATH search and the new program's
// environment come from the built list.
extern char** environ;

namespace kxtest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both timeouts pass through scaled() before use; this one bounds waiting for a setup report.
constexpr milliseconds kReadyTimeout{20000};
// Bounds each reap of a killed or finished process, also after scaling.
constexpr milliseconds kReapTimeout{10000};

// Empty without a compiled-in path, in which case the constructor passes no client and the holder
// copies nothing.
std::string builtClient() {
#ifdef KX_CLIENT_BINARY
    return KX_CLIENT_BINARY;
#else
    return std::string();
#endif
}

// Produces "what: strerror text", the form of every error message thrown here.
std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The default `err` is read from errno at the call, so callers that make other calls first pass
// the saved value.
[[noreturn]] void fail(const std::string& what, int err = errno) { throw std::runtime_error(errnoText(what, err)); }

// Descriptors handed to a child must not land on 0-2, which it replaces.
int aboveStdio(int fd) {
    // For 0-2, duplicates to the lowest free descriptor from 3 up (marked close-on-exec) and
    // closes the original. errno is restored around close so a failed dup reports its own error.
    // Negative input passes through unchanged, so callers check once.
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(fd);
    errno = err;
    return moved;
}

// Throws when memfd_create or the move above stdio fails.
int makeMemFd(const char* name) {
    const int fd = aboveStdio(memfd_create(name, MFD_CLOEXEC));
    if (fd < 0) fail("memfd_create");
    return fd;
}

// pread from offset 0 ignores the shared file offset, which the child's writes through the dup2'd
// descriptor left at the end. Returns empty for -1 and stops at EOF or the first error.
std::string readWholeFd(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buf[8192];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

// Resetting to -1 makes a second call, as from release() followed by the destructor, a no-op.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void sleepFor(milliseconds d) { std::this_thread::sleep_for(d); }

// Waits for `fd` to become readable; false on timeout.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        // The remaining time is recomputed each pass, so an EINTR does not stretch the wait; a
        // past deadline clamps to 0, which polls once.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
        // poll also counts POLLHUP as ready, so a closed writer wakes the reader and readReport
        // sees EOF.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reaps exactly `pid`, polling until `deadline`.
bool reapBy(pid_t pid, int& status, Clock::time_point deadline) {
    // Pauses grow 1, 2, 4, 8, then 10 ms. One waitpid happens even when the deadline has passed,
    // and ECHILD (not our child, or reaped already) gives false at once.
    milliseconds pause{1};
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        sleepFor(pause);
        pause = std::min(pause * 2, milliseconds(10));
    }
}

// True while `pid` is a child of this process that nobody has reaped.
bool isUnreapedChild(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, and with WNOHANG a still running child also returns 0.
    // The result is true for a running or zombie child and false with ECHILD once it is reaped or
    // was never ours.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Empty components are dropped while "." and ".." are kept. For example, "/a//b/" gives {"a",
// "b"}.
std::vector<std::string> splitPath(const std::string& p) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= p.size()) {
        const size_t slash = p.find('/', start);
        const size_t end = slash == std::string::npos ? p.size() : slash;
        if (end > start) parts.push_back(p.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string readLink(const std::string& p) {
    char buf[4096];
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    // The text is not NUL-terminated and is cut at 4096 bytes; an error gives the same empty
    // string as an empty link.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool isNumber(const char* s) {
    // Only a non-empty run of ASCII digits counts; signs and spaces do not.
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Host pids whose mount namespace is `mntId`, except this process.
std::vector<pid_t> pidsInMountNamespace(const std::string& mntId) {
    // Compares the text of each /proc/<pid>/ns/mnt link. A process that exits during the scan
    // fails readlink and is skipped, and the pids are those of the test process's /proc.
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    const pid_t self = getpid();
    while (const dirent* e = readdir(proc)) {
        if (!isNumber(e->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid == self) continue;
        if (readLink(std::string("/proc/") + e->d_name + "/ns/mnt") == mntId) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// Removes what is below `dir` without following links; only ever on tmpfs,
// so a stale path can never reach anything else.
void removeContents(const std::string& dir) {
    struct statfs fs;
    // Checked on every level because the recursion enters subdirectories through this same test.
    // lstat makes symlinks get unlinked rather than followed, and failures are skipped silently.
    if (statfs(dir.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // Names are collected before anything is deleted, so the directory stream is not read while it
    // changes.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        const std::string p = dir + "/" + name;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            removeContents(p);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
}

// ---------------------------------------------------------------------------
// The holder runs between fork() and its end; the test process may have other
// threads, so it only makes system calls on memory prepared before fork().

struct StepReport {
    // 1 for success; in that case `step` stays empty.
    int ok;
    int err;
    // Holds the failed step's name. Value-initialisation and the strncpy limit of 63 keep it
    // NUL-terminated.
    char step[64];
};

// A null step means success (ok 1, exit 0). One write of the fixed-size struct, well under
// PIPE_BUF, reaches the reader whole, and _exit runs none of the forked copy's atexit handlers or
// destructors.
[[noreturn]] void reportAndExit(int fd, const char* step, int err) {
    StepReport r{};
    r.ok = step == nullptr;
    r.err = err;
    if (step) std::strncpy(r.step, step, sizeof r.step - 1);
    ssize_t ignored = write(fd, &r, sizeof r);
    (void)ignored;
    _exit(step ? 1 : 0);
}

bool closeRange(unsigned first, unsigned last, unsigned flags) {
#ifdef SYS_close_range
    // When the syscall fails or is missing, a loop up to descriptor 1023 does the same; any
    // nonzero flag there means "set close-on-exec" instead of closing.
    if (syscall(SYS_close_range, first, last, flags) == 0) return true;
#endif
    if (last > 1023) last = 1023;
    for (unsigned fd = first; fd <= last; ++fd) {
        if (flags)
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        else
            close(static_cast<int>(fd));
    }
    return true;
}

constexpr unsigned kCloseRangeCloexec = 4;  // CLOSE_RANGE_CLOEXEC

bool writeText(const char* p, const char* text, mode_t mode) {
    const int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const size_t len = std::strlen(text);
    // fchmod after the write because open's mode is reduced by the umask and ignored for a file
    // that already exists.
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len) && fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

bool copyFile(const char* from, const char* to, mode_t mode) {
    // Static, so copying needs no heap memory in the forked holder.
    static char buf[1 << 16];
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = out >= 0;
    while (ok) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write(out, buf, static_cast<size_t>(n)) == n;
    }
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    return ok;
}

// MS_NOSUID unless the caller passes other flags.
bool mountTmpfs(const char* where, const char* opts, unsigned long flags = MS_NOSUID) {
    return mount("tmpfs", where, "tmpfs", flags, opts) == 0;
}

// lstat makes a symlinked path false; a /var/run that links to /run is already covered by the new
// /run.
bool isRealDirectory(const char* p) {
    struct stat st;
    return lstat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike isRealDirectory, this follows links.
bool exists(const char* p) {
    struct stat st;
    return stat(p, &st) == 0;
}

// A new network namespace starts with lo down. The flags are read first so the set keeps them and
// only adds UP and RUNNING.
bool bringLoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

// Logs its arguments under /run/kxtest and exits 1, so a load attempt fails visibly and is
// recorded.
constexpr const char* kModprobeStub =
    "#!/bin/sh\n"
    "# Loading a module from a test would change the host's kernel.\n"
    "echo \"$*\" >> /run/kxtest/modprobe.log\n"
    "exit 1\n";

// Set by the SIGTERM handler; SIGTERM is the holder's parent-death signal.
volatile sig_atomic_t g_parentGone = 0;
void onParentGone(int) { g_parentGone = 1; }

// Writes the decimal digits of a non-negative value with no NUL and advances `out`. The do-while
// gives "0" for 0, and 1234 is collected as 4,3,2,1 and emitted as "1234".
void appendNumber(char*& out, long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *out++ = digits[--n];
}

// Record layout of the raw getdents64 syscall, used in place of readdir in the forked holder.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Run by the holder when the test process died: nobody else will end the
// processes left in the sandbox.
void holderKillOthers() {
    char own[128] = {};
    if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0) return;
    const pid_t self = getpid();
    for (int round = 0; round < 5; ++round) {
        const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return;
        alignas(8) char buf[8192];
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0) break;
            for (long off = 0; off < n;) {
                const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + off);
                // The offset advances before any `continue`, so skipped entries still move the
                // scan on.
                off += e->d_reclen;
                if (!isNumber(e->d_name)) continue;
                const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
                if (pid == self) continue;
                char link[64] = "/proc/";
                char* end = link + std::strlen(link);
                appendNumber(end, pid);
                // Eight bytes copy "/ns/mnt" together with its terminating NUL.
                std::memcpy(end, "/ns/mnt", 8);
                char theirs[128] = {};
                // Reading at most size-1 bytes into the zeroed buffer keeps the link text
                // NUL-terminated for strcmp.
                if (readlink(link, theirs, sizeof theirs - 1) > 0 && std::strcmp(own, theirs) == 0) kill(pid, SIGKILL);
            }
        }
        close(dir);
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Filled before fork with plain values; `client` points into the parent's string, which the child
// has as its own copy of memory.
struct HolderPlan {
    int readyFd;
    pid_t parent;
    const char* client;  // nullptr: nothing to copy
};

[[noreturn]] void holderMain(const HolderPlan& plan) {
    const int fd = plan.readyFd;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM is blocked before the handler and the death signal are set. A parent that dies
    // during setup leaves the signal pending, and it is delivered only in the sigsuspend at the
    // end, after the ready report.
    sigprocmask(SIG_BLOCK, &term, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onParentGone;
    sigaction(SIGTERM, &sa, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) reportAndExit(fd, "prctl(PR_SET_PDEATHSIG)", errno);
    // If the parent died between fork and prctl, no death signal would ever come, so the holder
    // quits at once.
    if (getppid() != plan.parent) _exit(1);

    // Keep nothing of the test process open: not its output pipe (which a
    // test runner waits on) and no other sandbox's descriptors.
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        if (nul > 2) close(nul);
    }
    // Everything but 0-2 and the report pipe is closed. For example, with fd 5 that is 3-4 and 6
    // up, and with fd 3 the first range is skipped.
    if (fd > 3) closeRange(3, static_cast<unsigned>(fd - 1), 0);
    closeRange(static_cast<unsigned>(fd + 1), ~0U, 0);

    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) reportAndExit(fd, "unshare", errno);
    // Private propagation keeps every mount below out of the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) reportAndExit(fd, "make / private", errno);

    // /run first: the staging places below live there, and the client is
    // copied before /tmp (where a build directory may be) is covered.
    if (!mountTmpfs("/run", "mode=0755")) reportAndExit(fd, "tmpfs on /run", errno);
    if (isRealDirectory("/var/run") && !mountTmpfs("/var/run", "mode=0755"))
        reportAndExit(fd, "tmpfs on /var/run", errno);
    // Staging places under the fresh /run: bin for the client, sbin for the stub, hostdev for the
    // host's devices.
    if (mkdir("/run/kxtest", 0755) != 0 || mkdir("/run/kxtest/bin", 0755) != 0 ||
        mkdir("/run/kxtest/sbin", 0755) != 0 || mkdir("/run/kxtest/hostdev", 0755) != 0)
        reportAndExit(fd, "mkdir /run/kxtest", errno);
    if (plan.client && !copyFile(plan.client, "/run/kxtest/bin/kxclient", 0755))
        reportAndExit(fd, "copy the client", errno);
    if (!writeText("/run/kxtest/sbin/modprobe", kModprobeStub, 0755)) reportAndExit(fd, "modprobe stub", errno);
    // A bind target has to exist, so each modprobe is covered only where the host has one.
    if (exists("/usr/sbin/modprobe") &&
        mount("/run/kxtest/sbin/modprobe", "/usr/sbin/modprobe", nullptr, MS_BIND, nullptr) != 0)
        reportAndExit(fd, "cover /usr/sbin/modprobe", errno);
    if (isRealDirectory("/sbin") && exists("/sbin/modprobe") &&
        mount("/run/kxtest/sbin/modprobe", "/sbin/modprobe", nullptr, MS_BIND, nullptr) != 0)
        reportAndExit(fd, "cover /sbin/modprobe", errno);

    // A fresh /dev with only the harmless nodes, bound from the host's.
    if (mount("/dev", "/run/kxtest/hostdev", nullptr, MS_BIND, nullptr) != 0)
        reportAndExit(fd, "bind /dev for staging", errno);
    if (!mountTmpfs("/dev", "mode=0755")) reportAndExit(fd, "tmpfs on /dev", errno);
    static const char* const nodes[][2] = {
        {"/run/kxtest/hostdev/null", "/dev/null"},       {"/run/kxtest/hostdev/zero", "/dev/zero"},
        {"/run/kxtest/hostdev/full", "/dev/full"},       {"/run/kxtest/hostdev/random", "/dev/random"},
        {"/run/kxtest/hostdev/urandom", "/dev/urandom"}, {"/run/kxtest/hostdev/tty", "/dev/tty"},
    };
    // Each node is bound onto an empty regular file made as its mount point. Nodes the host lacks
    // are skipped, except /dev/null, which is required.
    for (const auto& node : nodes) {
        if (!exists(node[0])) continue;
        if (!writeText(node[1], "", 0666)) reportAndExit(fd, node[1], errno);
        if (mount(node[0], node[1], nullptr, MS_BIND, nullptr) != 0) reportAndExit(fd, node[1], errno);
    }
    if (!exists("/dev/null")) reportAndExit(fd, "no /dev/null on the host", ENOENT);
    // A newinstance devpts gives the sandbox its own ptys; its failure is ignored, like those of
    // /dev/shm and the links below.
    if (mkdir("/dev/pts", 0755) == 0 &&
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") == 0)
        symlink("pts/ptmx", "/dev/ptmx");
    if (mkdir("/dev/shm", 01777) == 0) mountTmpfs("/dev/shm", "mode=1777", MS_NOSUID | MS_NODEV);
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    // A lazy detach then rmdir, so the host's /dev is not reachable inside afterwards.
    umount2("/run/kxtest/hostdev", MNT_DETACH);
    rmdir("/run/kxtest/hostdev");

    if (!mountTmpfs("/tmp", "mode=1777")) reportAndExit(fd, "tmpfs on /tmp", errno);
    // Made on a fresh, empty tmpfs, so only a real error makes it fail.
    if (mkdir("/tmp/home", 0755) != 0) reportAndExit(fd, "mkdir /tmp/home", errno);

    // A sysfs of the new network namespace, so /sys/class/net shows only its
    // interfaces; kept as it was where that is not allowed.
    mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    // The empty tmpfs mounts hide the platform drivers and devices, whichever sysfs is mounted, so
    // installVhci can lay out its own vhci_hcd files there.
    if (!mountTmpfs("/sys/bus/platform/drivers", "mode=0755", MS_NOSUID | MS_NODEV | MS_NOEXEC))
        reportAndExit(fd, "tmpfs on /sys/bus/platform/drivers", errno);
    if (!mountTmpfs("/sys/devices/platform", "mode=0755", MS_NOSUID | MS_NODEV | MS_NOEXEC))
        reportAndExit(fd, "tmpfs on /sys/devices/platform", errno);

    if (!bringLoopbackUp()) reportAndExit(fd, "loopback up", errno);
    // Room for a burst of syslog datagrams before a sender blocks.
    writeText("/proc/sys/net/unix/max_dgram_qlen", "512", 0644);
    if (chdir("/") != 0) reportAndExit(fd, "chdir /", errno);

    // A report with ok set and no step is the only success message; closing the pipe afterwards
    // gives the reader EOF.
    StepReport ready{};
    ready.ok = 1;
    if (write(fd, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) _exit(1);
    close(fd);

    sigset_t none;
    sigemptyset(&none);
    while (!g_parentGone) sigsuspend(&none);
    holderKillOthers();
    _exit(0);
}

// True only when the whole struct arrived before the deadline; EOF, an error or a timeout gives
// false.
bool readReport(int fd, StepReport& report, Clock::time_point deadline) {
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&report);
    while (got < sizeof report) {
        if (!waitReadable(fd, deadline)) return false;
        const ssize_t n = read(fd, bytes + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The text before the first '=', or the whole entry when there is none.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> sandboxSkipReason() {
    // The probe runs once per process and is cached in a function-local static. A child tries the
    // holder's first three steps and reports the first that fails.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (geteuid() != 0) return std::string("not running as root");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return errnoText("pipe", errno);
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return errnoText("fork", errno);
        }
        if (pid == 0) {
            close(fds[0]);
            if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) reportAndExit(fds[1], "unshare", errno);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                reportAndExit(fds[1], "make / private", errno);
            if (!mountTmpfs("/run", "mode=0755")) reportAndExit(fds[1], "mount tmpfs", errno);
            // The success report.
            reportAndExit(fds[1], nullptr, 0);
        }
        close(fds[1]);
        StepReport report{};
        const bool got = readReport(fds[0], report, Clock::now() + scaled(kReadyTimeout));
        close(fds[0]);
        int status = 0;
        // A probe child that does not finish in time is killed and reaped once more.
        if (!reapBy(pid, status, Clock::now() + scaled(kReapTimeout))) {
            kill(pid, SIGKILL);
            reapBy(pid, status, Clock::now() + scaled(kReapTimeout));
        }
        if (!got) return std::string("namespace probe gave no answer");
        // report.step names the step that failed, as the holder reports it.
        if (!report.ok) return errnoText(report.step, report.err);
        return std::nullopt;
    }();
    return reason;
}

std::string describeStatus(int status) {
    // -1 is read as a process that was never reaped; other states, such as a stop, fall through to
    // the raw number.
    if (status == -1) return "still running";
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "wait status " + std::to_string(status);
}

// ---------------------------------------------------------------------------

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Our own child is killed and reaped first. The source is then left without a pid or
        // descriptors, so its destructor does nothing.
        release();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        outFd_ = other.outFd_;
        errFd_ = other.errFd_;
        other.pid_ = -1;
        other.outFd_ = other.errFd_ = -1;
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    // isUnreapedChild guards against signalling a pid that was reaped elsewhere and may have been
    // reused.
    if (pid_ > 0 && !reaped_ && isUnreapedChild(pid_)) {
        kill(pid_, SIGKILL);
        int status = 0;
        reapBy(pid_, status, Clock::now() + scaled(kReapTimeout));
    }
    pid_ = -1;
    reaped_ = false;
    closeFd(outFd_);
    closeFd(errFd_);
}

// The status is cached: a reaped process returns the same status on every later call without
// waitpid. A timeout leaves reaped_ false, so a later call can wait again.
bool Process::waitExit(int& status, milliseconds timeout) {
    if (pid_ <= 0) return false;
    if (!reaped_) {
        int st = 0;
        if (!reapBy(pid_, st, Clock::now() + scaled(timeout))) return false;
        reaped_ = true;
        status_ = st;
    }
    status = status_;
    return true;
}

bool Process::signal(int sig) {
    // Refuses once the process is reaped, so a reused pid is never signalled.
    if (pid_ <= 0 || reaped_ || !isUnreapedChild(pid_)) return false;
    return kill(pid_, sig) == 0;
}

// Can be read while the process runs; pread returns whatever was written so far.
std::string Process::stdoutText() const { return readWholeFd(outFd_); }
std::string Process::stderrText() const { return readWholeFd(errFd_); }

// ---------------------------------------------------------------------------

Sandbox::Sandbox(const SandboxOptions& options) {
    // Daemons that the client starts must end up as our children.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl(PR_SET_CHILD_SUBREAPER)");

    std::string client;
    if (options.copyClient) {
        // An empty clientBinary falls back to the compiled-in path. access() checks it before fork
        // so the error is thrown in the test process.
        client = options.clientBinary.empty() ? builtClient() : options.clientBinary;
        if (!client.empty() && access(client.c_str(), X_OK) != 0) fail("client binary " + client);
    }

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
    // `client` outlives the fork in both processes, so the pointer stays valid in the holder.
    HolderPlan plan{ready[1], getpid(), client.empty() ? nullptr : client.c_str()};
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(ready[0]);
        close(ready[1]);
        fail("fork", err);
    }
    if (pid == 0) {
        close(ready[0]);
        holderMain(plan);
    }
    close(ready[1]);
    // Set before waiting for the report, so the failure path below can kill the holder.
    holder_ = pid;

    StepReport report{};
    const bool got = readReport(ready[0], report, Clock::now() + scaled(kReadyTimeout));
    close(ready[0]);
    std::string problem;
    if (!got)
        problem = "the sandbox holder did not get ready";
    else if (!report.ok)
        problem = "sandbox: " + errnoText(report.step, report.err);

    if (problem.empty()) {
        // The holder's root as seen through its mount namespace, so host paths built on it reach
        // the sandbox's tmpfs mounts.
        root_ = "/proc/" + std::to_string(holder_) + "/root";
        const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
        // These descriptors let spawned children enter the namespaces with setns; mntId_ is the
        // link text killEverythingInside matches.
        mntFd_ = aboveStdio(open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
        netFd_ = aboveStdio(open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC));
        mntId_ = readLink(ns + "mnt");
        if (mntFd_ < 0 || netFd_ < 0 || mntId_.empty()) problem = errnoText("open " + ns, errno);
    }
    if (problem.empty()) {
        try {
            installVhci(options.vhci);
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    // A constructor that throws gets no destructor run, so the holder is killed and reaped and the
    // descriptors closed here.
    if (!problem.empty()) {
        kill(holder_, SIGKILL);
        int status = 0;
        reapBy(holder_, status, Clock::now() + scaled(kReapTimeout));
        closeFd(mntFd_);
        closeFd(netFd_);
        throw std::runtime_error(problem);
    }
}

Sandbox::~Sandbox() {
    killEverythingInside();
    closeFd(mntFd_);
    closeFd(netFd_);
}

// The holder is killed first. Then /proc is scanned for up to 100 rounds or until the deadline,
// killing every process whose mount namespace link matches, until a scan finds none.
void Sandbox::killEverythingInside() {
    std::set<pid_t> killed{holder_};
    kill(holder_, SIGKILL);
    // Repeated: something inside may be forking while we look.
    const auto deadline = Clock::now() + scaled(kReapTimeout);
    for (int round = 0; round < 100 && Clock::now() < deadline; ++round) {
        const std::vector<pid_t> found = pidsInMountNamespace(mntId_);
        if (found.empty()) break;
        for (pid_t pid : found) {
            kill(pid, SIGKILL);
            killed.insert(pid);
        }
        sleepFor(milliseconds(2));
    }
    // Everything killed inside ends as our child (we are a subreaper), or is
    // reaped by a parent that was itself inside.
    while (!killed.empty() && Clock::now() < deadline) {
        for (auto it = killed.begin(); it != killed.end();) {
            int status = 0;
            const pid_t r = waitpid(*it, &status, WNOHANG);
            // A pid is done when waitpid reaps it, or when it is not our child (ECHILD) and
            // kill(pid, 0) reports ESRCH.
            const bool gone = r == *it || (r < 0 && errno == ECHILD && kill(*it, 0) != 0 && errno == ESRCH);
            it = gone ? killed.erase(it) : std::next(it);
        }
        if (!killed.empty()) sleepFor(milliseconds(2));
    }
}

// Walks the path one component at a time against root_, following symlinks inside the sandbox. An
// absolute target restarts from the sandbox root, a relative one is spliced in front of the
// remaining components, ".." never climbs above the root, and missing components are kept as they
// are. For example, "/sys/bus/platform/drivers/vhci_hcd/vhci_hcd.0/status" meets the link
// "../../../../devices/platform/vhci_hcd.0": four pops of [sys,bus,platform,drivers,vhci_hcd]
// leave [sys], giving "/sys/devices/platform/vhci_hcd.0/status".
std::string Sandbox::resolve(const std::string& inside) const {
    const std::vector<std::string> parts = splitPath(inside);
    std::deque<std::string> todo(parts.begin(), parts.end());
    std::vector<std::string> done;
    int links = 0;
    auto joined = [&done]() {
        std::string p;
        for (const std::string& c : done) p += "/" + c;
        return p;
    };
    while (!todo.empty()) {
        const std::string c = todo.front();
        todo.pop_front();
        if (c == ".") continue;
        if (c == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        const std::string host = root_ + joined() + "/" + c;
        struct stat st;
        // After 40 links, further links are kept as plain components, which ends link cycles.
        if (links < 40 && lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            const std::string target = readLink(host);
            if (!target.empty()) {
                ++links;
                // An absolute link means the sandbox's root, not ours.
                if (target[0] == '/') done.clear();
                const std::vector<std::string> more = splitPath(target);
                todo.insert(todo.begin(), more.begin(), more.end());
                continue;
            }
        }
        done.push_back(c);
    }
    const std::string p = joined();
    return p.empty() ? "/" : p;
}

// A host path the test process can open directly.
std::string Sandbox::path(const std::string& inside) const { return root_ + resolve(inside); }

void Sandbox::makeDirs(const std::string& inside, mode_t mode) const {
    std::string host = root_;
    for (const std::string& c : splitPath(resolve(inside))) {
        host += "/" + c;
        // Each component is made in turn with `mode`; components that already exist are accepted.
        if (mkdir(host.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + inside);
    }
}

void Sandbox::writeFile(const std::string& inside, const std::string& text, mode_t mode) const {
    const std::string resolved = resolve(inside);
    const size_t slash = resolved.rfind('/');
    // A top-level name such as "/x" has its slash at 0 and needs no parent directories.
    if (slash > 0) makeDirs(resolved.substr(0, slash));
    const std::string host = root_ + resolved;
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail("open " + inside);
    size_t done = 0;
    // Short writes are retried until the whole text is in.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            fail("write " + inside, err);
        }
        done += static_cast<size_t>(n);
    }
    // fchmod sets the exact mode regardless of the umask or an earlier file.
    if (fchmod(fd, mode) != 0) {
        const int err = errno;
        close(fd);
        fail("chmod " + inside, err);
    }
    close(fd);
}

std::string Sandbox::readFile(const std::string& inside) const {
    const int fd = open(path(inside).c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file reads as empty, the same as an empty one; waitForPidFile relies on this to
    // keep polling.
    if (fd < 0) return std::string();
    std::string text = readWholeFd(fd);
    close(fd);
    return text;
}

bool Sandbox::exists(const std::string& inside) const {
    struct stat st;
    // resolve follows a final link too, so this tests the target, and a dangling link reads as
    // absent.
    return lstat(path(inside).c_str(), &st) == 0;
}

bool Sandbox::isSymlink(const std::string& inside) const {
    const size_t slash = inside.find_last_of('/');
    // Only the parent is resolved and the last name is lstat'ed as it is, so a final link is not
    // followed. For example, "/dev/stdin" gives parent "/dev" and name "stdin".
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : inside.substr(0, slash);
    const std::string name = slash == std::string::npos ? inside : inside.substr(slash + 1);
    struct stat st;
    return lstat((path(parent) + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> Sandbox::list(const std::string& inside) const {
    std::vector<std::string> names;
    DIR* d = opendir(path(inside).c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    // Sorted so tests can compare listings; empty when the path is missing or not a directory.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Sandbox::vhciDir(VhciLayout layout) {
    return layout == VhciLayout::Old ? "/sys/devices/platform/vhci_hcd" : "/sys/devices/platform/vhci_hcd.0";
}

std::string Sandbox::vhciStatusText(VhciLayout layout) {
    std::string text;
    char line[64];
    if (layout == VhciLayout::New) {
        // The New layout has a hub column and 16 ports, 0-7 "hs" and 8-15 "ss"; Old has 8 ports
        // and no hub column; None gives empty text.
        text = "hub port sta spd dev      sockfd local_busid\n";
        for (int port = 0; port < 16; ++port) {
            std::snprintf(line, sizeof line, "%s  %04d 004 000 00000000 000000 0-0\n", port < 8 ? "hs" : "ss", port);
            text += line;
        }
    } else if (layout == VhciLayout::Old) {
        text = "port sta spd dev      sockfd local_busid\n";
        for (int port = 0; port < 8; ++port) {
            std::snprintf(line, sizeof line, "%04d 004 000 00000000 000000 0-0\n", port);
            text += line;
        }
    }
    return text;
}

void Sandbox::installVhci(VhciLayout layout) const {
    // Clears what an earlier install left in the holder's tmpfs mounts, so a layout replaces the
    // previous one and None leaves both empty.
    removeContents(path("/sys/bus/platform/drivers"));
    removeContents(path("/sys/devices/platform"));
    if (layout == VhciLayout::None) return;
    const std::string dir = vhciDir(layout);
    const std::string name = dir.substr(dir.rfind('/') + 1);
    makeDirs(dir);
    // The modes of the kernel's files.
    writeFile(dir + "/attach", "", 0200);
    writeFile(dir + "/detach", "", 0200);
    writeFile(dir + "/status", vhciStatusText(layout), 0444);
    makeDirs("/sys/bus/platform/drivers/vhci_hcd");
    // Relative, as in sysfs; it also resolves from outside through path().
    const std::string link = path("/sys/bus/platform/drivers/vhci_hcd") + "/" + name;
    if (symlink(("../../../../devices/platform/" + name).c_str(), link.c_str()) != 0) fail("symlink " + link);
}

Process Sandbox::spawn(const std::vector<std::string>& args, const SpawnOptions& options) const {
    if (args.empty()) throw std::invalid_argument("spawn: no program");
    std::vector<std::string> argvText = args;
    std::string program = args[0];
    // "kxclient" is replaced by clientPath both as the program and as argv[0].
    if (program == "kxclient") program = argvText[0] = clientPath;

    // The environment is built fresh. The stub's sbin comes first on PATH, so a modprobe found by
    // PATH search is the stub.
    std::vector<std::string> envText{"PATH=/run/kxtest/sbin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     std::string("HOME=") + home};
    // A sanitizer build's options (suppressions among them) hold for the
    // client as for the tests.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = getenv(name)) envText.push_back(std::string(name) + "=" + value);
    for (const std::string& extra : options.env) {
        auto same = [&extra](const std::string& e) { return envName(e) == envName(extra); };
        // An entry in options.env replaces any of the same name. For example, "PATH=/bin" removes
        // the default PATH and is appended in its place.
        envText.erase(std::remove_if(envText.begin(), envText.end(), same), envText.end());
        envText.push_back(extra);
    }
    // The pointer arrays are built before fork, so the child only reads memory prepared in this
    // frame.
    std::vector<char*> argv, envp;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    Process proc;
    // Kept by `proc` and dup2'd in the child, so output stays readable after the child exits.
    proc.outFd_ = makeMemFd("kxtest-stdout");
    proc.errFd_ = makeMemFd("kxtest-stderr");
    int inFd = -1;
    if (options.stdinText) {
        inFd = makeMemFd("kxtest-stdin");
        const std::string& text = *options.stdinText;
        // The shared offset is rewound to 0 so the child reads the text from its start.
        if (write(inFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            lseek(inFd, 0, SEEK_SET) != 0) {
            const int err = errno;
            close(inFd);
            fail("stdin for " + program, err);
        }
    }
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        closeFd(inFd);
        fail("pipe", err);
    }
    // Kept above 0-2 so the child's dup2 onto stdio cannot overwrite the report pipe.
    errPipe[0] = aboveStdio(errPipe[0]);
    errPipe[1] = aboveStdio(errPipe[1]);

    const char* exe = program.c_str();
    const bool searchPath = program.find('/') == std::string::npos;
    const char* cwd = options.cwd.c_str();
    // Copied into plain locals before fork for the child to use.
    const int outFd = proc.outFd_, errFd = proc.errFd_, mntFd = mntFd_, netFd = netFd_, report = errPipe[1];

    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(errPipe[0]);
        close(errPipe[1]);
        closeFd(inFd);
        fail("fork", err);
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // Clears the signal mask and handlers the child inherited, so the program starts with
        // defaults.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        if (setns(netFd, CLONE_NEWNET) != 0) reportAndExit(report, "setns(net)", errno);
        // A runtime (a sanitizer) may have threads in the child too; a mount
        // namespace can only be entered with a filesystem context of our own.
        if (unshare(CLONE_FS) != 0) reportAndExit(report, "unshare(CLONE_FS)", errno);
        if (setns(mntFd, CLONE_NEWNS) != 0) reportAndExit(report, "setns(mnt)", errno);
        // After setns(CLONE_NEWNS), cwd names a directory inside the sandbox.
        if (chdir(cwd) != 0) reportAndExit(report, "chdir", errno);
        // Without stdin text, /dev/null is opened after entering the sandbox, so it is the node
        // bound there.
        const int in = inFd >= 0 ? inFd : open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
            reportAndExit(report, "redirect stdio", errno);
        // Only 0-2 reach the program (and the daemons it may leave behind).
        closeRange(3, ~0U, kCloseRangeCloexec);
        if (searchPath) {
            environ = envp.data();
            execvp(exe, argv.data());
        } else {
            execve(exe, argv.data(), envp.data());
        }
        // Reached only when exec returned.
        reportAndExit(report, "exec", errno);
    }
    close(errPipe[1]);
    closeFd(inFd);
    proc.pid_ = pid;

    StepReport r{};
    // A successful exec closes the report pipe, so readReport sees EOF and returns false; it
    // returns true only when the child wrote a report, which it does only for a failed step.
    const bool failed = readReport(errPipe[0], r, Clock::now() + scaled(kReadyTimeout));
    close(errPipe[0]);
    if (failed) {
        int status = 0;
        reapBy(pid, status, Clock::now() + scaled(kReapTimeout));
        // The failed child is marked reaped so the Process destructor leaves it alone.
        proc.reaped_ = true;
        throw std::runtime_error("spawn " + program + ": " + errnoText(r.step, r.err));
    }
    return proc;
}

RunResult Sandbox::run(const std::vector<std::string>& args, milliseconds timeout, const SpawnOptions& options) const {
    Process proc = spawn(args, options);
    RunResult result;
    int status = 0;
    if (proc.waitExit(status, timeout)) {
        result.status = status;
        // A process killed by a signal has exitCode -1; status keeps the raw wait status.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        result.timedOut = true;
        proc.signal(SIGKILL);
        // After a timeout the process is killed and reaped within kReapTimeout, which waitExit
        // scales.
        proc.waitExit(status, kReapTimeout);
    }
    result.out = proc.stdoutText();
    result.err = proc.stderrText();
    return result;
}

Process Sandbox::adopt(pid_t pid, milliseconds timeout) const {
    if (pid <= 0) throw std::invalid_argument("adopt: bad pid");
    const auto deadline = Clock::now() + scaled(timeout);
    // Waits for a process outside our direct children, such as a daemon, to be reparented to us as
    // subreaper. The result has no output descriptors.
    while (!isUnreapedChild(pid)) {
        if (Clock::now() >= deadline)
            throw std::runtime_error("adopt: process " + std::to_string(pid) + " did not become our child");
        sleepFor(milliseconds(2));
    }
    Process proc;
    proc.pid_ = pid;
    return proc;
}

std::optional<pid_t> Sandbox::waitForPidFile(const std::string& inside, milliseconds timeout) const {
    const auto deadline = Clock::now() + scaled(timeout);
    std::string previous;
    for (;;) {
        const std::string text = readFile(inside);
        const size_t end = text.find_last_not_of(" \t\r\n");
        const std::string number = end == std::string::npos ? std::string() : text.substr(0, end + 1);
        // Complete once it ends in a newline or has stopped changing.
        if (!number.empty() && isNumber(number.c_str()) && number.size() < 10 &&
            (text.back() == '\n' || text == previous)) {
            const long value = std::atol(number.c_str());
            if (value > 0) return static_cast<pid_t>(value);
        }
        if (Clock::now() >= deadline) return std::nullopt;
        previous = text;
        sleepFor(milliseconds(10));
    }
}

// ---------------------------------------------------------------------------

SyslogSink::SyslogSink(const Sandbox& box, const std::string& inside) {
    // Made in the sandbox's network namespace, whose datagram queue limit
    // the holder raised.
    const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const bool moved = self >= 0 && setns(box.netNamespaceFd(), CLONE_NEWNET) == 0;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Saved before setns back can overwrite errno.
    const int err = errno;
    if (moved && setns(self, CLONE_NEWNET) != 0) std::abort();  // this thread would stay inside
    if (self >= 0) close(self);
    if (fd_ < 0) fail("socket", err);

    hostPath_ = box.path(inside);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL.
    if (hostPath_.size() >= sizeof addr.sun_path) {
        closeFd(fd_);
        throw std::runtime_error("syslog path too long: " + hostPath_);
    }
    std::memcpy(addr.sun_path, hostPath_.c_str(), hostPath_.size() + 1);
    // bind fails on a path that already exists, so a stale socket file is removed first.
    unlink(hostPath_.c_str());
    // Mode 0666 lets a sender of any user inside the sandbox reach the socket.
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || chmod(hostPath_.c_str(), 0666) != 0) {
        const int bindErr = errno;
        closeFd(fd_);
        fail("bind " + hostPath_, bindErr);
    }
    struct stat st;
    // The device and inode let the destructor tell this socket from another one at the same path.
    if (stat(hostPath_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

SyslogSink::~SyslogSink() {
    closeFd(fd_);
    // Only our own socket: the sandbox, and so the path, may be gone already.
    struct stat st;
    if (lstat(hostPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
        unlink(hostPath_.c_str());
}

void SyslogSink::drain() {
    std::vector<char> buf(1 << 16);
    for (;;) {
        // Non-blocking, so the loop ends at EAGAIN once the queue is empty. A datagram parse
        // rejects is kept with its whole text as both raw and message.
        const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        const std::string datagram(buf.data(), static_cast<size_t>(n));
        std::optional<SyslogRecord> rec = parse(datagram);
        if (!rec) {
            rec = SyslogRecord{};
            rec->message = rec->raw = datagram;
        }
        kept_.push_back(std::move(*rec));
    }
}

// Collects for the whole waitFor, used as given without scaled(). Returns every kept record,
// including those from earlier calls.
std::vector<SyslogRecord> SyslogSink::records(milliseconds waitFor) {
    const auto deadline = Clock::now() + waitFor;
    drain();
    while (Clock::now() < deadline) {
        if (waitReadable(fd_, deadline)) drain();
    }
    return kept_;
}

std::optional<SyslogRecord> SyslogSink::waitFor(const std::function<bool(const SyslogRecord&)>& match,
                                                milliseconds timeout) {
    const auto deadline = Clock::now() + scaled(timeout);
    // Starts at 0, so records kept before the call are tested too; each record is tested once per
    // call, and matches stay kept.
    size_t checked = 0;
    for (;;) {
        drain();
        for (; checked < kept_.size(); ++checked)
            if (match(kept_[checked])) return kept_[checked];
        if (Clock::now() >= deadline) return std::nullopt;
        waitReadable(fd_, deadline);
    }
}

std::optional<SyslogRecord> SyslogSink::waitForMessage(const std::string& part, milliseconds timeout) {
    return waitFor([&part](const SyslogRecord& r) { return r.message.find(part) != std::string::npos; }, timeout);
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "Mmm dd hh:mm:ss " with the day padded by a blank.
bool startsWithBsdTime(const std::string& s) {
    // For example, "Jan  5 12:34:56 " is 16 characters with a blank-padded day.
    return s.size() >= 16 && isAlpha(s[0]) && isAlpha(s[1]) && isAlpha(s[2]) && s[3] == ' ' &&
           (s[4] == ' ' || isDigit(s[4])) && isDigit(s[5]) && s[6] == ' ' && isDigit(s[7]) && isDigit(s[8]) &&
           s[9] == ':' && isDigit(s[10]) && isDigit(s[11]) && s[12] == ':' && isDigit(s[13]) && isDigit(s[14]) &&
           s[15] == ' ';
}

}  // namespace

std::optional<SyslogRecord> SyslogSink::parse(const std::string& datagram) {
    if (datagram.size() < 3 || datagram[0] != '<') return std::nullopt;
    size_t i = 1;
    int priority = 0;
    while (i < datagram.size() && i < 5 && isDigit(datagram[i])) priority = priority * 10 + (datagram[i++] - '0');
    if (i == 1 || i >= datagram.size() || datagram[i] != '>') return std::nullopt;
    std::string rest = datagram.substr(i + 1);
    if (startsWithBsdTime(rest)) rest.erase(0, 16);

    SyslogRecord rec;
    rec.priority = priority;
    rec.raw = datagram;
    // For example, "<13>Jan  5 12:34:56 prog[42]: hi\n" gives priority 13, ident "prog", pid 42
    // and message "hi".
    const size_t colon = rest.find(": ");
    if (colon == std::string::npos) {
        rec.message = rest;
    } else {
        rec.ident = rest.substr(0, colon);
        rec.message = rest.substr(colon + 2);
    }
    const size_t open = rec.ident.rfind('[');
    if (!rec.ident.empty() && rec.ident.back() == ']' && open != std::string::npos) {
        // The text between '[' and the final ']'; it counts as a pid only when it is all digits
        // and under 10 characters.
        const std::string digits = rec.ident.substr(open + 1, rec.ident.size() - open - 2);
        if (isNumber(digits.c_str()) && digits.size() < 10) {
            rec.pid = static_cast<pid_t>(std::atol(digits.c_str()));
            rec.ident.erase(open);
        }
    }
    // Trailing newlines, NULs and carriage returns are removed from the message.
    while (!rec.message.empty() &&
           (rec.message.back() == '\n' || rec.message.back() == '\0' || rec.message.back() == '\r'))
        rec.message.pop_back();
    return rec;
}

}  // namespace kxtest
