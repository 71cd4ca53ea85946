/*
 * Builds throwaway network namespaces for discovery tests and runs helper processes inside them.
 * NetNamespace creates a namespace by moving the calling thread into it, keeping a descriptor and
 * moving back, and ScopedNetns moves a thread in and out for one scope. spawnIn forks a child that
 * joins a namespace before exec, wired to three pipes; Child reads those pipes with bounded waits
 * and reaps the process when stopped. runIn runs a command to completion, VethLab and QuietLab
 * chain ip(8) commands through it to bring up links, and startAvahi runs an mDNS responder in its
 * own mount namespace until its log reports success. skipReason probes once whether any of this
 * can work.
 */
#include "discovery/NetLab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TimeScale.h"

namespace netlab {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Names the calling thread's namespace rather than the process's, because unshare, setns and
// ScopedNetns move single threads; -1 on failure, with errno set by open.
int openOwnNetns() { return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

// Resets the descriptor to -1, so Child::stop and the destructors may run it again on the same
// field without closing a reused number.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Reads what is there without waiting.
void drainInto(int fd, std::string& buffer) {
    // Meant for non-blocking descriptors: spawnIn makes the stderr pipe O_NONBLOCK, so an empty
    // pipe ends the loop with -1 instead of waiting. The cap of 256 reads of 4096 bytes, 1 MiB per
    // call, keeps a child that writes without pause from holding the caller here; end of file or
    // any error also ends it.
    if (fd < 0) return;
    char chunk[4096];
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The first of the fixed paths the caller may execute; spawnIn needs an absolute path because
// execv does not search PATH.
std::string ipCommand() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return std::string();
}

std::optional<std::string> skipReason() {
    // Worked out once per process and cached, so the probe namespace is made and dropped only on
    // the first call. The strerror text reads errno as the failed constructor left it.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (geteuid() != 0) return std::string("not running as root");
        if (ipCommand().empty()) return std::string("ip(8) not found (package iproute2)");
        NetNamespace probe;
        if (!probe.valid()) return std::string("cannot make a network namespace: ") + std::strerror(errno);
        return std::nullopt;
    }();
    return reason;
}

// A fresh namespace is made by moving this thread into it, opening it so it outlives the move,
// then going back through the saved descriptor. If unshare or the open fails, fd_ stays -1 and
// errno keeps the cause; errno is saved around setns and close so that cause survives them.
NetNamespace::NetNamespace() {
    const int self = openOwnNetns();
    if (self < 0) return;
    if (unshare(CLONE_NEWNET) == 0) {
        fd_ = openOwnNetns();
        const int err = errno;
        // This thread must not stay in the new namespace.
        if (setns(self, CLONE_NEWNET) != 0) std::abort();
        errno = err;
    }
    const int err = errno;
    ::close(self);
    errno = err;
}

NetNamespace::~NetNamespace() { closeFd(fd_); }

// Another process reaches the namespace through this process's descriptor table; the descriptor
// itself is close-on-exec, so an ip child never inherits it. Meaningful only while valid().
std::string NetNamespace::path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_); }

// The current namespace is saved first; entered_ stays false if that fails, the target is invalid
// or setns fails, and the thread then stays where it was.
ScopedNetns::ScopedNetns(const NetNamespace& ns) {
    previous_ = openOwnNetns();
    entered_ = previous_ >= 0 && ns.valid() && setns(ns.fd(), CLONE_NEWNET) == 0;
}

// Goes back only if it entered; the saved descriptor is closed either way.
ScopedNetns::~ScopedNetns() {
    if (entered_ && setns(previous_, CLONE_NEWNET) != 0) std::abort();  // would stay inside
    closeFd(previous_);
}

// Members start at their defaults, so the stop() inside the assignment finds no process and no
// pipes.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Ends and reaps this object's own process before taking the other's. The source is left without
// process or pipes so its destructor touches nothing, and unread output travels with the buffers.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        in_ = other.in_;
        out_ = other.out_;
        err_ = other.err_;
        outBuffer_ = std::move(other.outBuffer_);
        errBuffer_ = std::move(other.errBuffer_);
        status_ = other.status_;
        other.pid_ = -1;
        other.in_ = other.out_ = other.err_ = -1;
    }
    return *this;
}

Child::~Child() { stop(); }

// One write of the line and its newline; false when standard input is closed or fewer bytes went
// out.
bool Child::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ < 0) return false;
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Complete lines already buffered come back first, so text read beyond one newline waits for the
// next call: with "a\nb" buffered, "a" is returned and "b" stays. Otherwise it polls in slices of
// at most 100 ms until the scaled deadline. End of file closes the read side, after which a
// trailing piece without a newline is never returned.
std::optional<std::string> Child::readLine(milliseconds timeout) {
    const auto deadline = Clock::now() + kxtest::scaled(timeout);
    for (;;) {
        const std::size_t newline = outBuffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = outBuffer_.substr(0, newline);
            outBuffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (out_ < 0 || left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        // An interrupted poll just goes round again.
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r > 0) {
            char chunk[1024];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n == 0) closeFd(out_);
            if (n > 0) outBuffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

void Child::drainErr() { drainInto(err_, errBuffer_); }

std::string Child::stderrText() {
    drainErr();
    return errBuffer_;
}

// A process already reaped gives its stored raw status at once. Otherwise waitpid is polled every
// 5 ms, and standard error is drained on each pass so a child filling that pipe does not block.
// ECHILD counts as ended with status -1; a time-out also gives -1 but keeps pid_, so a later wait
// can still reap.
int Child::wait(milliseconds timeout) {
    if (pid_ <= 0) return status_;
    const auto deadline = Clock::now() + kxtest::scaled(timeout);
    for (;;) {
        drainErr();
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            status_ = r == pid_ ? status : -1;
            pid_ = -1;
            drainErr();
            return status_;
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Closing standard input first lets a helper end on its own within 1 s; SIGTERM with 2 s, then
// SIGKILL with 5 s, follow, each stretched by the time scale. The pid_ > 0 checks tell a time-out
// from ECHILD, which also returns -1 but clears pid_.
void Child::stop() {
    closeFd(in_);  // a helper that watches its input ends by itself
    if (pid_ > 0 && wait(milliseconds(1000)) == -1 && pid_ > 0) {
        kill(pid_, SIGTERM);
        if (wait(milliseconds(2000)) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            wait(milliseconds(5000));
        }
    }
    closeFd(out_);
    closeFd(err_);
}

// On any failure an invalid Child comes back and every pipe opened so far is closed. All pipes are
// close-on-exec so no other spawned process inherits the parent's ends; dup2 gives the child its
// own 0, 1 and 2 without that flag.
Child spawnIn(const NetNamespace& ns, const std::vector<std::string>& argv) {
    Child child;
    if (!ns.valid() || argv.empty()) return child;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return child;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return child;
    }
    if (pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return child;
    }
    // Everything the child needs is ready before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    // execv takes a null-terminated array of non-const pointers; the strings themselves are not
    // changed.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int nsFd = ns.fd();

    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A failed setns exits with 126 and a failed execv with 127, so the wait status shows
        // which step failed.
        if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Closes every descriptor above 2, including the original pipe ends and anything the test
        // process holds without close-on-exec.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above so the parent sees end of file on standard output
    // once the child exits; on fork failure the parent's ends are closed too.
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        return child;
    }
    child.pid_ = pid;
    child.in_ = in[1];
    child.out_ = out[0];
    child.err_ = err[0];
    return child;
}

// The command gets 10 s, scaled; one that has not ended is stopped by the Child destructor on
// return. On failure `output` is overwritten with the command words, the raw wait status (-1 for a
// time-out) and standard error.
bool runIn(const NetNamespace& ns, const std::vector<std::string>& argv, std::string* output) {
    Child child = spawnIn(ns, argv);
    if (!child.valid()) {
        if (output) *output = "cannot start " + argv.front();
        return false;
    }
    const int status = child.wait(milliseconds(10000));
    const bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && output) {
        std::string command;
        for (const std::string& a : argv) command += a + " ";
        *output = command + "failed (" + std::to_string(status) + "): " + child.stderrText();
    }
    return ok;
}

namespace {

// Stops at the first failing command; `error` then holds that command's message and later commands
// are not run.
bool runAll(const NetNamespace& ns, const std::vector<std::vector<std::string>>& commands, std::string& error) {
    for (const auto& c : commands)
        if (!runIn(ns, c, &error)) return false;
    return true;
}

}  // namespace

bool VethLab::up() {
    const std::string ip = ipCommand();
    if (!server_.valid() || !client_.valid() || ip.empty()) {
        error_ = "no namespaces";
        return false;
    }
    if (!runIn(server_,
               {ip, "link", "add", serverInterface, "type", "veth", "peer", "name", clientInterface, "netns",
                client_.path()},
               &error_))
        return false;
    const auto side = [&](const char* dev, const char* address) {
        return std::vector<std::vector<std::string>>{
            {ip, "link", "set", "lo", "up"},
            {ip, "addr", "add", std::string(address) + "/24", "dev", dev},
            {ip, "link", "set", dev, "multicast", "on"},
            {ip, "link", "set", dev, "up"},
            {ip, "route", "add", "224.0.0.0/4", "dev", dev},
        };
    };
    return runAll(server_, side(serverInterface, serverAddress), error_) &&
           runAll(client_, side(clientInterface, clientAddress), error_);
}

// Both ends live in this one namespace. kxq1 is brought up without an address because a veth end
// has carrier only while its peer is up, which gives kxq0 a working link with nobody behind it.
bool QuietLab::up() {
    const std::string ip = ipCommand();
    if (!ns_.valid() || ip.empty()) {
        error_ = "no namespace";
        return false;
    }
    return runAll(ns_,
                  {
                      {ip, "link", "set", "lo", "up"},
                      {ip, "link", "add", "kxq0", "type", "veth", "peer", "name", "kxq1"},
                      {ip, "addr", "add", "10.99.8.1/24", "dev", "kxq0"},
                      {ip, "link", "set", "kxq0", "multicast", "on"},
                      {ip, "link", "set", "kxq1", "up"},
                      {ip, "link", "set", "kxq0", "up"},
                  },
                  error_);
}

// Avahi's static service file with the type fixed to _kxusb._tcp and one txt-record element per
// entry; name and txt are inserted as they are, so they must not contain XML markup characters.
std::string avahiService(const std::string& name, int port, const std::vector<std::string>& txt) {
    std::string records;
    for (const std::string& t : txt) records += "    <txt-record>" + t + "</txt-record>\n";
    return "<?xml version=\"1.0\" standalone='no'?>\n"
           "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
           "<service-group>\n"
           "  <name>" +
           name +
           "</name>\n"
           "  <service>\n"
           "    <type>_kxusb._tcp</type>\n"
           "    <port>" +
           std::to_string(port) + "</port>\n" + records +
           "  </service>\n"
           "</service-group>\n";
}

// The configuration limits the daemon to IPv4 on kxs0, without D-Bus and without rate limiting.
Child startAvahi(const NetNamespace& ns, const std::string& stageDir, const std::string& hostName,
                 const std::string& service, std::string& error) {
    const std::string config = "[server]\nhost-name=" + hostName +
                               "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=kxs0\nenable-dbus=no\n"
                               "ratelimit-interval-usec=0\n\n[wide-area]\nenable-wide-area=no\n\n"
                               "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n\n"
                               "[reflector]\nenable-reflector=no\n";
    // Stages the files that the script below copies into the daemon's private /etc/avahi.
    std::filesystem::create_directories(stageDir + "/services");
    std::ofstream(stageDir + "/avahi-daemon.conf") << config;
    std::ofstream(stageDir + "/services/kxtest.service") << service;
    // The shell runs in a new mount namespace: making all mounts private keeps both tmpfs mounts
    // off the host, the staged files fill the empty /etc/avahi, and exec makes the daemon the very
    // process Child tracks. set -e ends the script at its first failing step; stageDir sits inside
    // single quotes, so it must not contain one.
    const std::string script =
        "set -e; mount --make-rprivate /; "
        "mount -t tmpfs -o mode=0755 kxtest-avahi /etc/avahi; cp -r '" +
        stageDir +
        "'/. /etc/avahi/; "
        "mount -t tmpfs -o mode=0755 kxtest-run /run; mkdir -p /run/avahi-daemon; "
        "exec " +
        std::string(avahiDaemon) +
        " --no-drop-root --no-chroot --no-rlimits --no-proc-title -f /etc/avahi/avahi-daemon.conf";
    Child daemon = spawnIn(ns, {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", script});
    if (!daemon.valid()) {
        error = "avahi-daemon did not start";
        return daemon;
    }
    // Probing takes about a second; the service is announced after it.
    std::string log;
    // Standard error is polled until the daemon reports success or that it is exiting, for at most
    // 30 s.
    kxtest::waitUntil(
        [&] {
            log = daemon.stderrText();
            return log.find("successfully established") != std::string::npos ||
                   log.find("exiting") != std::string::npos;
        },
        std::chrono::seconds(30));
    // Only the success line counts; after an exit or a time-out the log, or a fixed message when
    // it is empty, becomes the error and the daemon is stopped.
    if (log.find("successfully established") != std::string::npos) return daemon;
    error = log.empty() ? std::string("avahi-daemon announced nothing") : log;
    daemon.stop();
    return Child();
}

}  // namespace netlab
