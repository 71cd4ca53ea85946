// Frames on a real loopback TCP connection: one end is a TcpStream, the
// other a raw socket the test writes and reads byte for byte. Frames the
// framing sends are decoded here with the LZ4 library directly; frames it
// reads are built here by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "link/TcpStream.h"
#include "os/Socket.h"
#include "support/LimitApp.h"
#include "support/OsTestKit.h"
#include "support/RecordingDriver.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"
#include "wire/Message.h"

namespace {

using kxtest::LimitApp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kMaxFrame = 52428800;  // 50 MiB, both sizes, inclusive
constexpr uint16_t kConnectionId = 7;

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A message as it travels: type at 0, payload length at 29, payload from 33.
Bytes message(uint8_t type, const Bytes& payload) {
    Bytes m(33, 0);
    m[0] = type;
    put32(m, 29, static_cast<uint32_t>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Descriptor-like bytes: a repeating record with a running counter, which LZ4
// shrinks well but not to nothing.
Bytes compressible(size_t n) {
    static const uint8_t record[] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x81, 0x07,
                                     0x80, 0x55, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01, 0x09, 0x02};
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (i % 64 == 63) ? static_cast<uint8_t>(i / 64) : record[i % sizeof record];
    return b;
}

Bytes randomBytes(size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

MessageBuffer toBuffer(const Bytes& bytes) {
    MessageBuffer m(static_cast<uint8_t*>(std::malloc(bytes.size())));
    std::memcpy(m.get(), bytes.data(), bytes.size());
    return m;
}

Bytes frameHeader(uint32_t compressedSize, uint32_t uncompressedSize) {
    Bytes h(8);
    put32(h, 0, compressedSize);
    put32(h, 4, uncompressedSize);
    return h;
}

Bytes rawFrame(const Bytes& msg) {
    Bytes f = frameHeader(0, static_cast<uint32_t>(msg.size()));
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
}

Bytes lz4Block(const Bytes& msg) {
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(msg.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(msg.data()), reinterpret_cast<char*>(block.data()),
                                       static_cast<int>(msg.size()), static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(n > 0 ? n : 0));
    return block;
}

// `announced` is what the header claims the block decodes to.
Bytes lz4Frame(const Bytes& block, uint32_t announced) {
    Bytes f = frameHeader(static_cast<uint32_t>(block.size()), announced);
    f.insert(f.end(), block.begin(), block.end());
    return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hands the stream over in small pieces, as a record layer or a slow link
// would, and lets the test act between two pieces.
class ChunkedStream : public TcpStream {
public:
    using TcpStream::TcpStream;
    StreamResult read(uint8_t* buffer, size_t length) override {
        const StreamResult r = TcpStream::read(buffer, std::min(length, chunk));
        if (r.ok()) {
            received += r.bytes;
            if (afterRecv) afterRecv(received);
        }
        return r;
    }
    // Reading ahead takes what has arrived in the same small pieces.
    StreamResult readAvailable(uint8_t* buffer, size_t length, uint8_t* after, size_t afterLength) override {
        const StreamResult r =
            length >= chunk ? TcpStream::readAvailable(buffer, chunk)
                            : TcpStream::readAvailable(buffer, length, after, std::min(afterLength, chunk - length));
        if (r.ok()) {
            received += r.bytes;
            if (afterRecv) afterRecv(received);
        }
        return r;
    }
    size_t chunk = 4;
    size_t received = 0;
    std::function<void(size_t)> afterRecv;
};

// A stream that does not read ahead, as the TLS and Tetherly streams do not;
// it counts the reads the framing asks of it.
class UnbufferedStream : public TcpStream {
public:
    using TcpStream::TcpStream;
    bool readsAhead() const override { return false; }
    StreamResult read(uint8_t* buffer, size_t length) override {
        ++reads;
        return TcpStream::read(buffer, length);
    }
    std::atomic<int> reads{0};
};

using ostest::writeAll;
bool writeAll(int fd, const Bytes& b) { return writeAll(fd, b.data(), b.size()); }

// Reads exactly `n` bytes within the time limit (stretched by the time scale).
bool readFull(int fd, uint8_t* out, size_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(limit);
    size_t got = 0;
    while (got < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

struct CapturedFrame {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    Bytes body;
};

bool readFrame(int fd, CapturedFrame& f) {
    uint8_t h[8];
    if (!readFull(fd, h, sizeof h)) return false;
    f.compressedSize = get32(h);
    f.uncompressedSize = get32(h + 4);
    f.body.resize(f.compressedSize ? f.compressedSize : f.uncompressedSize);
    return readFull(fd, f.body.data(), f.body.size());
}

// The message a captured frame carries, decoded with the library itself.
Bytes decodeFrame(const CapturedFrame& f) {
    if (f.compressedSize == 0) return f.body;
    Bytes out(f.uncompressedSize);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(f.body.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(f.compressedSize), static_cast<int>(f.uncompressedSize));
    if (n != static_cast<int>(f.uncompressedSize)) return Bytes();
    return out;
}

void resetOnClose(int fd) {
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class FramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(testapp::bus(), nullptr);
        wxLog::FlushActive();  // records earlier tests' threads left behind
    }

    void TearDown() override { closeAll(); }

    // Ends the connection: the framing's close wakes a peer writer that
    // is still blocked.
    void closeAll() {
        if (framing) framing->close();
        if (writer.joinable()) writer.join();
        framing.reset();
        if (peer != -1) ::close(peer);
        peer = -1;
    }

    // Connects a loopback pair; the accepted end goes to a stream of type T
    // under the framing, which reads as a logged-in server's unless told
    // otherwise.
    template <class T = TcpStream>
    T& open(Settings* app = nullptr, bool loggedIn = true) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_NE(listener, -1);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        streamFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_NE(streamFd, -1);
        ::close(listener);
        auto t = std::make_unique<T>(streamFd, "127.0.0.1", ntohs(a.sin_port));
        T& ref = *t;
        framing = std::make_unique<Framing>(app, std::move(t), "127.0.0.1", ntohs(a.sin_port), false);
        framing->attach(kConnectionId, std::chrono::seconds(0), &driverHandle, account);
        if (loggedIn) framing->loggedIn();
        return ref;
    }

    // The peer writes from its own thread, so a frame larger than the
    // socket buffers does not wait for the reader.
    enum class PeerEnd { StaysOpen, Closes, Resets };
    void peerWrites(Bytes bytes, PeerEnd end = PeerEnd::StaysOpen) {
        writer = std::thread([this, bytes = std::move(bytes), end] {
            writeAll(peer, bytes);
            if (end == PeerEnd::Closes) shutdown(peer, SHUT_WR);
            if (end == PeerEnd::Resets) {
                resetOnClose(peer);
                ::close(peer);
                peer = -1;
            }
        });
    }

    // Whether the peer can read anything now. Sends are done when the
    // framing's call returns, and on loopback what was sent is there.
    // Whether the peer has something to read now, or within `wait`
    // (stretched by the time scale).
    bool peerHasData(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        pollfd p{peer, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(kxtest::scaled(wait).count())) == 1;
    }

    // Waits until the stream's socket has seen the peer's reset.
    bool resetArrived() {
        pollfd p{streamFd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(kxtest::scaled(std::chrono::seconds(10)).count())) == 1 &&
               (p.revents & (POLLERR | POLLHUP));
    }

    // Bytes that arrived on the stream's socket and nobody has read yet.
    int unreadOnStream() const {
        int n = -1;
        return ioctl(streamFd, FIONREAD, &n) == 0 ? n : -1;
    }

    // The driver as the framing asks it: every answer fits unless a test
    // says otherwise.
    RecordingDriver driver;
    std::atomic<DriverQueue*> driverHandle{&driver};
    // Ends a reader running on its own thread, then the connection.
    void endReading(std::future<bool>& reading) {
        framing->stopReading();
        framing->close();
        if (reading.valid()) reading.get();
        closeAll();
    }
    void freshBudget() {
        budget = std::make_shared<SharedBudget>(size_t{64} << 20);
        account = std::make_shared<SharedBudget::Account>(budget);
    }

    // Where the framing counts what it holds.
    std::shared_ptr<SharedBudget> budget = std::make_shared<SharedBudget>(size_t{64} << 20);
    std::shared_ptr<SharedBudget::Account> account = std::make_shared<SharedBudget::Account>(budget);
    std::unique_ptr<Framing> framing;
    int peer = -1;
    int streamFd = -1;  // owned by the stream
    std::thread writer;
};

std::string corruption(uint32_t compressedSize, uint32_t uncompressedSize) {
    return "Data stream corruption, compressedSize=" + std::to_string(compressedSize) +
           ", uncompressedSize=" + std::to_string(uncompressedSize);
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(FramingTest, SendChoosesRawOrLz4BodyByLimitAndSize) {
    constexpr int kDefault = 1 << 30;  // no application: the built-in limit of 384
    struct Case {
        const char* name;
        int limit;
        size_t length;  // whole message
        bool randomPayload;
        bool compressed;
    };
    const Case cases[] = {
        {"384 bytes stay raw at the default limit", kDefault, 384, false, false},
        {"385 compressible bytes go as LZ4", kDefault, 385, false, true},
        {"385 random bytes do not fit their own length as LZ4", kDefault, 385, true, false},
        {"64 KiB random go raw", kDefault, 65536, true, false},
        {"1 MiB compressible go as LZ4", kDefault, 1 << 20, false, true},
        {"a configured 384 behaves as the default", 384, 385, false, true},
        {"limit -1 sends 64 KiB of descriptors raw", -1, 65536, false, false},
        {"limit 1000 keeps 1000 bytes raw", 1000, 1000, false, false},
        {"limit 1000 compresses 1001 bytes", 1000, 1001, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeAll();
        LimitApp app(c.limit);
        open(c.limit == kDefault ? nullptr : &app);
        const size_t payload = c.length - 33;
        Bytes msg = message(MSG_BULK_INT_TRANSFER, c.randomPayload ? randomBytes(payload) : compressible(payload));
        if (c.randomPayload) {
            // Random header fields too: a zero header alone saves LZ4 enough
            // to fit a short random message.
            const Bytes noise = randomBytes(28, 5);
            std::copy(noise.begin(), noise.end(), msg.begin() + 1);
        }
        MessageBuffer buffer = toBuffer(msg);
        ASSERT_EQ(framing->sendMsg(buffer, false), Framing::SendResult::Sent);
        EXPECT_EQ(buffer.get(), nullptr) << "a sent message is consumed";

        CapturedFrame f;
        ASSERT_TRUE(readFrame(peer, f));
        EXPECT_EQ(f.uncompressedSize, c.length);
        if (c.compressed) {
            EXPECT_GT(f.compressedSize, 0u);
            EXPECT_LT(f.compressedSize, c.length);
        } else {
            EXPECT_EQ(f.compressedSize, 0u);
        }
        EXPECT_TRUE(decodeFrame(f) == msg);
        EXPECT_FALSE(peerHasData()) << "one frame per message";
        closeAll();  // before `app` goes
    }
}

// The compression buffer grows with the largest message and is reused: a
// burst of mixed sizes comes out as the same messages in the same order.
TEST_F(FramingTest, BurstOfMixedMessagesKeepsOrderAndContent) {
    open();
    std::vector<Bytes> sent;
    const size_t payloads[] = {2000, 70000, 100, 1000, 500, 300000, 40};
    for (size_t i = 0; i < std::size(payloads); ++i) {
        sent.push_back(message(static_cast<uint8_t>(MSG_BULK_INT_TRANSFER + i),
                               i == 4 ? randomBytes(payloads[i], 9) : compressible(payloads[i])));
    }
    // The writer keeps its own copy: it may still be sending when a failed
    // assertion ends this body (it is joined in TearDown).
    writer = std::thread([this, sent] {
        for (size_t i = 0; i < sent.size(); ++i) {
            MessageBuffer m = toBuffer(sent[i]);
            EXPECT_EQ(framing->sendMsg(m, i + 1 < sent.size()), Framing::SendResult::Sent);
        }
    });
    for (const Bytes& expected : sent) {
        CapturedFrame f;
        ASSERT_TRUE(readFrame(peer, f));
        EXPECT_TRUE(decodeFrame(f) == expected) << "message of type " << int(expected[0]);
    }
}

// A batch leaves as the same frames as one message at a time would: raw
// frames gathered several to a write (more than one write's worth here), or
// each compressed on its own when compression applies.
TEST_F(FramingTest, BatchOfMessagesLeavesAsTheSameFramesInOrder) {
    for (const int limit : {-1, 384}) {
        SCOPED_TRACE("compression limit " + std::to_string(limit));
        closeAll();
        LimitApp app(limit);
        open(&app);
        std::vector<Bytes> sent;
        std::vector<MessageBuffer> batch;
        const size_t payloads[] = {16384, 13, 0, 65536, 4000, 1, 16384, 300, 7, 100000, 50};
        for (size_t i = 0; i < std::size(payloads); ++i) {
            sent.push_back(message(MSG_BULK_INT_TRANSFER, compressible(payloads[i])));
            batch.push_back(toBuffer(sent.back()));
        }
        writer = std::thread(
            [this, &batch] { EXPECT_EQ(framing->sendMsgs(batch.data(), batch.size()), Framing::SendResult::Sent); });
        for (const Bytes& expected : sent) {
            CapturedFrame f;
            ASSERT_TRUE(readFrame(peer, f));
            EXPECT_EQ(f.compressedSize != 0, limit >= 0 && expected.size() > size_t(limit)) << expected.size();
            EXPECT_TRUE(decodeFrame(f) == expected) << expected.size();
        }
        writer.join();
        for (const MessageBuffer& m : batch) EXPECT_EQ(m.get(), nullptr) << "a sent message is consumed";
        EXPECT_FALSE(peerHasData());
        closeAll();  // before `app` goes
    }
}

// A message no frame can carry ends the batch before it: what went before
// is sent, it and what follows stay with the caller.
TEST_F(FramingTest, BatchStopsAtAMessageOverTheLimit) {
    LimitApp raw(-1);
    open(&raw);
    Bytes big = message(MSG_BULK_INT_TRANSFER, {});
    put32(big, 29, 52428768);
    std::vector<Bytes> sent;
    std::vector<MessageBuffer> batch;
    for (size_t i = 0; i < 12; ++i) {
        sent.push_back(i == 9 ? big : message(MSG_BULK_INT_TRANSFER, compressible(100 + i)));
        batch.push_back(toBuffer(sent.back()));
    }
    testapp::LogCapture log;
    EXPECT_EQ(framing->sendMsgs(batch.data(), batch.size()), Framing::SendResult::TooBig);
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Msg too big (52428801 bytes) to send!"), 1);
    // The first write's worth went; the second write was refused whole.
    const size_t perWrite = os::maxSendParts / 2;
    for (size_t i = 0; i < perWrite; ++i) {
        CapturedFrame f;
        ASSERT_TRUE(readFrame(peer, f));
        EXPECT_TRUE(decodeFrame(f) == sent[i]) << i;
        EXPECT_EQ(batch[i].get(), nullptr) << i;
    }
    for (size_t i = perWrite; i < batch.size(); ++i) EXPECT_NE(batch[i].get(), nullptr) << i;
    EXPECT_FALSE(peerHasData());
    closeAll();
}

TEST_F(FramingTest, MessageOverTheLimitIsRefusedAndStaysWithTheCaller) {
    open();
    // Only the header exists: the refusal must come before the payload is
    // touched (length 33 + 52428768 = 52428801).
    Bytes header = message(MSG_BULK_INT_TRANSFER, {});
    put32(header, 29, 52428768);
    MessageBuffer m = toBuffer(header);
    uint8_t* const raw = m.get();

    testapp::LogCapture log;
    EXPECT_EQ(framing->sendMsg(m, false), Framing::SendResult::TooBig);
    wxLog::FlushActive();
    EXPECT_EQ(m.get(), raw);
    EXPECT_EQ(log.count("Msg too big (52428801 bytes) to send!"), 1);
    EXPECT_FALSE(peerHasData()) << "nothing goes on the wire";
}

TEST_F(FramingTest, MessageOfExactlyTheLimitIsSent) {
    open();
    Bytes msg(kMaxFrame, 0);
    msg[0] = MSG_BULK_INT_TRANSFER;
    put32(msg, 29, kMaxFrame - 33);
    msg[33] = 0x5A;
    msg[kMaxFrame / 2] = 0xA5;
    msg[kMaxFrame - 1] = 0x3C;
    writer = std::thread([&] {
        MessageBuffer m = toBuffer(msg);
        EXPECT_EQ(framing->sendMsg(m, false), Framing::SendResult::Sent);
    });
    CapturedFrame f;
    ASSERT_TRUE(readFrame(peer, f));
    EXPECT_EQ(f.uncompressedSize, kMaxFrame);
    EXPECT_GT(f.compressedSize, 0u);
    EXPECT_TRUE(decodeFrame(f) == msg);
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(FramingTest, ReadsCraftedFramesOrRefusesThem) {
    const Bytes small = message(MSG_DEVICE_INFO, {1, 2, 3, 4, 5, 6, 7});
    const Bytes headerOnly = message(MSG_PING, {});
    Bytes shortClaim = message(MSG_SERVER_MESSAGE, Bytes(9, 0x11));
    put32(shortClaim, 29, 5);  // the frame carries more than announced
    const Bytes big = message(MSG_BULK_INT_TRANSFER_ACK, compressible(4096));
    const Bytes bigBlock = lz4Block(big);
    const Bytes bigFrame = lz4Frame(bigBlock, static_cast<uint32_t>(big.size()));
    Bytes overClaim = message(MSG_SERVER_MESSAGE, Bytes(7, 0x22));
    put32(overClaim, 29, 8);  // 33 + 8 = 41 > 40
    Bytes hugeClaim = message(MSG_SERVER_MESSAGE, Bytes(7, 0x22));
    put32(hugeClaim, 29, 0xFFFFFFFF);
    const Bytes lyingBlock = lz4Block(overClaim);
    const Bytes hundredBlock = lz4Block(message(MSG_SERVER_MESSAGE, compressible(67)));
    const Bytes twoHundredBlock = lz4Block(message(MSG_SERVER_MESSAGE, compressible(167)));
    const Bytes tinyBlock = lz4Block(Bytes(20, 0));

    // The first sequence copies from offset 0, before any output exists.
    const Bytes damaged = {0x1F, 0xAA, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    char scratch[1000];
    const int damagedResult = LZ4_decompress_safe(reinterpret_cast<const char*>(damaged.data()), scratch,
                                                  static_cast<int>(damaged.size()), 1000);
    ASSERT_LT(damagedResult, 0);
    const int overflowResult = LZ4_decompress_safe(reinterpret_cast<const char*>(twoHundredBlock.data()), scratch,
                                                   static_cast<int>(twoHundredBlock.size()), 100);
    ASSERT_LT(overflowResult, 0);
    auto decompressionError = [](uint32_t uncompressed, size_t compressed, int result) {
        return "Message decompression error (" + std::to_string(uncompressed) + ":" + std::to_string(compressed) + ":" +
               std::to_string(result) + ")";
    };
    auto size = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };

    const std::string graceful = "Connection 7 remotely disconnected gracefully (rx)";
    struct Case {
        std::string name;
        Bytes stream;
        Bytes expected;      // empty: readMsg returns null
        std::string record;  // the record the read leaves; empty: none
        PeerEnd end = PeerEnd::StaysOpen;
    };
    const std::vector<Case> cases = {
        {"raw message", rawFrame(small), small, ""},
        {"header-only message", rawFrame(headerOnly), headerOnly, ""},
        {"frame longer than the announced payload is kept whole", rawFrame(shortClaim), shortClaim, ""},
        {"LZ4 message", bigFrame, big, ""},
        {"compressedSize over 50 MiB",
         frameHeader(kMaxFrame + 1, 4129) + bigBlock,
         {},
         corruption(kMaxFrame + 1, 4129)},
        {"uncompressedSize over 50 MiB", frameHeader(0, kMaxFrame + 1) + small, {}, corruption(0, kMaxFrame + 1)},
        {"LZ4 uncompressedSize over 50 MiB", frameHeader(100, kMaxFrame + 1), {}, corruption(100, kMaxFrame + 1)},
        {"both sizes 0", frameHeader(0, 0) + rawFrame(small), {}, graceful},
        {"damaged LZ4 block", lz4Frame(damaged, 1000), {}, decompressionError(1000, damaged.size(), damagedResult)},
        {"block decodes to more than announced",
         lz4Frame(twoHundredBlock, 100),
         {},
         decompressionError(100, twoHundredBlock.size(), overflowResult)},
        {"block decodes to less than announced", lz4Frame(hundredBlock, 200), {}, corruption(size(hundredBlock), 200)},
        {"raw frame shorter than a header", frameHeader(0, 32) + Bytes(32, 0), {}, corruption(0, 32)},
        {"LZ4 frame shorter than a header", lz4Frame(tinyBlock, 20), {}, corruption(size(tinyBlock), 20)},
        {"raw header announces more than the frame", rawFrame(overClaim), {}, corruption(0, 40)},
        {"raw header announces 4 GiB", rawFrame(hugeClaim), {}, corruption(0, 40)},
        {"LZ4 header announces more than the frame", lz4Frame(lyingBlock, 40), {}, corruption(size(lyingBlock), 40)},
        {"peer closes before a frame", {}, {}, graceful, PeerEnd::Closes},
        {"peer closes inside the frame header", Bytes{0, 0, 0, 0, 40}, {}, graceful, PeerEnd::Closes},
        {"peer closes inside a raw body", frameHeader(0, 100) + Bytes(50, 0), {}, graceful, PeerEnd::Closes},
        {"peer closes inside an LZ4 body", Bytes(bigFrame.begin(), bigFrame.end() - 3), {}, graceful, PeerEnd::Closes},
        {"peer resets inside a body",
         frameHeader(0, 100) + Bytes(50, 0),
         {},
         "Connection 7 remotely disconnected abruptly (rx)",
         PeerEnd::Resets},
    };
    const Bytes trailer = rawFrame(message(MSG_PING_REPLY, {9, 8, 7}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeAll();
        open();
        // An accepted frame must leave the stream at the next frame.
        peerWrites(c.expected.empty() ? c.stream : c.stream + trailer, c.end);
        testapp::LogCapture log;
        MessageBuffer m = framing->readMsg();
        if (c.expected.empty()) {
            EXPECT_EQ(m, nullptr);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(0, std::memcmp(m.get(), c.expected.data(), c.expected.size()));
            MessageBuffer next = framing->readMsg();
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(0, std::memcmp(next.get(), trailer.data() + 8, trailer.size() - 8));
        }
        wxLog::FlushActive();
        if (!c.record.empty()) {
            EXPECT_EQ(log.count(c.record), 1) << c.record;
        }
        for (const wxString& r : log.messages()) {
            if (c.record.empty() || !r.Contains(c.record)) ADD_FAILURE() << "unexpected record: " << r;
        }
    }
}

// What a message of each kind may hold decides before its body is decoded:
// a frame declaring more is refused on its header (the reading ends, as for
// a corrupt frame), whatever its block would yield. The answers to USB
// requests keep the whole frame (ReadsAMessageOfExactlyTheLimit).
TEST_F(FramingTest, MessageLongerThanItsTypeHoldsIsRefused) {
    constexpr uint32_t kText = 64 * 1024, kList = 1024 * 1024, kNotice = 4096;
    struct Case {
        uint8_t type;
        uint32_t limit;  // whole message
    };
    const Case cases[] = {
        // clang-format off
        {MSG_SERVER_MESSAGE, kText},         {MSG_SERVER_ALERT, kText},
        {MSG_LIST_REVERSE_CLIENTS_ACK, kList}, {MSG_REPLY_79, kText},
        {MSG_DEVICE_INFO, kText},            {200, kText},  // a type nothing reads
        {MSG_START_SERVER_ADMIN_ACK, kList}, {MSG_REMOTE_EXEC_RESPONSE, kList},
        {MSG_AVAILABLE_GADGETS, kList},      {MSG_LOGIN_ACK, kNotice},
        {MSG_SERVER_PING, kNotice},          {MSG_SERVER_CONFIG_CHANGED, kNotice},
        // clang-format on
        {MSG_BIND_ACK, 65591 + kText},
    };
    const auto refused = [](uint8_t type, uint32_t length, uint32_t limit) {
        return "Connection 7: message of type " + std::to_string(type) + " declares " + std::to_string(length) +
               " bytes, more than the " + std::to_string(limit) + " its type can hold, refused";
    };
    const Bytes trailer = rawFrame(message(MSG_PING_REPLY, {9, 8, 7}));
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        const Bytes atLimit = message(c.type, Bytes(c.limit - 33, 0));
        Bytes over = message(c.type, Bytes(c.limit - 32, 0));
        // Only a header, declaring a whole frame: decoding it would first
        // take 50 MiB for the output.
        Bytes lying = message(c.type, {});
        put32(lying, 29, kMaxFrame - 33);
        struct Variant {
            const char* name;
            Bytes stream;
            std::string record;  // empty: the message is read
        };
        const Variant variants[] = {
            {"LZ4 at the limit", lz4Frame(lz4Block(atLimit), c.limit) + trailer, ""},
            {"LZ4 one byte over", lz4Frame(lz4Block(over), c.limit + 1), refused(c.type, c.limit + 1, c.limit)},
            {"raw one byte over", rawFrame(over), refused(c.type, c.limit + 1, c.limit)},
            {"LZ4 header declaring 50 MiB", lz4Frame(lz4Block(lying), kMaxFrame), refused(c.type, kMaxFrame, c.limit)},
        };
        for (const Variant& v : variants) {
            SCOPED_TRACE(v.name);
            closeAll();
            open();
            peerWrites(v.stream);
            testapp::LogCapture log;
            MessageBuffer m = framing->readMsg();
            if (v.record.empty()) {
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(msgLength(m.get()), c.limit);
                EXPECT_EQ(0, std::memcmp(m.get(), atLimit.data(), atLimit.size()));
                MessageBuffer next = framing->readMsg();
                ASSERT_NE(next, nullptr);
                EXPECT_EQ(msgType(next.get()), MSG_PING_REPLY);
            } else {
                EXPECT_EQ(m, nullptr);
            }
            wxLog::FlushActive();
            if (!v.record.empty()) {
                EXPECT_EQ(log.count(v.record), 1) << v.record;
            }
            for (const wxString& r : log.messages()) {
                if (v.record.empty() || !r.Contains(v.record)) ADD_FAILURE() << "unexpected record: " << r;
            }
        }
    }
}

// An answer to a USB request is as long as its device's open requests let it
// be, and only for a device the connection holds: the driver says how long
// before the body is decoded. One that does not fit is dropped unread and the
// stream goes on (an answer may outlive its request); the first drop is
// logged, the count when the reading ends.
TEST_F(FramingTest, AnswersLongerThanTheirDeviceTakesAreDroppedUnread) {
    constexpr uint32_t kRoom = 8192;
    const uint8_t types[] = {MSG_CONTROL_TRANSFER_ACK,   MSG_BULK_INT_TRANSFER_ACK, MSG_DRV_REPLY_21, MSG_DRV_REPLY_23,
                             MSG_CLEAR_HALT_ACK,         MSG_DRV_REPLY_29,          MSG_UNLINK_ACK,   MSG_DRV_REPLY_32,
                             MSG_DRV_REPLY_34,           MSG_ISO_TRANSFER_ACK,      MSG_DRV_REPLY_71, MSG_DRV_REPLY_73,
                             MSG_ISO_TRANSFER_ACK_PACKED};
    const std::string notHeld = "which this connection does not hold, dropped unread";
    const auto over = [](uint8_t type, uint32_t length) {
        return "Connection 7: answer of type " + std::to_string(type) + " for device 9 declares " +
               std::to_string(length) + " bytes, more than the " + std::to_string(kRoom) +
               " its open requests can take, dropped unread";
    };
    const Bytes trailer = rawFrame(message(MSG_PING_REPLY, {9, 8, 7}));
    for (const uint8_t type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        auto answer = [&](uint32_t length) {
            Bytes m = message(type, compressible(length - 33));
            put32(m, 25, 9);  // the device's address
            return m;
        };
        // Only a header, declaring a whole frame: decoding it would first
        // take 50 MiB for the output.
        Bytes lying = answer(33);
        put32(lying, 29, kMaxFrame - 33);
        struct Variant {
            const char* name;
            uint32_t room;  // what the driver says
            Bytes stream;
            bool read;           // the answer comes out; otherwise the trailer comes next
            std::string record;  // the one record, if any
        };
        const Variant variants[] = {
            {"LZ4, as long as the room", kRoom, lz4Frame(lz4Block(answer(kRoom)), kRoom), true, ""},
            {"raw, as long as the room", kRoom, rawFrame(answer(kRoom)), true, ""},
            {"LZ4, one byte more", kRoom, lz4Frame(lz4Block(answer(kRoom + 1)), kRoom + 1), false,
             over(type, kRoom + 1)},
            {"raw, one byte more", kRoom, rawFrame(answer(kRoom + 1)), false, over(type, kRoom + 1)},
            {"LZ4 header declaring 50 MiB", kRoom, lz4Frame(lz4Block(lying), kMaxFrame), false, over(type, kMaxFrame)},
            {"device not held, 50 MiB declared", 0, lz4Frame(lz4Block(lying), kMaxFrame), false, notHeld},
            {"device not held, a bare status", 0, rawFrame(answer(37)), false, notHeld},
        };
        for (const Variant& v : variants) {
            SCOPED_TRACE(v.name);
            closeAll();
            open();
            driver.room = v.room;
            const unsigned askedBefore = driver.roomAsked.load();
            peerWrites(v.stream + trailer);
            testapp::LogCapture log;
            MessageBuffer m = framing->readMsg();
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(driver.roomAsked.load(), askedBefore + 1);
            EXPECT_EQ(driver.lastAskedConnection.load(), kConnectionId);
            EXPECT_EQ(driver.lastAskedAddress.load(), 9u);
            if (v.read) {
                EXPECT_EQ(msgType(m.get()), type);
                EXPECT_EQ(msgLength(m.get()), v.room);
                m = framing->readMsg();
                ASSERT_NE(m, nullptr);
            }
            EXPECT_EQ(0, std::memcmp(m.get(), trailer.data() + 8, trailer.size() - 8));
            wxLog::FlushActive();
            if (!v.record.empty()) {
                EXPECT_EQ(log.count(v.record), 1) << v.record;
            }
            for (const wxString& r : log.messages()) {
                if (v.record.empty() || !r.Contains(v.record)) ADD_FAILURE() << "unexpected record: " << r;
            }
        }
    }
}

// A flood of answers nobody asked for costs a record for the first and one
// for the count, and never the memory they declare.
TEST_F(FramingTest, DroppedAnswersAreLoggedOnceWithTheirCount) {
    open();
    driver.room = 0;
    Bytes lying = message(MSG_BULK_INT_TRANSFER_ACK, {});
    put32(lying, 29, kMaxFrame - 33);
    const Bytes frame = lz4Frame(lz4Block(lying), kMaxFrame);
    Bytes stream;
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) stream = stream + frame;
    peerWrites(stream + rawFrame(message(MSG_PING_REPLY, {1})), PeerEnd::Closes);
    testapp::LogCapture log;
    MessageBuffer m = framing->readMsg();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(msgType(m.get()), MSG_PING_REPLY);
    EXPECT_EQ(driver.roomAsked.load(), static_cast<unsigned>(kFrames));
    EXPECT_EQ(framing->readMsg(), nullptr);  // the peer's end
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Connection 7: answer of type 19 for device 0, which this connection does not hold, "
                        "dropped unread"),
              1);
    EXPECT_EQ(log.count("Connection 7: 200 answers to USB requests were dropped unread in all"), 1);
    EXPECT_EQ(log.messages().size(), 3u);  // and the peer's end
}

TEST_F(FramingTest, ReadsAMessageOfExactlyTheLimit) {
    open();
    Bytes msg(kMaxFrame, 0);
    msg[0] = MSG_BULK_INT_TRANSFER_ACK;
    put32(msg, 29, kMaxFrame - 33);
    for (size_t i = 33; i < msg.size(); i += 4093) msg[i] = static_cast<uint8_t>(i);
    const Bytes block = lz4Block(msg);
    ASSERT_FALSE(block.empty());
    peerWrites(lz4Frame(block, kMaxFrame));
    testapp::LogCapture log;
    MessageBuffer m = framing->readMsg();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(0, std::memcmp(m.get(), msg.data(), msg.size()));
    wxLog::FlushActive();
    EXPECT_TRUE(log.messages().empty());
}

// Once the transmit side has ended and said why, the reader's end is not
// reported again; a corrupt stream always is.
TEST_F(FramingTest, TransmitterEndSilencesReadFailuresButNotCorruption) {
    struct Case {
        const char* name;
        Bytes stream;
        PeerEnd end;
        const char* record;  // null: no record at all
    };
    const Case cases[] = {
        {"graceful close", {}, PeerEnd::Closes, nullptr},
        {"both sizes 0", frameHeader(0, 0), PeerEnd::StaysOpen, nullptr},
        {"reset", frameHeader(0, 100), PeerEnd::Resets, nullptr},
        {"oversized frame", frameHeader(0, kMaxFrame + 1), PeerEnd::StaysOpen,
         "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeAll();
        open();
        {
            // The transmit side ends first, and says why.
            testapp::LogCapture sendLog;
            Bytes big = message(MSG_BULK_INT_TRANSFER, {});
            put32(big, 29, 52428768);
            MessageBuffer m = toBuffer(big);
            ASSERT_EQ(framing->sendMsg(m, false), Framing::SendResult::TooBig);
            wxLog::FlushActive();
        }
        peerWrites(c.stream, c.end);
        testapp::LogCapture log;
        EXPECT_EQ(framing->readMsg(), nullptr);
        wxLog::FlushActive();
        EXPECT_EQ(log.messages().size(), c.record ? 1u : 0u);
        if (c.record) {
            EXPECT_EQ(log.count(c.record), 1);
        }
    }
}

// A stop arriving between two pieces of a frame ends the read with 0 even
// though the rest of the frame is already waiting on the socket.
TEST_F(FramingTest, StopBetweenPiecesOfAFrameNeverYieldsAPositiveRead) {
    const Bytes msg = message(MSG_DEVICE_INFO, compressible(40));
    const Bytes frame = rawFrame(msg);
    struct Case {
        const char* name;
        size_t stopAfter;   // bytes received when the stop comes; 0: never
        bool wholeMessage;  // readMsg, else readExactly of the frame header
        bool expectRead;
    };
    const Case cases[] = {
        {"header read completes without a stop", 0, false, true},
        {"stop halfway through the header", 4, false, false},
        {"message read completes without a stop", 0, true, true},
        {"stop right after the header", 8, true, false},
        {"stop halfway through the body", 8 + 36, true, false},
        {"stop before the last piece of the body", frame.size() - 4, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeAll();
        ChunkedStream& t = open<ChunkedStream>();
        t.afterRecv = [&](size_t received) {
            if (c.stopAfter && received >= c.stopAfter) framing->stopReading();
        };
        ASSERT_TRUE(writeAll(peer, frame));
        testapp::LogCapture log;  // a stopped read ends like a closed stream
        if (c.wholeMessage) {
            MessageBuffer m = framing->readMsg();
            EXPECT_EQ(m != nullptr, c.expectRead);
            if (m) {
                EXPECT_EQ(0, std::memcmp(m.get(), msg.data(), msg.size()));
            }
        } else {
            uint8_t header[8];
            const StreamResult r = framing->readExactly(header, sizeof header);
            if (c.expectRead) {
                EXPECT_EQ(r.status, StreamStatus::Ok);
                EXPECT_EQ(get32(header + 4), msg.size());
            } else {
                EXPECT_EQ(r.status, StreamStatus::Ended);
            }
        }
    }
}

// The connection's close sets the stop and shuts the socket down, which
// wakes a reader blocked in the middle of a body.
TEST_F(FramingTest, CloseWakesAReaderBlockedInsideAFrame) {
    open();
    ASSERT_TRUE(writeAll(peer, frameHeader(0, 1000) + Bytes(400, 0)));
    ASSERT_TRUE(kxtest::waitUntil([&] { return unreadOnStream() == 408; }, 10s));
    testapp::LogCapture log;
    auto reading = std::async(std::launch::async, [&] { return framing->readMsg() == nullptr; });
    // The reader has taken all there is and waits for the rest of the body.
    EXPECT_TRUE(kxtest::waitUntil([&] { return unreadOnStream() == 0; }, 10s));
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout) << "half a frame is not a message";
    framing->stopReading();
    framing->close();
    if (reading.wait_for(kxtest::scaled(10s)) != std::future_status::ready) {
        shutdown(peer, SHUT_RDWR);  // let the reader go before failing
        FAIL() << "reader still blocked after close";
    }
    EXPECT_TRUE(reading.get());
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Connection 7 remotely disconnected gracefully (rx)"), 1);
}

// ---------------------------------------------------------------------------
// Send failures

TEST_F(FramingTest, SendAfterPeerResetReportsTheFrameHeaderFailure) {
    const std::string brokenPipe = std::string("Connection 7 sending msg size didnt complete due to error ") +
                                   std::to_string(EPIPE) + ", " + std::strerror(EPIPE);
    struct Case {
        const char* name;
        bool readerEnded;
        std::vector<std::string> records;  // one per send, in order; empty: silent
    };
    const Case cases[] = {
        {"reported", false, {"Connection 7 remotely disconnected abruptly (tx size)", brokenPipe}},
        {"silent once the reader ended", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeAll();
        open();
        resetOnClose(peer);
        ::close(peer);
        peer = -1;
        ASSERT_TRUE(resetArrived());
        if (c.readerEnded) {
            // The receiving side ends first, and says why.
            testapp::LogCapture readLog;
            ASSERT_EQ(framing->readMsg(), nullptr);
            wxLog::FlushActive();
            ASSERT_EQ(readLog.count("Connection 7 remotely disconnected abruptly (rx)"), 1);
        }
        testapp::LogCapture log;
        for (int attempt = 0; attempt < 2; ++attempt) {
            MessageBuffer m = toBuffer(message(MSG_PING, {}));
            uint8_t* const raw = m.get();
            EXPECT_EQ(framing->sendMsg(m, false), Framing::SendResult::Failed)
                << "only an oversized message marks the connection";
            EXPECT_EQ(m.get(), raw) << "a failed message stays with the caller";
        }
        wxLog::FlushActive();
        std::vector<std::string> got;
        for (const wxString& r : log.messages()) got.push_back(r.ToStdString());
        EXPECT_EQ(got, c.records);
    }
}

TEST_F(FramingTest, PeerResetDuringTheBodyReportsTheBodyFailure) {
    LimitApp raw(-1);
    open(&raw);
    const int small = 16384;
    setsockopt(streamFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Far more than both socket buffers hold, so the body is still going
    // out when the peer resets.
    Bytes msg(8 << 20, 0);
    msg[0] = MSG_BULK_INT_TRANSFER;
    put32(msg, 29, static_cast<uint32_t>(msg.size() - 33));
    std::atomic<bool> sent{true};
    std::atomic<bool> kept{false};
    testapp::LogCapture log;
    writer = std::thread([&] {
        MessageBuffer m = toBuffer(msg);
        sent = framing->sendMsg(m, false) == Framing::SendResult::Sent;
        kept = m != nullptr;
    });
    uint8_t head[9];
    ASSERT_TRUE(readFull(peer, head, sizeof head)) << "frame header and the first body byte";
    EXPECT_EQ(get32(head), 0u);
    EXPECT_EQ(get32(head + 4), msg.size());
    resetOnClose(peer);
    ::close(peer);
    peer = -1;
    writer.join();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(kept);
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Connection 7 remotely disconnected abruptly (tx)"), 1);
    EXPECT_EQ(log.messages().size(), 1u);
    closeAll();  // before `raw` goes
}

// ---------------------------------------------------------------------------
// A peer that takes nothing, or little

TEST_F(FramingTest, SendGivesUpOnlyWhenNoByteMovesForTheStallLimit) {
    struct Case {
        const char* name;
        bool peerReads;
    };
    for (const Case c : {Case{"slow but moving", true}, Case{"takes nothing", false}}) {
        SCOPED_TRACE(c.name);
        closeAll();
        LimitApp raw(-1);
        open(&raw);
        // Whole seconds, as the setting gives them; longer when the build is
        // slow, so a busy machine's pauses stay well inside it.
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kxtest::scaled(std::chrono::seconds(2)));
        framing->attach(kConnectionId, limit, &driverHandle);
        const int small = 16384;
        setsockopt(streamFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Many times what both buffers hold: the send waits for the peer
        // again and again.
        const Bytes msg = message(MSG_BULK_INT_TRANSFER, randomBytes(384 * 1024));
        std::promise<Framing::SendResult> done;
        std::future<Framing::SendResult> sent = done.get_future();
        testapp::LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        writer = std::thread([&] {
            MessageBuffer m = toBuffer(msg);
            done.set_value(framing->sendMsg(m, false));
        });
        if (c.peerReads) {
            // A piece at a time, and each only once the sender is waiting
            // for this peer (its socket holds bytes it cannot hand on): the
            // send is held up again and again, yet bytes keep moving.
            auto senderWaiting = [&] {
                int queued = 0;
                return ioctl(streamFd, TIOCOUTQ, &queued) == 0 && queued > 0 && peerHasData();
            };
            auto sendEnded = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
            Bytes got;
            Bytes piece(16 * 1024);
            int heldUp = 0;
            while (got.size() < 8 + msg.size()) {
                ASSERT_TRUE(kxtest::waitUntil([&] { return senderWaiting() || sendEnded(); }, 10s));
                if (!sendEnded()) ++heldUp;
                ASSERT_TRUE(peerHasData(10s));
                const ssize_t n = ::recv(peer, piece.data(), piece.size(), 0);
                ASSERT_GT(n, 0);
                got.insert(got.end(), piece.begin(), piece.begin() + n);
            }
            ASSERT_EQ(sent.wait_for(kxtest::scaled(10s)), std::future_status::ready);
            EXPECT_EQ(sent.get(), Framing::SendResult::Sent);
            EXPECT_GE(heldUp, 10) << "the send waited for the peer again and again";
            EXPECT_EQ(Bytes(got.begin() + 8, got.end()), msg);
        } else {
            ASSERT_EQ(sent.wait_for(kxtest::scaled(30s)), std::future_status::ready);
            EXPECT_EQ(sent.get(), Framing::SendResult::Stalled);
            EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
            // The owner says why; the framing adds no record of its own.
            wxLog::FlushActive();
            EXPECT_EQ(log.messages().size(), 0u);
        }
        writer.join();
        closeAll();
    }
}

}  // namespace

// Frames of every size around what one read takes at a time, written in one
// go: each comes back whole and in order, wherever the reads fall.
TEST_F(FramingTest, BackToBackFramesOfMixedSizesReadInOrder) {
    open();
    std::vector<Bytes> messages;
    Bytes stream;
    for (size_t payload : {0u, 3u, 4050u, 4063u, 4064u, 4100u, 9000u, 1u, 70000u, 12u}) {
        Bytes body(payload);
        for (size_t i = 0; i < payload; ++i) body[i] = static_cast<uint8_t>(i * 7 + payload);
        messages.push_back(message(MSG_BULK_INT_TRANSFER_ACK, body));
        stream = stream + rawFrame(messages.back());
    }
    auto writing = std::async(std::launch::async, [&] { return writeAll(peer, stream); });
    for (const Bytes& expected : messages) {
        MessageBuffer m = framing->readMsg();
        ASSERT_NE(m, nullptr) << expected.size();
        ASSERT_EQ(msgLength(m.get()), expected.size());
        EXPECT_EQ(0, std::memcmp(m.get(), expected.data(), expected.size())) << expected.size();
    }
    EXPECT_TRUE(writing.get());
}

namespace {

// What the C allocator has handed out and not got back, small blocks and
// mapped ones alike.
size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A message of `length` bytes whose payload LZ4 cannot shrink, and its block:
// one run of literals, whose length bytes come before the header's.
struct LiteralOnly {
    explicit LiteralOnly(uint8_t type, uint32_t length, uint32_t address = 9) : length(length) {
        Bytes m = randomBytes(length, 7);
        std::fill(m.begin(), m.begin() + 33, 0);
        m[0] = type;
        put32(m, 25, address);
        put32(m, 29, length - 33);
        block = lz4Block(m);
    }
    uint32_t length;
    Bytes block;
};

}  // namespace

// A frame is judged by its frame header and its message header before its
// body is held, however it arrives: no frame a peer may not send makes the
// reader hold its body, before the login at most 64 KiB at all, after it at
// most what the device's open requests take (none here) and 1 MiB.
// On a stream that does not read ahead, a small plain message comes in one
// read after its frame header; a larger one's header is read and judged
// first. An answer dropped unread leaves the stream where the next frame
// starts, whichever way it was read.
TEST_F(FramingTest, SmallPlainMessagesWithoutReadAheadComeInOneRead) {
    UnbufferedStream& stream = open<UnbufferedStream>();
    driver.room = 0;  // no device held: answers are dropped
    const Bytes small = message(MSG_SERVER_MESSAGE, randomBytes(479, 3));
    const Bytes largest = message(MSG_SERVER_MESSAGE, randomBytes(4096 - 33, 4));
    const Bytes larger = message(MSG_SERVER_MESSAGE, randomBytes(4097 - 33, 5));
    const Bytes smallAnswer = message(MSG_BULK_INT_TRANSFER_ACK, randomBytes(200, 6));
    const Bytes largeAnswer = message(MSG_BULK_INT_TRANSFER_ACK, randomBytes(9000, 7));
    // All of it waits in the socket before the first read, so each read
    // gets what it asks for.
    ASSERT_TRUE(writeAll(peer, rawFrame(small) + rawFrame(largest) + rawFrame(smallAnswer) + rawFrame(larger) +
                                   rawFrame(largeAnswer) + rawFrame(small)));
    struct Step {
        const Bytes* expected;
        // Frame headers and bodies, those of dropped answers included; one
        // dropped unread is read past in pieces of 4 KiB.
        int reads;
    };
    const Step steps[] = {{&small, 2}, {&largest, 2}, {&larger, 2 + 3}, {&small, 5 + 2}};
    for (const Step& step : steps) {
        const int before = stream.reads;
        MessageBuffer m = framing->readMsg();
        ASSERT_TRUE(m);
        EXPECT_EQ(Bytes(m.get(), m.get() + step.expected->size()), *step.expected);
        EXPECT_EQ(stream.reads - before, step.reads);
    }
}

TEST_F(FramingTest, FramesAreJudgedByTheirHeadersBeforeTheirBodiesAreHeld) {
    // Made once: the most literals a frame carries (their length bytes make
    // the block longer than the message), and bombs that declare 50 MiB.
    constexpr uint32_t kLiterals = kMaxFrame - kMaxFrame / 255 - 64;
    static const LiteralOnly answer(MSG_CONTROL_TRANSFER_ACK, kLiterals);
    static const LiteralOnly text(MSG_SERVER_MESSAGE, kLiterals);
    ASSERT_LE(answer.block.size(), kMaxFrame);
    const auto zeros = [](uint8_t type) {
        Bytes m(kMaxFrame, 0);
        m[0] = type;
        put32(m, 25, 9);
        put32(m, 29, kMaxFrame - 33);
        return lz4Block(m);
    };
    static const Bytes answerBomb = zeros(MSG_BULK_INT_TRANSFER_ACK);
    static const Bytes remoteExecBomb = zeros(MSG_REMOTE_EXEC_RESPONSE);
    const auto plainHead = [](uint8_t type, uint32_t length) {
        Bytes m = message(type, {});
        put32(m, 25, 9);
        put32(m, 29, length - 33);
        return frameHeader(0, length) + m;
    };
    enum class Outcome { Refused, Dropped };
    struct Case {
        const char* name;
        bool loggedIn;
        Bytes stream;      // the start of the frame the peer sends: never all of it
        bool headerApart;  // the frame header arrives alone first
        Outcome outcome;
    };
    // At most 256 KiB of each frame: the reader of a dropped answer reads
    // them past and waits for the rest.
    const auto start = [](const Bytes& block, size_t take = 256 * 1024, uint32_t declared = kMaxFrame) {
        return frameHeader(static_cast<uint32_t>(block.size()), declared) +
               Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min(take, block.size() - 1)));
    };
    const Case cases[] = {
        {"literal-only answer, not logged in", false, start(answer.block, 256 * 1024, kLiterals), false,
         Outcome::Refused},
        {"literal-only answer, logged in", true, start(answer.block, 256 * 1024, kLiterals), false, Outcome::Dropped},
        {"literal-only answer, header apart", true, start(answer.block, 256 * 1024, kLiterals), true, Outcome::Dropped},
        {"literal-only text, logged in", true, start(text.block, 256 * 1024, kLiterals), false, Outcome::Refused},
        {"literal-only text, not logged in", false, start(text.block, 256 * 1024, kLiterals), true, Outcome::Refused},
        {"answer bomb, not logged in", false, start(answerBomb), false, Outcome::Refused},
        {"answer bomb held back by its last byte", true, start(answerBomb, answerBomb.size()), false, Outcome::Dropped},
        {"remote-exec bomb held back by its last byte", true, start(remoteExecBomb, remoteExecBomb.size()), false,
         Outcome::Refused},
        {"plain text of 50 MiB, header apart", true, plainHead(MSG_SERVER_MESSAGE, kMaxFrame), true, Outcome::Refused},
        {"plain text of 50 MiB, not logged in", false, plainHead(MSG_SERVER_MESSAGE, kMaxFrame), true,
         Outcome::Refused},
        {"plain remote-exec answer of 1 MiB and a byte", true, plainHead(MSG_REMOTE_EXEC_RESPONSE, (1 << 20) + 1), true,
         Outcome::Refused},
        {"plain remote-exec answer of 512 KiB, not logged in", false, plainHead(MSG_REMOTE_EXEC_RESPONSE, 512 * 1024),
         true, Outcome::Refused},
        {"plain answer of 50 MiB, header apart", true, plainHead(MSG_ISO_TRANSFER_ACK, kMaxFrame), true,
         Outcome::Dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshBudget();
        open(nullptr, c.loggedIn);
        driver.room = 0;  // no device held
        wxLog::FlushActive();
        const size_t before = heapInUse();
        const size_t budgetBefore = budget->stats().peakBytes;
        ASSERT_EQ(budgetBefore, 0u);
        auto reading = std::async(std::launch::async, [this] { return framing->readMsg() != nullptr; });
        const size_t apart = c.headerApart ? 8 : 0;
        if (apart) {
            ASSERT_TRUE(writeAll(peer, c.stream.data(), apart));
            ASSERT_TRUE(kxtest::waitUntil([&] { return unreadOnStream() == 0; }, 20s));
        }
        const Bytes* stream = &c.stream;
        writer = std::thread([this, stream, apart] { writeAll(peer, stream->data() + apart, stream->size() - apart); });
        const auto settled = [&] {
            if (reading.wait_for(0s) == std::future_status::ready) return true;
            return c.outcome == Outcome::Dropped && unreadOnStream() == 0;
        };
        ASSERT_TRUE(kxtest::waitUntil(settled, 20s));
        const size_t after = heapInUse();
        const size_t bound = c.loggedIn ? (1 << 20) : Framing::notLoggedInHold;
        EXPECT_LT(after, before + bound + 64 * 1024) << "held " << (after - before);
        EXPECT_LE(budget->stats().peakBytes, bound);
        if (c.outcome == Outcome::Refused) {
            ASSERT_EQ(reading.wait_for(0s), std::future_status::ready);
            EXPECT_FALSE(reading.get());
        } else {
            // Still reading past the answer: it waits for the rest.
            EXPECT_NE(reading.wait_for(0s), std::future_status::ready);
        }
        endReading(reading);
    }
}

// Every type is judged by its header: a frame declaring one byte more than
// its type holds (a whole frame for an answer about a device not held),
// whose header arrives apart from the rest, is refused or dropped without
// its body ever being held.
TEST_F(FramingTest, EveryTypeIsJudgedBeforeItsBodyIsHeld) {
    for (int t = 0; t < 256; ++t) {
        const uint8_t type = static_cast<uint8_t>(t);
        SCOPED_TRACE("type " + std::to_string(t));
        freshBudget();
        open();
        driver.room = 0;
        const uint32_t limit = wire::maxReceivedLength(type);
        const uint32_t length = limit < kMaxFrame ? limit + 1 : kMaxFrame;
        Bytes m = message(type, {});
        put32(m, 29, length - 33);
        wxLog::FlushActive();
        const size_t before = heapInUse();
        auto reading = std::async(std::launch::async, [this] { return framing->readMsg() != nullptr; });
        ASSERT_TRUE(writeAll(peer, frameHeader(0, length)));
        ASSERT_TRUE(kxtest::waitUntil([&] { return unreadOnStream() == 0; }, 20s));
        ASSERT_TRUE(writeAll(peer, m + Bytes{1}));
        ASSERT_TRUE(kxtest::waitUntil(
            [&] { return reading.wait_for(0s) == std::future_status::ready || unreadOnStream() == 0; }, 20s));
        EXPECT_LT(heapInUse(), before + 64 * 1024);
        EXPECT_LE(budget->stats().peakBytes, 0u);
        endReading(reading);
    }
}
