// The real client at a resource limit that stops new threads: its address
// space is capped just above what it uses, so no new thread stack fits.
// Servers that connect in are closed and logged instead of being left
// waiting, their descriptors go, local commands work again once the limit is
// lifted, and SIGTERM ends the client even while no thread can be started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

constexpr int reversePort = 7573;

size_t vmSizeBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    return 0;
}

// Sockets the process holds: what a connection owns.
size_t openSockets(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        n += std::filesystem::read_symlink(it->path(), ec).string().rfind("socket:", 0) == 0;
    return n;
}

std::string describeDescriptors(pid_t pid) {
    std::string text;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        text += it->path().filename().string() + " -> " + std::filesystem::read_symlink(it->path(), ec).string() + "\n";
    return text;
}

// Caps the address space a little above what the process maps now: less
// than one thread stack (8 MiB) is left, enough for what the main thread
// allocates meanwhile.
bool capAddressSpace(pid_t pid) {
    const size_t used = vmSizeBytes(pid);
    if (used == 0) return false;
    const rlimit cap{used + 4 * 1024 * 1024, RLIM_INFINITY};
    return prlimit(pid, RLIMIT_AS, &cap, nullptr) == 0;
}

bool liftCap(pid_t pid) {
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    return prlimit(pid, RLIMIT_AS, &none, nullptr) == 0;
}

// A TCP connection to the client's reverse port, made in the sandbox's
// network namespace.
int connectIn(const Sandbox& box, int from) {
    const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (self < 0) return -1;
    int fd = -1;
    if (setns(box.netNamespaceFd(), CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (setns(self, CLONE_NEWNET) != 0) std::abort();  // this thread would stay inside
    }
    close(self);
    if (fd < 0) return -1;
    // From a host of its own: the client takes one connection per host.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(from));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(reversePort);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    const timeval wait{static_cast<time_t>(kxtest::scaled(20s).count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// Reads until the client closes the connection: true at the end of the
// stream, false when it stays open past the receive time-out.
bool closedByClient(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

TEST(ClientShutdownProcess, ThreadsThatCannotStartCloseWhatTheyWereForAndSigtermStillEndsTheClient) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' own mappings do not run under an address-space cap";
    KX_SKIP_WITHOUT_SANDBOX();
    Sandbox box;
    box.writeFile("/tmp/home/.kxui", "[General]\nReverseLookup=1\n");
    // Freed thread stacks are unmapped at once instead of being kept for
    // the next thread, so that the cap stops every new thread.
    kxtest::SpawnOptions spawn;
    spawn.env = {"GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0"};
    kxtest::Process client = box.spawn({Sandbox::clientPath, "-l", "/tmp/client.log"}, spawn);
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "IPC available at /tmp/kxclient"))
        << box.readFile("/tmp/client.log") << client.stderrText();
    ASSERT_TRUE(kxtest::waitForFileText(box, "/tmp/client.log", "ReverseLookupService listening on port 7573"))
        << box.readFile("/tmp/client.log");
    const pid_t pid = client.pid();
    const size_t socketsBefore = openSockets(pid);
    const std::string descriptorsText = describeDescriptors(pid);
    ASSERT_TRUE(capAddressSpace(pid));

    // Each server that connects in needs four threads before it is served:
    // none is left waiting, each is closed and logged.
    constexpr int peers = 8;
    std::vector<int> sockets;
    for (int i = 0; i < peers; ++i) {
        const int fd = connectIn(box, 1 + i);
        ASSERT_GE(fd, 0) << "connect " << i;
        sockets.push_back(fd);
    }
    for (int i = 0; i < peers; ++i) EXPECT_TRUE(closedByClient(sockets[i])) << "peer " << i << " left waiting";
    for (int fd : sockets) close(fd);
    // Each says why: the thread it could not start, at least once per peer.
    EXPECT_TRUE(kxtest::waitUntil(
        [&] {
            const std::string log = box.readFile("/tmp/client.log");
            return kxtest::countOf(log, "Reverse connection from 127.0.0.") == peers &&
                   kxtest::countOf(log, " thread, error ") >= peers;
        },
        20s))
        << box.readFile("/tmp/client.log");
    // Nothing they would have owned stays open.
    EXPECT_TRUE(kxtest::waitUntil([&] { return openSockets(pid) <= socketsBefore; }, 20s))
        << openSockets(pid) << " sockets open, " << socketsBefore << " before\n"
        << describeDescriptors(pid) << "before:\n"
        << descriptorsText;

    // Once threads can be made again, local commands are served.
    ASSERT_TRUE(liftCap(pid));
    const kxtest::RunResult list = box.run({Sandbox::clientPath, "-t", "LIST"}, 20s);
    EXPECT_EQ(list.exitCode, 0) << list.out << list.err;

    // SIGTERM ends the client while no thread can be started.
    ASSERT_TRUE(capAddressSpace(pid));
    ASSERT_TRUE(client.signal(SIGTERM));
    kxtest::expectCleanExit(client);
}

}  // namespace
