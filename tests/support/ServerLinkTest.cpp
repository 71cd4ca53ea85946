/*
 * Implements the loopback fixture and the byte builders for server messages. SetUp settles the
 * shared test application, makes fresh settings, and wires the use records to a ConnectionRequests
 * that reaches connections through this fixture's withHandler and untilTaken. connect adds a
 * connection to the scripted server and blocks until it reports state 3. TearDown closes each
 * connection and waits for its state 8, then unwinds the wiring in the reverse of SetUp's order.
 */
#include "support/ServerLinkTest.h"

#include <chrono>
#include <utility>

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "link/TcpStream.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace kxtest {

namespace {
// One bound for every wait on a connection state event, on open and on close alike.
constexpr auto kWait = 20s;
}

// Example: le32(0x12345678) gives {0x78, 0x56, 0x34, 0x12}.
std::vector<uint8_t> le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// The header is 33 bytes: type at 0, bytes 1 to 24 left zero, the address little-endian at 25 to
// 28, the payload length at 29 to 32. Example: message(7, 0x01020304, {0xAA}) is 34 bytes, with 04
// 03 02 01 at 25, 01 00 00 00 at 29 and 0xAA at 33.
std::vector<uint8_t> message(uint8_t type, uint32_t address, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(33, 0);
    m[0] = type;
    for (int i = 0; i < 4; ++i) {
        m[25 + i] = static_cast<uint8_t>(address >> (8 * i));
        m[29 + i] = static_cast<uint8_t>(payload.size() >> (8 * i));
    }
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

ServerLinkTest::ServerLinkTest(const char* appName, std::vector<int> recordedIds)
    : recorder(std::move(recordedIds)), appName(appName) {}

void ServerLinkTest::SetUp() {
    ASSERT_TRUE(testapp::settle());  // what earlier tests left queued is not ours
    recorder.clear();
    temp.emplace(appName);
    // Each Connection receives the address of this atomic, which points at the recording driver
    // for the whole test.
    driverHandle = &driver;
    records.bindHandlers(testapp::bus(), true);
    requests.emplace(testapp::bus(), *this);
    // records keeps a pointer into requests, so TearDown clears that link before requests is
    // destroyed.
    records.setLink(&*requests);
}

bool ServerLinkTest::withHandler(uint16_t id, const std::function<void(ProtocolHandler&)>& request) {
    for (auto& c : connections) {
        // Only the first connection with this id that has a handler runs the request; a matching
        // connection without a handler lets the search go on.
        ProtocolHandler* handler = c->connectionId == id ? c->requestHandler() : nullptr;
        if (handler) request(*handler);
        if (handler) return true;
    }
    return false;
}

// Offers the request to each connection's handler in order and stops at the first that returns
// true; connections without a handler are skipped.
bool ServerLinkTest::untilTaken(const std::function<bool(ProtocolHandler&)>& request) {
    for (auto& c : connections)
        if (ProtocolHandler* handler = c->requestHandler())
            if (request(*handler)) return true;
    return false;
}

void ServerLinkTest::TearDown() {
    for (auto& c : connections) {
        const uint16_t id = c->connectionId;
        // Each close is confirmed by its state event before the connection object is destroyed, so
        // no connection is torn down while it is still closing.
        bus::postExtraLong(EVT_CLOSE_CONNECTION, id);
        EXPECT_TRUE(recorder.waitFor<ConnectionEvent>(
            EVT_CONNECTION_STATE, [&](const ConnectionEvent& e) { return e.connectionId == id && e.state == 8; },
            kWait));
        c.reset();
    }
    connections.clear();
    // Undoes SetUp in reverse: unlink records, drop requests, unbind the handlers, and only then
    // remove the settings directory the connections used.
    records.setLink(nullptr);
    requests.reset();
    records.bindHandlers(testapp::bus(), false);
    temp.reset();
}

void ServerLinkTest::startServer(const std::string& scenario) {
    TestServer::Options o;
    o.scenarioJson = scenario;
    ASSERT_TRUE(server.start(o)) << server.error();
}

void ServerLinkTest::connect(uint16_t id) {
    // The framing targets the scripted server's announced port on loopback.
    auto framing = makeTcpFraming(-1, &temp->settings(), "127.0.0.1", server.port(), false);
    connections.push_back(
        std::make_unique<Connection>(temp->settings(), testapp::bus(), id, std::move(framing), "key", &driverHandle));
    connections.back()->startConnect();
    ASSERT_TRUE(recorder.waitFor<ConnectionEvent>(
        EVT_CONNECTION_STATE, [&](const ConnectionEvent& e) { return e.connectionId == id && e.state == 3; }, kWait))
        << server.stderrText();
}

// Example: serverSends(1, 5, 7, {0x0a, 0xff}) sends "message 1 5 7 0aff"; an empty payload leaves
// the hex argument out.
void ServerLinkTest::serverSends(int conn, uint8_t type, uint32_t address, const std::vector<uint8_t>& payload) {
    ASSERT_TRUE(server.command("message " + std::to_string(conn) + " " + std::to_string(type) + " " +
                               std::to_string(address) + (payload.empty() ? "" : " " + TestServer::toHex(payload))));
}

}  // namespace kxtest
