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

// The client's side of a TCP connection that counts the bytes the TLS
// session takes from it.
class CountingCarrier : public CarrierStream {
public:
    explicit CountingCarrier(std::unique_ptr<TcpStream> inner) : inner(std::move(inner)) {}
    wxString typeName() const override { return inner->typeName(); }
    bool needsConnect() const override { return inner->needsConnect(); }
    wxString connect() override { return inner->connect(); }
    StreamResult read(uint8_t* buffer, size_t length) override { return counted(inner->read(buffer, length)); }
    StreamResult write(const uint8_t* data, size_t length, bool more) override {
        return inner->write(data, length, more);
    }
    StreamResult writeSome(const uint8_t* data, size_t length) override { return inner->writeSome(data, length); }
    StreamResult readWithin(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override {
        return counted(inner->readWithin(buffer, length, timeout));
    }
    StreamResult waitWritable(os::Deadline deadline) override { return inner->waitWritable(deadline); }
    void close() override { inner->close(); }
    void closeKeepingSends() override { inner->closeKeepingSends(); }
    void finish() override { inner->finish(); }
    void setSendStallLimit(std::chrono::seconds limit) override { inner->setSendStallLimit(limit); }
    int peerName(sockaddr* address, socklen_t* length) override { return inner->peerName(address, length); }

    std::atomic<size_t> bytesRead{0};

private:
    StreamResult counted(StreamResult r) {
        if (r.ok()) bytesRead += r.bytes;
        return r;
    }
    const std::unique_ptr<TcpStream> inner;
};

// A TLS server's side that answers the client's hello with `record`, again
// and again until the client hangs up (at most `most` times); with `serve`,
// it sends `record` that many times first and then makes a real handshake.
// What went wrong, empty when nothing did.
std::string answerWithRecords(int fd, const std::vector<uint8_t>& record, int most, bool serve) {
    if (serve) {
        for (int i = 0; i < most; ++i)
            if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size()))
                return "send";
        kxtest::TlsServerSession tls;
        if (std::string failure = tls.configure(); !failure.empty()) return failure;
        if (mbedtls_ssl_setup(tls.ssl(), tls.config()) != 0) return "setup";
        mbedtls_net_context net;
        net.fd = fd;
        mbedtls_ssl_set_bio(tls.ssl(), &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
        const int rc = mbedtls_ssl_handshake(tls.ssl());
        return rc == 0 ? std::string() : "handshake " + std::to_string(rc);
    }
    // The client's hello first.
    pollfd p{fd, POLLIN, 0};
    char hello[4096];
    if (poll(&p, 1, static_cast<int>(kxtest::scaled(20s).count())) != 1 || recv(fd, hello, sizeof hello, 0) <= 0)
        return "no hello";
    std::vector<uint8_t> batch;
    for (int i = 0; i < 64; ++i) batch.insert(batch.end(), record.begin(), record.end());
    for (int sent = 0; sent < most;) {
        p = pollfd{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(kxtest::scaled(20s).count())) != 1) return "client neither reads nor ends";
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t r = recv(fd, hello, sizeof hello, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN)) return std::string();  // the client hung up
        }
        if (p.revents & POLLOUT) {
            const ssize_t r = send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno != EAGAIN) return std::string();
            if (r > 0) sent += static_cast<int>(static_cast<size_t>(r) / record.size());
        }
    }
    return "still read after " + std::to_string(most) + " records";
}

// A server that answers the client's hello with nothing but alerts the
// library passes over (or empty records) would keep the handshake reading
// them until its time is over: it fails at the limit's record instead, on
// every way into a session. A few such records before a real answer do not
// stop a handshake.
TEST_F(TlsSessionTest, HandshakeEndsAtARunOfRecordsWithoutAStep) {
    const int limit = TlsStream::idleRecordLimit;
    struct Kind {
        const char* name;
        std::vector<uint8_t> record;
        bool endless;  // else limit - 1 of them, then a real handshake
    };
    const Kind kinds[] = {
        {"warning alerts", {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 90}, true},
        {"warning alerts that no name is known", {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 112}, true},
        {"alerts of no known level", {0x15, 0x03, 0x03, 0x00, 0x02, 0x07, 0x00}, true},
        {"a few warning alerts before the server's hello", {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 90}, false},
    };
    enum class Way { Out, In, Tetherly };
    const std::pair<Way, const char*> ways[] = {
        {Way::Out, "Error -0x7700 during SSL handshake when connecting to localhost:"},
        {Way::In, "Reverse SSL Error -0x7700 during SSL handshake when connecting to 127.0.0.1:7575"},
        {Way::Tetherly, "Tetherly SSL Error -0x7700 during SSL handshake when connecting"},
    };
    const wxString why = wxString::Format("(%d alerts or empty records in a row from the peer)", limit);
    constexpr int most = 2000000;
    for (const Kind& kind : kinds) {
        for (const auto& [way, text] : ways) {
            SCOPED_TRACE(std::string(kind.name) + ", " + text);
            Listener listener;
            ASSERT_TRUE(listener.fd.valid());
            std::string peerFailure = "no connection";
            os::Fd clientEnd;
            std::thread peer;
            if (way == Way::In) {
                // The server connects in; the client's stream is the accepted socket.
                peer = std::thread([&] {
                    const os::Fd fd = connectTo(listener.port);
                    if (fd.valid())
                        peerFailure =
                            answerWithRecords(fd.get(), kind.record, kind.endless ? most : limit - 1, !kind.endless);
                });
                clientEnd = listener.accept(20s);
                ASSERT_TRUE(clientEnd.valid());
            } else {
                peer = std::thread([&] {
                    const os::Fd fd = listener.accept(20s);
                    if (fd.valid())
                        peerFailure =
                            answerWithRecords(fd.get(), kind.record, kind.endless ? most : limit - 1, !kind.endless);
                });
            }
            auto tcp = way == Way::In ? std::make_unique<TcpStream>(clientEnd.release(), "127.0.0.1", 7575)
                                      : std::make_unique<TcpStream>(-1, way == Way::Out ? "localhost" : "127.0.0.1",
                                                                    listener.port);
            auto counting = std::make_unique<CountingCarrier>(std::move(tcp));
            CountingCarrier& carrier = *counting;
            TlsStream stream(settings, std::move(counting), way == Way::In ? "127.0.0.1" : "localhost",
                             way == Way::In ? 7575 : listener.port,
                             way == Way::Tetherly ? TlsStream::Route::Tetherly : TlsStream::Route::Direct);
            const wxString failure = stream.connect();
            stream.close();
            stream.finish();
            peer.join();
            EXPECT_EQ(peerFailure, "");
            if (!kind.endless) {
                EXPECT_EQ(failure, "");
                continue;
            }
            EXPECT_TRUE(failure.StartsWith(text)) << failure;
            EXPECT_TRUE(failure.EndsWith(why)) << failure;
            // Records read: the last one's header at most of the limit's.
            EXPECT_LE(carrier.bytesRead.load(), limit * kind.record.size());
            EXPECT_GT(carrier.bytesRead.load(), (limit - 1) * kind.record.size());
        }
    }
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
