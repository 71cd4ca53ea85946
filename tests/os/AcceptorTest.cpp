// The accept loop on real listening sockets, run by a worker thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "os/Acceptor.h"
#include "os/Socket.h"
#include "support/OsTestKit.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;

namespace {

// What the accept loop handed over.
class Accepted {
public:
    void add(os::Fd fd, const sockaddr* peer, socklen_t length) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        Entry e;
        e.fd = std::move(fd);
        std::memcpy(&e.peer, peer, std::min<size_t>(length, sizeof e.peer));
        e.length = length;
        entries.push_back(std::move(e));
        changed.notifyAll();
    }
    // Waits (generously) for `count` connections.
    bool waitFor(size_t count) EXCLUDES(mutex) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        MutexLock lock(mutex);
        while (entries.size() < count)
            if (!changed.waitUntil(mutex, deadline)) return entries.size() >= count;
        return true;
    }
    struct Entry {
        os::Fd fd;
        sockaddr_storage peer{};
        socklen_t length = 0;
    };
    std::vector<Entry> take() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return std::move(entries);
    }

private:
    Mutex mutex;
    CondVar changed;
    std::vector<Entry> entries GUARDED_BY(mutex);
};

struct Loop {
    // Runs the acceptor as its listening thread will: until the thread is stopped.
    void start(os::Acceptor& acceptor) {
        ASSERT_TRUE(thread.start("thread", [this, &acceptor](WorkerThread& self) {
            tid = ostest::threadId();
            result = acceptor
                         .run(&self.waker(), [this](os::Fd fd, const sockaddr* peer,
                                                    socklen_t length) { accepted.add(std::move(fd), peer, length); })
                         .error;
            ended = true;
        }));
    }
    void stop() { thread.stopAndJoin(); }
    Accepted accepted;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::atomic<bool> ended{false};
    WorkerThread thread;
};

sockaddr_storage ipAddress(int family, const char* text, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text, &a.sin_addr);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a.sin6_addr);
        length = sizeof a;
    }
    return storage;
}

os::IoResult connectTo(os::Fd& client, int family, const char* text, uint16_t port) {
    socklen_t length = 0;
    const sockaddr_storage address = ipAddress(family, text, port, length);
    client.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return os::connectWithDeadline(client.get(), reinterpret_cast<const sockaddr*>(&address), length,
                                   os::deadlineIn(30s), nullptr);
}

}  // namespace

TEST(Acceptor, AcceptsTcpClientsAndStopsWhenWoken) {
    struct Case {
        const char* name;
        int listenFamily;
        const char* listenAddress;
        bool v6Only;
        int clientFamily;
        const char* clientAddress;
        bool accepted;
    };
    const Case cases[] = {
        {"IPv4 loopback", AF_INET, "127.0.0.1", false, AF_INET, "127.0.0.1", true},
        {"IPv6 loopback", AF_INET6, "::1", true, AF_INET6, "::1", true},
        {"dual-stack takes IPv4", AF_INET6, "::", false, AF_INET, "127.0.0.1", true},
        {"IPv6 only refuses IPv4", AF_INET6, "::", true, AF_INET, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socklen_t length = 0;
        const sockaddr_storage address = ipAddress(c.listenFamily, c.listenAddress, 0, length);
        os::Acceptor acceptor;
        const int err = acceptor
                            .listenTcp(reinterpret_cast<const sockaddr*>(&address), length,
                                       os::Acceptor::TcpOptions{true, c.v6Only, 4})
                            .error;
        if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
            ADD_FAILURE() << "no " << c.listenAddress << " here";  // ::1 is expected on the test machines
            continue;
        }
        ASSERT_EQ(err, 0) << std::strerror(err);
        const uint16_t port = acceptor.localPort();
        ASSERT_NE(port, 0);

        Loop loop;
        loop.start(acceptor);
        os::Fd client;
        const os::IoResult r = connectTo(client, c.clientFamily, c.clientAddress, port);
        if (!c.accepted) {
            EXPECT_EQ(r.error, ECONNREFUSED);
        } else {
            ASSERT_TRUE(r.ok()) << r.error;
            ASSERT_TRUE(loop.accepted.waitFor(1));
            std::vector<Accepted::Entry> entries = loop.accepted.take();
            ASSERT_EQ(entries.size(), 1u);
            Accepted::Entry& e = entries[0];
            // The peer is our client: the same port, and the accepted socket
            // is blocking and close-on-exec.
            sockaddr_storage own{};
            socklen_t ownLength = sizeof own;
            ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
            const uint16_t ownPort = ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port);  // same offset for v6
            const uint16_t peerPort = ntohs(reinterpret_cast<sockaddr_in&>(e.peer).sin_port);
            EXPECT_EQ(peerPort, ownPort);
            EXPECT_FALSE(os::isNonBlocking(e.fd.get()));
            EXPECT_NE(fcntl(e.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
            ASSERT_EQ(send(client.get(), "ping", 4, MSG_NOSIGNAL), 4);
            char text[4];
            ASSERT_EQ(recv(e.fd.get(), text, sizeof text, MSG_WAITALL), 4);
            EXPECT_EQ(std::string(text, 4), "ping");
        }
        // A stop wakes the loop while it waits for the next client.
        EXPECT_TRUE(ostest::waitUntilAsleep(loop.tid));
        loop.stop();
        EXPECT_TRUE(loop.ended);
        EXPECT_EQ(loop.result.load(), 0);
    }
}

TEST(Acceptor, LocalSocketPathWithPeerCredentials) {
    char dir[] = "/tmp/kxos-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/socket";

    os::Acceptor acceptor;
    ASSERT_TRUE(acceptor.listenLocal(path, 4).ok());
    os::Acceptor second;
    EXPECT_EQ(second.listenLocal(path).error, EADDRINUSE);  // an existing path is the caller's to judge
    EXPECT_EQ(second.listenLocal(std::string(200, 'x')).error, ENAMETOOLONG);
    EXPECT_FALSE(second.listening());

    Loop loop;
    loop.start(acceptor);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    os::Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(os::connectWithDeadline(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address,
                                        os::deadlineIn(30s), nullptr)
                    .ok());
    ASSERT_TRUE(loop.accepted.waitFor(1));
    std::vector<Accepted::Entry> entries = loop.accepted.take();
    ASSERT_EQ(entries.size(), 1u);
    const os::PeerCredentials peer = os::peerCredentials(entries[0].fd.get());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer.uid, getuid());
    EXPECT_EQ(peer.pid, getpid());

    loop.stop();
    EXPECT_EQ(loop.result.load(), 0);
    acceptor.close();
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Acceptor, AFailingListenerEndsTheLoopWithItsError) {
    os::Acceptor acceptor;  // never opened
    os::Waker waker;
    EXPECT_EQ(acceptor.run(&waker, [](os::Fd, const sockaddr*, socklen_t) {}).error, EBADF);
}

namespace {

// The errors the accept loop paused for.
class Pauses {
public:
    void add(int err) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        errors.push_back(err);
        changed.notifyAll();
    }
    std::vector<int> waitFor(size_t count) EXCLUDES(mutex) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        MutexLock lock(mutex);
        while (errors.size() < count && changed.waitUntil(mutex, deadline)) {}
        return errors;
    }

private:
    Mutex mutex;
    CondVar changed;
    std::vector<int> errors GUARDED_BY(mutex);
};

}  // namespace

// Out of descriptors, a waiting peer stays queued: the loop pauses and tells
// so once however often it tries meanwhile, and accepts the peer once
// descriptors are free again. The next shortage is a new pause, told again.
TEST(Acceptor, OutOfDescriptorsPausesOnceAndAcceptsLater) {
    socklen_t length = 0;
    const sockaddr_storage address = ipAddress(AF_INET, "127.0.0.1", 0, length);
    os::Acceptor acceptor;
    ASSERT_TRUE(
        acceptor
            .listenTcp(reinterpret_cast<const sockaddr*>(&address), length, os::Acceptor::TcpOptions{true, false, 4})
            .ok());
    os::Fd client;
    ASSERT_TRUE(connectTo(client, AF_INET, "127.0.0.1", acceptor.localPort()).ok());

    WorkerThread thread;
    (void)thread.waker();  // made before the descriptors run out
    Accepted accepted;
    Pauses pauses;

    // The thread is made while descriptors are plenty (a sanitizer's runtime
    // may need some for it) and waits for the gate before it accepts.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> result{-1};
    // The thread's start is over before the descriptors run out: a
    // sanitizer's first check of it may need one.
    std::promise<void> running;
    ASSERT_TRUE(thread.start("thread", [&, opened](WorkerThread& self) {
        running.set_value();
        opened.wait();
        result = acceptor
                     .run(
                         &self.waker(),
                         [&](os::Fd fd, const sockaddr* peer, socklen_t peerLength) {
                             accepted.add(std::move(fd), peer, peerLength);
                         },
                         [&](int err) { pauses.add(err); })
                     .error;
    }));
    // On every way out: the gate open and the thread joined before what it
    // uses goes.
    struct OpenOnExit {
        std::promise<void>& gate;
        WorkerThread& thread;
        bool opened = false;
        ~OpenOnExit() {
            if (!opened) gate.set_value();
            thread.stopAndJoin();
        }
    } openOnExit{gate, thread};

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<os::Fd> filler;
    // Lower the limit just above the highest descriptor in use, then take
    // every number below it.
    auto exhaust = [&] {
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1) highest = fd;
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int i = 0; i < 4096; ++i) {
            const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            filler.emplace_back(fd);
        }
    };
    auto release = [&] {
        filler.clear();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    };
    // Waits until the loop has tried `more` times beyond `seen` tries.
    auto triesBeyond = [&](uint64_t seen, uint64_t more) {
        return kxtest::waitUntil([&] { return acceptor.shortages() >= seen + more; }, 30s);
    };

    running.get_future().wait();
    exhaust();
    gate.set_value();
    openOnExit.opened = true;
    // Several tries, one pause told.
    ASSERT_TRUE(triesBeyond(0, 4)) << acceptor.shortages();
    const uint64_t firstPauseTries = acceptor.shortages();
    release();
    EXPECT_TRUE(accepted.waitFor(1));
    EXPECT_EQ(pauses.waitFor(1), std::vector<int>{EMFILE});

    // A second shortage after an accept that worked: a second pause.
    // Its socket is made first; the connect needs no descriptor.
    socklen_t secondLength = 0;
    const sockaddr_storage target = ipAddress(AF_INET, "127.0.0.1", acceptor.localPort(), secondLength);
    os::Fd second(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    exhaust();
    ASSERT_TRUE(os::connectWithDeadline(second.get(), reinterpret_cast<const sockaddr*>(&target), secondLength,
                                        os::deadlineIn(30s), nullptr)
                    .ok());
    ASSERT_TRUE(triesBeyond(firstPauseTries, 3)) << acceptor.shortages();
    release();
    EXPECT_TRUE(accepted.waitFor(2));
    EXPECT_EQ(pauses.waitFor(2), (std::vector<int>{EMFILE, EMFILE}));
    thread.stopAndJoin();
    EXPECT_EQ(result.load(), 0);
}
