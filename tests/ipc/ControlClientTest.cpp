// The sending side of the local socket against peers that misbehave: one that
// never answers, one that resets before the end of its reply, a stop while
// waiting. Each runs on a socket in its own directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ControlClient.h"
#include "os/Waker.h"
#include "support/TempSettings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const wxString& text, const char* part) { return text.Find(part) != wxNOT_FOUND; }

// A listening socket at <dir>/socket that accepts nobody by itself.
class Listener {
public:
    explicit Listener(const std::string& dir) : path(dir + "/socket") {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 5) == 0;
    }
    ~Listener() { closeListener(); }
    void closeListener() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Accepts one caller and reads (without taking it off the queue when
    // `peekOnly`) until its request is complete.
    int acceptWholeRequest(bool peekOnly) const {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return -1;
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // With a peek offset each peek returns only bytes not seen yet and
        // blocks until they arrive, while all of them stay queued.
        if (peekOnly) {
            const int offset = 0;
            setsockopt(c, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
        }
        std::string seen;
        char buf[4096];
        for (int i = 0; i < 10000 && seen.find('\x04') == std::string::npos; ++i) {
            const ssize_t n = recv(c, buf, sizeof buf, peekOnly ? MSG_PEEK : 0);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        return c;
    }

    std::string path;
    int fd = -1;
    bool ok = false;
};

class ControlClientTest : public ::testing::Test {
protected:
    ControlClientOptions options(std::chrono::milliseconds timeout = 30s) const {
        ControlClientOptions o;
        o.socketDir = dir.path();
        o.timeout = timeout;
        return o;
    }
    kxtest::TempDir dir{"kxcontrol"};
};

TEST_F(ControlClientTest, APeerThatNeverAnswersEndsTheWaitAtTheTimeOut) {
    Listener peer(dir.path());
    ASSERT_TRUE(peer.ok);
    wxString reply = "untouched", error;
    const auto start = Clock::now();
    EXPECT_FALSE(sendIpcCommand("VERSION", reply, error, options(300ms)));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(reply, "untouched");
    EXPECT_TRUE(contains(error, "Connection timed out")) << error;
    EXPECT_TRUE(contains(error, "did not answer within")) << error;
}

TEST_F(ControlClientTest, AResetBeforeTheEndOfTheReplyIsAFailure) {
    Listener peer(dir.path());
    ASSERT_TRUE(peer.ok);
    // The peer closes with the request unread: the caller sees a reset, as
    // when a client stops with requests still queued.
    std::thread server([&] {
        const int c = peer.acceptWholeRequest(true);
        if (c >= 0) {
            send(c, "partial", 7, MSG_NOSIGNAL);
            close(c);
        }
    });
    wxString reply = "untouched", error;
    EXPECT_FALSE(sendIpcCommand("VERSION", reply, error, options()));
    server.join();
    EXPECT_EQ(reply, "untouched");
    EXPECT_TRUE(contains(error, "IPC AF_UNIX client read error")) << error;
    EXPECT_TRUE(contains(error, "Connection reset by peer")) << error;
}

// The bytes of a reply the peer resets: what came, and whether that was a
// reply cut short (some of it came) or no reply at all.
TEST_F(ControlClientTest, AResetAfterPartOfTheReplyIsACut) {
    Listener peer(dir.path());
    ASSERT_TRUE(peer.ok);
    for (const std::string& sent : {std::string(), std::string("<state>"), std::string(300000, 'x')}) {
        SCOPED_TRACE(sent.size());
        std::thread server([&] {
            const int c = peer.acceptWholeRequest(true);
            if (c >= 0) {
                if (!sent.empty()) {
                    // Sent whole before the close, as the caller reads.
                    for (size_t off = 0; off < sent.size();) {
                        const ssize_t n = send(c, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        off += static_cast<size_t>(n);
                    }
                }
                close(c);
            }
        });
        std::string reply = "untouched";
        wxString error;
        bool cut = true;
        EXPECT_FALSE(sendIpcCommandBytes("GET CLIENT STATE", reply, error, options(), &cut));
        server.join();
        EXPECT_EQ(cut, !sent.empty());
        EXPECT_TRUE(reply == sent) << reply.size();
        EXPECT_TRUE(contains(error, "Connection reset by peer")) << error;
        EXPECT_EQ(contains(error, ("the reply was cut short after " + std::to_string(sent.size()) + " bytes").c_str()),
                  !sent.empty())
            << error;
    }
}

TEST_F(ControlClientTest, AnOrderlyEndIsTheReplyAsReceivedEvenEmpty) {
    Listener peer(dir.path());
    ASSERT_TRUE(peer.ok);
    for (const std::string& sent : {std::string(), std::string(5000, 'x') + "\xff"}) {
        std::thread server([&] {
            const int c = peer.acceptWholeRequest(false);
            if (c >= 0) {
                if (!sent.empty()) send(c, sent.data(), sent.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
        wxString reply = "untouched", error;
        EXPECT_TRUE(sendIpcCommand("VERSION", reply, error, options())) << error;
        server.join();
        EXPECT_EQ(reply, sent.empty() ? wxString() : wxString(std::string(5000, 'x')) + wxUniChar(0xFFFD));
    }
}

TEST_F(ControlClientTest, ACancelEndsEveryWaitAtOnce) {
    Listener peer(dir.path());
    ASSERT_TRUE(peer.ok);
    const os::Waker cancel;
    ASSERT_TRUE(cancel.valid());
    ControlClientOptions o = options(10min);
    o.cancel = &cancel;
    // Waiting for a reply that never comes; the cancel arrives from another
    // thread once the request is with the peer.
    std::thread canceller([&] {
        const int c = peer.acceptWholeRequest(false);
        cancel.wake();
        if (c >= 0) {
            // Held open until the caller is gone.
            char b;
            recv(c, &b, 1, 0);
            close(c);
        }
    });
    wxString reply, error;
    EXPECT_FALSE(sendIpcCommand("VERSION", reply, error, o));
    EXPECT_TRUE(contains(error, "stopped")) << error;
    canceller.join();

    // Waiting for room in a full listen queue ends the same way.
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        peer.path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        const bool full = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN;
        queued.push_back(fd);
        if (full) break;
    }
    EXPECT_FALSE(sendIpcCommand("VERSION", reply, error, o));  // the wake is still pending
    EXPECT_TRUE(contains(error, "stopped")) << error;
    for (int fd : queued) close(fd);
}

TEST(StopSignals, TermAndIntWakeAndThePreviousHandlersComeBack) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        struct sigaction before {};
        sigaction(sig, nullptr, &before);
        {
            StopSignals stop;
            ASSERT_TRUE(stop.waker().valid());
            EXPECT_EQ(stop.caught(), 0);
            EXPECT_FALSE(stop.waker().signalled());
            ASSERT_EQ(raise(sig), 0);
            EXPECT_EQ(stop.caught(), sig);
            EXPECT_TRUE(stop.waker().signalled());
            EXPECT_TRUE(contains(StopSignals::stoppedText(sig), "IPC client stopped by signal")) << sig;
        }
        struct sigaction after {};
        sigaction(sig, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

// The command's bytes as typed, found back from what the framework's parser
// made of the arguments: here as the "C" locale reads UTF-8, one character
// per byte.
TEST(TypedOptionValue, FindsTheBytesOfEachFormOfTheOption) {
    const std::string cafe = "Caf\xc3\xa9";
    const auto latin1 = [](const std::string& bytes) { return wxString(bytes.c_str(), wxConvISO8859_1); };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string parsed;  // what the parser found, in the bytes it was read from
        std::optional<std::string> typed;
    };
    const Case cases[] = {
        {"separate value", {"kx", "-t", cafe}, cafe, cafe},
        {"joined value", {"kx", "-t" + cafe}, cafe, cafe},
        {"joined with =", {"kx", "-t=" + cafe}, cafe, cafe},
        {"long option", {"kx", "--control", cafe}, cafe, cafe},
        {"long option with =", {"kx", "--control=" + cafe}, cafe, cafe},
        {"after other options", {"kx", "-n", "-l", "", "-t", cafe}, cafe, cafe},
        {"-t as the value of -c", {"kx", "-c", "-t", "-t", cafe}, cafe, cafe},
        {"-t as the value of -c only", {"kx", "-c", "-t", cafe}, cafe, std::nullopt},
        {"a value that no argument gave", {"kx", "-t", cafe}, "LIST", std::nullopt},
        {"after --", {"kx", "--", "-t", cafe}, cafe, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<wxString> converted;
        for (const std::string& arg : c.args) converted.push_back(latin1(arg));
        EXPECT_EQ(typedOptionValue(c.args, converted, "t", "control", latin1(c.parsed)), c.typed);
    }
}

}  // namespace
