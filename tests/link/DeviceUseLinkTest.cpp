// Using and releasing devices on the wire, against the scripted test server
// over loopback TCP: the requests the protocol handler sends for the
// application's events, and what becomes of the server's bind and unbind
// answers once the use records have judged them (events for the
// application, whole messages for the driver).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/Connection.h"
#include "link/DriverQueue.h"
#include "link/TcpStream.h"
#include "support/EventRecorder.h"
#include "support/RecordingDriver.h"
#include "support/ServerLinkTest.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;

using kxtest::le32;
using kxtest::message;

// What follows the status in a bind answer: the device for the driver.
const std::vector<uint8_t> devicePart = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<uint8_t> withDevicePart(int32_t status) {
    std::vector<uint8_t> payload = le32(status);
    payload.insert(payload.end(), devicePart.begin(), devicePart.end());
    return payload;
}

template <class T>
bool hasAddress(const std::vector<T>& all, uint32_t address) {
    for (const T& p : all)
        if (p.address == address) return true;
    return false;
}

class DeviceUseLinkTest : public kxtest::ServerLinkTest {
protected:
    DeviceUseLinkTest()
        : ServerLinkTest("kxdevuse", {EVT_CONNECTION_STATE, EVT_BIND_ACK, EVT_BIND_QUEUED, EVT_UNBIND_ACK,
                                      EVT_SHOW_COALESCABLE_MESSAGE, EVT_PERFORM_USE_DEVICE,
                                      EVT_PERFORM_STOP_USING_DEVICE, EVT_USE_DEVICE_WITH_PASSWORD}) {}
    void SetUp() override {
        ServerLinkTest::SetUp();
        if (!HasFatalFailure()) startServer();
    }

    // Asks the server of connection `conn` (the client's connection id) to
    // lend each device, or to take it back, and waits until every request
    // has arrived: only answers to requests are taken.
    void ask(int conn, const std::vector<uint32_t>& addresses, int id = EVT_PERFORM_USE_DEVICE) {
        const int type = id == EVT_PERFORM_USE_DEVICE ? MSG_USE_DEVICE : MSG_STOP_USING_DEVICE;
        const size_t before = received(type).size();
        for (uint32_t address : addresses) {
            QualifiedAddressPayload request;
            request.connectionId = static_cast<uint16_t>(conn);
            request.address = address;
            bus::post(id, request);
        }
        ASSERT_TRUE(testapp::settle());
        ASSERT_TRUE(waitReceived(type, before + addresses.size()));
    }

    // The handler takes the server's messages one at a time in order: once
    // the answer to a final bind answer has arrived, every answer before it
    // has been dealt with, and its events are on the bus before this one.
    void allHandled(int conn = 1) {
        static uint32_t marker = 0xFFFF0000;
        const uint32_t address = ++marker;
        ask(conn, {address});
        serverSends(conn, MSG_BIND_ACK, address, le32(-9));
        ASSERT_TRUE(recorder.waitFor<BindAckEvent>(
            EVT_BIND_ACK, [&](const BindAckEvent& e) { return e.address == address; }, kWait));
        ASSERT_TRUE(testapp::settle());
    }

    // Requests the server has received of one type, by connection.
    std::vector<TestServer::Frame> received(int type) {
        std::vector<TestServer::Frame> out;
        for (const auto& f : server.frames())
            if (f.type == type) out.push_back(f);
        return out;
    }
    bool waitReceived(int type, size_t count) {
        return server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                size_t n = 0;
                for (const auto& f : all) n += f.type == type;
                return n >= count;
            },
            kWait);
    }

    // Whether the event got past every protocol handler (they are bound after
    // the recorder, so they run first, and an event one of them kept is not
    // recorded).
    template <class T>
    bool passedOn(int id, const T& payload) {
        bus::post(id, payload);
        return testapp::settle();
    }

    // What reached the driver, whole.
    std::vector<std::vector<uint8_t>> forwarded() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& item : driver.messages()) out.push_back(item.message);
        return out;
    }
};

TEST_F(DeviceUseLinkTest, BindAnswersBecomeResultsAndOnlyASuccessReachesTheDriver) {
    connect(1);
    struct Case {
        int32_t status;
        std::optional<BindResult> result;  // unset: queued
    };
    const Case cases[] = {{1, BindResult::lent},
                          {-1, BindResult::error},
                          {-6, std::nullopt},
                          {-7, BindResult::passwordRequired},
                          {-8, BindResult::wrongPassword},
                          {-9, BindResult::alreadyInUse},
                          {0, BindResult::notAuthorized},
                          {2, BindResult::notAuthorized},
                          {-4, BindResult::notAuthorized},
                          {-5, BindResult::notAuthorized}};
    std::vector<uint32_t> asked;
    for (uint32_t a = 101; a <= 100 + std::size(cases); ++a) asked.push_back(a);
    ask(1, asked);
    uint32_t address = 100;
    for (const Case& c : cases) serverSends(1, MSG_BIND_ACK, ++address, withDevicePart(c.status));
    allHandled();

    address = 100;
    const std::vector<BindAckEvent> results = recorder.payloads<BindAckEvent>(EVT_BIND_ACK);
    const std::vector<QualifiedAddressPayload> queued = recorder.payloads<QualifiedAddressPayload>(EVT_BIND_QUEUED);
    for (const Case& c : cases) {
        ++address;
        SCOPED_TRACE(testing::Message() << "status " << c.status);
        std::vector<BindResult> seen;
        for (const BindAckEvent& r : results) {
            if (r.address != address) continue;
            EXPECT_EQ(r.connectionId, 1);
            seen.push_back(r.result);
        }
        EXPECT_EQ(seen, c.result ? std::vector<BindResult>{*c.result} : std::vector<BindResult>{});
        EXPECT_EQ(hasAddress(queued, address), !c.result);
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].connectionId, 1);

    // The success, whole, device part included.
    const std::vector<RecordingDriver::Item> forwarded = driver.messages();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].connectionId, 1);
    EXPECT_EQ(forwarded[0].message, message(MSG_BIND_ACK, 101, withDevicePart(1)));
}

TEST_F(DeviceUseLinkTest, WithoutDriverASuccessIsStillReported) {
    driverHandle = nullptr;
    connect(1);
    ask(1, {7, 8});
    serverSends(1, MSG_BIND_ACK, 7, withDevicePart(1));
    serverSends(1, MSG_UNBIND_ACK, 7, le32(0));
    allHandled();
    const std::vector<BindAckEvent> results = recorder.payloads<BindAckEvent>(EVT_BIND_ACK);
    ASSERT_TRUE(hasAddress(results, 7));
    EXPECT_EQ(results[0].result, BindResult::lent);
    EXPECT_TRUE(hasAddress(recorder.payloads<UnbindAckEvent>(EVT_UNBIND_ACK), 7));

    // The driver made later is used from the next answer on.
    driverHandle = &driver;
    serverSends(1, MSG_BIND_ACK, 8, withDevicePart(1));
    allHandled();
    const std::vector<RecordingDriver::Item> forwarded = driver.messages();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].message, message(MSG_BIND_ACK, 8, withDevicePart(1)));
}

TEST_F(DeviceUseLinkTest, UnbindAnswers) {
    connect(1);
    const int32_t statuses[] = {-1, 0, 2, -5, 7};
    ask(1, {201, 202, 203, 204, 205}, EVT_PERFORM_STOP_USING_DEVICE);
    uint32_t address = 200;
    for (int32_t status : statuses) serverSends(1, MSG_UNBIND_ACK, ++address, le32(status));
    // Lent, then taken back by the server: the driver detaches it.
    ask(1, {206});
    serverSends(1, MSG_BIND_ACK, 206, withDevicePart(1));
    serverSends(1, MSG_UNBIND_ACK, 206, le32(2));
    // Too short to hold a status: nothing comes of them.
    serverSends(1, MSG_UNBIND_ACK, 300, {1, 0});
    serverSends(1, MSG_BIND_ACK, 301, {});
    allHandled();

    const std::vector<UnbindAckEvent> results = recorder.payloads<UnbindAckEvent>(EVT_UNBIND_ACK);
    std::vector<std::pair<uint32_t, UnbindResult>> seen;
    for (const UnbindAckEvent& r : results) {
        EXPECT_EQ(r.connectionId, 1);
        seen.emplace_back(r.address, r.result);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, UnbindResult>>{{202, UnbindResult::released},
                                                                    {203, UnbindResult::takenAway},
                                                                    {205, UnbindResult::released},
                                                                    {206, UnbindResult::takenAway}}));

    // Each failure shows the message once and tells the driver nothing.
    const std::vector<MessageBoxEvent> boxes = recorder.payloads<MessageBoxEvent>(EVT_SHOW_COALESCABLE_MESSAGE);
    ASSERT_EQ(boxes.size(), 2u);
    for (const MessageBoxEvent& box : boxes) {
        EXPECT_EQ(box.text, "There was an error unsharing this device");
        EXPECT_EQ(box.style, 516);
    }
    // Only the device the driver attached is detached, by its address alone.
    EXPECT_EQ(forwarded(), (std::vector<std::vector<uint8_t>>{message(MSG_BIND_ACK, 206, withDevicePart(1))}));
    const std::vector<RecordingDriver::Order> orders = driver.orderCalls();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[1].order, DriverOrder::detach);
    EXPECT_EQ(orders[1].address, 206u);
    EXPECT_FALSE(hasAddress(recorder.payloads<BindAckEvent>(EVT_BIND_ACK), 301));
    // Only the two releases that failed are still open.
    EXPECT_NE(records.find(1, 201), nullptr);
    EXPECT_NE(records.find(1, 204), nullptr);
    EXPECT_EQ(records.recordCount(), 2u);
}

// Each request goes to the server of its own connection only; the other
// connections' handlers see the event too.
TEST_F(DeviceUseLinkTest, UseAndStopRequestsGoToTheirServer) {
    connect(1);
    connect(2);  // the server's connection 2
    QualifiedAddressPayload use;
    use.connectionId = 2;
    use.address = 42;
    EXPECT_TRUE(passedOn(EVT_PERFORM_USE_DEVICE, use));
    QualifiedAddressPayload stop;
    stop.connectionId = 1;
    stop.address = 43;
    EXPECT_TRUE(passedOn(EVT_PERFORM_STOP_USING_DEVICE, stop));
    QualifiedAddressPayload nobody;
    nobody.connectionId = 9;
    nobody.address = 44;
    EXPECT_TRUE(passedOn(EVT_PERFORM_USE_DEVICE, nobody));
    EXPECT_TRUE(passedOn(EVT_PERFORM_STOP_USING_DEVICE, nobody));

    ASSERT_TRUE(waitReceived(MSG_USE_DEVICE, 1));
    ASSERT_TRUE(waitReceived(MSG_STOP_USING_DEVICE, 1));
    // Both connections answer a ping after everything queued before it.
    for (int conn : {1, 2}) {
        const size_t replies = received(MSG_SERVER_PING_REPLY).size();
        ASSERT_TRUE(server.command("server_ping " + std::to_string(conn)));
        ASSERT_TRUE(waitReceived(MSG_SERVER_PING_REPLY, replies + 1));
    }
    const std::vector<TestServer::Frame> uses = received(MSG_USE_DEVICE);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].conn, 2);
    EXPECT_EQ(uses[0].address(), 42u);
    EXPECT_EQ(uses[0].message.size(), 33u);
    EXPECT_EQ(uses[0].payloadLength(), 0u);
    const std::vector<TestServer::Frame> stops = received(MSG_STOP_USING_DEVICE);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].conn, 1);
    EXPECT_EQ(stops[0].address(), 43u);
    EXPECT_EQ(stops[0].message.size(), 33u);
    // A release is the server's business: the driver hears of it only
    // through the records.
    EXPECT_TRUE(driver.orderCalls().empty());
}

TEST_F(DeviceUseLinkTest, PasswordRequestsCarryTheDigestAndThePrefix) {
    connect(1);
    connect(2);
    struct Case {
        const char* text;  // UTF-8
        const char* digest;
        std::string prefix;
    };
    const Case cases[] = {
        {"secret", "5ebe2294ecd0e0f08eab7690d2a6ee69", ""},
        {"abcd\\pw", "8fe4c11451281c094a6578e6ddbf5eed", "abcd"},
        {"", "d41d8cd98f00b204e9800998ecf8427e", ""},
        {"ab\\c\\d", "9fa1f280a48e5bc4bcd32e436b2d71c8", "ab"},  // MD5 of "c\d"
        {"\\pw", "8fe4c11451281c094a6578e6ddbf5eed", ""},
        {"pf\\p\xc3\xa4ss", "9cb017269b4d82e205ab28e304372ea6", "pf"},  // MD5 of the UTF-8 bytes
        {"\xc3\xa9\\pw", "8fe4c11451281c094a6578e6ddbf5eed", "\xc3\xa9"},
    };
    uint32_t address = 500;
    for (const Case& c : cases) {
        AddressConnIdStringPayload request;
        request.connectionId = 1;
        request.address = ++address;
        request.string = wxString::FromUTF8(c.text);
        // Passed on: the use records note it as asked.
        EXPECT_TRUE(passedOn(EVT_USE_DEVICE_WITH_PASSWORD, request)) << c.text;
        const UseRecords::Record* asked = records.find(1, address);
        ASSERT_NE(asked, nullptr) << c.text;
        EXPECT_EQ(asked->stage, UseRecords::Stage::asked);
    }
    AddressConnIdStringPayload elsewhere;
    elsewhere.connectionId = 9;
    elsewhere.address = 599;
    elsewhere.string = "x";
    EXPECT_TRUE(passedOn(EVT_USE_DEVICE_WITH_PASSWORD, elsewhere));

    ASSERT_TRUE(waitReceived(MSG_USE_DEVICE_WITH_PASSWORD, std::size(cases)));
    const size_t replies = received(MSG_SERVER_PING_REPLY).size();
    ASSERT_TRUE(server.command("server_ping 1"));
    ASSERT_TRUE(waitReceived(MSG_SERVER_PING_REPLY, replies + 1));
    const std::vector<TestServer::Frame> sent = received(MSG_USE_DEVICE_WITH_PASSWORD);
    ASSERT_EQ(sent.size(), std::size(cases));
    address = 500;
    for (size_t i = 0; i < sent.size(); ++i) {
        const Case& c = cases[i];
        const TestServer::Frame& f = sent[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f.conn, 1);
        EXPECT_EQ(f.address(), ++address);
        EXPECT_EQ(f.payloadLength(), 32u + c.prefix.size());
        ASSERT_EQ(f.message.size(), 33u + 32u + c.prefix.size());
        EXPECT_EQ(std::string(f.message.begin() + 33, f.message.begin() + 65), c.digest);
        EXPECT_EQ(std::string(f.message.begin() + 65, f.message.end()), c.prefix);
    }
}

// Answers nobody asked for change nothing here: no event for the
// application (hooks, queued uses, waits), nothing for the driver. A device
// lent that way goes back at once, unless this client holds it; an answer
// is taken once; unbind answers about devices this client does not hold
// are logged once.
TEST_F(DeviceUseLinkTest, UnaskedAnswersChangeNothing) {
    testapp::LogCapture log;
    connect(1);
    connect(2);
    const int32_t statuses[] = {1, -1, -6, -7, -8, -9, 0, 2};
    uint32_t address = 600;
    for (int32_t status : statuses) serverSends(1, MSG_BIND_ACK, ++address, withDevicePart(status));
    // Asked on the other connection: not an answer to this one.
    ask(2, {620});
    serverSends(1, MSG_BIND_ACK, 620, withDevicePart(1));
    // Held (asked and lent), then lent again unasked: kept, not given back.
    ask(1, {630});
    serverSends(1, MSG_BIND_ACK, 630, withDevicePart(1));
    serverSends(1, MSG_BIND_ACK, 630, withDevicePart(1));
    // Asked once, answered twice: the second answer is unasked.
    ask(1, {640});
    serverSends(1, MSG_BIND_ACK, 640, withDevicePart(-9));
    serverSends(1, MSG_BIND_ACK, 640, withDevicePart(-6));
    for (int32_t status : {2, 0, -1}) serverSends(1, MSG_UNBIND_ACK, 650, le32(status));
    serverSends(1, MSG_UNBIND_ACK, 651, le32(2));
    allHandled();

    std::vector<std::pair<uint32_t, BindResult>> results;
    for (const BindAckEvent& r : recorder.payloads<BindAckEvent>(EVT_BIND_ACK))
        if (r.address < 0xFFFF0000) results.emplace_back(r.address, r.result);
    EXPECT_EQ(results,
              (std::vector<std::pair<uint32_t, BindResult>>{{630, BindResult::lent}, {640, BindResult::alreadyInUse}}));
    EXPECT_TRUE(recorder.payloads<QualifiedAddressPayload>(EVT_BIND_QUEUED).empty());
    EXPECT_TRUE(recorder.payloads<UnbindAckEvent>(EVT_UNBIND_ACK).empty());
    EXPECT_TRUE(recorder.payloads<MessageBoxEvent>(EVT_SHOW_COALESCABLE_MESSAGE).empty());
    EXPECT_EQ(forwarded(), (std::vector<std::vector<uint8_t>>{message(MSG_BIND_ACK, 630, withDevicePart(1))}));

    // The two unasked lends of devices this client does not hold go back.
    ASSERT_TRUE(waitReceived(MSG_STOP_USING_DEVICE, 2));
    const size_t replies = received(MSG_SERVER_PING_REPLY).size();
    ASSERT_TRUE(server.command("server_ping 1"));
    ASSERT_TRUE(waitReceived(MSG_SERVER_PING_REPLY, replies + 1));
    std::vector<uint32_t> givenBack;
    for (const TestServer::Frame& f : received(MSG_STOP_USING_DEVICE)) givenBack.push_back(f.address());
    EXPECT_EQ(givenBack, (std::vector<uint32_t>{601, 620}));

    EXPECT_EQ(log.count("unbind answer for device"), 1);
    EXPECT_EQ(log.count("unasked bind answer"), 1);  // then counted
}

// A server that lends what nobody asked for, over and over: one log line, and
// each address goes back once until the server announces it again.
TEST_F(DeviceUseLinkTest, UnaskedLendsAreGivenBackOncePerAnnouncement) {
    testapp::LogCapture log;
    connect(1);
    constexpr int repeats = 300;
    for (int i = 0; i < repeats; ++i) {
        serverSends(1, MSG_BIND_ACK, 700, withDevicePart(1));
        serverSends(1, MSG_BIND_ACK, 701 + i % 3, withDevicePart(1));
    }
    allHandled();
    std::vector<uint32_t> givenBack;
    for (const TestServer::Frame& f : received(MSG_STOP_USING_DEVICE)) givenBack.push_back(f.address());
    std::sort(givenBack.begin(), givenBack.end());
    EXPECT_EQ(givenBack, (std::vector<uint32_t>{700, 701, 702, 703}));
    EXPECT_EQ(log.count("unasked bind answer"), 1);
    EXPECT_TRUE(forwarded().empty());

    // Announced again: its next unasked lend goes back once more.
    DeviceEvent announced;
    announced.connectionId = 1;
    announced.address = 700;
    announced.state = 1;
    bus::post(EVT_DEVICE_EVENT, announced);
    for (int i = 0; i < 3; ++i) serverSends(1, MSG_BIND_ACK, 700, withDevicePart(1));
    allHandled();
    ASSERT_TRUE(waitReceived(MSG_STOP_USING_DEVICE, 5));
    const size_t replies = received(MSG_SERVER_PING_REPLY).size();
    ASSERT_TRUE(server.command("server_ping 1"));
    ASSERT_TRUE(waitReceived(MSG_SERVER_PING_REPLY, replies + 1));
    EXPECT_EQ(received(MSG_STOP_USING_DEVICE).size(), 5u);
    EXPECT_EQ(log.count("unasked bind answer"), 1);
}

// A use the server queues is queued once, however often the server says so;
// its lend, when it comes, is taken.
TEST_F(DeviceUseLinkTest, RepeatedQueuedAnswersQueueOnce) {
    connect(1);
    ask(1, {720});
    for (int i = 0; i < 50; ++i) serverSends(1, MSG_BIND_ACK, 720, le32(-6));
    serverSends(1, MSG_BIND_ACK, 720, withDevicePart(1));
    allHandled();
    EXPECT_EQ(recorder.payloads<QualifiedAddressPayload>(EVT_BIND_QUEUED).size(), 1u);
    EXPECT_EQ(forwarded(), (std::vector<std::vector<uint8_t>>{message(MSG_BIND_ACK, 720, withDevicePart(1))}));
    EXPECT_TRUE(received(MSG_STOP_USING_DEVICE).empty());
}

// The readers of this process's connections that are still running.
size_t runningReaders() {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        n += std::getline(comm, name) && name == "kx-conn-read";
    }
    return n;
}

// A lend that comes just before the server ends the stream, and that the
// main thread has not taken when the stream ends, is not taken: nothing
// reaches the driver and no use is reported lent. The connection closes at
// once, long before its ping time-out.
TEST_F(DeviceUseLinkTest, LendThatComesWithTheStreamsEndIsNotTaken) {
    temp->settings().writeInt("/Transport/PingTimeout", 1200);
    const char* const ends[] = {"close", "shutdown", "reset"};
    uint16_t id = 0;
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        connect(++id);  // the server numbers its connections the same way
        ask(id, {500});
        const size_t readers = runningReaders();
        // The main thread handles nothing from here until the stream has ended.
        serverSends(id, MSG_BIND_ACK, 500, withDevicePart(1));
        ASSERT_TRUE(server.command(std::string(end) + " " + std::to_string(id)));
        ASSERT_TRUE(kxtest::waitUntil([&] { return runningReaders() < readers; }, kWait));
        EXPECT_TRUE(recorder.waitFor<ConnectionEvent>(
            EVT_CONNECTION_STATE,
            [&](const ConnectionEvent& e) { return e.connectionId == id && e.state == CONNECTION_STATE_CLOSED; },
            kWait));
        ASSERT_TRUE(testapp::settle());
        EXPECT_TRUE(forwarded().empty());
        EXPECT_FALSE(hasAddress(recorder.payloads<BindAckEvent>(EVT_BIND_ACK), 500));
    }
}

}  // namespace
