// TLS sessions against peers that misbehave on purpose: one that dribbles
// its handshake a byte at a time, and one that sends alerts and
// renegotiation requests while the client sends (run it under
// ThreadSanitizer too: reader and writer share one library session).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/TcpStream.h"
#include "link/TlsStream.h"
#include "os/Fd.h"
#include "support/TempSettings.h"
#include "support/TestCertificates.h"
#include "support/TimeScale.h"
#include "support/TlsServerSession.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

using kxtest::Certificates;
using Clock = std::chrono::steady_clock;

// A loopback listener on a port of the kernel's choice.
struct Listener {
    os::Fd fd;
    int port = 0;
    Listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 4) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fd.reset();
        port = ntohs(address.sin_port);
    }
    os::Fd accept(std::chrono::milliseconds timeout) const {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kxtest::scaled(timeout).count())) != 1) return os::Fd();
        return os::Fd(accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

os::Fd connectTo(int port) {
    os::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return fd;
}

// The TLS server's side, dribbled: a handshake record header promising more
// than will ever come, then one byte every `gap`, up to `limit` bytes. True
// when the client closed before the peer was done.
bool dribble(int fd, std::chrono::milliseconds gap, int limit) {
    const unsigned char header[] = {0x16, 0x03, 0x03, 0x10, 0x00};
    for (int i = 0; i < limit; ++i) {
        const unsigned char byte = i < 5 ? header[i] : 0;
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return true;
        // Whatever the client sends is read; its close ends the dribble.
        const Clock::time_point next = Clock::now() + gap;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            char buffer[4096];
            const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0) return true;
        }
    }
    return false;
}

class TlsSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Certificates::get().ok()) << Certificates::get().log();
        ASSERT_TRUE(testapp::settle());
        temp.emplace("kxtlss");
        settings = &temp->settings();
        settings->writeString("/General/SSLCAFile", Certificates::get().path("ca.pem"));
    }
    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
};

// Both ways in: the client's connect and a server that connected in. The
// peers send a byte every half second, never slow enough for a read to time
// out, and go on for 40 seconds; the handshakes end at their 10 seconds.
TEST_F(TlsSessionTest, HandshakeOfADribblingPeerEndsAtItsDeadline) {
    constexpr auto gap = 500ms;
    constexpr int limit = 80;
    Listener serverSide;
    ASSERT_TRUE(serverSide.fd.valid());
    std::atomic<bool> outgoingCut{false};
    std::thread outgoingPeer([&] {
        const os::Fd fd = serverSide.accept(20s);
        if (fd.valid()) outgoingCut = dribble(fd.get(), gap, limit);
    });
    Listener clientSide;
    ASSERT_TRUE(clientSide.fd.valid());
    std::atomic<bool> incomingCut{false};
    std::thread incomingPeer([&] {
        const os::Fd fd = connectTo(clientSide.port);
        if (fd.valid()) incomingCut = dribble(fd.get(), gap, limit);
    });
    os::Fd accepted = clientSide.accept(20s);
    ASSERT_TRUE(accepted.valid());
    const Clock::time_point start = Clock::now();
    const std::unique_ptr<ByteStream> incoming = makeTcpStream(accepted.release(), settings, "127.0.0.1", 7575, true);
    wxString incomingFailure;
    std::thread incomingConnect([&] { incomingFailure = incoming->connect(); });

    const std::unique_ptr<ByteStream> outgoing = makeTcpStream(-1, settings, "127.0.0.1", serverSide.port, true);
    const wxString outgoingFailure = outgoing->connect();
    incomingConnect.join();
    const auto elapsed = Clock::now() - start;
    outgoing->close();
    outgoing->finish();
    incoming->close();
    incoming->finish();
    outgoingPeer.join();
    incomingPeer.join();

    EXPECT_EQ(outgoingFailure,
              wxString::Format("Error -0x6800 during SSL handshake when connecting to 127.0.0.1:%d, SSL - The "
                               "operation timed out",
                               serverSide.port));
    EXPECT_EQ(incomingFailure,
              "Reverse SSL Error -0x6800 during SSL handshake when connecting to 127.0.0.1:7575, "
              "SSL - The operation timed out");
    EXPECT_GE(elapsed, TlsStream::handshakeLimit - 500ms);
    // Given up while the peers were still sending.
    EXPECT_TRUE(outgoingCut.load());
    EXPECT_TRUE(incomingCut.load());
}

uint8_t patternByte(size_t at) { return static_cast<uint8_t>(at % 251); }

// A TLS server made with the library itself, which can ask for
// renegotiation: it reads what the client sends and, after every
// `pokeEvery` bytes, asks to renegotiate, sends a warning alert and a little
// data. Single-threaded over a non-blocking socket.
class ProvokingServer {
public:
    // Serves one connection until `expected` bytes came; what went wrong,
    // empty when nothing did.
    std::string serve(int fd, size_t expected, size_t pokeEvery) {
        if (std::string failure = tls.configure(); !failure.empty()) return failure;
        mbedtls_ssl_conf_renegotiation(tls.config(), MBEDTLS_SSL_RENEGOTIATION_ENABLED);
        // The client refuses every request; that is no reason to end.
        mbedtls_ssl_conf_renegotiation_enforced(tls.config(), MBEDTLS_SSL_RENEGOTIATION_NOT_ENFORCED);
        if (mbedtls_ssl_setup(tls.ssl(), tls.config()) != 0) return "setup";
        mbedtls_net_context net;
        net.fd = fd;
        mbedtls_net_set_nonblock(&net);
        mbedtls_ssl_set_bio(tls.ssl(), &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
        const Clock::time_point deadline = Clock::now() + kxtest::scaled(60s);
        int rc;
        while ((rc = mbedtls_ssl_handshake(tls.ssl())) != 0) {
            if (!again(rc) || Clock::now() > deadline) return "handshake " + std::to_string(rc);
            waitFor(fd, POLLIN);
        }
        size_t got = 0;
        size_t nextPoke = pokeEvery;
        std::vector<unsigned char> buffer(16384);
        while (got < expected) {
            if (Clock::now() > deadline) return "time-out after " + std::to_string(got) + " bytes";
            rc = mbedtls_ssl_read(tls.ssl(), buffer.data(), buffer.size());
            if (again(rc)) {
                waitFor(fd, POLLIN);
                continue;
            }
            if (rc <= 0) return "read " + std::to_string(rc) + " after " + std::to_string(got) + " bytes";
            for (int i = 0; i < rc; ++i)
                if (buffer[i] != patternByte(got + i)) return "wrong byte at " + std::to_string(got + i);
            got += static_cast<size_t>(rc);
            if (got < nextPoke) continue;
            nextPoke += pokeEvery;
            if (!repeat([&] { return mbedtls_ssl_renegotiate(tls.ssl()); }, fd, deadline)) return "renegotiate";
            if (!repeat(
                    [&] {
                        return mbedtls_ssl_send_alert_message(tls.ssl(), MBEDTLS_SSL_ALERT_LEVEL_WARNING,
                                                              MBEDTLS_SSL_ALERT_MSG_USER_CANCELED);
                    },
                    fd, deadline))
                return "alert";
            unsigned char data[100];
            for (size_t i = 0; i < sizeof data; ++i) data[i] = patternByte(sent + i);
            if (!repeat([&] { return mbedtls_ssl_write(tls.ssl(), data, sizeof data); }, fd, deadline)) return "write";
            sent += sizeof data;
        }
        repeat([&] { return mbedtls_ssl_close_notify(tls.ssl()); }, fd, deadline);
        // What the client still sends (its alerts) is read, not reset away
        // with the data it has yet to read.
        shutdown(fd, SHUT_WR);
        while (Clock::now() < deadline) {
            waitFor(fd, POLLIN);
            const ssize_t r = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN)) break;
        }
        return std::string();
    }

    size_t sent = 0;

private:
    static bool again(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }
    static void waitFor(int fd, short events) {
        pollfd p{fd, events, 0};
        poll(&p, 1, 20);
    }
    template <class Call>
    bool repeat(Call call, int fd, Clock::time_point deadline) {
        for (;;) {
            const int rc = call();
            if (rc >= 0) return true;
            if (!again(rc) || Clock::now() > deadline) return false;
            waitFor(fd, POLLOUT);
        }
    }

    kxtest::TlsServerSession tls;
};

// The client's reader answers each renegotiation request with an alert of
// its own, a write, while its writer sends: both streams arrive whole.
TEST_F(TlsSessionTest, ReaderAndWriterShareTheSessionWhileThePeerProvokes) {
    constexpr size_t total = 2u << 20;
    constexpr size_t pokeEvery = 8192;
    Listener listener;
    ASSERT_TRUE(listener.fd.valid());
    ProvokingServer server;
    std::string serverFailure = "no connection";
    std::thread serverThread([&] {
        os::Fd fd = listener.accept(20s);
        if (fd.valid()) serverFailure = server.serve(fd.get(), total, pokeEvery);
    });

    const std::unique_ptr<ByteStream> stream = makeTcpStream(-1, settings, "localhost", listener.port, true);
    const wxString failure = stream->connect();
    ASSERT_TRUE(failure.empty()) << failure;
    std::string writeFailure;
    std::thread writer([&] {
        std::vector<uint8_t> chunk(16384);
        for (size_t at = 0; at < total;) {
            const size_t length = std::min(chunk.size(), total - at);
            for (size_t i = 0; i < length; ++i) chunk[i] = patternByte(at + i);
            const StreamResult r = stream->write(chunk.data(), length, false);
            if (!r.ok()) {
                writeFailure = "send " + std::to_string(r.code) + " at " + std::to_string(at + r.bytes);
                return;
            }
            at += length;
        }
    });
    size_t received = 0;
    std::string readFailure;
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        const StreamResult r = stream->read(buffer.data(), buffer.size());
        if (r.status == StreamStatus::Ended) break;  // the server's close
        if (!r.ok()) {
            readFailure = "read " + std::to_string(r.code) + " after " + std::to_string(received);
            break;
        }
        for (size_t i = 0; i < r.bytes && readFailure.empty(); ++i)
            if (buffer[i] != patternByte(received + i)) readFailure = "wrong byte at " + std::to_string(received + i);
        received += r.bytes;
    }
    writer.join();
    stream->close();
    stream->finish();
    serverThread.join();

    EXPECT_EQ(serverFailure, "");
    EXPECT_EQ(writeFailure, "");
    EXPECT_EQ(readFailure, "");
    EXPECT_EQ(received, server.sent);
    EXPECT_GT(server.sent, 0u);
}

}  // namespace
