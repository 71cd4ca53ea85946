// Local stream sockets by path (listen, connect, a full queue, the
// acceptor's one-step accept), socket pairs and the kernel's uevent socket.
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "os/Acceptor.h"
#include "os/Local.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;

namespace {

// A private directory for socket files, removed with what is in it.
struct SocketDir {
    // mkdtemp fills in the XXXXXX part in place and returns null on failure; in that case `path`
    // stays empty, and each test checks for that before using the directory.
    SocketDir() {
        char pattern[] = "/tmp/kxtest-local-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    // Only the one socket file the tests bind, "socket", is unlinked before rmdir, so the
    // directory is removed only if nothing else was left in it.
    ~SocketDir() {
        if (path.empty()) return;
        unlink((path + "/socket").c_str());
        rmdir(path.c_str());
    }
    std::string socket() const { return path + "/socket"; }
    std::string path;
};

// A listener at `path` made in the server's steps.
os::Fd listenAt(const std::string& path, int backlog) {
    // These are the server's steps in order: open, bind to the path, listen. If any step fails, an
    // invalid Fd comes back, and `opened` still owns the partly set-up descriptor.
    os::Opened opened = os::openLocalStream();
    if (!opened.ok() || !os::bindLocal(opened.fd.get(), path).ok() || !os::listenOn(opened.fd.get(), backlog).ok())
        return os::Fd();
    return std::move(opened.fd);
}

}  // namespace

TEST(LocalSocket, ConnectsAndTheAcceptorTakesOneCallerAtATime) {
    SocketDir dir;
    ASSERT_FALSE(dir.path.empty());
    os::Acceptor acceptor;
    // Adopting the listener leaves it non-blocking, which the next check expects.
    ASSERT_TRUE(acceptor.adopt(listenAt(dir.socket(), 5)).ok());
    EXPECT_TRUE(os::isNonBlocking(acceptor.fd()));

    os::Opened caller = os::openLocalStream();
    ASSERT_TRUE(caller.ok());
    // The listener has room in its queue, so this connect completes without waiting. The deadline
    // only bounds a slow machine, as it is stretched by the test time scale.
    const os::IoResult connected =
        os::connectLocal(caller.fd.get(), dir.socket(), nullptr, os::deadlineIn(kxtest::scaled(30s)));
    ASSERT_TRUE(connected.ok()) << connected.error;

    // Each round accepts the one queued caller. The accepted descriptor's blocking mode follows
    // the argument, not the listener's mode.
    for (const bool nonBlocking : {true, false}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        os::Acceptor::Accepted accepted = acceptor.acceptOne(nonBlocking);
        ASSERT_TRUE(accepted.connection.valid()) << accepted.error;
        EXPECT_EQ(os::isNonBlocking(accepted.connection.get()), nonBlocking);
        // Nobody else waits: a passing error, no pause.
        const os::Acceptor::Accepted none = acceptor.acceptOne(nonBlocking);
        EXPECT_FALSE(none.connection.valid());
        EXPECT_EQ(none.error, EAGAIN);
        EXPECT_TRUE(none.passing);
        EXPECT_EQ(none.pause.count(), 0);

        // This queues a fresh caller so the next round has one to accept. Holding it in `caller`
        // keeps that connection open until it is accepted.
        os::Opened next = os::openLocalStream();
        ASSERT_TRUE(next.ok());
        ASSERT_TRUE(os::connectLocal(next.fd.get(), dir.socket(), nullptr, os::noDeadline).ok());
        caller = std::move(next);
    }

    // The path is taken while the socket file is there.
    os::Opened second = os::openLocalStream();
    ASSERT_TRUE(second.ok());
    // The earlier bind left a socket file at the path, so a second bind to it fails with
    // EADDRINUSE.
    EXPECT_EQ(os::bindLocal(second.fd.get(), dir.socket()).error, EADDRINUSE);
}

TEST(LocalSocket, ConnectFailsWaitsOutAFullQueueOrIsWoken) {
    SocketDir dir;
    ASSERT_FALSE(dir.path.empty());
    // A queue of none holds one caller; the next is refused with EAGAIN.
    const os::Fd listener = listenAt(dir.socket(), 0);
    ASSERT_TRUE(listener.valid());
    os::Opened first = os::openLocalStream();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(os::connectLocal(first.fd.get(), dir.socket(), nullptr, os::noDeadline).ok());

    os::Waker woken;
    // The waker is set before any connect starts, so the "full until woken" case returns Woken
    // instead of waiting on the full queue.
    woken.wake();
    // Expected outcomes: ENOENT for a missing socket file; ENAMETOOLONG for a path one byte over
    // maxLocalPath; TimedOut after 60 ms on the full queue; Woken when the waker is already set.
    // The last two carry no error number.
    const struct {
        const char* name;
        std::string path;
        const os::Waker* waker;
        os::Deadline deadline;
        os::Outcome outcome;
        int error;
    } cases[] = {
        {"no socket there", dir.path + "/none", nullptr, os::noDeadline, os::Outcome::Failed, ENOENT},
        {"path too long", std::string(os::maxLocalPath + 1, 'x'), nullptr, os::noDeadline, os::Outcome::Failed,
         ENAMETOOLONG},
        {"full until the deadline", dir.socket(), nullptr, os::deadlineIn(60ms), os::Outcome::TimedOut, 0},
        {"full until woken", dir.socket(), &woken, os::noDeadline, os::Outcome::Woken, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case connects on a descriptor of its own, so one case's failed or unfinished
        // connect cannot affect the next.
        os::Opened caller = os::openLocalStream();
        ASSERT_TRUE(caller.ok());
        const os::IoResult r = os::connectLocal(caller.fd.get(), c.path, c.waker, c.deadline);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(SocketPair, CarriesBytesUntilShutDown) {
    os::SocketPair pair = os::socketPair();
    ASSERT_TRUE(pair.ok()) << pair.result.error;
    ASSERT_TRUE(os::sendAll(pair.first.get(), "ab", 2, 0, nullptr).ok());
    char buffer[8] = {};
    os::IoResult got = os::receive(pair.second.get(), buffer, sizeof buffer, 0);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buffer, got.done), "ab");
    // Once "ab" has been read nothing is queued, so a non-blocking receive with no wait reports
    // TimedOut instead of blocking.
    EXPECT_EQ(os::receive(pair.second.get(), buffer, sizeof buffer, MSG_DONTWAIT, nullptr, os::noWait).outcome,
              os::Outcome::TimedOut);
    // A shutdown ends the stream for the other end: Done with no bytes.
    ASSERT_TRUE(os::shutdownSocket(pair.first.get(), os::Direction::Send).ok());
    // After the first end shuts down sending, the receive succeeds with zero bytes done; that is
    // end of stream, not a timeout.
    got = os::receive(pair.second.get(), buffer, sizeof buffer, MSG_DONTWAIT, nullptr,
                      os::deadlineIn(kxtest::scaled(30s)));
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.done, 0u);
}

TEST(Uevents, BoundSocketTellsWhoSentADatagram) {
    // The uevent socket may be unavailable where the tests run; then the test is skipped. When it
    // opens, it is non-blocking.
    os::Opened monitor = os::openUeventSocket();
    if (!monitor.ok()) GTEST_SKIP() << "no kernel event socket here: " << monitor.result.error;
    EXPECT_TRUE(os::isNonBlocking(monitor.fd.get()));
    uint32_t port = 0;
    // A port of 0 asks for one to be chosen. The chosen port is written back into `port`, which
    // must then be nonzero.
    const os::IoResult bound = os::bindUevents(monitor.fd.get(), 0, port);
    ASSERT_TRUE(bound.ok()) << bound.error;
    ASSERT_NE(port, 0u);

    // Another socket of this process sends to it directly, as only a process
    // can: the datagram names its sender.
    os::Opened sender = os::openUeventSocket();
    ASSERT_TRUE(sender.ok());
    uint32_t senderPort = 0;
    ASSERT_TRUE(os::bindUevents(sender.fd.get(), 0, senderPort).ok());
    // The datagram is addressed to the monitor's port, so it goes straight to that socket.
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    const char text[] = "add@/devices/test";
    // Sending may be refused with EPERM for lack of privilege; that skips the test instead of
    // failing it.
    if (sendto(sender.fd.get(), text, sizeof text, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        if (errno == EPERM) GTEST_SKIP() << "not allowed to send kernel event datagrams";
        FAIL() << errno;
    }
    char buffer[64] = {};
    // The monitor is non-blocking, so the test first waits until it is readable and only then
    // receives.
    ASSERT_EQ(os::waitFor(monitor.fd.get(), POLLIN, nullptr, kxtest::scaled(30s)), os::WaitResult::Ready);
    const os::Uevent event = os::receiveUevent(monitor.fd.get(), buffer, sizeof buffer);
    ASSERT_TRUE(event.result.ok()) << event.result.error;
    // sizeof text counts the terminating NUL: the 17 characters plus 1 give 18 bytes done, which
    // also lets EXPECT_STREQ compare the buffer.
    EXPECT_EQ(event.result.done, sizeof text);
    EXPECT_STREQ(buffer, text);
    EXPECT_EQ(event.senderPort, senderPort);
    // The receive reports the sender's credentials along with its port; the sender is this
    // process, so its uid is the effective uid.
    EXPECT_TRUE(event.credentialsGiven);
    EXPECT_EQ(event.senderUid, geteuid());
    // Nothing more waits.
    EXPECT_EQ(os::receiveUevent(monitor.fd.get(), buffer, sizeof buffer).result.outcome, os::Outcome::TimedOut);
}
