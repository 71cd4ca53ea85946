// Checks the stand-in server itself over real loopback sockets, with a small
// hand-written client that builds and reads frames byte by byte, so that the
// server can be trusted when it is used against the product.
#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/TestServer.h"
#include "support/TimeScale.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
// Default wait for socket reads and server waits. RawClient::read stretches it with kxtest::scaled
// itself, and TestServer stretches its own time-outs, so callers pass the unscaled value.
constexpr milliseconds kWait{10000};

// Writes value little-endian into four bytes that must already exist. It never grows the vector.
// For example, 724 becomes d4 02 00 00, which is the payloadLength the login answer check expects
// at offset 29.
void putU32(Bytes& b, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Little-endian read of four bytes with no bounds check, so callers must know offset + 4 fits.
// Later tests use i32At, u16At and byteAt when a message may have been cut short.
std::uint32_t u32At(const Bytes& b, std::size_t offset) {
    return static_cast<std::uint32_t>(b[offset]) | static_cast<std::uint32_t>(b[offset + 1]) << 8 |
           static_cast<std::uint32_t>(b[offset + 2]) << 16 | static_cast<std::uint32_t>(b[offset + 3]) << 24;
}

// NUL-terminated by default, so text("Flood") is six bytes. That is how fixed-size name fields
// compare: the string plus its terminator, with the zeros after it checked separately where a test
// cares.
Bytes text(const std::string& s, bool terminated = true) {
    Bytes b(s.begin(), s.end());
    if (terminated) b.push_back(0);
    return b;
}

// Each int is truncated to its low byte, which lets tests write byte tables as plain decimal or
// hex literals.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// A message: the 33-byte header (type at 0, address at 25, payloadLength at
// 29, all else zero) and the payload.
Bytes message(std::uint8_t type, const Bytes& payload = {}, std::uint32_t address = 0) {
    // The header is always 33 bytes, zero except for the fields set here. A payload of n bytes
    // gives a message of 33 + n bytes. Many size checks below rely on this, such as 33 + 571 for a
    // device record.
    Bytes m(33, 0);
    m[0] = type;
    putU32(m, 25, address);
    putU32(m, 29, static_cast<std::uint32_t>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// The payload is 132 bytes: an identifier at 0 and a host name at 64, both NUL-terminated in
// 64-byte fields, then the three bytes set at 128 to 130. The whole message is 33 + 132 = 165
// bytes.
Bytes loginMessage() {
    Bytes payload(132, 0);
    Bytes id = text("tester (tester)");
    Bytes host = text("bench");
    std::copy(id.begin(), id.end(), payload.begin());
    std::copy(host.begin(), host.end(), payload.begin() + 64);
    payload[128] = 6;
    payload[129] = 0;
    payload[130] = 2;
    return message(0, payload);
}

// An 8-byte frame header: compressed size first, then uncompressed size. A compressed size of 0
// marks a raw frame, whose body is the message itself (see RawClient::readFrame).
Bytes frameHeader(std::uint32_t compressedSize, std::uint32_t uncompressedSize) {
    Bytes h(8, 0);
    putU32(h, 0, compressedSize);
    putU32(h, 4, uncompressedSize);
    return h;
}

// A raw frame carries the message uncompressed, so its header holds 0 and the message length.
Bytes rawFrame(const Bytes& m) {
    Bytes f = frameHeader(0, static_cast<std::uint32_t>(m.size()));
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

// A capacity of zero or less still allocates one byte so data() is valid. LZ4_compress_default
// returns 0 when the output does not fit in capacity, and the block is then empty. The compression
// test uses this to build the block the server should have produced with a bounded room.
Bytes lz4Block(const Bytes& m, int capacity) {
    Bytes block(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(m.data()), reinterpret_cast<char*>(block.data()),
                                 static_cast<int>(m.size()), capacity);
    block.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return block;
}

// LZ4_compressBound gives room for the worst case, so the block always fits. The header carries
// the block length and the original message length, which the server needs to decompress.
Bytes lz4Frame(const Bytes& m) {
    Bytes block = lz4Block(m, LZ4_compressBound(static_cast<int>(m.size())));
    Bytes f = frameHeader(static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(m.size()));
    f.insert(f.end(), block.begin(), block.end());
    return f;
}

// A fixed seed gives the same bytes on every run. Tests can therefore rebuild or compare data by
// seed, and the bytes do not compress, which the compression rules test relies on.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Clipped at the end of b: an offset past the end gives an empty vector, and a count running past
// the end gives the shorter tail. A message cut short therefore compares unequal instead of
// reading out of bounds.
Bytes slice(const Bytes& b, std::size_t offset, std::size_t count) {
    if (offset >= b.size()) return {};
    return Bytes(b.begin() + static_cast<long>(offset),
                 b.begin() + static_cast<long>(std::min(b.size(), offset + count)));
}

// One frame as read by RawClient. body holds the bytes after the 8-byte header exactly as sent,
// and message holds the decoded form (equal to body for raw frames).
struct WireFrame {
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    Bytes body;
    Bytes message;  // decoded
};

// The test's own client end: a plain socket and the frame rules written out.
class RawClient {
public:
    // When the socket or connect fails, fd stays -1 and connected() reports false. TCP_NODELAY
    // makes small frames such as pings go out at once, so the tests that wait for a single answer
    // are not held up by Nagle's algorithm.
    explicit RawClient(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
        int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd >= 0; }

    // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a peer
    // that has closed into a failed call instead of a SIGPIPE that would end the test process. Any
    // error or zero return gives false.
    bool send(const Bytes& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Exactly n bytes, or nullopt on time-out, end of stream or error
    // (lastResult then holds 0 or -errno).
    std::optional<Bytes> read(std::size_t n, milliseconds timeout = kWait) {
        // Only a failing recv sets lastResult: 0 on end of stream, or -errno such as -ECONNRESET
        // after a reset. A time-out leaves it unchanged.
        Bytes out(n);
        std::size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
        // A poll that times out or is interrupted just loops back, and the deadline check at the
        // top decides when to give up. A fixed 10 s wait across several partial reads therefore
        // stays bounded by a single deadline.
        while (got < n) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) {
                lastResult = r == 0 ? 0 : -errno;
                return std::nullopt;
            }
            got += static_cast<std::size_t>(r);
        }
        return out;
    }

    // The header and the body each get the full timeout, so one frame may take up to twice it.
    std::optional<WireFrame> readFrame(milliseconds timeout = kWait) {
        auto header = read(8, timeout);
        if (!header) return std::nullopt;
        WireFrame f;
        f.compressedSize = u32At(*header, 0);
        f.uncompressedSize = u32At(*header, 4);
        // The body length is the compressed size when that is non-zero and the uncompressed size
        // otherwise.
        auto body = read(f.compressedSize ? f.compressedSize : f.uncompressedSize, timeout);
        if (!body) return std::nullopt;
        f.body = *body;
        if (f.compressedSize == 0) {
            f.message = f.body;
        } else {
            f.message.resize(f.uncompressedSize);
            // Decompression must yield exactly uncompressedSize bytes. A damaged block, or one
            // that decodes to a different length, makes the whole frame count as not received.
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(f.body.data()),
                                        reinterpret_cast<char*>(f.message.data()), static_cast<int>(f.body.size()),
                                        static_cast<int>(f.uncompressedSize));
            if (n != static_cast<int>(f.uncompressedSize)) return std::nullopt;
        }
        return f;
    }

    // Reads frames until one of the type arrives; counts the others by type.
    std::optional<WireFrame> readUntil(std::uint8_t type, std::vector<int>* seenTypes = nullptr) {
        // Stops after 100 frames so a server that never sends the wanted type cannot keep the test
        // reading forever. A failed read or an empty message also ends the search.
        for (int i = 0; i < 100; ++i) {
            auto f = readFrame();
            if (!f || f->message.empty()) return std::nullopt;
            if (f->message[0] == type) return f;
            if (seenTypes) seenTypes->push_back(f->message[0]);
        }
        return std::nullopt;
    }

    // Logs in and returns the acknowledgement.
    std::optional<WireFrame> login() {
        // The login frame is sent raw. Anything the server sends before the acknowledgement (type
        // 1) is skipped.
        if (!send(rawFrame(loginMessage()))) return std::nullopt;
        return readUntil(1);
    }

    // Starts at 1, a value no failing read writes. A check for 0 or for a negative errno therefore
    // fails unless a read actually hit that end.
    int lastResult = 1;

private:
    // -1 when the socket could not be made or connected. The destructor closes it only when valid.
    int fd = -1;
};

struct FieldCase {
    std::size_t offset;
    Bytes bytes;
};

// Each case compares the bytes at an offset with the expected field. slice clips at the end, so a
// message too short for a field fails the comparison and the offset is reported.
void expectFields(const Bytes& m, const std::vector<FieldCase>& cases) {
    for (const FieldCase& c : cases) {
        EXPECT_EQ(slice(m, c.offset, c.bytes.size()), c.bytes) << "at offset " << c.offset;
    }
}

// Kept as a function so every start assertion prints the server's reason the same way.
std::string startError(const TestServer& server) { return server.error(); }

const char* const kAckScenario = R"({
  "announce_devices": "never",
  "login_ack": {
    "server_name": "Bench Hub", "serial": "SER-42",
    "uuid": "00112233-4455-6677-8899-aabbccddeeff", "version": [7, 3, 9],
    "remote_admin": 1, "hostname": "hub.example", "interface_name": "eth7",
    "rendezvous_available": 1, "rendezvous_enabled": 1,
    "rendezvous_id": "f0e1d2c3b4a5968778695a4b3c2d1e0f", "rendezvous_pin": 67305985,
    "rendezvous_authorized": 5, "uasp": 1
  }
})";

// Checks the login acknowledgement field by field against the scenario, then checks that the
// server recorded the client's login byte for byte and noted the connection.
TEST(TestServer, LoginIsRecordedAndAnsweredWithTheConfiguredFields) {
    TestServer server;
    TestServer::Options options;
    options.scenarioJson = kAckScenario;
    ASSERT_TRUE(server.start(options)) << startError(server);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    auto ack = client.login();
    ASSERT_TRUE(ack.has_value());

    // 757 bytes are above the default limit and mostly zero: an LZ4 block.
    EXPECT_NE(ack->compressedSize, 0u);
    // 757 is the 33-byte header plus a 724-byte payload, which the payloadLength bytes at 29 also
    // encode (0x02d4).
    EXPECT_EQ(ack->uncompressedSize, 757u);
    ASSERT_EQ(ack->message.size(), 757u);
    expectFields(ack->message, {
                                   {0, bytesOf({1, 0, 0, 0, 0, 0, 0, 0, 0})},
                                   {25, bytesOf({0, 0, 0, 0})},
                                   {29, bytesOf({0xd4, 0x02, 0, 0})},  // 724
                                   {33, bytesOf({8})},
                                   {34, text("Bench Hub")},
                                   {162, text("SER-42")},
                                   {199, bytesOf({0, 0})},
                                   {201, TestServer::fromHex("00112233445566778899aabbccddeeff")},
                                   {217, bytesOf({7, 3, 9, 1})},
                                   {221, text("hub.example")},
                                   {476, bytesOf({0})},
                                   {477, text("eth7")},
                                   {733, bytesOf({1, 1})},
                                   {735, TestServer::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f")},
                                   {751, bytesOf({1, 2, 3, 4, 5, 1})},
                               });

    // The login as it went over the wire, and decoded.
    auto login = server.waitForFrame(1, 0, kWait);
    // Connections are numbered from 1 in the server's records, and type 0 is the login this client
    // sent.
    ASSERT_TRUE(login.has_value());
    EXPECT_FALSE(login->compressed);
    EXPECT_EQ(login->frame, rawFrame(loginMessage()));
    EXPECT_EQ(login->message, loginMessage());
    auto events = server.events();
    ASSERT_FALSE(events.empty());
    bool connectSeen = false;
    // Events come back in record order, so any connect event for connection 1 counts.
    for (const auto& e : events) connectSeen = connectSeen || (e.name == "connect" && e.conn == 1);
    EXPECT_TRUE(connectSeen);
}

// The same scenario's acknowledgement is re-sent with payload_length forced, and each answer must
// be the full record's prefix of that length.
TEST(TestServer, LoginAckIsCutAtEachOptionalBlockBoundary) {
    TestServer server;
    TestServer::Options options;
    options.scenarioJson = kAckScenario;
    ASSERT_TRUE(server.start(options)) << startError(server);
    RawClient client(server.port());
    auto full = client.login();
    ASSERT_TRUE(full.has_value());

    // Each optional block on both sides of its bound, and one beyond the
    // whole record, which the server pads with zeros.
    for (std::uint32_t length : {0u, 186u, 187u, 188u, 443u, 444u, 699u, 700u, 717u, 718u, 722u, 723u, 724u, 800u}) {
        // Both sides of each bound are listed, such as 186, 187 and 188, so a block that is
        // dropped whole or cut one byte too early or late shows up. 800 is past the 724-byte full
        // payload.
        ASSERT_TRUE(server.command("login_ack 1 {\"payload_length\": " + std::to_string(length) + "}"))
            << server.error();
        auto ack = client.readFrame();
        ASSERT_TRUE(ack.has_value()) << length;
        ASSERT_EQ(ack->message.size(), 33u + length);
        EXPECT_EQ(u32At(ack->message, 29), length);
        // Expected bytes: the full message cut to 33 + length, padded with zeros when longer (for
        // 800, 76 zero bytes past the record), and with the header's payloadLength patched to the
        // forced value, since that is the only header field that changes.
        Bytes expected = slice(full->message, 0, 33 + length);
        expected.resize(33 + length, 0);
        putU32(expected, 29, length);
        EXPECT_EQ(ack->message, expected) << length;
    }
}

// Connections open in order and get numbers 1, 2 and 3. Per-connection settings give 1 no
// acknowledgement and 3 two, while 2 keeps the default single one, which matches the expected
// counts 0, 1 and 2.
TEST(TestServer, LoginIsAnsweredNeverOnceOrTwice) {
    TestServer server;
    TestServer::Options options;
    options.scenarioJson = R"({"announce_devices": "never",
        "per_connection": {"1": {"login_ack": {"count": 0}}, "3": {"login_ack": {"count": 2}}}})";
    ASSERT_TRUE(server.start(options)) << startError(server);
    for (int expectedAcks : {0, 1, 2}) {
        RawClient client(server.port());
        // Login and ping go out in one send so the pong (type 11) marks the end of everything the
        // server answered for the login. readUntil collects the types that arrived before it, and
        // each must be an acknowledgement.
        Bytes loginAndPing = rawFrame(loginMessage());
        Bytes ping = rawFrame(message(10));
        loginAndPing.insert(loginAndPing.end(), ping.begin(), ping.end());
        ASSERT_TRUE(client.send(loginAndPing));
        std::vector<int> before;
        ASSERT_TRUE(client.readUntil(11, &before).has_value());
        EXPECT_EQ(static_cast<int>(before.size()), expectedAcks);
        for (int type : before) EXPECT_EQ(type, 1);
    }
}

const char* const kDevice = R"json("vendor_id": 4660, "product_id": 22136, "vendor": "Acme Devices",
  "product": "Widget", "address": 42, "state": 7, "bound_uuid": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
  "bound_ip": "192.168.7.9", "nickname": "Desk widget", "num_configurations": 2, "num_interfaces": 3,
  "interface_class": 8, "interface_subclass": 6, "interface_protocol": 80, "client_id": "alice (alice)",
  "bound_ip6": "fe80::1", "serial": "SN-0042", "bound_hostname": "laptop", "hide_client_info": 1,
  "parent_hub_port": 4, "parent_hub_address": 9, "parent_hub_container_id": "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
  "parent_hub_container_id_prefix": 3, "container_id": "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
  "container_id_prefix": 5, "num_ports": 7, "bound_time": "2024-05-01 10:00:00")json";

// With "after_ready" the device record is held back until the client sends type 9. It then comes
// as a type-16 message of 33 + 571 bytes, and each field is checked at its offset.
TEST(TestServer, DevicesAreAnnouncedAfterProtocolReadyAndCutAtEachBoundary) {
    TestServer server;
    TestServer::Options options;
    options.scenarioJson = std::string(R"({"announce_devices": "after_ready", "devices": [{)") + kDevice + "}]}";
    ASSERT_TRUE(server.start(options)) << startError(server);
    RawClient client(server.port());
    ASSERT_TRUE(client.login().has_value());

    // Nothing before the client is ready: the ping is answered first.
    ASSERT_TRUE(client.send(rawFrame(message(10))));
    // The first reply must be the pong, proving that no device record was queued ahead of it after
    // login.
    auto reply = client.readFrame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->message[0], 11);

    ASSERT_TRUE(client.send(rawFrame(message(9))));
    auto device = client.readFrame();
    ASSERT_TRUE(device.has_value());
    const Bytes& m = device->message;
    ASSERT_EQ(m.size(), 33u + 571u);
    Bytes ip6(16, 0);
    ip6[0] = 0xfe;
    ip6[1] = 0x80;
    ip6[15] = 1;
    expectFields(m, {
                        {0, bytesOf({16})},
                        {25, bytesOf({0, 0, 0, 0, 0x3b, 0x02, 0, 0})},  // header address 0, payload 571
                        {33, bytesOf({0x34, 0x12, 0x78, 0x56})},
                        {37, text("Acme Devices")},
                        {101, text("Widget")},
                        {165, bytesOf({42, 0, 0, 0, 7})},
                        {170, TestServer::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")},
                        {186, bytesOf({192, 168, 7, 9})},
                        {190, text("Desk widget")},
                        {254, bytesOf({2, 3, 8, 6, 80})},
                        {259, text("alice (alice)")},
                        {323, ip6},
                        {339, text("SN-0042")},
                        {467, text("laptop")},
                        {531, bytesOf({1, 4, 9, 0, 0, 0})},
                        {537, TestServer::fromHex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf03")},
                        {554, TestServer::fromHex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf0507")},
                        {572, text("2024-05-01 10:00:00")},
                    });

    // send_device re-sends the same device with a forced payload_length. As with the
    // acknowledgement, each answer is the full record's prefix, zero-padded past 571 (600 here)
    // and with payloadLength patched.
    for (std::uint32_t length :
         {226u, 289u, 290u, 305u, 306u, 433u, 434u, 497u, 498u, 499u, 538u, 539u, 570u, 571u, 600u}) {
        ASSERT_TRUE(server.command("send_device 1 {" + std::string(kDevice) +
                                   ", \"payload_length\": " + std::to_string(length) + "}"))
            << server.error();
        auto cut = client.readFrame();
        ASSERT_TRUE(cut.has_value()) << length;
        Bytes expected = slice(m, 0, 33 + length);
        expected.resize(33 + length, 0);
        putU32(expected, 29, length);
        EXPECT_EQ(cut->message, expected) << length;
    }
}

// The server is told per connection how to compress, then asked to send one type-57 message to
// address 3. The answer to the request names the form it chose, and the frame read must agree in
// form, content and exact block bytes.
TEST(TestServer, ServerFramesFollowTheCompressionRules) {
    TestServer server;
    ASSERT_TRUE(server.start()) << startError(server);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(rawFrame(message(10))));
    ASSERT_TRUE(client.readUntil(11).has_value());

    struct Case {
        const char* mode;  // the "compression" command's arguments
        std::size_t payloadSize;
        bool random;
        bool compressed;
    };
    const Case cases[] = {
        {"auto", 351, false, false},                                // 384 bytes: at the limit, raw
        {"auto", 352, false, true},                                 // 385 bytes: above it
        {"auto", 20000, true, false},                               // the block would be longer: raw
        {"auto -1", 4000, false, false},                            // a negative limit turns compression off
        {"auto 100", 67, false, false},                             // a limit of its own: 100 bytes raw,
        {"auto 100", 68, false, true},                              // 101 compressed
        {"raw", 4000, false, false},     {"lz4", 10, false, true},  // forced, even though it grows
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(server.command(std::string("compression 1 ") + c.mode)) << server.error();
        // The 0x5a filler compresses well. The random payload does not, so its block would be
        // longer than the message and auto mode keeps it raw.
        Bytes payload = c.random ? randomBytes(c.payloadSize, 7) : Bytes(c.payloadSize, 0x5a);
        Bytes expected = message(57, payload, 3);
        auto answer = server.request("message 1 57 3 " + TestServer::toHex(payload));
        ASSERT_TRUE(answer.has_value()) << server.error();
        EXPECT_EQ(*answer, c.compressed ? "lz4" : "raw") << c.mode << " " << c.payloadSize;
        auto frame = client.readFrame();
        ASSERT_TRUE(frame.has_value()) << c.mode;
        EXPECT_EQ(frame->compressedSize != 0, c.compressed) << c.mode << " " << c.payloadSize;
        EXPECT_EQ(frame->uncompressedSize, expected.size());
        EXPECT_EQ(frame->message, expected);
        if (c.compressed) {
            // The same block the library makes, with the message's own
            // length as room unless the form is forced.
            int room = std::string(c.mode) == "lz4" ? LZ4_compressBound(static_cast<int>(expected.size()))
                                                    : static_cast<int>(expected.size());
            EXPECT_EQ(frame->body, lz4Block(expected, room)) << c.mode;
        }
    }
}

// Five frames are sent back to back, including two the server cannot decode. All of them must be
// recorded in order as sent, and the decoded message is compared only for those that decode.
TEST(TestServer, ClientFramesAreRecordedAsSentAndDecoded) {
    TestServer server;
    ASSERT_TRUE(server.start()) << startError(server);
    RawClient client(server.port());

    Bytes big = message(56, Bytes(3000, 0x41));
    Bytes damaged = lz4Frame(big);
    // Overwriting the first two block bytes gives a token and length byte that claim a literal run
    // longer than the block, so decompression fails.
    damaged[8] = 0xff;  // a literal run that overruns the block
    damaged[9] = 0xff;
    struct Case {
        Bytes frame;
        bool compressed;
        Bytes message;
        bool protocolError;
    };
    const std::vector<Case> cases = {
        {rawFrame(message(15, bytesOf({1, 2, 3, 4}))), false, message(15, bytesOf({1, 2, 3, 4})), false},
        {lz4Frame(big), true, big, false},
        {lz4Frame(message(10)), true, message(10), false},
        {damaged, true, {}, true},
        {rawFrame(bytesOf({10, 0, 0})), false, bytesOf({10, 0, 0}), true},  // shorter than a header
    };
    for (const Case& c : cases) ASSERT_TRUE(client.send(c.frame));
    // Waits until all five are recorded; the bad ones are recorded too, so the count reaches the
    // number of cases.
    ASSERT_TRUE(server.waitForFrames([&](const auto& all) { return all.size() >= cases.size(); }, kWait));
    auto frames = server.frames();
    ASSERT_EQ(frames.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(frames[i].conn, 1);
        EXPECT_EQ(frames[i].frame, cases[i].frame) << i;
        EXPECT_EQ(frames[i].compressed, cases[i].compressed) << i;
        if (!cases[i].protocolError) {
            EXPECT_EQ(frames[i].message, cases[i].message) << i;
        }
    }
    EXPECT_EQ(frames[1].type, 56);
    EXPECT_EQ(frames[1].payloadLength(), 3000u);

    // Of the frames sent, only the compressed ping is a whole ping message, so exactly this one
    // answer is read here.
    auto pingReply = client.readFrame();  // for the compressed ping
    ASSERT_TRUE(pingReply.has_value());
    EXPECT_EQ(pingReply->message, message(11));

    // A header above the limit loses the stream: noted, and the connection ends.
    ASSERT_TRUE(client.send(frameHeader(0, 52428801)));
    EXPECT_FALSE(client.read(1).has_value());
    EXPECT_EQ(client.lastResult, 0);
    int errors = 0;
    bool closed = false;
    ASSERT_TRUE(server.waitForEvents(
        [&](const auto& all) {
            // The predicate is re-run on the whole list each time, so errors is reset on each run.
            // The closed flag may stay set once seen. The three protocol errors are the damaged
            // block, the 3-byte frame and the oversized header.
            errors = 0;
            for (const auto& e : all) {
                errors += e.name == "protocol_error";
                closed = closed || (e.name == "close" && e.field("reason") == "protocol");
            }
            return closed;
        },
        kWait));
    EXPECT_EQ(errors, 3);
}

TEST(TestServer, PingsAreAnsweredAndServerPingsSent) {
    TestServer server;
    ASSERT_TRUE(server.start()) << startError(server);
    RawClient client(server.port());

    // A client ping (10) is answered with an empty type-11 message, and the server's own ping is
    // type 12. The client then answers with type 15 carrying four little-endian bytes, which the
    // server's record must decode at offset 33.
    ASSERT_TRUE(client.send(rawFrame(message(10))));
    auto reply = client.readFrame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->message, message(11));

    ASSERT_TRUE(server.command("server_ping 1")) << server.error();
    auto ping = client.readFrame();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->message, message(12));
    Bytes now = bytesOf({0x78, 0x56, 0x34, 0x12});
    ASSERT_TRUE(client.send(rawFrame(message(15, now))));
    auto recorded = server.waitForFrame(1, 15, kWait);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->u32At(33), 0x12345678u);

    // Silent: the ping goes unanswered until the server resumes. The server
    // takes frames and commands in one loop, so once "resume" is answered,
    // the ping it had recorded before was dealt with.
    const auto count = [](const std::vector<TestServer::Event>& events, const char* name, const char* type) {
        // Counts events by name and by their "type" field, both compared as text.
        int n = 0;
        for (const auto& e : events) n += e.name == name && e.field("type") == type;
        return n;
    };
    ASSERT_TRUE(server.command("silent 1"));
    ASSERT_TRUE(client.send(rawFrame(message(10))));
    // Two type-10 frames recorded means the ping sent while silent has arrived at the server.
    ASSERT_TRUE(server.waitForFrames(
        [](const std::vector<TestServer::Frame>& all) {
            int pings = 0;
            for (const auto& f : all) pings += f.type == 10;
            return pings == 2;
        },
        kWait));
    ASSERT_TRUE(server.command("resume 1"));
    // Only one type-11 send is expected: the answer to the first ping, so the ping received while
    // silent did not produce an answer by then.
    EXPECT_EQ(count(server.events(), "sent", "11"), 1);
    ASSERT_TRUE(client.send(rawFrame(message(10))));
    ASSERT_TRUE(client.readUntil(11).has_value());

    // A period of 0.02 seconds; three pings read in a row show they repeat. A period of 0 stops
    // them so they do not interleave with later reads.
    ASSERT_TRUE(server.command("server_ping_every 1 0.02"));
    for (int i = 0; i < 3; ++i) {
        auto periodic = client.readFrame();
        ASSERT_TRUE(periodic.has_value());
        EXPECT_EQ(periodic->message, message(12));
    }
    ASSERT_TRUE(server.command("server_ping_every 1 0"));
}

TEST(TestServer, CraftedBytesArriveExactlyAndClosesAreSeen) {
    TestServer server;
    ASSERT_TRUE(server.start()) << startError(server);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(rawFrame(message(10))));
    ASSERT_TRUE(client.readUntil(11).has_value());

    // "raw" writes the bytes to the connection unchanged, even when they break the framing. Each
    // string must arrive byte for byte, and nothing else may come between them.
    const char* const crafted[] = {
        "0000000001002003",                  // uncompressedSize 52428801
        "0500000021000000ffffffffff",        // a damaged block
        "0000000021000000180000",            // a message cut short
        "00000000100000000b00000000000000",  // a frame of 16 bytes
        "00000000000000000000000000000000",  // two empty frames
    };
    for (const char* hex : crafted) {
        ASSERT_TRUE(server.command(std::string("raw 1 ") + hex)) << server.error();
        Bytes expected = TestServer::fromHex(hex);
        auto got = client.read(expected.size());
        ASSERT_TRUE(got.has_value()) << hex;
        EXPECT_EQ(*got, expected);
    }
    // Connection 7 does not exist and the command is unknown, so both are answered with something
    // other than "OK".
    EXPECT_FALSE(server.command("raw 7 00"));
    EXPECT_FALSE(server.command("no_such_command"));

    // Graceful close: end of stream, right after the crafted bytes (nothing
    // else was sent). Reset: the peer's reset.
    ASSERT_TRUE(server.command("close 1"));
    // After "close 1" the next read finds end of stream with lastResult 0. After "reset 2" on the
    // second connection, the read fails with -ECONNRESET.
    EXPECT_FALSE(client.read(1).has_value());
    EXPECT_EQ(client.lastResult, 0);
    RawClient second(server.port());
    ASSERT_TRUE(second.send(rawFrame(message(10))));
    ASSERT_TRUE(second.readUntil(11).has_value());
    ASSERT_TRUE(server.command("reset 2"));
    EXPECT_FALSE(second.read(1).has_value());
    EXPECT_EQ(second.lastResult, -ECONNRESET);
}

// "made=<n> left=<n> pending=<bytes>" read back as numbers.
struct FloodStatus {
    // -1 marks a field that was not parsed, though floodStatus returns nullopt unless all three
    // are read.
    long made = -1, left = -1, pending = -1;
};

std::optional<FloodStatus> floodStatus(TestServer& server) {
    auto text = server.request("flood_status 1");
    FloodStatus s;
    // sscanf must fill all three numbers, in this order and with these labels, or the status
    // counts as unreadable.
    if (!text || std::sscanf(text->c_str(), "made=%ld left=%ld pending=%ld", &s.made, &s.left, &s.pending) != 3)
        return std::nullopt;
    return s;
}

TEST(TestServer, FloodsComeInOrderAndOnlyAsFastAsTheSocketTakesThem) {
    TestServer server;
    ASSERT_TRUE(server.start()) << startError(server);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(rawFrame(message(10))));
    ASSERT_TRUE(client.readUntil(11).has_value());

    // Device records, the address counting up from the record's own; the
    // long ones go compressed, as every frame above the limit does.
    ASSERT_TRUE(server.command(R"(flood 1 device 300 {"address": 10, "payload_length": 2000, "product": "Flood"})"))
        << server.error();
    // Each record is 33 + 2000 bytes. Its address field at 165 counts up from 10, and the product
    // name sits at 101.
    for (std::uint32_t i = 0; i < 300; ++i) {
        auto f = client.readFrame();
        ASSERT_TRUE(f.has_value()) << "record " << i;
        ASSERT_EQ(f->message.size(), 33u + 2000u);
        EXPECT_EQ(f->message[0], 16);
        EXPECT_EQ(u32At(f->message, 165), 10 + i);
        EXPECT_EQ(slice(f->message, 101, 6), text("Flood"));
    }
    auto status = floodStatus(server);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->made, 300);
    EXPECT_EQ(status->left, 0);
    EXPECT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "flood_done" && e.field("made") == "300") return true;
            return false;
        },
        kWait));

    // A client that reads nothing holds the flood back: the socket stops
    // taking bytes long before the count is made.
    ASSERT_TRUE(server.command("flood 1 server_ping 100000000")) << server.error();
    auto ping = client.readFrame();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->message, message(12));
    std::optional<FloodStatus> held;
    // Polls up to 500 times until the server reports bytes pending on the socket, that is, until
    // the unread client has filled the socket buffers. left > 0 then shows the flood stopped
    // making frames instead of buffering all 100000000.
    for (int i = 0; i < 500 && !(held && held->pending > 0); ++i) held = floodStatus(server);
    ASSERT_TRUE(held && held->pending > 0);
    EXPECT_GT(held->left, 0);
    EXPECT_FALSE(server.command("flood 1 server_ping 5"));  // one flood at a time
    // After flood_stop nothing is left to make.
    ASSERT_TRUE(server.command("flood_stop 1"));
    status = floodStatus(server);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->left, 0);
    // A count of zero and an unknown record field are both refused.
    EXPECT_FALSE(server.command("flood 1 device 0"));
    EXPECT_FALSE(server.command(R"(flood 1 device 1 {"no_such_field": 1})"));
}

TEST(TestServer, ConnectsOutToAListeningClient) {
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back to
    // give the server.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    TestServer server;
    TestServer::Options options;
    options.listen = false;
    options.connectTo = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ASSERT_TRUE(server.start(options)) << startError(server);
    // A server that only connects out has no listening port and reports 0.
    EXPECT_EQ(server.port(), 0);
    pollfd p{listener, POLLIN, 0};
    // Waits for the server's outgoing connection, using the same scaled time-out as the other
    // reads.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kxtest::scaled(kWait).count())), 1);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(fd, 0);
    Bytes login = rawFrame(loginMessage());
    EXPECT_EQ(::send(fd, login.data(), login.size(), MSG_NOSIGNAL), static_cast<ssize_t>(login.size()));
    // The login sent on the accepted socket is recorded as connection 1, just as on a listening
    // server.
    EXPECT_TRUE(server.waitForFrame(1, 0, kWait).has_value());
    ::close(fd);
}

// A process parked in a network namespace of its own, with loopback up.
class NamespaceHolder {
public:
    // The child unshares its network namespace, brings loopback up through SIOCGIFFLAGS and
    // SIOCSIFFLAGS, writes one byte (1 on success) and then sleeps so the namespace stays alive.
    // The parent blocks on that byte. When fork fails or the child writes 0, usable stays false.
    NamespaceHolder() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            char ok = 0;
            if (::unshare(CLONE_NEWNET) == 0) {
                int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ifreq ifr{};
                std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
                if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
                    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
                    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0 ? 1 : 0;
                }
            }
            ssize_t ignored = ::write(ready[1], &ok, 1);
            (void)ignored;
            // Up to 600 one-second sleeps keep the namespace in existence. The destructor kills
            // the child well before that.
            for (int i = 0; i < 600; ++i) ::sleep(1);  // killed long before
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        if (pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1) usable = true;
        ::close(ready[0]);
    }
    ~NamespaceHolder() {
        // SIGKILL and then waitpid, so the child is reaped and leaves no zombie behind.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    bool usable = false;
};

// Two processes share a network namespace exactly when the inode of their /proc/<pid>/ns/net
// entries match. Returns 0 when the entry cannot be read.
ino_t netnsInode(pid_t pid) {
    struct stat st {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TestServer, RunsInsideAnotherProcessNetworkNamespace) {
    // Both unshare in the holder and joining another process's namespace need root, so the test is
    // skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    NamespaceHolder holder;
    ASSERT_TRUE(holder.usable);
    TestServer server;
    TestServer::Options options;
    options.netnsPid = holder.pid;
    options.listenAddress = "127.0.0.1";
    ASSERT_TRUE(server.start(options)) << startError(server);
    EXPECT_GT(server.port(), 0);
    // The server must share the holder's namespace and differ from this test process's own, which
    // proves it did not simply stay in the caller's namespace.
    EXPECT_EQ(netnsInode(server.pid()), netnsInode(holder.pid));
    EXPECT_NE(netnsInode(server.pid()), netnsInode(::getpid()));
}

// ---- devices in use and the device side of the data path ----

// Message offsets of the bind answer's device part.
constexpr std::size_t kBindSpeed = 37;
// The device descriptor follows a one-byte speed, which in turn follows the 33-byte header and the
// 4-byte status. It is 18 bytes, so it ends at 56, where the configuration area starts.
constexpr std::size_t kBindDeviceDescriptor = 38;
constexpr std::size_t kBindConfigs = 56;
// 56 + 65535: the configuration area is 65535 bytes, and the device name follows it.
constexpr std::size_t kBindName = 65591;
// Each control and bulk request carries 3000 as its timeout field.
constexpr std::uint32_t kTransferTimeout = 3000;

// Readers that stay inside a message cut short by a failure (which the
// reading helper has reported already).
std::int32_t i32At(const Bytes& b, std::size_t offset) {
    // INT32_MIN marks a message too short to hold the field. No status compared against it is that
    // value, so the check fails instead of reading past the end.
    return b.size() < offset + 4 ? INT32_MIN : static_cast<std::int32_t>(u32At(b, offset));
}
std::uint16_t u16At(const Bytes& b, std::size_t offset) {
    // 0 when the message is too short.
    return b.size() < offset + 2 ? 0 : static_cast<std::uint16_t>(b[offset] | b[offset + 1] << 8);
}
// -1 when the message is too short, which no byte can equal.
int byteAt(const Bytes& b, std::size_t offset) { return offset < b.size() ? b[offset] : -1; }

// a is taken by value and returned, so chains of concat build new vectors without touching their
// inputs.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Four little-endian bytes, matching how the header fields are written.
Bytes le32(std::uint32_t v) {
    Bytes b(4);
    putU32(b, 0, v);
    return b;
}

// A request as the client's USB side sends it: requestId and timeout set.
Bytes request(std::uint8_t type, std::uint32_t address, std::uint32_t requestId, const Bytes& payload,
              std::uint32_t timeoutMs = 0) {
    // Only the timeout at offset 1 and the requestId at offset 5 are set beyond what message()
    // writes. Answers echo the requestId at 5, which the tests check.
    Bytes m = message(type, payload, address);
    putU32(m, 1, timeoutMs);
    putU32(m, 5, requestId);
    return rawFrame(m);
}

Bytes controlRequest(std::uint32_t address, std::uint32_t requestId, const Bytes& setup, const Bytes& out = {}) {
    // 8 zero bytes, then the 8-byte setup packet, then any OUT data. Type 13 is answered by type
    // 14, which echoes the setup at 33 and puts status at 41, actual length at 45 and data from
    // 49.
    Bytes payload = concat(concat(Bytes(8, 0), setup), out);  // endpoint 0, flags, then the setup packet
    return request(13, address, requestId, payload, kTransferTimeout);
}

Bytes bulkRequest(std::uint32_t address, std::uint32_t requestId, std::uint8_t endpoint, std::uint32_t length,
                  const Bytes& out = {}, std::uint32_t pipeType = 3) {
    // The fixed part is endpoint (4 bytes), one zero flags byte, pipe type (4) and length (4): 13
    // bytes, so a request with no OUT data is 33 + 13 = 46 bytes, the head size checked when bulk
    // data is not recorded. The tests pass pipe type 1 for their interrupt requests.
    Bytes payload = concat(concat(concat(le32(endpoint), {0}), concat(le32(pipeType), le32(length))), out);
    return request(18, address, requestId, payload, kTransferTimeout);
}

Bytes unlinkRequest(std::uint32_t address, std::uint32_t requestId, std::uint8_t endpoint) {
    // Type 30 names the waiting request by its requestId and endpoint. It carries no timeout.
    return request(30, address, requestId, le32(endpoint));
}

// UTF-16LE string descriptor of an ASCII text.
Bytes stringDescriptor(const std::string& s) {
    // bLength is 2 + 2 bytes per character, so "Acme" gives 10, the actual length the
    // control-request cases expect, with each ASCII byte followed by a zero high byte.
    Bytes d = {static_cast<std::uint8_t>(2 + 2 * s.size()), 3};
    for (char c : s) d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
    return d;
}

// Endpoint address -> transfer kind (bmAttributes & 3) of a configuration
// descriptor set, walked by bLength within its wTotalLength; `end` is where
// the walk stopped.
std::map<int, int> endpointKinds(const Bytes& config, std::size_t* end) {
    std::map<int, int> kinds;
    // The walk is limited to wTotalLength, and also to the bytes actually present. It starts at 9
    // to skip the configuration descriptor itself.
    std::size_t total = std::min<std::size_t>(u16At(config, 2), config.size());
    std::size_t at = 9;
    // A bLength below 2 stops the walk, because stepping by 0 would loop forever. Descriptor type
    // 5 entries are endpoints: their address at +2 maps to the low two bits of bmAttributes at +3.
    // `at` ends where the walk stopped, which callers compare with wTotalLength.
    for (; at + 2 <= total && config[at] >= 2; at += config[at]) {
        if (config[at + 1] == 5 && at + 4 <= total) kinds[config[at + 2]] = config[at + 3] & 3;
    }
    *end = at;
    return kinds;
}

// Shares a started server, a logged-in client, the acknowledgement's 16 bytes at 201 and the
// device records announced at login across the device tests.
class TestServerDevices : public ::testing::Test {
protected:
    // Starts the server with this scenario, logs in and takes `announced`
    // device records.
    void startAndLogIn(const std::string& scenarioJson, int announced) {
        // Uses ASSERT inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
        // the test when it fails.
        TestServer::Options options;
        options.scenarioJson = scenarioJson;
        ASSERT_TRUE(server.start(options)) << startError(server);
        client = std::make_unique<RawClient>(server.port());
        ASSERT_TRUE(client->connected());
        auto ack = client->login();
        ASSERT_TRUE(ack.has_value());
        // These bytes reappear at 170 in a device record while this connection has the device
        // bound.
        ackUuid = slice(ack->message, 201, 16);
        for (int i = 0; i < announced; ++i) {
            Bytes device = next(16);
            ASSERT_FALSE(device.empty());
            records.push_back(device);
        }
    }

    // The next message, which must be of this type (empty when it is not).
    Bytes next(std::uint8_t type) {
        // Reports a failure and returns empty on a missing frame, a short message or the wrong
        // type. Callers then see an empty vector, and the range-checked readers give their
        // sentinels instead of reading out of bounds.
        auto f = client->readFrame();
        if (!f || f->message.size() < 33) {
            ADD_FAILURE() << "no message where type " << int(type) << " was due";
            return {};
        }
        EXPECT_EQ(f->message[0], type);
        if (f->message[0] != type) return {};
        // Every message must carry a payloadLength that matches its real size.
        EXPECT_EQ(u32At(f->message, 29) + 33, f->message.size());
        return f->message;
    }

    // Nothing is waiting ahead of the answer to a ping.
    void expectQuiet() {
        // The server answers in order, so if anything was queued ahead of this ping's answer, it
        // arrives first and the type check fails.
        ASSERT_TRUE(client->send(rawFrame(message(10))));
        auto f = client->readFrame();
        ASSERT_TRUE(f.has_value());
        ASSERT_FALSE(f->message.empty());
        EXPECT_EQ(f->message[0], 11) << "an answer of type " << int(f->message[0]) << " came first";
    }

    // A bulk or interrupt answer: (result, data).
    std::pair<std::int32_t, Bytes> bulkAnswer(std::uint32_t requestId, std::uint32_t address = 5) {
        // A type-19 answer holds the result at 33 and the data after it at 37. A missing or short
        // answer gives INT32_MIN and no data.
        Bytes m = next(19);
        if (m.size() < 37) return {INT32_MIN, {}};
        EXPECT_EQ(u32At(m, 5), requestId);
        EXPECT_EQ(u32At(m, 25), address);
        return {i32At(m, 33), slice(m, 37, m.size() - 37)};
    }

    // Filters the whole event record by name. The record is read afresh on each call.
    std::vector<TestServer::Event> named(const std::string& name) {
        std::vector<TestServer::Event> found;
        for (auto& e : server.events())
            if (e.name == name) found.push_back(e);
        return found;
    }

    TestServer server;
    std::unique_ptr<RawClient> client;
    Bytes ackUuid;
    std::vector<Bytes> records;
};

TEST_F(TestServerDevices, BindAnswerCarriesTheDeviceAndTheRecordFollowsTheUse) {
    // Two devices of different kinds are announced at login, so records[0] and records[1] hold
    // their announcement records in scenario order.
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(R"({"devices": [
        {"address": 5, "kind": "bulk_loopback", "vendor_id": 4660, "product_id": 22136, "device_name": "Bench device"},
        {"address": 6, "kind": "hid", "vendor_id": 4660, "product_id": 22136, "device_name": "Bench device"}]})",
                                          2));
    struct KindCase {
        std::uint32_t address;
        int speed;
        int interfaceClass;
        // Kind 2 and 3 are the bmAttributes transfer types the walk reports, bulk and interrupt,
        // matching the loopback's OUT and IN bulk endpoints plus its interrupt endpoint.
        std::map<int, int> endpoints;  // address -> bulk 2 / interrupt 3
    };
    const KindCase cases[] = {
        {5, 2, 0xff, {{0x01, 2}, {0x81, 2}, {0x82, 3}}},  // bulk_loopback
        {6, 1, 3, {{0x81, 3}}},                           // hid
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const KindCase& c = cases[i];
        SCOPED_TRACE(c.address);
        // The announcement names the kind's first interface.
        EXPECT_EQ(slice(records[i], 254, 3), bytesOf({1, 1, c.interfaceClass}));

        ASSERT_TRUE(client->send(rawFrame(message(25, {}, c.address))));
        Bytes bind = next(39);
        // The device name starts at kBindName and is 12 characters plus its NUL, so the answer has
        // exactly 13 bytes past the configuration area.
        ASSERT_EQ(bind.size(), kBindName + 13);  // "Bench device" and its NUL
        EXPECT_EQ(u32At(bind, 25), c.address);
        EXPECT_EQ(i32At(bind, 33), 1);
        EXPECT_EQ(bind[kBindSpeed], c.speed);
        Bytes device = slice(bind, kBindDeviceDescriptor, 18);
        EXPECT_EQ(slice(device, 0, 2), bytesOf({18, 1}));
        EXPECT_EQ(u16At(device, 8), 4660);
        EXPECT_EQ(u16At(device, 10), 22136);
        EXPECT_EQ(device[17], 1);  // one configuration
        Bytes configs = slice(bind, kBindConfigs, kBindName - kBindConfigs);
        EXPECT_EQ(configs[1], 2);
        std::size_t total = u16At(configs, 2);
        ASSERT_GT(total, 9u);
        std::size_t walked = 0;
        EXPECT_EQ(endpointKinds(configs, &walked), c.endpoints);
        EXPECT_EQ(walked, total);  // the descriptors fill wTotalLength exactly
        // wTotalLength covers the whole set: zeros follow it up to the name.
        EXPECT_EQ(slice(configs, total, configs.size() - total), Bytes(configs.size() - total, 0));
        EXPECT_EQ(slice(bind, kBindName, 13), text("Bench device"));

        // In use by this connection: its own identifier and login.
        Bytes inUse = next(16);
        // Once bound, the record shows state 3, this connection's acknowledgement bytes, the
        // loopback address, the login's identifier and host, and a non-zero first byte of the
        // bound time.
        ASSERT_EQ(inUse.size(), 33u + 571u);
        EXPECT_EQ(u32At(inUse, 165), c.address);
        EXPECT_EQ(inUse[169], 3);
        EXPECT_EQ(slice(inUse, 170, 16), ackUuid);
        EXPECT_EQ(slice(inUse, 186, 4), bytesOf({127, 0, 0, 1}));
        EXPECT_EQ(slice(inUse, 259, 16), text("tester (tester)"));
        EXPECT_EQ(slice(inUse, 467, 6), text("bench"));
        EXPECT_NE(inUse[572], 0);  // a bound time

        ASSERT_TRUE(client->send(rawFrame(message(35, {}, c.address))));
        // Type 35 (unbind) is answered by type 7 with status 0. A record follows with state 1 and
        // the owner fields (170 to 189, 259, 467, 572) cleared.
        Bytes unbind = next(7);
        ASSERT_EQ(unbind.size(), 37u);
        EXPECT_EQ(u32At(unbind, 25), c.address);
        EXPECT_EQ(i32At(unbind, 33), 0);
        Bytes free = next(16);
        ASSERT_EQ(free.size(), 33u + 571u);
        EXPECT_EQ(free[169], 1);
        EXPECT_EQ(slice(free, 170, 20), Bytes(20, 0));
        EXPECT_EQ(free[259], 0);
        EXPECT_EQ(free[467], 0);
        EXPECT_EQ(free[572], 0);
        expectQuiet();
    }
}

TEST_F(TestServerDevices, UseAndUnbindStatusesAreAnsweredAsConfigured) {
    // Each status becomes the use_status of one device, at addresses 10 to 17. Eight refusals plus
    // the four devices below give the 12 records taken at login.
    const std::int32_t refusals[] = {-1, -6, -7, -8, -9, 0, 2, -4};
    std::string devices;
    for (std::size_t i = 0; i < std::size(refusals); ++i)
        devices +=
            "{\"address\": " + std::to_string(10 + i) + ", \"use_status\": " + std::to_string(refusals[i]) + "},";
    devices += R"({"address": 30, "use_status": [-6, 1]}, {"address": 31, "bind_answer_length": 100},
                  {"address": 32, "unbind_status": -1}, {"address": 33, "bind_answer_length": "full", "use_status": -9})";
    ASSERT_NO_FATAL_FAILURE(
        startAndLogIn("{\"devices\": [" + devices + "]}", static_cast<int>(std::size(refusals)) + 4));

    // A refusal carries its status alone, and the record does not change.
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        SCOPED_TRACE(refusals[i]);
        std::uint32_t address = static_cast<std::uint32_t>(10 + i);
        ASSERT_TRUE(client->send(rawFrame(message(25, {}, address))));
        Bytes answer = next(39);
        // A refusal is only the 4-byte status: 33 + 4 = 37 bytes. expectQuiet proves that no
        // record followed.
        ASSERT_EQ(answer.size(), 37u);
        EXPECT_EQ(u32At(answer, 25), address);
        EXPECT_EQ(i32At(answer, 33), refusals[i]);
        expectQuiet();
    }

    // Queued first, bound on the next request.
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 30))));
    EXPECT_EQ(i32At(next(39), 33), -6);
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 30))));
    Bytes bound = next(39);
    ASSERT_GT(bound.size(), kBindName);
    EXPECT_EQ(i32At(bound, 33), 1);
    EXPECT_EQ(byteAt(next(16), 169), 3);

    // Cut short: the same bytes as far as they go.
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 31))));
    Bytes cut = next(39);
    // 33 + 100 = 133 bytes. That length still covers the speed, the start of the device descriptor
    // and the first configuration bytes, which must match the full answer.
    ASSERT_EQ(cut.size(), 133u);
    EXPECT_EQ(i32At(cut, 33), 1);
    EXPECT_EQ(cut[kBindSpeed], 2);
    EXPECT_EQ(slice(cut, kBindDeviceDescriptor, 2), bytesOf({18, 1}));
    EXPECT_EQ(slice(cut, kBindConfigs, 2), bytesOf({9, 2}));
    EXPECT_EQ(byteAt(next(16), 169), 3);

    // A refusal in the full layout.
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 33))));
    Bytes full = next(39);
    // The refusal keeps the full layout: the configuration area plus the default device name and
    // its NUL.
    EXPECT_EQ(full.size(), kBindName + std::string("Kx Product").size() + 1);
    EXPECT_EQ(i32At(full, 33), -9);
    expectQuiet();

    // A refused unbind leaves the device bound here.
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 32))));
    EXPECT_EQ(i32At(next(39), 33), 1);
    EXPECT_EQ(byteAt(next(16), 169), 3);
    ASSERT_TRUE(client->send(rawFrame(message(35, {}, 32))));
    Bytes refused = next(7);
    ASSERT_EQ(refused.size(), 37u);
    EXPECT_EQ(i32At(refused, 33), -1);
    expectQuiet();
    // After the refused unbind, the server still reports this connection as the owner.
    auto status = server.deviceStatus(1, 32);
    ASSERT_TRUE(status.has_value()) << server.error();
    EXPECT_EQ(status->rfind("owner=ours ", 0), 0u) << *status;

    auto binds = named("bind");
    // The eight refusals, then the two requests for 30 and one each for 31, 33 and 32: 13 bind
    // events. The first refusal recorded a payload of just the 4-byte status.
    ASSERT_EQ(binds.size(), std::size(refusals) + 5);
    EXPECT_EQ(binds[0].field("status"), "-1");
    EXPECT_EQ(binds[0].field("payload_length"), "4");
}

TEST_F(TestServerDevices, PasswordIsCheckedAgainstTheDigestOfItsText) {
    // A device with a password refuses a plain use with -7. A wrong digest sent as type 66 is
    // refused with -8, and the right one binds.
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(R"({"devices": [{"address": 6, "kind": "hid", "password": "secret"}]})", 1));
    const std::string secretDigest = "5eb65d433a752f20d1da4eb86c784c8a";  // MD5 of "secret"
    const std::string otherDigest = "0123456789abcdef0123456789abcdef";

    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 6))));
    EXPECT_EQ(i32At(next(39), 33), -7);
    ASSERT_TRUE(client->send(rawFrame(message(66, text(otherDigest, false), 6))));
    EXPECT_EQ(i32At(next(39), 33), -8);
    expectQuiet();
    // The digest is sent as 32 hex characters with no NUL, and any bytes after it are recorded
    // separately as "prefix", in hex.
    ASSERT_TRUE(client->send(rawFrame(message(66, text(secretDigest + "pref", false), 6))));
    Bytes bound = next(39);
    ASSERT_GT(bound.size(), kBindName);
    EXPECT_EQ(i32At(bound, 33), 1);
    EXPECT_EQ(bound[kBindSpeed], 1);
    Bytes inUse = next(16);
    EXPECT_EQ(inUse[169], 3);
    EXPECT_EQ(slice(inUse, 170, 16), ackUuid);

    auto notes = named("password");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].field("digest"), otherDigest);
    EXPECT_EQ(notes[0].field("accepted"), "false");
    EXPECT_EQ(notes[1].field("digest"), secretDigest);
    EXPECT_EQ(notes[1].field("prefix"), TestServer::toHex(text("pref", false)));
    EXPECT_EQ(notes[1].field("accepted"), "true");
}

TEST_F(TestServerDevices, KickGiveBackAndUnaskedBindAnswers) {
    // The device is bound here first, and its record carries this connection's acknowledgement
    // bytes.
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(R"({"devices": [{"address": 5}]})", 1));
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 5))));
    EXPECT_EQ(i32At(next(39), 33), 1);
    EXPECT_EQ(slice(next(16), 170, 16), ackUuid);

    // Someone else takes it: status 2, then the record names the other client.
    ASSERT_TRUE(server.kick(1, 5)) << server.error();
    // The kick is reported to this connection as type 7 with status 2, and the next record shows
    // state 3 with bytes that are neither ours nor zero at 170.
    Bytes kicked = next(7);
    ASSERT_EQ(kicked.size(), 37u);
    EXPECT_EQ(u32At(kicked, 25), 5u);
    EXPECT_EQ(i32At(kicked, 33), 2);
    Bytes theirs = next(16);
    EXPECT_EQ(byteAt(theirs, 169), 3);
    Bytes otherUuid = slice(theirs, 170, 16);
    EXPECT_NE(otherUuid, ackUuid);
    EXPECT_NE(otherUuid, Bytes(16, 0));
    EXPECT_EQ(slice(theirs, 259, 21), text("someone else (other)"));

    // While they have it, a use is refused as already in use.
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 5))));
    Bytes busy = next(39);
    ASSERT_EQ(busy.size(), 37u);
    EXPECT_EQ(i32At(busy, 33), -9);

    // After giveBack the record shows the device free (state 1, zero owner bytes), and a new use
    // binds it here again.
    ASSERT_TRUE(server.giveBack(1, 5)) << server.error();
    Bytes free = next(16);
    EXPECT_EQ(byteAt(free, 169), 1);
    EXPECT_EQ(slice(free, 170, 16), Bytes(16, 0));
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 5))));
    EXPECT_EQ(i32At(next(39), 33), 1);
    EXPECT_EQ(byteAt(next(16), 169), 3);

    // Unasked answers: a bare one, and one that completes a queued use.
    ASSERT_TRUE(server.command(R"(bind_answer 1 5 {"status": -6})")) << server.error();
    EXPECT_EQ(i32At(next(39), 33), -6);
    expectQuiet();
    ASSERT_TRUE(server.command(R"(bind_answer 1 5 {"device_info": false, "speed": 3, "device_name": "X"})"))
        << server.error();
    Bytes bare = next(39);
    ASSERT_EQ(bare.size(), kBindName + 2);
    EXPECT_EQ(bare[kBindSpeed], 3);
    expectQuiet();
    ASSERT_TRUE(server.command("bind_answer 1 5")) << server.error();
    EXPECT_EQ(i32At(next(39), 33), 1);
    EXPECT_EQ(byteAt(next(16), 169), 3);

    // A kick needs both connection and address, connection 2 does not exist, and the field name is
    // unknown, so all three are refused.
    EXPECT_FALSE(server.command("kick 1"));
    EXPECT_FALSE(server.command("kick 2 5"));
    EXPECT_FALSE(server.command(R"(bind_answer 1 5 {"bogus": 1})"));
}

TEST_F(TestServerDevices, ControlRequestsOfEnumerationAreAnswered) {
    // Device 5 has three strings and given identifiers, and device 6 keeps the HID defaults. Each
    // case lists the status, the actual length and the first answer bytes the emulation must give
    // for one setup packet.
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(R"({"devices": [
        {"address": 5, "kind": "bulk_loopback", "vendor": "Acme", "product": "Loop", "serial": "SN-1",
         "vendor_id": 4660, "product_id": 22136},
        {"address": 6, "kind": "hid"}]})",
                                          2));
    struct Case {
        std::uint32_t address;
        const char* setup;  // bmRequestType, bRequest, wValue, wIndex, wLength as on the bus
        const char* out;
        std::int32_t status;
        std::uint32_t actual;
        Bytes data;  // the start of the data
    };
    const std::vector<Case> cases = {
        {5, "8006000100004000", "", 0, 18, TestServer::fromHex("120100020000004034127856000101020301")},
        {5, "8006000100000800", "", 0, 8, TestServer::fromHex("1201000200000040")},
        {5, "8006000200000900", "", 0, 9, TestServer::fromHex("0902270001010080")},
        {5, "800600020000ff00", "", 0, 39, TestServer::fromHex("09022700")},
        {5, "800600030000ff00", "", 0, 4, TestServer::fromHex("04030904")},
        {5, "8006010309040001", "", 0, 10, stringDescriptor("Acme")},
        {5, "800602030904ff00", "", 0, 10, stringDescriptor("Loop")},
        {5, "800603030904ff00", "", 0, 10, stringDescriptor("SN-1")},
        {5, "800604030904ff00", "", -32, 0, {}},
        {5, "8006000600000a00", "", 0, 10, TestServer::fromHex("0a060002000000400100")},
        {5, "0009010000000000", "", 0, 0, {}},
        {5, "0009070000000000", "", -32, 0, {}},
        {5, "8008000000000100", "", 0, 1, bytesOf({1})},
        {5, "8000000000000200", "", 0, 2, bytesOf({0, 0})},
        {5, "010b000000000000", "", 0, 0, {}},
        {5, "010b010000000000", "", -32, 0, {}},
        {5, "0203000081000000", "", 0, 0, {}},  // halt 0x81
        {5, "8200000081000200", "", 0, 2, bytesOf({1, 0})},
        {5, "0201000081000000", "", 0, 0, {}},  // and clear it
        {5, "8200000081000200", "", 0, 2, bytesOf({0, 0})},
        {5, "4001000000000000", "", -32, 0, {}},  // vendor requests stall
        {6, "8006000600000a00", "", -32, 0, {}},  // full speed: no qualifier
        {6, "810600220000ff00", "", 0, 63, TestServer::fromHex("05010906a101")},
        {6, "800600020000ff00", "", 0, 34, TestServer::fromHex("09022200010100a0")},
        {6, "210a000000000000", "", 0, 0, {}},    // SET_IDLE
        {6, "2109000200000100", "01", 0, 1, {}},  // SET_REPORT with the LEDs
    };
    // Request ids start at 101 and grow by one per case, so each answer can be matched to its
    // request.
    std::uint32_t requestId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + " on " + std::to_string(c.address));
        Bytes setup = TestServer::fromHex(c.setup);
        ASSERT_TRUE(client->send(controlRequest(c.address, ++requestId, setup, TestServer::fromHex(c.out))));
        Bytes answer = next(14);
        ASSERT_GE(answer.size(), 49u);
        EXPECT_EQ(u32At(answer, 5), requestId);
        EXPECT_EQ(u32At(answer, 25), c.address);
        EXPECT_EQ(slice(answer, 33, 8), setup);
        EXPECT_EQ(i32At(answer, 41), c.status);
        EXPECT_EQ(u32At(answer, 45), c.actual);
        // Only device-to-host requests (bit 0x80 of bmRequestType) carry data back, so only for
        // those does the answer grow by the actual length.
        bool deviceToHost = setup[0] & 0x80;
        EXPECT_EQ(answer.size(), 49u + (deviceToHost ? c.actual : 0));
        EXPECT_EQ(slice(answer, 49, c.data.size()), c.data);
    }
}

TEST_F(TestServerDevices, BulkLoopbackReturnsWhatWasWrittenAndWaitsForData) {
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(R"({"devices": [{"address": 5, "kind": "bulk_loopback"}]})", 1));
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 5))));
    EXPECT_EQ(i32At(next(39), 33), 1);
    EXPECT_EQ(byteAt(next(16), 169), 3);

    // IN before OUT waits for the data; OUT is answered with its length.
    Bytes first = randomBytes(16384, 1);
    ASSERT_TRUE(client->send(bulkRequest(5, 1, 0x81, 16384)));
    expectQuiet();
    ASSERT_TRUE(client->send(bulkRequest(5, 2, 0x01, 0, first)));
    auto out = bulkAnswer(2);
    EXPECT_EQ(out.first, 16384);
    EXPECT_TRUE(out.second.empty());
    auto in = bulkAnswer(1);
    EXPECT_EQ(in.first, 16384);
    EXPECT_EQ(in.second, first);

    // A longer IN takes what there is.
    Bytes shortData = randomBytes(1000, 2);
    // 1000 bytes written, then a 4096-byte IN: the IN returns only the 1000 bytes buffered.
    ASSERT_TRUE(client->send(bulkRequest(5, 3, 0x01, 0, shortData)));
    ASSERT_TRUE(client->send(bulkRequest(5, 4, 0x81, 4096)));
    EXPECT_EQ(bulkAnswer(3).first, 1000);
    EXPECT_EQ(bulkAnswer(4), std::make_pair(std::int32_t{1000}, shortData));

    // A halted endpoint stalls until its halt is cleared.
    ASSERT_TRUE(client->send(controlRequest(5, 5, TestServer::fromHex("0203000081000000"))));
    EXPECT_EQ(i32At(next(14), 41), 0);
    ASSERT_TRUE(client->send(bulkRequest(5, 6, 0x81, 512)));
    EXPECT_EQ(bulkAnswer(6), std::make_pair(std::int32_t{-32}, Bytes{}));
    ASSERT_TRUE(client->send(request(26, 5, 7, le32(0x81))));
    Bytes cleared = next(27);
    ASSERT_EQ(cleared.size(), 37u);
    EXPECT_EQ(u32At(cleared, 5), 7u);
    EXPECT_EQ(i32At(cleared, 33), 0);
    // An endpoint the device does not have stalls too.
    ASSERT_TRUE(client->send(bulkRequest(5, 8, 0x03, 0, bytesOf({1}))));
    EXPECT_EQ(bulkAnswer(8).first, -32);

    // 64 MiB through the loop: 64 KiB out, read back in 16 KiB pieces,
    // counted rather than recorded.
    ASSERT_TRUE(server.command(R"(scenario {"record_bulk_data": false})"));
    // 256 KiB of random data. Each round takes a 64 KiB window at offset round × 7919 modulo
    // 196608 (pool minus chunk), so windows differ between rounds and always fit.
    const Bytes pool = randomBytes(1 << 18, 3);
    const std::size_t chunk = 65536, piece = 16384, rounds = 1024;
    std::uint32_t requestId = 1000;
    for (std::size_t round = 0; round < rounds; ++round) {
        std::size_t offset = (round * 7919) % (pool.size() - chunk);
        Bytes data(pool.begin() + static_cast<long>(offset), pool.begin() + static_cast<long>(offset + chunk));
        Bytes burst = bulkRequest(5, ++requestId, 0x01, 0, data);
        // One OUT of 64 KiB followed by four 16 KiB INs in one send. The answers must come in
        // request order, with the INs returning the OUT data piece by piece.
        for (std::size_t i = 0; i < chunk / piece; ++i)
            burst = concat(burst, bulkRequest(5, requestId + 1 + i, 0x81, piece));
        ASSERT_TRUE(client->send(burst));
        ASSERT_EQ(bulkAnswer(requestId).first, static_cast<std::int32_t>(chunk)) << round;
        for (std::size_t i = 0; i < chunk / piece; ++i) {
            auto answer = bulkAnswer(++requestId);
            ASSERT_EQ(answer.second, slice(data, i * piece, piece)) << round << " " << i;
        }
    }
    auto status = server.deviceStatus(1, 5);
    ASSERT_TRUE(status.has_value()) << server.error();
    // 1024 × 65536 + 16384 + 1000 = 67126248 bytes each way. The stalled requests moved nothing,
    // and nothing stays buffered or waiting.
    const std::string moved = std::to_string(rounds * chunk + 16384 + 1000);
    EXPECT_NE(status->find("buffered=0 out=" + moved + " in=" + moved + " waiting=0"), std::string::npos) << *status;
    std::size_t omitted = 0;
    for (const auto& f : server.frames()) {
        if (!f.dataOmitted) continue;
        ++omitted;
        EXPECT_EQ(f.type, 18);
        EXPECT_TRUE(f.frame.empty());
        ASSERT_EQ(f.message.size(), 46u);
        // The OUT head holds endpoint 1 at offset 33, and its full length adds the 65536 data
        // bytes. The INs carry no data, so their length is the 46-byte head itself.
        EXPECT_EQ(f.length, u32At(f.message, 33) == 1 ? 46 + chunk : 46u);
    }
    // Each round records one OUT and four INs without data: 5 × 1024.
    EXPECT_EQ(omitted, rounds * 5);

    // Unrecorded altogether: the loop still answers, and no bulk frame or
    // sent answer leaves a record.
    ASSERT_TRUE(server.command(R"(scenario {"record_bulk_data": false, "record_bulk_frames": false})"));
    // Counts recorded type-18 frames and "sent" events for type 19. Neither count may grow once
    // bulk frames are unrecorded.
    const auto bulkRecords = [&] {
        std::size_t n = 0;
        for (const auto& f : server.frames()) n += f.type == 18;
        for (const auto& e : server.events()) n += e.name == "sent" && e.field("type") == "19";
        return n;
    };
    const std::size_t recordsBefore = bulkRecords();
    const Bytes data = slice(pool, 0, piece);
    const std::uint32_t outId = ++requestId, inId = ++requestId;
    ASSERT_TRUE(client->send(concat(bulkRequest(5, outId, 0x01, 0, data), bulkRequest(5, inId, 0x81, piece))));
    ASSERT_EQ(bulkAnswer(outId).first, static_cast<std::int32_t>(piece));
    EXPECT_EQ(bulkAnswer(inId).second, data);
    // Recorded after the answers above: everything before it is in the record.
    ASSERT_TRUE(client->send(controlRequest(5, ++requestId, TestServer::fromHex("8006000100001200"))));
    next(14);
    EXPECT_EQ(bulkRecords(), recordsBefore);
    // The scenario flags must be JSON booleans, so the string "no" is refused.
    EXPECT_FALSE(server.command(R"(scenario {"record_bulk_frames": "no"})"));
}

TEST_F(TestServerDevices, WaitingRequestsAreUnlinkedAndInterruptReportsComeByCommand) {
    // 129 is endpoint 0x81, which never answers on device 5. Device 6 is a HID whose interrupt
    // endpoint answers reports given by command.
    ASSERT_NO_FATAL_FAILURE(
        startAndLogIn(R"({"devices": [{"address": 5, "silent_endpoints": [129]}, {"address": 6, "kind": "hid"}]})", 2));

    // A silent endpoint leaves the request waiting until it is unlinked.
    ASSERT_TRUE(client->send(bulkRequest(5, 9, 0x81, 512)));
    expectQuiet();
    auto status = server.deviceStatus(1, 5);
    ASSERT_TRUE(status.has_value()) << server.error();
    EXPECT_NE(status->find("waiting=1"), std::string::npos) << *status;
    // The first unlink finds the waiting request and reports 0. The second finds nothing and
    // reports -2. Both answers are type 31 and echo the requestId and address.
    for (std::int32_t expected : {0, -2}) {
        ASSERT_TRUE(client->send(unlinkRequest(5, 9, 0x81)));
        Bytes unlinked = next(31);
        ASSERT_EQ(unlinked.size(), 37u);
        EXPECT_EQ(u32At(unlinked, 5), 9u);
        EXPECT_EQ(u32At(unlinked, 25), 5u);
        EXPECT_EQ(i32At(unlinked, 33), expected);
    }
    auto unlinks = named("unlink");
    ASSERT_EQ(unlinks.size(), 2u);
    EXPECT_EQ(unlinks[0].field("found"), "true");
    EXPECT_EQ(unlinks[0].field("endpoint"), "129");
    EXPECT_EQ(unlinks[1].field("found"), "false");

    // Interrupt IN: a report answers the waiting request; one that comes
    // first waits for the next request; a long one is cut to the request.
    ASSERT_TRUE(client->send(bulkRequest(6, 11, 0x81, 8, {}, 1)));
    expectQuiet();
    ASSERT_TRUE(server.interrupt(1, 6, bytesOf({0, 0, 4, 0, 0, 0, 0, 0}))) << server.error();
    // A report given while a request waits answers it at once.
    EXPECT_EQ(bulkAnswer(11, 6), std::make_pair(std::int32_t{8}, bytesOf({0, 0, 4, 0, 0, 0, 0, 0})));
    ASSERT_TRUE(server.interrupt(1, 6, bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
    ASSERT_TRUE(server.interrupt(1, 6, {}));
    ASSERT_TRUE(client->send(bulkRequest(6, 12, 0x81, 4, {}, 1)));
    // The 10-byte report waits, then is cut to the 4-byte request. The empty report queued after
    // it answers the next request with result 0.
    EXPECT_EQ(bulkAnswer(12, 6), std::make_pair(std::int32_t{4}, bytesOf({1, 2, 3, 4})));
    ASSERT_TRUE(client->send(bulkRequest(6, 13, 0x81, 8, {}, 1)));
    EXPECT_EQ(bulkAnswer(13, 6), std::make_pair(std::int32_t{0}, Bytes{}));
    // An unlinked interrupt request leaves the next report waiting.
    ASSERT_TRUE(client->send(bulkRequest(6, 14, 0x81, 8, {}, 1)));
    ASSERT_TRUE(client->send(unlinkRequest(6, 14, 0x81)));
    EXPECT_EQ(i32At(next(31), 33), 0);
    ASSERT_TRUE(server.interrupt(1, 6, bytesOf({7})));
    expectQuiet();
    status = server.deviceStatus(1, 6);
    ASSERT_TRUE(status.has_value());
    // The unlinked request no longer waits, so the report stays queued.
    EXPECT_NE(status->find("waiting=0 reports=1"), std::string::npos) << *status;

    // Isochronous IN: packets filled up to the transfer length.
    Bytes iso = concat(concat(concat(le32(0x83), {0}), concat(le32(300), le32(77))), le32(3));
    for (int i = 0; i < 3; ++i) iso = concat(iso, concat(le32(192), Bytes(8, 0)));
    ASSERT_TRUE(client->send(request(36, 5, 15, iso)));
    Bytes isoAnswer = next(37);
    // 33 + 12 bytes of head, 36 bytes of packet table and 300 bytes of data. The packets take 192,
    // then the remaining 108, then 0, since the transfer length runs out.
    ASSERT_EQ(isoAnswer.size(), 45u + 36u + 300u);
    EXPECT_EQ(u32At(isoAnswer, 5), 15u);
    EXPECT_EQ(slice(isoAnswer, 33, 12), concat(concat(le32(0), le32(0)), le32(77)));
    EXPECT_EQ(slice(isoAnswer, 45, 36), concat(concat(concat(le32(192), concat(le32(192), le32(0))),
                                                      concat(le32(192), concat(le32(108), le32(0)))),
                                               concat(le32(192), concat(le32(0), le32(0)))));
    EXPECT_EQ(slice(isoAnswer, 81, 300), concat(Bytes(192, 0), Bytes(108, 1)));

    // A device the scenario does not list gets no answers at all.
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 99))));
    ASSERT_TRUE(client->send(controlRequest(99, 16, TestServer::fromHex("8006000100001200"))));
    expectQuiet();
    // Both the use and the control request to address 99 are recorded as unanswered, in that
    // order.
    auto unanswered = named("unanswered");
    ASSERT_EQ(unanswered.size(), 2u);
    EXPECT_EQ(unanswered[0].field("type"), "25");
    EXPECT_EQ(unanswered[1].field("address"), "99");
    EXPECT_FALSE(server.interrupt(1, 99, bytesOf({1})));
}

// ---- the same devices through USB/IP, as a vhci_hcd port's socket speaks it ----

Bytes be32(std::uint32_t v) {
    // USB/IP is big-endian, unlike the frames above.
    return bytesOf({static_cast<int>(v >> 24 & 0xff), static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff),
                    static_cast<int>(v & 0xff)});
}

std::uint32_t be32At(const Bytes& b, std::size_t offset) {
    // 0 when too short, like u16At.
    return b.size() < offset + 4
               ? 0
               : static_cast<std::uint32_t>(b[offset]) << 24 | static_cast<std::uint32_t>(b[offset + 1]) << 16 |
                     static_cast<std::uint32_t>(b[offset + 2]) << 8 | b[offset + 3];
}

// CMD_SUBMIT as the kernel sends it: header, then the OUT data.
Bytes usbipSubmit(std::uint32_t seqnum, bool in, std::uint32_t ep, std::uint32_t length,
                  const Bytes& setup = Bytes(8, 0), const Bytes& out = {}) {
    Bytes m;
    // Ten big-endian words, then the 8-byte setup, give the 48-byte header. OUT data follows it,
    // and an IN request carries no data.
    for (std::uint32_t v : {1u, seqnum, 0x00010002u, in ? 1u : 0u, ep, 0x200u, length, 0u, 0xffffffffu, 0u})
        m = concat(m, be32(v));
    return concat(concat(m, setup), out);
}

Bytes usbipUnlink(std::uint32_t seqnum, std::uint32_t victim) {
    Bytes m;
    // Six words and 24 zero bytes give the same 48-byte header size. The last word names the
    // seqnum to unlink.
    for (std::uint32_t v : {2u, seqnum, 0x00010002u, 0u, 0u, victim}) m = concat(m, be32(v));
    return concat(m, Bytes(24, 0));
}

struct UsbIpReply {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::int32_t status = INT32_MIN;
    std::uint32_t actual = 0;
    Bytes data;
};

// The next reply; IN data is read when the request was an IN one.
UsbIpReply usbipReply(RawClient& port, bool in) {
    UsbIpReply r;
    // A reply header is 48 bytes, with seqnum at 4, status at 20 and actual length at 24. Data
    // follows only for an IN submit reply (command 3) with a non-zero actual length, so the caller
    // says which kind of request this answers.
    auto head = port.read(48);
    if (!head) {
        ADD_FAILURE() << "no USB/IP reply";
        return r;
    }
    r.command = be32At(*head, 0);
    r.seqnum = be32At(*head, 4);
    r.status = static_cast<std::int32_t>(be32At(*head, 20));
    r.actual = be32At(*head, 24);
    EXPECT_EQ(slice(*head, 8, 12), Bytes(12, 0)) << "devid, direction and ep of a reply are 0";
    if (r.command == 3 && in && r.actual) {
        auto data = port.read(r.actual);
        EXPECT_TRUE(data.has_value());
        if (data) r.data = *data;
    }
    return r;
}

TEST_F(TestServerDevices, UsbIpPortReachesTheSameDeviceEmulation) {
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(
        R"({"devices": [{"address": 5, "kind": "bulk_loopback", "vendor_id": 4660, "product_id": 22136}]})", 1));
    ASSERT_TRUE(client->send(rawFrame(message(25, {}, 5))));
    // The descriptor the bind answer carried is kept to compare with what the USB/IP port returns.
    const Bytes descriptor = slice(next(39), kBindDeviceDescriptor, 18);
    ASSERT_EQ(descriptor.size(), 18u);
    EXPECT_FALSE(server.command("usbip_listen 9")) << "a device the scenario does not list";
    // The answer text is the port number of a listener for device 5. Address 9 is not in the
    // scenario and is refused.
    auto port = server.request("usbip_listen 5");
    ASSERT_TRUE(port.has_value()) << server.error();
    RawClient usbip(std::stoi(*port));
    ASSERT_TRUE(usbip.connected());

    struct Case {
        const char* setup;
        const char* out;
        std::int32_t status;
        std::uint32_t actual;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"8006000100004000", "", 0, 18, descriptor},  // what the bind answer announced
        {"8006000200000900", "", 0, 9, TestServer::fromHex("0902270001010080fa")},
        {"0009010000000000", "", 0, 0, {}},
        {"4001000000000400", "01020304", -32, 0, {}},  // its data is read past all the same
        {"8008000000000100", "", 0, 1, bytesOf({1})},
    };
    std::uint32_t seqnum = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        const Bytes setup = TestServer::fromHex(c.setup);
        const Bytes out = TestServer::fromHex(c.out);
        const bool in = setup[0] & 0x80;
        // The transfer length is wLength from the setup for IN requests and the OUT data size
        // otherwise.
        ASSERT_TRUE(usbip.send(usbipSubmit(++seqnum, in, 0, in ? u16At(setup, 6) : out.size(), setup, out)));
        UsbIpReply r = usbipReply(usbip, in);
        EXPECT_EQ(r.command, 3u);
        EXPECT_EQ(r.seqnum, seqnum);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.actual, c.actual);
        EXPECT_EQ(r.data, c.data);
    }

    // An IN waits for the OUT; the OUT is answered with its length.
    const Bytes data = randomBytes(1000, 4);
    // The IN is queued before the OUT, so the OUT's reply comes first. The IN then gets 512 of the
    // 1000 bytes, and the next IN gets the remaining 488.
    ASSERT_TRUE(usbip.send(concat(usbipSubmit(20, true, 1, 512), usbipSubmit(21, false, 1, 1000, Bytes(8, 0), data))));
    UsbIpReply r = usbipReply(usbip, false);
    EXPECT_EQ(r.seqnum, 21u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, 1000u);
    r = usbipReply(usbip, true);
    EXPECT_EQ(r.seqnum, 20u);
    EXPECT_EQ(r.data, slice(data, 0, 512));
    ASSERT_TRUE(usbip.send(usbipSubmit(22, true, 1, 4096)));
    r = usbipReply(usbip, true);
    EXPECT_EQ(r.seqnum, 22u);
    EXPECT_EQ(r.data, slice(data, 512, 488));
    // An endpoint the device does not have stalls.
    ASSERT_TRUE(usbip.send(usbipSubmit(23, false, 3, 1, Bytes(8, 0), bytesOf({1}))));
    r = usbipReply(usbip, false);
    EXPECT_EQ(r.seqnum, 23u);
    EXPECT_EQ(r.status, -32);

    // A waiting request unlinked: -ECONNRESET and no RET_SUBMIT ever; a
    // second unlink finds it answered (0); the loop shows it took nothing.
    ASSERT_TRUE(usbip.send(usbipSubmit(30, true, 1, 512)));
    // Unlinking seqnum 30 while it waits. The second unlink of the same seqnum finds nothing and
    // reports 0.
    ASSERT_TRUE(usbip.send(usbipUnlink(31, 30)));
    r = usbipReply(usbip, false);
    EXPECT_EQ(r.command, 4u);
    EXPECT_EQ(r.seqnum, 31u);
    EXPECT_EQ(r.status, -104);
    ASSERT_TRUE(usbip.send(usbipUnlink(32, 30)));
    r = usbipReply(usbip, false);
    EXPECT_EQ(r.command, 4u);
    EXPECT_EQ(r.seqnum, 32u);
    EXPECT_EQ(r.status, 0);
    const Bytes more = randomBytes(16, 5);
    // The unlinked IN took no data, so the 16 bytes written next come back whole. The totals are
    // 1000 + 16 = 1016 each way.
    ASSERT_TRUE(usbip.send(concat(usbipSubmit(33, false, 1, 16, Bytes(8, 0), more), usbipSubmit(34, true, 1, 64))));
    EXPECT_EQ(usbipReply(usbip, false).seqnum, 33u);
    r = usbipReply(usbip, true);
    EXPECT_EQ(r.seqnum, 34u);
    EXPECT_EQ(r.data, more);
    auto status = server.request("usbip_status 1");
    ASSERT_TRUE(status.has_value()) << server.error();
    EXPECT_NE(status->find("buffered=0 out=1016 in=1016 waiting=0"), std::string::npos) << *status;
    auto unlinks = named("usbip_unlink");
    ASSERT_EQ(unlinks.size(), 2u);
    EXPECT_EQ(unlinks[0].field("found"), "true");
    EXPECT_EQ(unlinks[1].field("found"), "false");

    // A command it does not know ends the connection: the stream is lost.
    Bytes unknown = concat(be32(7), Bytes(44, 0));
    ASSERT_TRUE(usbip.send(unknown));
    EXPECT_FALSE(usbip.read(1).has_value());
    EXPECT_EQ(usbip.lastResult, 0);
    EXPECT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "usbip_close" && e.field("reason") == "protocol") return true;
            return false;
        },
        kWait));
    EXPECT_EQ(named("usbip_protocol_error").size(), 1u);
}

TEST(TestServer, RefusesDeviceSettingsItCannotUse) {
    TestServer server;
    ASSERT_TRUE(server.start()) << startError(server);
    // Each device setting has a wrong type, range or name, and must be refused with an error
    // naming devices[0].
    const char* const bad[] = {
        // clang-format off
        R"({"kind": "printer"})",           R"({"use_status": "x"})",        R"({"use_status": []})",
        R"({"unbind_status": 4294967296})", R"({"password": 5})",            R"({"silent_endpoints": [300]})",
        R"({"device_descriptor": "0102"})", R"({"bind_answer_length": -1})", R"({"config_descriptors": "09"})",
        R"({"speed": 256})",                R"({"use_sttaus": 1})",
        // clang-format on
    };
    for (const char* device : bad) {
        EXPECT_FALSE(server.command(std::string(R"(scenario {"devices": [)") + device + "]}")) << device;
        EXPECT_NE(server.error().find("devices[0]"), std::string::npos) << server.error();
    }
    EXPECT_FALSE(server.command(R"(scenario {"record_bulk_data": 1})"));
    // The accepted forms: a list of statuses, an empty password, endpoints as hex text or numbers,
    // and "full" as the answer length.
    EXPECT_TRUE(server.command(R"(scenario {"devices": [{"kind": "hid", "use_status": [-6, 1], "password": "",
        "silent_endpoints": ["0x81", 2], "bind_answer_length": "full", "speed": 3}]})"))
        << server.error();
}

TEST(TestServer, ReportsAScenarioItCannotUse) {
    TestServer server;
    TestServer::Options options;
    options.scenarioJson = R"({"login_ack": {"no_such_field": 1}})";
    // A bad scenario makes start fail, and the error carries the server's message naming the
    // unknown field.
    EXPECT_FALSE(server.start(options));
    EXPECT_NE(server.error().find("no_such_field"), std::string::npos) << server.error();
}

}  // namespace
