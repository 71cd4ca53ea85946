// Whole sends, connects with a deadline and peer credentials on real sockets.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

#include "base/WorkerThread.h"
#include "os/Socket.h"
#include "support/OsTestKit.h"

using namespace std::chrono_literals;

using ostest::FullListener;
using ostest::Listener;
using ostest::tcpSocket;

namespace {

// Wraps a connected AF_UNIX pair in two owned descriptors; if socketpair fails both ends stay
// unset, which tests check through a.valid().
struct SocketPair {
    explicit SocketPair(int type = SOCK_STREAM) {
        int ends[2];
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == 0) {
            a.reset(ends[0]);
            b.reset(ends[1]);
        }
    }
    os::Fd a, b;
};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    // Adding i / 251 shifts the 7-step byte cycle every 251 bytes, so the pattern does not repeat
    // every 256 bytes and a chunk delivered twice or at the wrong offset fails the comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// A failed ASSERT here only returns from this helper, so the calling test keeps running.
void setBuffer(int fd, int option, int size) { ASSERT_EQ(setsockopt(fd, SOL_SOCKET, option, &size, sizeof size), 0); }

}  // namespace

// One MiB through 4 KiB socket buffers fills the sender's buffer many times, so sendAll must wait
// for room again and again instead of finishing in one write.
TEST(SendAll, WholeBufferThroughSmallSocketBufferToSlowReader) {
    SocketPair pair;
    ASSERT_TRUE(pair.a.valid());
    setBuffer(pair.a.get(), SO_SNDBUF, 4096);
    setBuffer(pair.b.get(), SO_RCVBUF, 4096);
    // Non-blocking mode makes each full buffer show up as a short write or would-block, which
    // sendAll has to wait out itself.
    ASSERT_TRUE(os::setNonBlocking(pair.a.get(), true).ok());

    const std::vector<uint8_t> data = pattern(1 << 20);
    std::vector<uint8_t> received;
    received.reserve(data.size());
    WorkerThread reader;
    ASSERT_TRUE(reader.start("reader", [&](WorkerThread&) {
        // Small reads keep the sender waiting for room again and again.
        uint8_t chunk[512];
        while (received.size() < data.size()) {
            const ssize_t n = recv(pair.b.get(), chunk, sizeof chunk, 0);
            // A zero or negative receive stops the reader; the comparison at the end then shows
            // any shortfall.
            if (n <= 0) break;
            received.insert(received.end(), chunk, chunk + n);
        }
    }));
    os::Waker waker;
    const os::IoResult r = os::sendAll(pair.a.get(), data.data(), data.size(), 0, &waker, os::deadlineIn(60s));
    // Joining before the checks means the reader thread no longer touches received when it is
    // compared.
    reader.join();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.done, data.size());
    EXPECT_TRUE(received == data);
}

TEST(SendAll, EndsOnWakeTimeOutAndPeerGone) {
    struct Case {
        const char* name;
        bool wake;
        os::Deadline deadline;
        bool closePeer;
        os::Outcome outcome;
        int error;
        // Only the idle-limit case sets this; the other three leave it at zero.
        std::chrono::milliseconds idle{0};
    };
    const Case cases[] = {
        {"woken while the buffer is full", true, os::noDeadline, false, os::Outcome::Woken, 0},
        {"deadline while the buffer is full", false, os::deadlineIn(50ms), false, os::Outcome::TimedOut, 0},
        {"peer closed: EPIPE, no signal", false, os::noDeadline, true, os::Outcome::Failed, EPIPE},
        {"nothing moves for the idle limit", false, os::noDeadline, false, os::Outcome::TimedOut, 0, 50ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        setBuffer(pair.a.get(), SO_SNDBUF, 4096);
        ASSERT_TRUE(os::setNonBlocking(pair.a.get(), true).ok());
        // Closing the receiving end first makes the very first send fail, and the test only
        // finishes normally if no SIGPIPE ends the process.
        if (c.closePeer) pair.b.reset();
        os::Waker waker;
        std::atomic<pid_t> tid{0};
        // Set only after sendAll returns, so a false value shows the sender thread never got that
        // far.
        std::atomic<bool> sent{false};
        os::IoResult r;
        const std::vector<uint8_t> data = pattern(1 << 20);  // far more than the buffers hold
        WorkerThread sender;
        ASSERT_TRUE(sender.start("sender", [&](WorkerThread&) {
            tid = ostest::threadId();
            r = os::sendAll(pair.a.get(), data.data(), data.size(), 0, &waker, c.deadline, {}, c.idle);
            sent = true;
        }));
        // Only the wake case signals, and only once the sender is blocked, so the wake lands
        // during the wait rather than before it.
        if (c.wake) {
            EXPECT_TRUE(ostest::waitUntilAsleep(tid));
            waker.wake();
        }
        sender.join();
        ASSERT_TRUE(sent);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
        // Without a closed peer some bytes fit into the buffer before it fills, so done lies
        // strictly between zero and the full megabyte.
        if (!c.closePeer) {
            EXPECT_GT(r.done, 0u);
            EXPECT_LT(r.done, data.size());
        }
    }
}

TEST(ConnectWithDeadline, ConnectsAndKeepsTheBlockingMode) {
    Listener listener;
    ASSERT_TRUE(listener.fd.valid());
    // Both starting modes are tried, to show connectWithDeadline puts back whichever mode the
    // socket had.
    for (bool nonBlocking : {false, true}) {
        os::Fd client = tcpSocket();
        ASSERT_TRUE(os::setNonBlocking(client.get(), nonBlocking).ok());
        const os::IoResult r = os::connectWithDeadline(client.get(), listener.addr(), sizeof listener.address,
                                                       os::deadlineIn(30s), nullptr);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(os::isNonBlocking(client.get()), nonBlocking);
        // Accepting the queued connection shows the connect really reached the listener.
        os::Fd accepted(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted.valid());
    }
}

TEST(ConnectWithDeadline, RefusedByAPortWithoutListener) {
    // Bound but not listening: the port stays ours and every connect is refused.
    os::Fd holder = tcpSocket();
    // The zeroed port asks bind for any free port; getsockname then writes the chosen one back
    // into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    os::Fd client = tcpSocket();
    const os::IoResult r = os::connectWithDeadline(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address,
                                                   os::deadlineIn(30s), nullptr);
    EXPECT_EQ(r.outcome, os::Outcome::Failed);
    EXPECT_EQ(r.error, ECONNREFUSED);
    // The failure is reported both in the result and through errno.
    EXPECT_EQ(errno, ECONNREFUSED);
    // The client is reported blocking after the failed connect as well.
    EXPECT_FALSE(os::isNonBlocking(client.get()));
}

TEST(ConnectWithDeadline, WokenOrTimedOutWhileInProgress) {
    FullListener full;
    ASSERT_TRUE(full.listener.fd.valid());
    // Without a full accept queue the SYN would be answered and nothing would be in progress to
    // wake or time out.
    if (!full.full) GTEST_SKIP() << "the loopback listener's queue never filled";

    // Timed out: the SYN is dropped, nothing answers within the deadline.
    {
        os::Fd client = tcpSocket();
        const os::IoResult r = os::connectWithDeadline(client.get(), full.listener.addr(), sizeof full.listener.address,
                                                       os::deadlineIn(50ms), nullptr);
        EXPECT_EQ(r.outcome, os::Outcome::TimedOut);
    }
    // Woken before the connect: ends at once.
    {
        os::Waker waker;
        // Waking before the call shows a pending wake is kept until the next wait, which then ends
        // at once.
        waker.wake();
        os::Fd client = tcpSocket();
        const os::IoResult r = os::connectWithDeadline(client.get(), full.listener.addr(), sizeof full.listener.address,
                                                       os::noDeadline, &waker);
        EXPECT_EQ(r.outcome, os::Outcome::Woken);
        EXPECT_FALSE(os::isNonBlocking(client.get()));
    }
    // Woken while another thread waits without a deadline.
    {
        os::Waker waker;
        std::atomic<pid_t> tid{0};
        os::IoResult r;
        os::Fd client = tcpSocket();
        WorkerThread connector;
        ASSERT_TRUE(connector.start("connector", [&](WorkerThread&) {
            tid = ostest::threadId();
            r = os::connectWithDeadline(client.get(), full.listener.addr(), sizeof full.listener.address,
                                        os::noDeadline, &waker);
        }));
        // The wake is sent only after the connecting thread sleeps, so it interrupts a wait that
        // has no deadline.
        EXPECT_TRUE(ostest::waitUntilAsleep(tid));
        waker.wake();
        connector.join();
        EXPECT_EQ(r.outcome, os::Outcome::Woken);
    }
}

TEST(PeerCredentials, OwnProcessOverSocketPair) {
    SocketPair pair;
    const os::PeerCredentials peer = os::peerCredentials(pair.a.get());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, getuid());
    EXPECT_EQ(peer.gid, getgid());
    // The primary group is expected first in the group list.
    ASSERT_FALSE(peer.groups.empty());
    EXPECT_EQ(peer.groups.front(), getgid());
    // Every supplementary group of ours is in the list, once.
    std::vector<gid_t> own(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    // The second call fills the vector, and resize trims it to the count actually returned.
    own.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(own.size()), own.data()), 0)));
    for (gid_t g : own) EXPECT_EQ(std::count(peer.groups.begin(), peer.groups.end(), g), 1) << g;
}

TEST(PeerCredentials, RefusedForNonLocalSockets) {
    Listener listener;
    ASSERT_TRUE(listener.fd.valid());
    os::Fd client = tcpSocket();
    ASSERT_TRUE(
        os::connectWithDeadline(client.get(), listener.addr(), sizeof listener.address, os::deadlineIn(30s), nullptr)
            .ok());
    ostest::Pipe p;
    // A pipe is not a socket, so asking for its peer fails with ENOTSOCK.
    const os::PeerCredentials pipe = os::peerCredentials(p.read.get());
    EXPECT_EQ(pipe.result.outcome, os::Outcome::Failed);
    EXPECT_EQ(pipe.result.error, ENOTSOCK);
    // A TCP peer has no credentials worth trusting; the kernel reports none.
    const os::PeerCredentials tcp = os::peerCredentials(client.get());
    if (tcp.ok()) {
        EXPECT_EQ(tcp.pid, 0);
    }
}

TEST(DescriptorSetUp, FlagsChangeBothWays) {
    os::Fd fd = tcpSocket();
    ASSERT_TRUE(os::setNonBlocking(fd.get(), true).ok());
    EXPECT_TRUE(os::isNonBlocking(fd.get()));
    ASSERT_TRUE(os::setNonBlocking(fd.get(), false).ok());
    EXPECT_FALSE(os::isNonBlocking(fd.get()));
    ASSERT_TRUE(os::setCloseOnExec(fd.get(), false).ok());
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(os::setCloseOnExec(fd.get()).ok());
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    // A descriptor of -1 fails with EBADF in both setters instead of being ignored.
    const os::IoResult bad = os::setNonBlocking(-1, true);
    EXPECT_EQ(bad.outcome, os::Outcome::Failed);
    EXPECT_EQ(bad.error, EBADF);
    EXPECT_EQ(os::setCloseOnExec(-1).error, EBADF);
}
