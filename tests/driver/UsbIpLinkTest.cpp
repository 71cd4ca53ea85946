// The USB/IP bridge of one device, between a peer playing the kernel over a
// socket pair and a server stand-in that sees every message the driver routes
// and answers through the driver's queue, as a connection would.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <numeric>
#include <thread>

#include "base/Mutex.h"
#include "driver/LinuxClientDriver.h"
#include "driver/UsbIpPeer.h"
#include "events/CommandPayloads.h"
#include "support/DriverHostStub.h"
#include "support/EventRecorder.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"

namespace {

using namespace std::chrono_literals;
using usbippeer::Submit;

constexpr uint16_t conn = 3;
constexpr uint32_t remote = 17;

uint32_t le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A received server message, copied.
struct Sent {
    uint16_t connectionId = 0;
    std::vector<uint8_t> bytes;
    uint8_t type() const { return bytes[0]; }
    uint32_t timeout() const { return le(&bytes[1]); }
    uint32_t requestId() const { return le(&bytes[5]); }
    uint32_t address() const { return le(&bytes[25]); }
    uint32_t payloadLength() const { return le(&bytes[29]); }
    uint32_t u32(size_t at) const { return le(&bytes[at]); }
};

class ServerStandIn : public kxtest::DriverHostStub {
public:
    bool sendToServer(uint16_t connectionId, MessageBuffer message) override {
        if (!online) return false;
        Sent sent;
        sent.connectionId = connectionId;
        sent.bytes.assign(message.get(), message.get() + msgLength(message.get()));
        {
            MutexLock lock(mutex);
            received.push_back(std::move(sent));
        }
        arrived.notifyAll();
        return true;
    }
    bool serverVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) override {
        return DriverHostStub::serverVersion(connectionId, major, minor, revision) && online;
    }

    std::optional<Sent> next(std::chrono::milliseconds timeout = 10s) EXCLUDES(mutex) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
        MutexLock lock(mutex);
        while (received.empty())
            if (!arrived.waitUntil(mutex, deadline) && received.empty()) return std::nullopt;
        Sent s = std::move(received.front());
        received.pop_front();
        return s;
    }

    // The driver's transmit thread asks whether to trace each item it
    // takes: while held, that thread waits there, with the item taken.
    bool traceDriverMessages() const override EXCLUDES(gateLock) {
        MutexLock lock(gateLock);
        if (!holding) return false;
        ++waitingAtGate;
        gateMoved.notifyAll();
        while (holding) gateMoved.wait(gateLock);
        --waitingAtGate;
        return false;
    }
    void holdTransmitThread() EXCLUDES(gateLock) {
        MutexLock lock(gateLock);
        holding = true;
    }
    // Waits until the transmit thread waits at the gate.
    bool transmitThreadHeld() EXCLUDES(gateLock) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(10s);
        MutexLock lock(gateLock);
        while (waitingAtGate == 0)
            if (!gateMoved.waitUntil(gateLock, deadline) && waitingAtGate == 0) return false;
        return true;
    }
    void releaseTransmitThread() EXCLUDES(gateLock) {
        {
            MutexLock lock(gateLock);
            holding = false;
        }
        gateMoved.notifyAll();
    }

    std::atomic<bool> online{true};

private:
    Mutex mutex;
    CondVar arrived;
    std::deque<Sent> received GUARDED_BY(mutex);
    mutable Mutex gateLock;
    mutable CondVar gateMoved;
    bool holding GUARDED_BY(gateLock) = false;
    mutable int waitingAtGate GUARDED_BY(gateLock) = 0;
};

// Descriptors of a test device: configuration 1 has bulk OUT 0x01, bulk IN
// 0x81, interrupt IN 0x82, isochronous IN 0x83 and OUT 0x03 and a control
// endpoint 0x04; configuration 2 has interrupt IN 0x85.
std::vector<uint8_t> configurations() {
    const std::vector<uint8_t> endpoints1 = {
        7, 5, 0x01, 2, 0x00, 0x02, 0,  //
        7, 5, 0x81, 2, 0x00, 0x02, 0,  //
        7, 5, 0x82, 3, 0x08, 0x00, 4,  //
        7, 5, 0x83, 1, 0xc0, 0x00, 1,  //
        7, 5, 0x03, 1, 0xc0, 0x00, 1,  //
        7, 5, 0x04, 0, 0x40, 0x00, 0,
    };
    const std::vector<uint8_t> endpoints2 = {7, 5, 0x85, 3, 0x08, 0x00, 4};
    auto config = [](uint8_t value, const std::vector<uint8_t>& endpoints) {
        std::vector<uint8_t> c = {9,    2, 0, 0, 1, value, 0, 0x80, 50, 9, 4, 0, 0, uint8_t(endpoints.size() / 7),
                                  0xff, 0, 0, 0};
        c.insert(c.end(), endpoints.begin(), endpoints.end());
        c[2] = uint8_t(c.size());
        c[3] = uint8_t(c.size() >> 8);
        return c;
    };
    std::vector<uint8_t> all = config(1, endpoints1);
    const std::vector<uint8_t> second = config(2, endpoints2);
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

std::vector<uint8_t> bindAnswerBytes() {
    std::vector<uint8_t> m(65591 + 8, 0);
    m[0] = 39;
    putLe(m, 25, remote);
    putLe(m, 29, uint32_t(m.size() - 33));
    putLe(m, 33, 1);
    m[37] = 2;  // high speed
    const std::vector<uint8_t> c = configurations();
    std::copy(c.begin(), c.end(), m.begin() + 56);
    std::memcpy(&m[65591], "Loop", 5);
    return m;
}

MessageBuffer answer(uint8_t type, uint32_t requestId, const std::vector<uint8_t>& payload, uint32_t address = remote) {
    MessageBuffer m = allocMessage(type, uint32_t(payload.size()), address);
    wire::putLe32(m.get() + wire::requestIdOffset, requestId);
    std::memcpy(m.get() + 33, payload.data(), payload.size());
    return m;
}

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> b(values.size() * 4);
    size_t at = 0;
    for (uint32_t v : values) putLe(b, (at++) * 4, v);
    return b;
}

class UsbIpLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver.start());
        devid = driver.compressAddress(remote, conn);
        adoptNewLink();
    }
    // The device on a new socket pair; its previous link is retired.
    void adoptNewLink() {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const std::vector<uint8_t> bind = bindAnswerBytes();
        link = driver.adoptDevice(bind.data(), conn, ends[1], devid, 0, false);
        peer = std::make_unique<usbippeer::Peer>(ends[0]);
    }
    void TearDown() override {
        driver.stop();  // ends every thread, also with requests in flight
    }

    Submit submit(uint32_t seqnum, uint32_t ep, uint32_t direction, uint32_t length) {
        Submit s;
        s.seqnum = seqnum;
        s.devid = devid;
        s.ep = ep;
        s.direction = direction;
        s.length = length;
        return s;
    }
    // A request whose message is the ordering marker: everything the driver
    // did with earlier commands is done once it reaches the server.
    void expectNextToServerIsMarker(uint32_t seqnum) {
        ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(seqnum, 1, 1, 8))));
        auto marker = server.next();
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->requestId(), seqnum);
    }

    testapp::LogCapture log;
    ServerStandIn server;
    LinuxClientDriver driver{server, nullptr};
    std::shared_ptr<KernelLink> link;
    std::unique_ptr<usbippeer::Peer> peer;
    uint8_t devid = 0;
};

TEST_F(UsbIpLink, BulkInAndOutCarryTheirDataBothWays) {
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(10, 1, 1, 512))));
    auto in = server.next();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->type(), 18);
    EXPECT_EQ(in->connectionId, conn);
    EXPECT_EQ(in->bytes.size(), 46u);
    EXPECT_EQ(in->timeout(), 3000u);
    EXPECT_EQ(in->requestId(), 10u);
    EXPECT_EQ(in->address(), remote);
    EXPECT_EQ(in->u32(33), 0x81u);
    EXPECT_EQ(in->bytes[37], 0);
    EXPECT_EQ(in->u32(38), 3u);
    EXPECT_EQ(in->u32(42), 512u);

    std::vector<uint8_t> data(64);
    std::iota(data.begin(), data.end(), uint8_t(1));
    std::vector<uint8_t> payload = le32s({64});
    payload.insert(payload.end(), data.begin(), data.end());
    driver.pushServerMessage(answer(19, 10, payload), conn);
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 3u);
    EXPECT_EQ(r->seqnum, 10u);
    EXPECT_EQ(r->devid, devid);
    EXPECT_EQ(r->direction, 1u);
    EXPECT_EQ(r->ep, 1u);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->actualLength, 64u);
    EXPECT_EQ(peer->read(64), data);

    Submit out = submit(11, 1, 0, 512);
    out.flags = 1;  // short not ok
    out.outData.assign(512, 0x5a);
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(out)));
    auto sent = server.next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->payloadLength(), 525u);
    EXPECT_EQ(sent->u32(33), 0x01u);
    EXPECT_EQ(sent->bytes[37], 2);
    EXPECT_EQ(std::vector<uint8_t>(sent->bytes.begin() + 46, sent->bytes.end()), out.outData);
    driver.pushServerMessage(answer(19, 11, le32s({512})), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actualLength, 512u);  // and no data follows: the next reply is next
    EXPECT_EQ(r->status, 0);

    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(12, 1, 1, 512))));
    ASSERT_TRUE(server.next());
    driver.pushServerMessage(answer(19, 12, le32s({uint32_t(-32)})), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 12u);
    EXPECT_EQ(r->status, -32);
    EXPECT_EQ(r->actualLength, 0u);
}

TEST_F(UsbIpLink, EndpointKindsComeFromTheActiveConfiguration) {
    struct Case {
        uint32_t ep, direction, pipeType;
    };
    uint32_t seq = 20;
    for (const Case& c : {Case{2, 1, 1}, Case{4, 0, 1}, Case{1, 1, 3}}) {
        ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(seq, c.ep, c.direction, 0))));
        auto m = server.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type(), 18);
        EXPECT_EQ(m->u32(38), c.pipeType) << "ep " << c.ep;
        ++seq;
    }

    // 0x86 is in no configuration: refused at once, nothing to the server.
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(30, 6, 1, 8))));
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 30u);
    EXPECT_EQ(r->status, -32);
    EXPECT_TRUE(log.contains("Unknown endpoint type for device"));

    // SET_CONFIGURATION(2) answered with success switches the walks.
    Submit setConfig = submit(31, 0, 0, 0);
    setConfig.setup = {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(setConfig)));
    auto m = server.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), 13);
    EXPECT_EQ(m->payloadLength(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(m->bytes.begin() + 41, m->bytes.begin() + 49), setConfig.setup);
    std::vector<uint8_t> ack(setConfig.setup);
    const std::vector<uint8_t> tail = le32s({0, 0});
    ack.insert(ack.end(), tail.begin(), tail.end());
    driver.pushServerMessage(answer(14, 31, ack), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 31u);
    EXPECT_EQ(r->status, 0);

    // 0x85 exists only in configuration 2; 0x81 keeps the kind learnt before.
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(32, 5, 1, 8))));
    m = server.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->requestId(), 32u);
    EXPECT_EQ(m->u32(38), 1u);
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(33, 1, 1, 8))));
    m = server.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->u32(38), 3u);
}

TEST_F(UsbIpLink, IsochronousRequestAndReply) {
    Submit iso = submit(40, 3, 1, 8 * 192);
    iso.packets = 8;
    iso.flags = 2;
    iso.startFrame = 77;
    iso.isoLengths.assign(8, 192);
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(iso)));
    auto m = server.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), 77);  // the server is newer than 3.7
    EXPECT_EQ(m->timeout(), 0u);
    EXPECT_EQ(m->payloadLength(), 113u);
    EXPECT_EQ(m->u32(33), 0x83u);
    EXPECT_EQ(m->bytes[37], 4);
    EXPECT_EQ(m->u32(38), 8u * 192);
    EXPECT_EQ(m->u32(42), 77u);
    EXPECT_EQ(m->u32(46), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(m->u32(50 + 12 * i), 192u);
        EXPECT_EQ(m->u32(54 + 12 * i), 0u);
        EXPECT_EQ(m->u32(58 + 12 * i), 0u);
    }

    // Three packets come back with 192, 0 and 100 bytes.
    Submit three = submit(41, 3, 1, 3 * 192);
    three.packets = 3;
    three.isoLengths.assign(3, 192);
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(three)));
    ASSERT_TRUE(server.next());
    std::vector<uint8_t> payload = le32s({0, 1, 500, 192, 192, 0, 192, 0, uint32_t(-18), 192, 100, 0});
    std::vector<uint8_t> data(292);
    std::iota(data.begin(), data.end(), uint8_t(0));
    payload.insert(payload.end(), data.begin(), data.end());
    driver.pushServerMessage(answer(37, 41, payload), conn);
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->actualLength, 292u);
    EXPECT_EQ(r->startFrame, 500u);
    EXPECT_EQ(r->packets, 3u);
    EXPECT_EQ(r->errorCount, 1u);
    EXPECT_EQ(peer->read(292), data);
    auto descriptors = peer->read(48);
    ASSERT_TRUE(descriptors);
    const uint32_t expected[3][4] = {{0, 192, 192, 0}, {192, 192, 0, uint32_t(-18)}, {384, 192, 100, 0}};
    for (int i = 0; i < 3; ++i)
        for (int f = 0; f < 4; ++f)
            EXPECT_EQ(usbippeer::rbe(descriptors->data() + 16 * i + 4 * f), expected[i][f]) << i << "," << f;

    // A failed transfer: no data, and the packets' lengths agree with the total.
    ASSERT_TRUE(peer->send(usbippeer::submitBytes([&] {
        Submit s = three;
        s.seqnum = 42;
        return s;
    }())));
    ASSERT_TRUE(server.next());
    payload = le32s({uint32_t(-71), 3, 0, 192, 192, 0, 192, 0, 0, 192, 100, 0});
    driver.pushServerMessage(answer(37, 42, payload), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, -71);
    EXPECT_EQ(r->actualLength, 0u);
    descriptors = peer->read(48);
    ASSERT_TRUE(descriptors);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(usbippeer::rbe(descriptors->data() + 16 * i + 8), 0u);

    // An answer that counts more data than it carries is a failed one.
    ASSERT_TRUE(peer->send(usbippeer::submitBytes([&] {
        Submit s = three;
        s.seqnum = 43;
        return s;
    }())));
    ASSERT_TRUE(server.next());
    payload = le32s({0, 0, 0, 192, 192, 0, 192, 192, 0, 192, 192, 0});
    payload.resize(payload.size() + 10);
    driver.pushServerMessage(answer(37, 43, payload), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 0);
    EXPECT_EQ(r->actualLength, 0u);
    ASSERT_TRUE(peer->read(48));
}

// The kernel copies IN data by the lengths of the reply and drops a device
// whose packets do not add up to the total, so whatever a server answers,
// each packet stays within its slot, the packets make up the total, and the
// total stays within the transfer and, for IN, within the data carried;
// otherwise the reply is an error with every length zero. OUT answers carry
// no data back and take the server's lengths.
TEST_F(UsbIpLink, IsochronousRepliesKeepToWhatTheKernelAskedFor) {
    struct Case {
        const char* name;
        uint32_t direction;
        uint32_t transferLength;
        int32_t status;                // the server's
        std::vector<uint32_t> actual;  // the server's packet lengths, in slots of 192
        size_t carried;                // data bytes in the answer
        int32_t wantStatus;
        bool zeroLengths;
    };
    const std::vector<Case> cases = {
        {"IN as asked", 1, 576, 0, {192, 0, 100}, 292, 0, false},
        {"IN with more data than its packets", 1, 576, 0, {100, 0, 50}, 576, 0, false},
        {"IN packet beyond its slot", 1, 576, 0, {300, 0, 0}, 300, -71, true},
        {"IN packet of 2^32-1 bytes", 1, 576, 0, {0, 0xffffffffu, 0}, 576, -71, true},
        {"IN packets beyond the transfer", 1, 400, 0, {192, 192, 192}, 576, -71, true},
        {"IN packets beyond the data carried", 1, 576, 0, {192, 192, 192}, 500, -71, true},
        {"IN failed", 1, 576, -18, {192, 0, 0}, 192, -18, true},
        {"OUT as the server reports", 0, 576, 0, {192, 192, 100}, 0, 0, false},
        {"OUT with data it should not carry", 0, 576, 0, {192, 192, 192}, 576, 0, false},
        {"OUT packet beyond its slot", 0, 576, 0, {193, 0, 0}, 0, -71, true},
        {"OUT packets beyond the transfer", 0, 400, 0, {192, 192, 192}, 0, -71, true},
        {"OUT failed", 0, 576, -18, {192, 0, 0}, 0, -18, true},
    };
    uint32_t seq = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Submit iso = submit(seq, 3, c.direction, c.transferLength);
        iso.packets = 3;
        iso.isoLengths.assign(3, 192);
        if (c.direction == 0) iso.outData.assign(c.transferLength, 0x33);
        ASSERT_TRUE(peer->send(usbippeer::submitBytes(iso)));
        auto request = server.next();
        ASSERT_TRUE(request);
        ASSERT_EQ(request->requestId(), seq);

        std::vector<uint8_t> payload = le32s({uint32_t(c.status), 0, 9});
        for (uint32_t actual : c.actual) {
            const std::vector<uint8_t> entry = le32s({192, actual, 0});
            payload.insert(payload.end(), entry.begin(), entry.end());
        }
        std::vector<uint8_t> data(c.carried);
        std::iota(data.begin(), data.end(), uint8_t(seq));
        payload.insert(payload.end(), data.begin(), data.end());
        driver.pushServerMessage(answer(37, seq, payload), conn);

        auto r = peer->reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, 3u);
        ASSERT_EQ(r->seqnum, seq);
        EXPECT_EQ(r->status, c.wantStatus);
        EXPECT_EQ(r->packets, 3u);
        uint32_t sum = 0;
        for (uint32_t actual : c.actual) sum += c.zeroLengths ? 0 : actual;
        EXPECT_EQ(r->actualLength, sum);
        if (c.direction == 1 && r->actualLength != 0) {
            ASSERT_LE(r->actualLength, data.size());
            EXPECT_EQ(peer->read(r->actualLength), std::vector<uint8_t>(data.begin(), data.begin() + r->actualLength));
        }
        // Offsets and slots as the kernel sent them; lengths that add up.
        auto descriptors = peer->read(3 * 16);
        ASSERT_TRUE(descriptors);
        uint32_t described = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            const uint8_t* d = descriptors->data() + 16 * i;
            EXPECT_EQ(usbippeer::rbe(d), 192 * i);
            EXPECT_EQ(usbippeer::rbe(d + 4), 192u);
            EXPECT_EQ(usbippeer::rbe(d + 8), c.zeroLengths ? 0u : c.actual[i]) << "packet " << i;
            EXPECT_LE(usbippeer::rbe(d + 8), 192u);
            described += usbippeer::rbe(d + 8);
        }
        EXPECT_EQ(described, r->actualLength);
        ++seq;
    }
    // Nothing followed the last reply: the next thing the kernel reads is
    // the answer to its next command.
    Submit setAddress = submit(seq, 0, 0, 0);
    setAddress.setup = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(setAddress)));
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, seq);
}

TEST_F(UsbIpLink, ControlRequestsAnsweredLocallyOrSentOn) {
    // SET_ADDRESS never reaches the server.
    Submit setAddress = submit(50, 0, 0, 0);
    setAddress.setup = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(setAddress)));
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 50u);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->actualLength, 0u);

    // Nor does FUNCTION_SUSPEND to an interface; it is answered as done.
    Submit suspend = submit(51, 0, 0, 0);
    suspend.setup = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(suspend)));
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 51u);
    EXPECT_EQ(r->status, 0);

    // CLEAR_FEATURE(ENDPOINT_HALT) of 0x81 has its own message.
    Submit clear = submit(52, 0, 0, 0);
    clear.setup = {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(clear)));
    auto m = server.next();
    ASSERT_TRUE(m);  // the first message the server sees: the two above stayed local
    EXPECT_EQ(m->type(), 26);
    EXPECT_EQ(m->requestId(), 52u);
    EXPECT_EQ(m->payloadLength(), 4u);
    EXPECT_EQ(m->u32(33), 0x81u);
    driver.pushServerMessage(answer(27, 52, le32s({0})), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 52u);
    EXPECT_EQ(r->status, 0);

    // GET_DESCRIPTOR with its data back, capped at what the answer carries.
    Submit get = submit(53, 0, 1, 64);
    get.setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(get)));
    m = server.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), 13);
    EXPECT_EQ(m->timeout(), 3000u);
    std::vector<uint8_t> ack(get.setup);
    const std::vector<uint8_t> fields = le32s({0, 64});  // claims 64, carries 18
    ack.insert(ack.end(), fields.begin(), fields.end());
    std::vector<uint8_t> descriptor(18, 0x12);
    ack.insert(ack.end(), descriptor.begin(), descriptor.end());
    driver.pushServerMessage(answer(14, 53, ack), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actualLength, 18u);
    EXPECT_EQ(peer->read(18), descriptor);
}

TEST_F(UsbIpLink, UnlinkCancelsPendingRequestsAndAnswersEveryUnlink) {
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(60, 1, 1, 512))));
    ASSERT_TRUE(server.next());
    ASSERT_TRUE(peer->send(usbippeer::unlinkBytes(61, devid, 60)));
    auto m = server.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), 30);
    EXPECT_EQ(m->requestId(), 60u);
    EXPECT_EQ(m->payloadLength(), 4u);
    EXPECT_EQ(m->u32(33), 0x81u);
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 4u);
    EXPECT_EQ(r->seqnum, 61u);
    EXPECT_EQ(r->status, -104);
    EXPECT_EQ(r->direction, 1u);
    EXPECT_EQ(r->ep, 1u);

    // The late answer finds nothing; an unlink of what is no longer pending
    // is still answered, with status 0, and nothing goes to the server.
    driver.pushServerMessage(answer(19, 60, le32s({0})), conn);
    ASSERT_TRUE(peer->send(usbippeer::unlinkBytes(62, devid, 60)));
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 4u);
    EXPECT_EQ(r->seqnum, 62u);
    EXPECT_EQ(r->status, 0);
    expectNextToServerIsMarker(63);
}

// What the connection may receive for the device follows the requests the
// kernel has open: the longest answer any of them may get (the fixed part of
// the largest answer, an entry per ISO packet, the whole buffer), at least a
// status answer's room; nothing for a device the connection does not hold.
TEST_F(UsbIpLink, AnswerRoomFollowsTheOpenRequests) {
    constexpr uint32_t status = wire::statusAnswerLength;
    constexpr uint32_t fixed = 33 + 16;  // header and the control answer's fields
    auto send = [&](const Submit& s) {
        ASSERT_TRUE(peer->send(usbippeer::submitBytes(s)));
        auto m = server.next();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->requestId(), s.seqnum);
    };
    auto unlink = [&](uint32_t seqnum, uint32_t cancelled) {
        ASSERT_TRUE(peer->send(usbippeer::unlinkBytes(seqnum, devid, cancelled)));
        auto r = peer->reply();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, -104);
        auto m = server.next();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->type(), 30);
    };
    auto room = [&] { return driver.answerRoom(conn, remote); };

    EXPECT_EQ(room(), status);
    send(submit(200, 1, 1, 65536));
    EXPECT_EQ(room(), fixed + 65536);
    Submit out = submit(201, 1, 0, 100000);
    out.outData.assign(100000, 0x11);
    send(out);
    EXPECT_EQ(room(), fixed + 100000);
    Submit iso = submit(202, 3, 1, 8 * 1024);
    iso.packets = 8;
    iso.isoLengths.assign(8, 1024);
    send(iso);
    out.seqnum = 203;
    send(out);
    EXPECT_EQ(room(), fixed + 100000);
    // Another server, another device: nothing.
    EXPECT_EQ(driver.answerRoom(conn + 1, remote), 0u);
    EXPECT_EQ(driver.answerRoom(conn, remote + 1), 0u);

    // One of the two largest answered: the other still holds the room.
    driver.pushServerMessage(answer(19, 201, le32s({100000})), conn);
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 201u);
    EXPECT_EQ(room(), fixed + 100000);
    // The other cancelled by the kernel: the next largest.
    unlink(204, 203);
    EXPECT_EQ(room(), fixed + 65536);
    std::vector<uint8_t> payload = le32s({64});
    payload.resize(4 + 64, 0x22);
    driver.pushServerMessage(answer(19, 200, payload), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 200u);
    ASSERT_TRUE(peer->read(64));
    EXPECT_EQ(room(), fixed + 8 * 12 + 8 * 1024);
    unlink(205, 202);
    EXPECT_EQ(room(), status);

    // Given back: no room at all, whatever it had open.
    send(submit(206, 1, 1, 65536));
    driver.detachDevice(conn, remote);
    EXPECT_EQ(driver.deviceRecordCount(), 0u);
    EXPECT_EQ(room(), 0u);
}

// The answers that wait for the transmit thread, of every such type: the
// reader asks whether their request is open, and each holds its place in its
// connection's part of the queue, counted, until the thread is done with it;
// the request it answers then gets a status.
TEST_F(UsbIpLink, QueuedAnswersStayCountedUntilTheTransmitThreadIsDoneWithThem) {
    const uint8_t types[] = {MSG_DRV_REPLY_21, MSG_UNLINK_ACK,   MSG_DRV_REPLY_23, MSG_DRV_REPLY_29,
                             MSG_DRV_REPLY_32, MSG_DRV_REPLY_34, MSG_DRV_REPLY_71, MSG_DRV_REPLY_73};
    constexpr uint32_t first = 300;
    const auto budget = std::make_shared<SharedBudget>(1024 * 1024);
    const auto account = std::make_shared<SharedBudget::Account>(budget);
    const auto backlog = std::make_shared<DriverBacklog>(account);
    for (uint32_t i = 0; i < std::size(types); ++i) {
        ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(first + i, 1, 1, 64))));
        auto m = server.next();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->requestId(), first + i);
    }
    EXPECT_TRUE(driver.requestOpen(conn, remote, first));
    EXPECT_FALSE(driver.requestOpen(conn, remote, first - 1));
    EXPECT_FALSE(driver.requestOpen(conn + 1, remote, first));
    EXPECT_FALSE(driver.requestOpen(conn, remote + 1, first));

    server.holdTransmitThread();
    size_t counted = 0;
    for (uint32_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(static_cast<unsigned>(types[i]));
        EXPECT_EQ(wire::usbAnswerKind(types[i]), wire::UsbAnswer::queued);
        MessageBuffer m = answer(types[i], first + i, le32s({0}));
        const size_t weight = MessageWeight()(m);
        account->add(weight);  // as the reader counted it
        counted += weight;
        DriverBacklog::Place place = backlog->reserve(weight);
        ASSERT_TRUE(place);
        driver.queueAnswer(std::move(m), conn, std::move(place));
    }
    // The thread has taken the first and waits: every answer is still counted.
    ASSERT_TRUE(server.transmitThreadHeld());
    EXPECT_EQ(backlog->stats().items, std::size(types));
    EXPECT_EQ(backlog->stats().bytes, counted);
    EXPECT_EQ(account->held(), counted);
    EXPECT_EQ(budget->stats().bytes, counted);

    server.releaseTransmitThread();
    for (uint32_t i = 0; i < std::size(types); ++i) {
        auto r = peer->reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seqnum, first + i);
        EXPECT_EQ(r->status, urbStatus::badAnswer);
    }
    ASSERT_TRUE(kxtest::waitUntil([&] { return backlog->stats().items == 0; }, 10s));
    EXPECT_EQ(account->held(), 0u);
    EXPECT_EQ(budget->stats().bytes, 0u);
    EXPECT_FALSE(driver.requestOpen(conn, remote, first));  // answered
    EXPECT_EQ(backlog->stats().peakItems, std::size(types));
}

TEST_F(UsbIpLink, AnswersMustComeFromTheRightServerAndDeviceAndOnlyOnce) {
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(70, 1, 1, 4))));
    ASSERT_TRUE(server.next());
    driver.pushServerMessage(answer(19, 70, le32s({4, 0xdeadbeef})), conn + 1);          // another server
    driver.pushServerMessage(answer(19, 70, le32s({4, 0xdeadbeef}), remote + 1), conn);  // another device
    driver.pushServerMessage(answer(19, 70, le32s({4, 0x01020304})), conn);
    driver.pushServerMessage(answer(19, 70, le32s({4, 0xffffffff})), conn);  // a second answer
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 70u);
    EXPECT_EQ(peer->read(4), (std::vector<uint8_t>{4, 3, 2, 1}));

    // An answer of a kind that does not fit, or too short, fails the request.
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(71, 1, 1, 4))));
    ASSERT_TRUE(server.next());
    driver.pushServerMessage(answer(23, 71, le32s({0})), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 71u);
    EXPECT_EQ(r->status, -71);
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(72, 1, 1, 4))));
    ASSERT_TRUE(server.next());
    driver.pushServerMessage(answer(19, 72, {1, 2}), conn);
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 72u);
    EXPECT_EQ(r->status, -71);
    // The second answer of 70 wrote nothing: the replies above came next.
    EXPECT_TRUE(peer->quiet());
}

TEST_F(UsbIpLink, EveryRequestIsAnsweredEvenWhenItCannotBeCarried) {
    // Packet descriptors on a bulk endpoint: refused after they are read
    // past, and the stream stays in step for the next command.
    Submit packetsOnBulk = submit(82, 1, 0, 4);
    packetsOnBulk.packets = 1;
    packetsOnBulk.outData = {1, 2, 3, 4};
    packetsOnBulk.isoLengths = {4};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(packetsOnBulk)));
    auto r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 82u);
    EXPECT_EQ(r->status, -22);

    // The server is gone: the kernel hears at once.
    server.online = false;
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(83, 1, 1, 8))));
    r = peer->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 83u);
    EXPECT_EQ(r->status, -19);
    server.online = true;
    expectNextToServerIsMarker(84);
}

// Sizes beyond what one message can carry are refused without allocating
// and without reading past what they claim (a packet count of 2^32-1 claims
// 64 GiB of descriptors): the kernel hears an error, then the end of the
// stream, and the refusal is logged.
TEST_F(UsbIpLink, CommandsBeyondWhatCanBeCarriedEndTheStream) {
    struct Case {
        const char* name;
        uint32_t ep, direction, length, packets;
    };
    const Case cases[] = {
        {"iso IN, 2^32-1 packets", 3, 1, 192, 0xffffffffu},
        {"iso IN, 5000 packets", 3, 1, 192, 5000},
        {"bulk OUT, 4 GiB of data", 1, 0, 0xffffffffu, 0},
        {"bulk IN, 2 GiB", 1, 1, 0x7fffffffu, 0},
    };
    uint32_t seq = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adoptNewLink();
        Submit s = submit(seq, c.ep, c.direction, c.length);
        s.packets = c.packets;
        ASSERT_TRUE(peer->send(usbippeer::submitBytes(s)));  // the header alone: no more is read
        auto r = peer->reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, 3u);
        EXPECT_EQ(r->seqnum, seq);
        EXPECT_EQ(r->status, -22);
        EXPECT_EQ(r->actualLength, 0u);
        EXPECT_TRUE(peer->ended());
        EXPECT_TRUE(log.contains(wxString::Format("Refused usbip submit %u for device %u", seq, unsigned(devid))));
        ++seq;
    }
    // None of them reached the server.
    adoptNewLink();
    expectNextToServerIsMarker(seq);
}

TEST_F(UsbIpLink, LargeRepliesArriveWholeThroughASmallSocketBuffer) {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(link->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(peer->socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::vector<uint8_t> data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    for (uint32_t seq : {90u, 91u}) {
        ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(seq, 1, 1, uint32_t(data.size())))));
        ASSERT_TRUE(server.next());
    }
    // The answers are written by the thread that brings them, as a
    // connection's would be; it waits while the peer reads slowly.
    std::vector<uint8_t> payload = le32s({uint32_t(data.size())});
    payload.insert(payload.end(), data.begin(), data.end());
    std::thread connection([&] {
        for (uint32_t seq : {90u, 91u}) driver.pushServerMessage(answer(19, seq, payload), conn);
    });
    // Should a read fail, the writer must not wait for it for ever.
    struct Joiner {
        std::thread& t;
        int peerFd;
        bool done = false;
        ~Joiner() {
            if (!done) ::shutdown(peerFd, SHUT_RDWR);
            t.join();
        }
    } joiner{connection, peer->socket()};
    for (uint32_t seq : {90u, 91u}) {
        auto r = peer->reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->seqnum, seq);
        ASSERT_EQ(r->actualLength, data.size());
        EXPECT_EQ(peer->read(data.size(), std::chrono::seconds(10), 1000), data);  // read in small pieces
    }
    joiner.done = true;
}

// Made first: the application's event queue, which a released device's
// request for its server goes to.
struct ApplicationQueue {
    ApplicationQueue() { testapp::bus(); }
};
class UsbIpStreamEnd : private ApplicationQueue, public UsbIpLink {};

// The kernel ends a device's stream (a protocol error, a detach by another
// program) by shutting its socket down: the device is released and its
// server is asked to take it back. Nothing is written to the controller:
// the kernel let go of the port already.
TEST_F(UsbIpStreamEnd, AStreamTheKernelEndsReleasesTheDevice) {
    kxtest::EventRecorder recorder{{EVT_PERFORM_STOP_USING_DEVICE}};
    ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(10, 1, 1, 512))));
    ASSERT_TRUE(server.next());
    ASSERT_EQ(::shutdown(peer->socket(), SHUT_RDWR), 0);
    ASSERT_TRUE(recorder.waitFor<QualifiedAddressPayload>(
        EVT_PERFORM_STOP_USING_DEVICE,
        [](const QualifiedAddressPayload& p) { return p.address == remote && p.connectionId == conn; }, 10s));
    EXPECT_TRUE(recorder.waitUntil([&] { return driver.deviceRecordCount() == 0; }, 10s));
    EXPECT_EQ(link->pendingCount(), 0u);
    EXPECT_EQ(recorder.count(EVT_PERFORM_STOP_USING_DEVICE), 1u);
    EXPECT_TRUE(log.contains("The USB/IP stream of device 17 on virtual port 0 ended"));
    // A late answer finds nothing to reply to.
    driver.pushServerMessage(answer(19, 10, le32s({0})), conn);
}

// A stream this client ends itself (a detach, the stop) gives nothing back.
TEST_F(UsbIpStreamEnd, AStreamTheClientEndsIsNotReleasedAgain) {
    kxtest::EventRecorder recorder{{EVT_PERFORM_STOP_USING_DEVICE}};
    driver.order(DriverOrder::detach, conn, remote);
    ASSERT_TRUE(recorder.waitUntil([&] { return driver.deviceRecordCount() == 0; }, 10s));
    EXPECT_FALSE(peer->reply(std::chrono::seconds(10)));  // the client's end is shut down
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(recorder.count(EVT_PERFORM_STOP_USING_DEVICE), 0u);
}

TEST_F(UsbIpLink, StopWithRequestsInFlightEndsEveryThread) {
    for (uint32_t seq = 100; seq < 110; ++seq) ASSERT_TRUE(peer->send(usbippeer::submitBytes(submit(seq, 1, 1, 512))));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(server.next());
    EXPECT_EQ(link->pendingCount(), 10u);
    driver.stop();
    EXPECT_EQ(driver.deviceRecordCount(), 0u);
    EXPECT_EQ(link->pendingCount(), 0u);
    // The client's end is shut down: the peer sees the end of the stream.
    EXPECT_FALSE(peer->reply(std::chrono::seconds(10)));
}

}  // namespace
