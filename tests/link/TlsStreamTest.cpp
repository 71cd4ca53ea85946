// The TLS stream over two kinds of byte stream: a TCP stream on one end of a
// local socket pair (a peer that connected in), and an in-memory stream that
// is no socket at all (a peer the client connects to). A library-made TLS
// server on the other end echoes what it reads and expects the close alert.
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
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

// Bytes one way, in memory; the end once closed and drained.
class ByteQueue {
public:
    // Bytes put after close are dropped, so a sender whose peer has gone never piles up data. The
    // wake-up comes after the lock is released.
    void put(const uint8_t* data, size_t length) EXCLUDES(lock) {
        {
            MutexLock guard(lock);
            if (closed) return;
            bytes.insert(bytes.end(), data, data + length);
        }
        changed.notifyAll();
    }
    // Bytes taken (>0), 0 at the end, -1 once `timeout` passed.
    int take(uint8_t* out, size_t length, std::chrono::milliseconds timeout) EXCLUDES(lock) {
        // The deadline is fixed once, so wake-ups that find nothing do not stretch the total wait
        // beyond `timeout`.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock guard(lock);
        // A wait that times out still counts data or a close that arrived at the deadline. It
        // returns -1 only when nothing is queued and the queue is still open.
        while (bytes.empty() && !closed)
            if (!changed.waitUntil(lock, deadline) && bytes.empty() && !closed) return -1;
        // With no bytes left here, the queue must be closed. Queued bytes are still handed out
        // after close, so 0 shows only once the queue is drained.
        if (bytes.empty()) return 0;
        // A short take: with 10 bytes queued and length 4, 4 are copied and 6 stay for the next
        // call.
        const size_t n = std::min(length, bytes.size());
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), out);
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
    // Wakes every waiting taker, which then returns what is left, or 0.
    void close() EXCLUDES(lock) {
        {
            MutexLock guard(lock);
            closed = true;
        }
        changed.notifyAll();
    }

private:
    Mutex lock;
    CondVar changed;
    std::deque<uint8_t> bytes GUARDED_BY(lock);
    bool closed GUARDED_BY(lock) = false;
};

// The client's end of an in-memory link: no descriptor anywhere.
class MemoryStream : public CarrierStream {
public:
    MemoryStream(ByteQueue& in, ByteQueue& out) : in(in), out(out) {}
    wxString typeName() const override { return "MemoryStream"; }
    // True until the first connect. Connect only sets the flag, because the two queues are joined
    // already.
    bool needsConnect() const override { return !connected; }
    wxString connect() override {
        connected = true;
        return wxString();
    }
    // A plain read waits up to 60s, through the same path as readWithin.
    StreamResult read(uint8_t* buffer, size_t length) override { return readWithin(buffer, length, 60s); }
    // The flag is ignored: put never blocks, so every write completes whole.
    StreamResult write(const uint8_t* data, size_t length, bool) override { return writeSome(data, length); }
    StreamResult writeSome(const uint8_t* data, size_t length) override {
        out.put(data, length);
        return StreamResult::done(length);
    }
    StreamResult readWithin(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override {
        // A negative timeout becomes 60s. Otherwise take's deadline would already have passed and
        // the read would time out at once.
        const int r = in.take(buffer, length, timeout < 0ms ? 60s : timeout);
        if (r > 0) return StreamResult::done(static_cast<size_t>(r));
        // take's three outcomes map to done, ended (closed and drained) and timed out.
        return r == 0 ? StreamResult::ended() : StreamResult::timedOut();
    }
    void close() override {
        in.close();
        out.close();
    }
    // Only incoming bytes stop. Later writes still reach the peer until finish closes the outgoing
    // queue.
    void closeKeepingSends() override { in.close(); }
    void finish() override { out.close(); }
    void setSendStallLimit(std::chrono::seconds) override {}
    // There is no peer address, so this always reports failure.
    int peerName(sockaddr*, socklen_t*) override { return -1; }

private:
    ByteQueue& in;
    ByteQueue& out;
    bool connected = false;
};

// A TLS server made with the library itself over blocking callbacks: it
// echoes `expected` bytes and then reads until the client's close alert.
class EchoServer {
public:
    using Send = std::function<int(const unsigned char*, size_t)>;
    using Receive = std::function<int(unsigned char*, size_t)>;

    // What went wrong, empty when nothing did.
    std::string serve(Send sendBytes, Receive receiveBytes, size_t expected) {
        // The callbacks live in members because the hooks below reach them through `this`. The
        // server must therefore outlive the session.
        send = std::move(sendBytes);
        receive = std::move(receiveBytes);
        if (std::string failure = tls.configure(); !failure.empty()) return failure;
        if (mbedtls_ssl_setup(tls.ssl(), tls.config()) != 0) return "setup";
        // The receive-with-timeout hook is null, so the library uses only the blocking receive
        // given here.
        mbedtls_ssl_set_bio(
            tls.ssl(), this,
            [](void* self, const unsigned char* data, size_t length) {
                return static_cast<EchoServer*>(self)->send(data, length);
            },
            [](void* self, unsigned char* data, size_t length) {
                return static_cast<EchoServer*>(self)->receive(data, length);
            },
            nullptr);
        if (const int rc = mbedtls_ssl_handshake(tls.ssl())) return "handshake " + std::to_string(rc);
        std::vector<unsigned char> buffer(4096);
        // Each piece of plaintext is echoed before the next read. `got` counts plaintext bytes, so
        // with 100000 expected the loop ends once that many have come in and gone back.
        for (size_t got = 0; got < expected;) {
            const int rc = mbedtls_ssl_read(tls.ssl(), buffer.data(), buffer.size());
            // A 0 means the peer closed early. The byte count so far shows how far the stream got.
            if (rc <= 0) return "read " + std::to_string(rc) + " after " + std::to_string(got);
            // mbedtls_ssl_write may accept fewer bytes than given, so it is called again until the
            // whole piece is out.
            for (size_t done = 0; done < static_cast<size_t>(rc);) {
                const int w = mbedtls_ssl_write(tls.ssl(), buffer.data() + done, static_cast<size_t>(rc) - done);
                if (w <= 0) return "write " + std::to_string(w);
                done += static_cast<size_t>(w);
            }
            got += static_cast<size_t>(rc);
        }
        // One more read must report the peer's close-notify. Data or a plain end of stream fails
        // the case instead.
        const int rc = mbedtls_ssl_read(tls.ssl(), buffer.data(), buffer.size());
        if (rc != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return "no close alert: " + std::to_string(rc);
        return std::string();
    }

private:
    Send send;
    Receive receive;
    kxtest::TlsServerSession tls;
};

// The pattern repeats every 253 bytes, which matches no power-of-two piece size, so a piece that
// is shifted or repeated shows in the comparison. For example, byte 37 is 259 % 253 = 6.
uint8_t patternByte(size_t at) { return static_cast<uint8_t>(at * 7 % 253); }

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Certificates::get().ok()) << Certificates::get().log();
        ASSERT_TRUE(testapp::settle());
        temp.emplace("kxtlsstream");
        settings = &temp->settings();
        // The client's TLS trust comes from this CA file in the temporary settings.
        settings->writeString("/General/SSLCAFile", Certificates::get().path("ca.pem"));
    }
    // Optional, because it is made in SetUp after the checks above pass.
    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
};

TEST_F(TlsStreamTest, CarriesASessionOverASocketAndOverAStreamThatIsNone) {
    // Many times the 1000-byte read piece and the server's 4096-byte buffer, so both sides loop
    // over many records.
    constexpr size_t total = 100000;
    struct Case {
        const char* name;
        bool socketPair;
    };
    for (const Case c : {Case{"TCP stream on a socket pair", true}, Case{"in-memory stream", false}}) {
        SCOPED_TRACE(c.name);
        EchoServer server;
        // Printed with client failures. It keeps this text if the thread never reached serve.
        std::string serverResult = "never ran";
        ByteQueue toClient, toServer;
        os::Fd serverEnd;
        WorkerThread serverThread;
        // Before the server's thread is joined, however the case ends, the
        // server's waits end.
        struct Release {
            ByteQueue& a;
            ByteQueue& b;
            os::Fd& end;
            // Locals are destroyed in reverse order, so this runs before serverThread's
            // destructor. Closing both queues ends any waiting take, and shutdown ends a blocked
            // receive on the socket.
            ~Release() {
                a.close();
                b.close();
                if (end.valid()) shutdown(end.get(), SHUT_RDWR);
            }
        } release{toClient, toServer, serverEnd};
        // Declared after release, so the client stream is destroyed before the server's waits are
        // ended.
        std::unique_ptr<TlsStream> tls;
        if (c.socketPair) {
            int ends[2];
            // Both ends are connected at once. The client's end goes into TcpStream, and the
            // server keeps the other.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            serverEnd.reset(ends[1]);
            // Connected already: the server connected in.
            tls = std::make_unique<TlsStream>(settings, std::make_unique<TcpStream>(ends[0], "127.0.0.1", 7575),
                                              "127.0.0.1", 7575);
            // The descriptor is copied out for the lambda, which then holds the number itself.
            const int fd = serverEnd.get();
            ASSERT_TRUE(serverThread.start("serverThread", [&, fd](WorkerThread&) {
                // Only fd is set, and the net send and receive calls work on that descriptor. The
                // lambdas copy `net` and are mutable because those calls take a non-const pointer.
                mbedtls_net_context net;
                net.fd = fd;
                serverResult = server.serve(
                    [net](const unsigned char* d, size_t n) mutable { return mbedtls_net_send(&net, d, n); },
                    [net](unsigned char* d, size_t n) mutable { return mbedtls_net_recv(&net, d, n); }, total);
            }));
        } else {
            // Still to connect: the client connects out, to the name on the
            // server's certificate.
            tls = std::make_unique<TlsStream>(settings, std::make_unique<MemoryStream>(toClient, toServer), "localhost",
                                              7575);
            ASSERT_TRUE(serverThread.start("serverThread", [&](WorkerThread&) {
                serverResult = server.serve(
                    [&](const unsigned char* d, size_t n) {
                        // Each send is taken whole, so n is returned.
                        toClient.put(d, n);
                        return static_cast<int>(n);
                    },
                    [&](unsigned char* d, size_t n) { return toServer.take(d, n, kxtest::scaled(60s)); }, total);
                // Closing toClient once serve returns, whether it worked or failed, lets the
                // client's pending read see the end.
                toClient.close();
            }));
        }
        EXPECT_TRUE(tls->needsConnect());
        const wxString failure = tls->connect();
        ASSERT_EQ(failure, "") << serverResult;
        EXPECT_FALSE(tls->needsConnect());
        EXPECT_EQ(tls->peerCertificateFingerprint().length(), 64u);
        EXPECT_NE(tls->peerCertificateDetails().find("CN=localhost"), wxString::npos);

        std::vector<uint8_t> sent(total);
        for (size_t i = 0; i < total; ++i) sent[i] = patternByte(i);
        WorkerThread writer;
        StreamResult written;
        // The write runs on its own thread so that it overlaps the reads. With the socket pair,
        // writing everything first could fill the buffers in both directions while neither side
        // reads.
        ASSERT_TRUE(
            writer.start("writer", [&](WorkerThread&) { written = tls->write(sent.data(), sent.size(), false); }));
        std::vector<uint8_t> echoed;
        std::vector<uint8_t> piece(1000);
        // A read returns up to 1000 bytes, and r.bytes says how many of them to keep.
        while (echoed.size() < total) {
            const StreamResult r = tls->read(piece.data(), piece.size());
            ASSERT_TRUE(r.ok()) << "status " << static_cast<int>(r.status) << " code " << r.code << " after "
                                << echoed.size() << "; server: " << serverResult;
            echoed.insert(echoed.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(r.bytes));
        }
        // Joined before `written` is checked, so its value is final.
        writer.join();
        EXPECT_TRUE(written.ok());
        EXPECT_EQ(written.bytes, total);
        EXPECT_TRUE(echoed == sent);

        // The connection's close: reads end, then the alert goes out.
        tls->close();
        // After close, reads report the end even though the alert has not gone out yet.
        EXPECT_EQ(tls->read(piece.data(), piece.size()).status, StreamStatus::Ended);
        tls->finish();
        // Joined only after finish, because the server's last read waits for that alert.
        serverThread.join();
        EXPECT_EQ(serverResult, "");
    }
}

}  // namespace
