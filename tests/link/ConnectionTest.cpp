// A connection against the scripted test server over real loopback TCP:
// login, acknowledgement, pings, frames both ways, device records, failures
// and closing at awkward moments.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <lz4.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/utils.h>
#include "support/ConnectionStates.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/AppPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "link/Connection.h"
#include "link/DirectSend.h"
#include "link/TcpStream.h"
#include "state/DeviceUse.h"
#include "support/DeviceUseHostStub.h"
#include "support/EventRecorder.h"
#include "support/RecordingDriver.h"
#include "support/Resident.h"
#include "support/TempSettings.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"
#include "wire/ServerNotices.h"

using namespace std::chrono_literals;

namespace {

// How long anything that should happen may take on a busy machine.
constexpr auto kWait = 20s;

// The server and device table over the test's settings, kept current from
// the bus as the application keeps it.
struct DeviceTable {
    explicit DeviceTable(Settings& settings)
        : autoUse(settings, table),
          results(settings, host, table, autoUse),
          deviceUse(settings, host, table, autoUse, results, records) {
        testapp::bus()->Bind(wxEVT_THREAD, &DeviceUse::onConnectionState, &deviceUse, EVT_CONNECTION_STATE);
        testapp::bus()->Bind(wxEVT_THREAD, &DeviceUse::onDeviceEvent, &deviceUse, EVT_DEVICE_EVENT);
    }
    ~DeviceTable() {
        testapp::bus()->Unbind(wxEVT_THREAD, &DeviceUse::onConnectionState, &deviceUse, EVT_CONNECTION_STATE);
        testapp::bus()->Unbind(wxEVT_THREAD, &DeviceUse::onDeviceEvent, &deviceUse, EVT_DEVICE_EVENT);
    }
    kxtest::DeviceUseHostStub host;
    ServerTable table;
    AutoUse autoUse;
    BindResults results;
    UseRecords records;
    DeviceUse deviceUse;
};

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());  // what earlier tests left queued is not ours
        recorder.clear();
        temp.emplace("kxconn");
        settings = &temp->settings();
    }
    void TearDown() override {
        for (auto& c : connections) closeAndDelete(c);
        connections.clear();
        temp.reset();
    }

    bool startServer(TestServer& server, const std::string& scenario = "{}") {
        TestServer::Options o;
        o.scenarioJson = scenario;
        return server.start(o) || (ADD_FAILURE() << server.error(), false);
    }

    Connection& connect(const TestServer& server, uint16_t id = 1, int port = 0, ClientDriverRef driver = nullptr) {
        auto framing = makeTcpFraming(-1, settings, "127.0.0.1", port ? port : server.port(), false);
        connections.push_back(
            std::make_unique<Connection>(*settings, testapp::bus(), id, std::move(framing), "key", driver));
        connections.back()->startConnect();
        return *connections.back();
    }

    std::vector<ConnectionEvent> states() const { return recorder.payloads<ConnectionEvent>(EVT_CONNECTION_STATE); }
    std::vector<DeviceEvent> devices() const { return recorder.payloads<DeviceEvent>(EVT_DEVICE_EVENT); }
    bool sawState(uint16_t id, int32_t state) const { return countState(id, state) > 0; }
    int countState(uint16_t id, int32_t state) const {
        int n = 0;
        for (const auto& s : states()) n += s.connectionId == id && s.state == state;
        return n;
    }
    std::optional<ConnectionEvent> last(uint16_t id) const {
        const std::vector<ConnectionEvent> all = states();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->connectionId == id) return *it;
        return std::nullopt;
    }
    bool waitState(uint16_t id, int32_t state) {
        return recorder.waitUntil([&] { return sawState(id, state); }, kWait);
    }
    bool waitLoggedIn(uint16_t id = 1) { return waitState(id, 3); }
    void expectDirectAndQueuedSendersKeepTheirOrder(bool holding);

    void closeAndDelete(std::unique_ptr<Connection>& c) {
        if (!c) return;
        const uint16_t id = c->connectionId;
        bus::postExtraLong(EVT_CLOSE_CONNECTION, id);
        EXPECT_TRUE(waitState(id, CONNECTION_STATE_CLOSED)) << "connection " << id << " did not close";
        c.reset();
    }

    // Once the server has the client's answer to a ping it sent now, the
    // client has dealt with everything the server sent before it: one
    // thread takes the server's messages in order, and what it queues for
    // the server leaves in order too.
    void roundTrip(TestServer& server) {
        const auto replies = [](const std::vector<TestServer::Frame>& frames) {
            std::size_t n = 0;
            for (const auto& f : frames) n += f.type == MSG_SERVER_PING_REPLY;
            return n;
        };
        const std::size_t before = replies(server.frames());
        ASSERT_TRUE(server.command("server_ping 1"));
        ASSERT_TRUE(server.waitForFrames([&](const auto& frames) { return replies(frames) > before; }, kWait));
        ASSERT_TRUE(testapp::settle());
    }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    kxtest::EventRecorder recorder{{EVT_CONNECTION_STATE, EVT_DEVICE_EVENT}};
    testapp::LogCapture logs;
    std::vector<std::unique_ptr<Connection>> connections;
};

std::string textAt(const std::vector<uint8_t>& m, size_t offset, size_t width) {
    std::string s(reinterpret_cast<const char*>(m.data() + offset), width);
    return s.substr(0, s.find('\0'));
}

// The names of this process's threads now, and those of its connections.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

std::multiset<std::string> connectionThreads() {
    std::multiset<std::string> names;
    for (const std::string& name : threadNames())
        if (name.rfind("kx-conn-", 0) == 0) names.insert(name);
    return names;
}

std::string joined(const std::multiset<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

TEST_F(ConnectionTest, LoggedInConnectionRunsATransmitAReaderAndOneConsumerThread) {
    // One consumer takes pings, the login and the protocol handler's
    // messages alike; the connect thread is over once the connection is in.
    // The threads of an earlier test's close may still be ending.
    ASSERT_TRUE(kxtest::waitUntil([] { return connectionThreads().empty(); }, kWait)) << joined(connectionThreads());
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"devices": [{"address": 1, "state": 1}]})"));
    const size_t before = threadNames().size();
    connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(recorder.waitForCount(EVT_DEVICE_EVENT, 1, kWait));
    const std::multiset<std::string> running{"kx-conn-consume", "kx-conn-read", "kx-conn-tx"};
    // A sanitizer's runtime may start a thread of its own meanwhile: the
    // count is checked only without one.
    const auto settled = [&] {
        return connectionThreads() == running && (KX_TEST_SANITIZED || threadNames().size() == before + 3);
    };
    EXPECT_TRUE(kxtest::waitUntil(settled, kWait))
        << joined(threadNames()) << "(" << threadNames().size() << " threads, " << before << " before)";
    closeAndDelete(connections.back());
    connections.clear();
    EXPECT_TRUE(kxtest::waitUntil([] { return connectionThreads().empty(); }, kWait)) << joined(connectionThreads());
}

TEST_F(ConnectionTest, LoginBytesAcknowledgementAndProtocolReady) {
    settings->writeString("/General/ClientId", "  bench tester  ");
    TestServer server;
    ASSERT_TRUE(startServer(server));
    connect(server);
    ASSERT_TRUE(waitLoggedIn()) << server.stderrText();

    const auto login = server.waitForFrame(1, MSG_LOGIN, kWait);
    ASSERT_TRUE(login);
    const std::vector<uint8_t>& m = login->message;
    ASSERT_EQ(m.size(), 165u);
    EXPECT_FALSE(login->compressed);
    EXPECT_EQ(login->payloadLength(), 132u);
    for (size_t i = 1; i < 29; ++i) EXPECT_EQ(m[i], 0) << "header byte " << i;
    EXPECT_EQ(textAt(m, 33, 64), "bench tester");
    std::string host = std::string(wxGetHostName().utf8_str()).substr(0, 63);
    EXPECT_EQ(textAt(m, 97, 64), host);
    EXPECT_EQ(m[161], 6);
    EXPECT_EQ(m[162], 0);
    EXPECT_EQ(m[163], 2);
    EXPECT_EQ(m[164], 0);
    // The frame on the wire: raw body right after the 8-byte header.
    ASSERT_EQ(login->frame.size(), 8u + 165u);
    EXPECT_EQ(login->frame[0] | login->frame[1] | login->frame[2] | login->frame[3], 0);
    EXPECT_EQ(login->frame[4], 165);

    const auto ready = server.waitForFrame(1, MSG_PROTOCOL_READY, kWait);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->message.size(), 33u);

    // States: connecting, connected, logged in; the server's identity taken.
    const std::vector<ConnectionEvent> seen = states();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].state, CONNECTION_STATE_CONNECTING);
    EXPECT_EQ(seen[1].state, CONNECTION_STATE_CONNECTED);
    const ConnectionEvent& in = seen[2];
    EXPECT_EQ(in.state, 3);
    EXPECT_EQ(in.serverName, "kxserver");
    EXPECT_EQ(in.serverSerial, "KXS-TEST-0001");
    EXPECT_EQ(in.hostname, "kxserver-host");
    EXPECT_EQ(in.interfaceName, "lo");
    EXPECT_EQ(in.serverMajor, 5);
    EXPECT_EQ(in.serverMinor, 2);
    EXPECT_EQ(in.serverRevision, 1);
    EXPECT_EQ(in.uuid[0], 0x5a);
    EXPECT_EQ(in.host, "127.0.0.1");
    EXPECT_EQ(in.port, server.port());
    EXPECT_GT(in.connectedTime, 0);
    EXPECT_EQ(connections[0]->getFraming().peerAddressText(), "127.0.0.1");
}

TEST_F(ConnectionTest, ClientIdWithoutConfiguration) {
    struct Case {
        const char* configured;
        const char* sudoUser;
        std::string expected;
    };
    const std::string longId(70, 'x');
    const std::string accented = std::string(62, 'a') + "\xc3\xa9";  // the two-byte character would straddle 63
    const Case cases[] = {
        {"", "alice", "alice (alice)"},
        {"", nullptr, std::string((wxGetUserName() + " (" + wxGetUserId() + ")").utf8_str()).substr(0, 63)},
        {longId.c_str(), nullptr, std::string(63, 'x')},
        {accented.c_str(), nullptr, std::string(62, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        settings->writeString("/General/ClientId", wxString::FromUTF8(c.configured));
        if (c.sudoUser)
            setenv("SUDO_USER", c.sudoUser, 1);
        else
            unsetenv("SUDO_USER");
        TestServer server;
        ASSERT_TRUE(startServer(server));
        Connection& conn = connect(server);
        const auto login = server.waitForFrame(1, MSG_LOGIN, kWait);
        ASSERT_TRUE(login);
        EXPECT_EQ(textAt(login->message, 33, 64), c.expected);
        ASSERT_TRUE(waitLoggedIn(conn.connectionId));
        closeAndDelete(connections.back());
        connections.clear();
        recorder.clear();
    }
    unsetenv("SUDO_USER");
}

TEST_F(ConnectionTest, AcknowledgementOptionalBlocksByLength) {
    struct Case {
        int payloadLength;
        bool remoteAdmin, hostname, interfaceName, tetherly, pin, uasp;
    };
    const Case cases[] = {
        {187, false, false, false, false, false, false}, {188, true, false, false, false, false, false},
        {443, true, false, false, false, false, false},  {444, true, true, false, false, false, false},
        {699, true, true, false, false, false, false},   {700, true, true, true, false, false, false},
        {718, true, true, true, true, false, false},     {723, true, true, true, true, true, false},
        {724, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloadLength);
        TestServer server;
        ASSERT_TRUE(startServer(server, R"({"login_ack": {"payload_length": )" + std::to_string(c.payloadLength) +
                                            R"(, "remote_admin": 1, "rendezvous_available": 1, "rendezvous_enabled": 1,
               "rendezvous_id": "0102030405060708090a0b0c0d0e0f10", "rendezvous_pin": "a1b2c3d4",
               "rendezvous_authorized": 7, "uasp": 1}})"));
        Connection& conn = connect(server);
        ASSERT_TRUE(waitLoggedIn());
        const ConnectionEvent e = last(1).value_or(ConnectionEvent());
        EXPECT_EQ(e.serverSerial, "KXS-TEST-0001");
        EXPECT_EQ(e.remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(e.hostname == "kxserver-host", c.hostname);
        EXPECT_EQ(e.interfaceName == "lo", c.interfaceName);
        EXPECT_EQ(e.tetherlyAvailable && e.tetherlyEnabled && e.tetherlyId[15] == 0x10, c.tetherly);
        EXPECT_EQ(e.tetherlyPin[0] == 0xa1 && e.tetherlyAuthorized == 7, c.pin);
        EXPECT_EQ(conn.serverInfo().uaspSupported, c.uasp);
        closeAndDelete(connections.back());
        connections.clear();
        recorder.clear();
    }
}

TEST_F(ConnectionTest, RefusedOrShortAcknowledgementLeavesConnectionNotLoggedIn) {
    struct Case {
        std::string scenario;
        const char* log;
    };
    const Case cases[] = {
        {R"({"login_ack": {"protocol_version": 7}})",
         "Protocol version 7 is not handled. You need to upgrade your client AND server."},
        {R"({"login_ack": {"payload_length": 186}})", "shorter than its 187-byte layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        TestServer server;
        ASSERT_TRUE(startServer(server, c.scenario));
        Connection& conn = connect(server);
        ASSERT_TRUE(testapp::pumpUntil([&] { return logs.contains(c.log); }, kWait));
        ASSERT_NO_FATAL_FAILURE(roundTrip(server));
        EXPECT_EQ(conn.currentState(), CONNECTION_STATE_CONNECTED);
        EXPECT_FALSE(sawState(1, 3));
        EXPECT_FALSE(server.waitForFrame(1, MSG_PROTOCOL_READY, 0ms));
        closeAndDelete(connections.back());
        connections.clear();
        recorder.clear();
    }
}

TEST_F(ConnectionTest, SecondAcknowledgementIsNotHandledAgain) {
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"login_ack": {"count": 2}})"));
    connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_NO_FATAL_FAILURE(roundTrip(server));  // the second acknowledgement came before its ping
    int ready = 0;
    for (const auto& f : server.frames()) ready += f.type == MSG_PROTOCOL_READY;
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(countState(1, 3), 1);
}

TEST_F(ConnectionTest, CompressionFollowsTheLimit) {
    struct Case {
        int limit;
        bool compressed;
    };
    for (const Case c : {Case{384, false}, Case{164, true}, Case{165, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.limit);
        settings->writeInt("/Transport/CompressionLimit", c.limit);
        TestServer server;
        ASSERT_TRUE(startServer(server));
        connect(server);
        const auto login = server.waitForFrame(1, MSG_LOGIN, kWait);
        ASSERT_TRUE(login);
        EXPECT_EQ(login->compressed, c.compressed);
        EXPECT_EQ(login->message.size(), 165u);
        if (c.compressed) {
            // Decode the wire body independently.
            std::vector<char> out(165);
            const uint32_t packed = login->frame[0] | login->frame[1] << 8;
            ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(login->frame.data() + 8), out.data(),
                                          static_cast<int>(packed), 165),
                      165);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), login->message);
        }
        ASSERT_TRUE(waitLoggedIn());
        closeAndDelete(connections.back());
        connections.clear();
        recorder.clear();
    }
}

TEST_F(ConnectionTest, DeviceRecordsArriveRawAndCompressed) {
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"devices": [
        {"address": 7, "vendor_id": 4660, "product_id": 22136, "vendor": "Acme", "product": "Widget",
         "state": 3, "serial": "SN-1", "bound_time": "12:00"},
        {"address": 9, "payload_length": 226, "state": 1}]})"));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(recorder.waitForCount(EVT_DEVICE_EVENT, 2, kWait));
    const std::vector<DeviceEvent> announced = devices();
    const DeviceEvent& full = announced[0];
    EXPECT_EQ(full.address, 7u);
    EXPECT_EQ(full.idVendor, 4660);
    EXPECT_EQ(full.idProduct, 22136);
    EXPECT_EQ(full.vendor, "Acme");
    EXPECT_EQ(full.product, "Widget");
    EXPECT_EQ(full.state, 3);
    EXPECT_EQ(full.deviceSerial, "SN-1");
    EXPECT_EQ(full.boundTime, "12:00");
    EXPECT_EQ(full.connectionId, conn.connectionId);
    EXPECT_EQ(full.serverSerial, "KXS-TEST-0001");
    EXPECT_EQ(full.serverName, "kxserver");
    EXPECT_EQ(full.serverInterfaceName, "lo");
    EXPECT_EQ(full.connectionUuid[0], 0x5a);
    EXPECT_EQ(announced[1].address, 9u);
    EXPECT_TRUE(announced[1].deviceSerial.empty());

    // The full record (604 bytes) came compressed, the short one raw.
    int compressed = 0, raw = 0;
    for (const auto& e : server.events())
        if (e.name == "sent" && e.field("type") == "16") (e.field("compressed") == "true" ? compressed : raw)++;
    EXPECT_EQ(compressed, 1);
    EXPECT_EQ(raw, 1);

    // A record shorter than its base layout is dropped with a record.
    ASSERT_TRUE(server.command(R"(send_device 1 {"address": 11, "payload_length": 100})"));
    ASSERT_TRUE(testapp::pumpUntil([&] { return logs.contains("device record of 100 bytes"); }, kWait));
    ASSERT_NO_FATAL_FAILURE(roundTrip(server));
    EXPECT_EQ(recorder.count(EVT_DEVICE_EVENT), 2u);
}

TEST_F(ConnectionTest, PingsAndServerPings) {
    settings->writeInt("/Transport/PingInterval", 0);  // counts as one second
    TestServer server;
    ASSERT_TRUE(startServer(server));
    connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.waitForFrames(
        [](const std::vector<TestServer::Frame>& frames) {
            int pings = 0;
            for (const auto& f : frames) pings += f.type == MSG_PING;
            return pings >= 3;
        },
        kWait));
    for (const auto& f : server.frames()) {
        if (f.type == MSG_PING) {
            EXPECT_EQ(f.message.size(), 33u);
        }
    }

    ASSERT_TRUE(server.command("server_ping 1"));
    const auto reply = server.waitForFrame(1, MSG_SERVER_PING_REPLY, kWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->message.size(), 37u);
    EXPECT_EQ(reply->payloadLength(), 4u);
    // The client's clock when it answered: at most the wait before now.
    EXPECT_NEAR(static_cast<double>(reply->u32At(33)), static_cast<double>(time(nullptr)),
                static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(kxtest::scaled(kWait)).count()));
}

TEST_F(ConnectionTest, SilentServerIsClosedByThePingTimeout) {
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 2);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command("silent 1"));
    ASSERT_TRUE(waitState(conn.connectionId, CONNECTION_STATE_CLOSED));
    EXPECT_TRUE(logs.contains("Server ping timeout, shutting down connection 1..."));
}

TEST_F(ConnectionTest, PingTimeOutComesWhileMessagesKeepBeingQueued) {
    // The transmit thread keeps the ping time: messages that keep coming
    // well within the ping interval must not push the next ping back.
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 2);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command("silent 1"));
    std::atomic<bool> stop{false};
    // Each ping goes once the server has received the one before: a steady
    // stream, paced by the link itself rather than by a clock.
    std::thread feeder([&] {
        size_t received = 0;
        for (int sent = 0; sent < 100000 && !stop.load(); ++sent) {
            if (MessageBuffer m = allocMessage(MSG_PING, 0)) conn.queueMessage(std::move(m));
            const bool moved = server.waitForFrames(
                [&](const std::vector<TestServer::Frame>& frames) {
                    if (stop.load()) return true;
                    const size_t pings =
                        static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const TestServer::Frame& f) {
                            return f.conn == 1 && f.type == MSG_PING;
                        }));
                    if (pings <= received) return false;
                    received = pings;
                    return true;
                },
                kWait);
            if (!moved) return;
        }
    });
    const bool closed = waitState(conn.connectionId, CONNECTION_STATE_CLOSED);
    stop = true;
    feeder.join();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(logs.contains("Server ping timeout, shutting down connection 1..."));
    EXPECT_FALSE(logs.contains("Send queue over"));
}

TEST_F(ConnectionTest, PeerThatKeepsTalkingButNeverLogsInIsClosed) {
    // It keeps pinging, which keeps the ping time-out away; the login has
    // three ping time-outs. The time-out is long enough that a slow machine
    // leaves no gap of that length between the peer's pings.
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 3);
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"login_ack": {"count": 0}})"));
    Connection& conn = connect(server);
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
        server.command("server_ping 1");
        closed = recorder.waitUntil([&] { return sawState(conn.connectionId, CONNECTION_STATE_CLOSED); },
                                    std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(closed);
    EXPECT_TRUE(logs.contains("No login within 9 s, shutting down connection 1..."));
    EXPECT_FALSE(logs.contains("Server ping timeout"));
}

TEST_F(ConnectionTest, BrokenStreamsEndTheReaderAndTheConnection) {
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 2);
    struct Case {
        std::string command;
        const char* log;
    };
    const Case cases[] = {
        {"raw 1 0100200301002003", "Data stream corruption, compressedSize=52428801, uncompressedSize=52428801"},
        {"raw 1 0000000001002003", "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"raw 1 0a00000040000000ffffffffffffffffffffff", "Message decompression error (64:10:"},
        {"raw 1 0000000010000000" + std::string(32, '0'),
         "Data stream corruption, compressedSize=0, uncompressedSize=16"},
        // header announces 100 payload bytes, the frame holds 33 + 4
        {"raw 1 0000000025000000"
         "10" +
             std::string(56, '0') + "64000000" + "00000000",
         "Data stream corruption, compressedSize=0, uncompressedSize=37"},
        {"close 1", "Connection 1 remotely disconnected gracefully (rx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        TestServer server;
        ASSERT_TRUE(startServer(server));
        connect(server);
        ASSERT_TRUE(waitLoggedIn());
        ASSERT_TRUE(server.command(c.command));
        EXPECT_TRUE(testapp::pumpUntil([&] { return logs.contains(c.log); }, kWait)) << [&] {
            std::string all;
            for (const wxString& m : logs.messages()) all += m.utf8_string() + "\n";
            return all;
        }();
        EXPECT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
        connections.clear();
        recorder.clear();
    }
}

// However the stream ends, the connection closes then, not at a ping
// time-out (here far beyond the wait).
TEST_F(ConnectionTest, StreamThatEndsClosesTheConnectionAtOnce) {
    settings->writeInt("/Transport/PingTimeout", 1200);
    const char* const ends[] = {
        "close 1",                 // FIN
        "shutdown 1",              // FIN, the server still reads
        "reset 1",                 // RST
        "raw 1 0000000001002003",  // a frame no message fits: the stream is corrupt
    };
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        TestServer server;
        ASSERT_TRUE(startServer(server));
        connect(server);
        ASSERT_TRUE(waitLoggedIn());
        ASSERT_TRUE(server.command(end));
        EXPECT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
        EXPECT_FALSE(logs.contains("Server ping timeout"));
        connections.clear();
        recorder.clear();
    }
}

TEST_F(ConnectionTest, UnreachableServerFailsAndClosesLater) {
    // A port with nothing behind it.
    TestServer server;
    ASSERT_TRUE(startServer(server));
    const int port = server.port();
    server.stop();
    connect(server, 1, port);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    EXPECT_TRUE(sawState(1, CONNECTION_STATE_CONNECTING));
    EXPECT_TRUE(logs.contains(wxString::Format("Could not connect to 127.0.0.1:%d", port)));
    EXPECT_TRUE(last(1).value_or(ConnectionEvent()).error);
}

TEST_F(ConnectionTest, CloseDuringTheWaitAfterAFailedConnectEndsTheWait) {
    // A failed connect asks for its close a few seconds later; a close that
    // comes first ends that wait, and no second request follows.
    kxtest::EventRecorder closes{{EVT_CLOSE_CONNECTION}};
    TestServer server;
    ASSERT_TRUE(startServer(server));
    const int port = server.port();
    server.stop();
    connect(server, 1, port);
    const wxString failure = wxString::Format("Could not connect to 127.0.0.1:%d", port);
    ASSERT_TRUE(testapp::pumpUntil([&] { return logs.contains(failure); }, kWait));
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    connections.clear();  // joins every thread the connection had
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(closes.count(EVT_CLOSE_CONNECTION), 1u);
    EXPECT_EQ(countState(1, CONNECTION_STATE_CLOSED), 1);
}

TEST_F(ConnectionTest, TwoServersAtOnceAndCloseAll) {
    TestServer a, b;
    ASSERT_TRUE(startServer(a, R"({"devices": [{"address": 1}]})"));
    ASSERT_TRUE(startServer(b, R"({"devices": [{"address": 1}], "login_ack": {"serial": "OTHER"}})"));
    connect(a, 1);
    connect(b, 2);
    ASSERT_TRUE(waitLoggedIn(1));
    ASSERT_TRUE(waitLoggedIn(2));
    ASSERT_TRUE(recorder.waitForCount(EVT_DEVICE_EVENT, 2, kWait));
    std::set<std::pair<uint16_t, wxString>> seen;
    for (const auto& d : devices()) seen.insert({d.connectionId, d.serverSerial});
    EXPECT_EQ(seen, (std::set<std::pair<uint16_t, wxString>>{{1, "KXS-TEST-0001"}, {2, "OTHER"}}));

    bus::postExtraLong(EVT_CLOSE_CONNECTION, -1);
    EXPECT_TRUE(recorder.waitUntil(
        [&] { return sawState(1, CONNECTION_STATE_CLOSED) && sawState(2, CONNECTION_STATE_CLOSED); }, kWait));
    // Repeated close requests change nothing: once they are handled and
    // the connections deleted (which joins whatever a close started),
    // there is still one closed state each.
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(testapp::settle());
    connections.clear();
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(countState(1, CONNECTION_STATE_CLOSED), 1);
    EXPECT_EQ(countState(2, CONNECTION_STATE_CLOSED), 1);
}

// A close that comes before the connect thread has run at all still ends
// the connection. Whether the close thread or the connect thread gets going
// first is up to the scheduler, so the case is tried a number of times.
TEST_F(ConnectionTest, CloseRightAfterTheConnectStartsEndsTheConnection) {
    TestServer server;
    ASSERT_TRUE(startServer(server));
    for (uint16_t id = 1; id <= 20; ++id) {
        SCOPED_TRACE(id);
        connect(server, id);
        bus::postExtraLong(EVT_CLOSE_CONNECTION, id);
        ASSERT_TRUE(waitState(id, CONNECTION_STATE_CLOSED));
        connections.back().reset();
    }
    connections.clear();
}

TEST_F(ConnectionTest, CloseDuringLoginCreatesNoHandler) {
    TestServer server;
    // The answer comes well after the close is asked for (which is as soon
    // as the server has the login), however slow the build runs.
    const double ackDelay = std::chrono::duration<double>(kxtest::scaled(std::chrono::seconds(1))).count();
    ASSERT_TRUE(startServer(server, wxString::Format(R"({"login_ack": {"delay": %.1f}})", ackDelay).ToStdString()));
    connect(server);
    ASSERT_TRUE(server.waitForFrame(1, MSG_LOGIN, kWait));
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    // Deleted, the connection has no thread left to log in with; the server
    // has seen the end of the stream, so it has every frame there will be.
    connections.clear();
    ASSERT_TRUE(testapp::settle());
    EXPECT_FALSE(sawState(1, 3));
    ASSERT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "close") return true;
            return false;
        },
        kWait));
    EXPECT_FALSE(server.waitForFrame(1, MSG_PROTOCOL_READY, 0ms));
}

// The close that ends it is the one asked for, not the ping time-out.
TEST_F(ConnectionTest, CloseDuringALargeSendToAStalledServer) {
    kxtest::quietPingsRawMessages(*settings);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command("stall 1"));
    // Far more than the socket buffers hold: the transmit thread blocks,
    // and the client's socket stops being writable.
    MessageBuffer big = kxtest::bigPing();
    ASSERT_TRUE(big);
    conn.queueMessage(std::move(big));
    ASSERT_TRUE(kxtest::sendsHeldUpTo(server.port(), kWait));
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    connections.clear();
}

// Waits with the event loop standing still, as when the main thread is busy
// (the shared wait checks its condition without pumping the bus).
bool waitWithoutPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return kxtest::waitUntil(done, timeout);
}

// The most bytes the loopback TCP buffers of one connection may hold (the
// receiver's and the sender's largest buffer).
size_t socketBufferBytes() {
    size_t total = 0;
    for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        std::ifstream in(path);
        size_t low = 0, initial = 0, high = 0;
        total += (in >> low >> initial >> high) ? high : size_t{32} << 20;
    }
    return total;
}

// Whether the receive side of a connection is full up to its bounds while
// the main thread handles nothing: the events out and the receive queue, and
// the reader waits instead of reading on (for room in its queue, or in the
// budget all connections share).
bool receiveSideFull(Connection& conn) {
    const Connection::Backlog b = conn.backlog();
    return b.events.producerWaiting && (b.receive.producerWaiting || b.readerWaitsShared);
}

// Counts the device events whose payload a handler can still read.
struct ReadableDeviceEvents {
    ReadableDeviceEvents() { testapp::bus()->Bind(wxEVT_THREAD, &ReadableDeviceEvents::on, this, EVT_DEVICE_EVENT); }
    ~ReadableDeviceEvents() { testapp::bus()->Unbind(wxEVT_THREAD, &ReadableDeviceEvents::on, this, EVT_DEVICE_EVENT); }
    void on(wxThreadEvent& event) {
        event.Skip();
        DeviceEvent device;
        if (bus::extract(event, device, "ReadableDeviceEvents")) ++count;
    }
    size_t count = 0;
};

std::string deviceFlood(size_t count, size_t payload) {
    return "flood 1 device " + std::to_string(count) + R"( {"address": 1, "payload_length": )" +
           std::to_string(payload) + "}";
}

int pingsReceived(TestServer& server) {
    int n = 0;
    for (const auto& f : server.frames()) n += f.type == MSG_PING;
    return n;
}

TEST_F(ConnectionTest, DeviceFloodWhileTheMainThreadIsBusyIsHeldBackAndNothingIsLost) {
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 2);
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"compression": "raw"})"));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());

    // More records than the client's queues and both socket buffers hold
    // together, so the server has to be held back.
    constexpr size_t payload = 16000;
    const size_t frame = 8 + 33 + payload;
    const size_t total =
        Connection::eventsInFlight + Connection::receiveQueueItems + socketBufferBytes() / frame + 1000;
    ASSERT_TRUE(server.command(deviceFlood(total, payload))) << server.error();

    // The main thread handles nothing: everything up to the reader fills to
    // its bound.
    ASSERT_TRUE(waitWithoutPumping([&] { return receiveSideFull(conn); }, 30s));
    // TCP holds the server back: its socket stops taking the flood.
    const auto held = [&] {
        const auto status = server.request("flood_status 1");
        long made = 0, left = 0, pending = 0;
        return status && std::sscanf(status->c_str(), "made=%ld left=%ld pending=%ld", &made, &left, &pending) == 3 &&
               pending > 0 && left > 0;
    };
    ASSERT_TRUE(waitWithoutPumping(held, 30s));
    // A busy client is not a silent server: several ping time-outs pass
    // (counted in the client's own pings) and the connection stays.
    const int pingsBefore = pingsReceived(server);
    ASSERT_TRUE(waitWithoutPumping([&] { return pingsReceived(server) >= pingsBefore + 4; }, 30s));
    EXPECT_EQ(conn.currentState(), CONNECTION_STATE_CONNECTED | CONNECTION_STATE_LOGGED_IN);
    EXPECT_TRUE(receiveSideFull(conn));

    // Pumping again, every record arrives, in order.
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.count(EVT_DEVICE_EVENT) >= total; }, 120s))
        << recorder.count(EVT_DEVICE_EVENT) << " of " << total;
    const std::vector<DeviceEvent> records = devices();
    ASSERT_EQ(records.size(), total);
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(records[i].address, i + 1) << "record " << i;
    const Connection::Backlog b = conn.backlog();
    EXPECT_LE(b.events.peak, Connection::eventsInFlight);
    EXPECT_LE(b.receive.peakItems, Connection::receiveQueueItems);
    EXPECT_LE(b.receive.peakBytes, Connection::receiveQueueBytes);
    EXPECT_FALSE(sawState(1, CONNECTION_STATE_CLOSED));
}

TEST_F(ConnectionTest, ConnectionWhoseReceiveSideIsFullIsDeletedOnTheMainThread) {
    // The main thread that stopped handling events is the one that closes:
    // no thread of the close may wait for it. What the server sent and the
    // client had not handled yet is dropped, not handled: neither the
    // records still queued nor the events already out reach a handler.
    ReadableDeviceEvents handled;
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"compression": "raw"})"));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command(deviceFlood(1000000, 4000))) << server.error();
    ASSERT_TRUE(waitWithoutPumping([&] { return receiveSideFull(conn); }, 30s));
    const size_t out = conn.backlog().events.inFlight;
    EXPECT_GT(out, 0u);
    connections.back().reset();
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(handled.count, 0u);
    // Only the events out when the close came were posted, and the one the
    // protocol handler was waiting to post.
    EXPECT_LE(recorder.count(EVT_DEVICE_EVENT), out + 1);
    EXPECT_EQ(Connection::receiveBudget()->stats().bytes, 0u);
    connections.clear();
}

TEST_F(ConnectionTest, ServerThatStopsReadingButFloodsPingsIsClosed) {
    // Its pings keep the ping time-out away. A message larger than
    // loopback's socket buffers holds the transmit thread, so it is the
    // stalled sending that ends the connection; the flood's answers do not
    // pile up behind it: one answer waiting answers every ping after it, so
    // the queue holds at most that one and the client's own pings (one a
    // second), where a queued answer per ping would be hundreds of
    // thousands.
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 2);
    settings->writeInt("/Transport/CompressionLimit", -1);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command("stall 1"));
    // The pings start first: the stalled send's 2 s run from the big
    // message, and a busy machine may take that long to pass two commands.
    ASSERT_TRUE(server.command("flood 1 server_ping 700000")) << server.error();
    ASSERT_TRUE(server.command("server_ping_every 1 0.25")) << server.error();
    MessageBuffer big = allocMessage(MSG_PING, 20u << 20);
    ASSERT_TRUE(big);
    ASSERT_TRUE(conn.queueMessage(std::move(big)));
    ASSERT_TRUE(testapp::pumpUntil([&] { return sawState(1, CONNECTION_STATE_CLOSED); }, 30s));
    EXPECT_EQ(logs.count("Server stopped reading for 2 seconds, shutting down connection 1..."), 1);
    EXPECT_FALSE(logs.contains("Server ping timeout"));
    EXPECT_FALSE(logs.contains("Send queue over"));
    const Connection::Backlog b = conn.backlog();
    EXPECT_GT(b.transmit.peakItems, 0u);
    EXPECT_LE(b.transmit.peakItems, 40u);
    EXPECT_LE(b.transmit.peakBytes, Connection::transmitQueueBytes);
    connections.clear();
}

TEST_F(ConnectionTest, SendQueueCountsWhatSmallMessagesCostInMemory) {
    // Small messages cost more than their bytes: the allocator's block and
    // the queue's slot. A server that takes nothing closes the connection
    // before the queue holds the limit in memory, not only in message bytes.
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command("stall 1"));
    // As many pings as the limit holds in message bytes: counted by their
    // bytes alone they would all fit, but each costs about twice its 33.
    const size_t count = Connection::transmitQueueBytes / wire::headerSize;
    size_t queued = 0;
    while (queued < count) {
        MessageBuffer ping = allocMessage(MSG_PING, 0);
        ASSERT_TRUE(ping);
        if (!conn.queueMessage(std::move(ping))) break;
        ++queued;
    }
    EXPECT_LT(queued, count);
    ASSERT_TRUE(testapp::pumpUntil([&] { return sawState(1, CONNECTION_STATE_CLOSED); }, kWait));
    EXPECT_EQ(logs.count("Send queue over 52428800 bytes, shutting down connection 1..."), 1);
    const Connection::Backlog b = conn.backlog();
    EXPECT_LE(b.transmit.peakBytes, Connection::transmitQueueBytes);
    // The close's end marker weighs nothing and always gets in.
    EXPECT_LE(b.transmit.peakItems, Connection::transmitQueueBytes / wire::queuedCost(wire::headerSize) + 1);
    connections.clear();
}

TEST_F(ConnectionTest, SendQueueOverTheFrameLimitClosesTheConnection) {
    // Raw frames: compressed, the zero-filled messages below would fit the
    // socket buffers and leave at once.
    settings->writeInt("/Transport/CompressionLimit", -1);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command("stall 1"));
    // Four messages of 20 MB to a server that takes nothing: whether or not
    // the transmit thread took the first, one of them would take the queue
    // over the limit.
    for (int i = 0; i < 4; ++i) {
        MessageBuffer big = allocMessage(MSG_PING, 20u << 20);
        ASSERT_TRUE(big);
        conn.queueMessage(std::move(big));
    }
    ASSERT_TRUE(testapp::pumpUntil([&] { return sawState(1, CONNECTION_STATE_CLOSED); }, 10s));
    EXPECT_EQ(logs.count("Send queue over 52428800 bytes, shutting down connection 1..."), 1);
    EXPECT_LE(conn.backlog().transmit.peakBytes, Connection::transmitQueueBytes);
    EXPECT_GT(conn.backlog().transmit.peakBytes, 0u);
    connections.clear();
}

// Each connection sends the level to its own server, the older one too.
TEST_F(ConnectionTest, ServerDebugLevelGoesToEveryConnection) {
    TestServer older, server;
    ASSERT_TRUE(startServer(older));
    ASSERT_TRUE(startServer(server));
    connect(older, 2);
    ASSERT_TRUE(waitLoggedIn(2));
    connect(server);
    ASSERT_TRUE(waitLoggedIn());
    SetDebugLevelPayload level;
    level.level = 1;
    level.text = wxString(40, 'd');
    bus::post(EVT_SET_SERVER_DEBUG_LEVEL, level);
    ASSERT_TRUE(testapp::settle());  // handled on this thread
    const auto m = server.waitForFrame(1, MSG_SET_DEBUG_LEVEL, kWait);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->message.size(), 66u);
    EXPECT_EQ(m->message[33], 1);
    EXPECT_EQ(std::string(m->message.begin() + 34, m->message.end()), std::string(32, 'd'));
    const auto toOlder = older.waitForFrame(1, MSG_SET_DEBUG_LEVEL, kWait);
    ASSERT_TRUE(toOlder);
    EXPECT_EQ(toOlder->message, m->message);

    // A character that would straddle the 32-byte limit is left out whole.
    level.text = wxString(31, 'e') + wxString::FromUTF8("\xc3\xa9");
    bus::post(EVT_SET_SERVER_DEBUG_LEVEL, level);
    ASSERT_TRUE(testapp::settle());
    ASSERT_TRUE(server.waitForFrames(
        [](const std::vector<TestServer::Frame>& f) {
            int n = 0;
            for (const auto& x : f) n += x.type == MSG_SET_DEBUG_LEVEL;
            return n == 2;
        },
        kWait));
    for (const auto& f : server.frames()) {
        if (f.type != MSG_SET_DEBUG_LEVEL || f.message[34] != 'e') continue;
        EXPECT_EQ(std::string(f.message.begin() + 34, f.message.end()), std::string(31, 'e') + std::string(1, '\0'));
    }
}

TEST_F(ConnectionTest, ServerTableFollowsConnectionsAndDevices) {
    DeviceTable state(*settings);
    ServerTable& table = state.table;
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"devices": [{"address": 1, "state": 1}, {"address": 2, "state": 3}]})"));
    connect(server, 5);
    ASSERT_TRUE(waitLoggedIn(5));
    ASSERT_TRUE(recorder.waitForCount(EVT_DEVICE_EVENT, 2, kWait));
    {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(5);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->serverInfo.state, 3);
        ASSERT_EQ(entry->devices.size(), 2u);
        EXPECT_EQ(entry->devices.front().address, 2u);  // newest first
    }
    ASSERT_TRUE(server.command(R"(send_device 1 {"address": 1, "state": 0})"));
    ASSERT_TRUE(recorder.waitForCount(EVT_DEVICE_EVENT, 3, kWait));
    {
        ServerTable::Lock lock(table);
        EXPECT_EQ(table.findConnection(5)->devices.size(), 1u);
    }
    closeAndDelete(connections.back());
    connections.clear();
    {
        ServerTable::Lock lock(table);
        EXPECT_EQ(table.findConnection(5), nullptr);
    }
}

// A frame whose LZ4 block holds a message of the type with `payloadLength`
// zero bytes of payload, as hex for the server's "raw" command: a server's
// way to declare a huge message in a few kilobytes.
// The message (its header written here) in one LZ4 frame, in hex.
std::string lz4FrameHexOf(std::vector<uint8_t> message, uint8_t type) {
    message[0] = type;
    wire::putLe32(message.data() + wire::payloadLengthOffset, static_cast<uint32_t>(message.size() - wire::headerSize));
    std::vector<uint8_t> frame(8 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(message.size()))));
    const int packed =
        LZ4_compress_default(reinterpret_cast<const char*>(message.data()), reinterpret_cast<char*>(frame.data() + 8),
                             static_cast<int>(message.size()), static_cast<int>(frame.size() - 8));
    if (packed <= 0) return std::string();
    frame.resize(8 + static_cast<size_t>(packed));
    wire::putLe32(frame.data(), static_cast<uint32_t>(packed));
    wire::putLe32(frame.data() + 4, static_cast<uint32_t>(message.size()));
    return TestServer::toHex(frame);
}

std::string lz4FrameHex(uint8_t type, uint32_t payloadLength) {
    return lz4FrameHexOf(std::vector<uint8_t>(wire::headerSize + size_t{payloadLength}, 0), type);
}

TEST_F(ConnectionTest, MessageDeclaringMoreThanItsTypeHoldsIsRefusedBeforeDecoding) {
    // A server text of 50 MiB in about 200 KB: the frame is refused on its
    // header, and the reading ends as for a corrupt frame, which closes the
    // connection.
    settings->writeInt("/Transport/PingInterval", 1);
    settings->writeInt("/Transport/PingTimeout", 2);
    kxtest::EventRecorder shown{{EVT_SHOW_COALESCABLE_MESSAGE}};
    TestServer server;
    ASSERT_TRUE(startServer(server));
    connect(server);
    ASSERT_TRUE(waitLoggedIn());
    const std::string frame = lz4FrameHex(MSG_SERVER_MESSAGE, wire::maxFrameSize - wire::headerSize);
    ASSERT_FALSE(frame.empty());
    ASSERT_LT(frame.size(), 2u * 400 * 1024);
    ASSERT_TRUE(server.command("raw 1 " + frame)) << server.error();
    ASSERT_TRUE(testapp::pumpUntil([&] { return sawState(1, CONNECTION_STATE_CLOSED); }, kWait));
    EXPECT_EQ(logs.count("Connection 1: message of type 24 declares 52428800 bytes, more than the 65536 its type can "
                         "hold, refused"),
              1);
    EXPECT_EQ(logs.count("Server ping timeout, shutting down connection 1..."), 0);
    EXPECT_EQ(shown.count(EVT_SHOW_COALESCABLE_MESSAGE), 0u);
    connections.clear();
}

TEST_F(ConnectionTest, EventsWaitingForTheMainThreadAreBoundedInBytes) {
    // Twenty answers of a megabyte each, far fewer than the events allowed
    // out: the bytes they hold stop the protocol handler first.
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    kxtest::EventRecorder answers{{EVT_REMOTE_EXEC_RESPONSE}};
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    constexpr size_t count = 20;
    constexpr uint32_t payload = 1000000;
    const std::string frame = lz4FrameHex(MSG_REMOTE_EXEC_RESPONSE, payload);
    ASSERT_FALSE(frame.empty());
    Connection::receiveBudget()->restartPeak();
    std::string frames;
    for (size_t i = 0; i < count; ++i) frames += frame;
    ASSERT_TRUE(server.command("raw 1 " + frames)) << server.error();
    // Either the protocol handler waits to post its next answer, or the
    // reader waits for room before it reads one more.
    ASSERT_TRUE(waitWithoutPumping(
        [&] {
            const Connection::Backlog b = conn.backlog();
            return b.events.producerWaiting || (b.readerWaitsShared && b.events.inFlight > 0);
        },
        30s));
    const Connection::Backlog held = conn.backlog();
    EXPECT_LT(held.events.inFlight, count);
    EXPECT_LE(held.events.bytes, Connection::eventBytesInFlight);
    EXPECT_GE(held.events.bytes, (held.events.inFlight) * payload);
    // Nothing is lost once the main thread takes them.
    ASSERT_TRUE(testapp::pumpUntil([&] { return answers.count(EVT_REMOTE_EXEC_RESPONSE) >= count; }, kWait));
    for (const RemoteExecResponse& r : answers.payloads<RemoteExecResponse>(EVT_REMOTE_EXEC_RESPONSE))
        EXPECT_EQ(r.length(), payload);
    EXPECT_LE(conn.backlog().events.peakBytes, Connection::eventBytesInFlight);
}

TEST_F(ConnectionTest, FloodingServersTogetherHoldNoMoreThanTheSharedReceiveBudget) {
    // Each of many servers floods remote-execution answers of 60,000 bytes
    // (alerts would be cut down to a few a second before they become events)
    // while the main thread handles nothing. One connection's own bounds would let
    // them together hold far more than the budget they share: the readers
    // wait for the budget instead, and TCP holds the servers back.
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    TestServer server;
    ASSERT_TRUE(startServer(server, R"({"compression": "raw"})"));
    constexpr uint16_t servers = 32;
    for (uint16_t id = 1; id <= servers; ++id) connect(server, id);
    for (uint16_t id = 1; id <= servers; ++id) ASSERT_TRUE(waitLoggedIn(id)) << id;
    ASSERT_TRUE(testapp::settle());
    const size_t ownBounds = Connection::receiveQueueBytes + Connection::eventBytesInFlight;
    ASSERT_GT(servers * ownBounds, Connection::receiveBudgetBytes + Connection::receiveBudgetBytes / 4);

    constexpr size_t text = 60000;
    const size_t message = wire::queuedCost(wire::headerSize + 32 + text);
    const size_t event = bus::eventCost<RemoteExecResponse>() + 32 + text;
    // More than a connection and its socket buffers take in: every reader
    // ends up waiting.
    const size_t count = (ownBounds + socketBufferBytes()) / text + 50;
    const size_t residentBefore = kxtest::residentBytes();
    ASSERT_TRUE(server.command("flood * message " + std::to_string(count) + R"( {"type": 57, "payload": ")" +
                               std::string(64, '0') + R"(", "fill": )" + std::to_string(text) + "}"))
        << server.error();
    const auto allHeld = [&] {
        for (auto& c : connections) {
            const Connection::Backlog b = c->backlog();
            if (!b.readerWaitsShared && !b.receive.producerWaiting) return false;
        }
        return true;
    };
    ASSERT_TRUE(waitWithoutPumping(allHeld, 60s));
    const size_t residentHeld = kxtest::residentBytes();

    // The budget was what held them: some readers wait for it, and what
    // all hold is the budget's count, over its limit by at most one message
    // and one event a connection.
    size_t held = 0, waitingForBudget = 0;
    for (auto& c : connections) {
        const Connection::Backlog b = c->backlog();
        held += b.held;
        waitingForBudget += b.readerWaitsShared;
    }
    const SharedBudget::Stats whole = Connection::receiveBudget()->stats();
    EXPECT_GT(waitingForBudget, 0u);
    EXPECT_EQ(held, whole.bytes);
    EXPECT_GE(whole.bytes, Connection::receiveBudgetBytes / 2);
    EXPECT_LE(whole.peakBytes, Connection::receiveBudgetBytes + servers * (message + event));
    // The process grew by about that much, not by what the servers sent.
    if (residentBefore != 0 && residentHeld != 0) {
        EXPECT_LT(residentHeld, residentBefore + 2 * (Connection::receiveBudgetBytes + servers * (message + event)));
    }

    // The closes end the readers that wait for the budget.
    for (auto& c : connections) closeAndDelete(c);
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(Connection::receiveBudget()->stats().bytes, 0u);
}

TEST_F(ConnectionTest, ServerTableHoldsABoundedNumberOfDevices) {
    DeviceTable state(*settings);
    ServerTable& table = state.table;
    TestServer server;
    ASSERT_TRUE(startServer(server));
    connect(server);
    ASSERT_TRUE(waitLoggedIn());
    constexpr size_t over = 300;
    const size_t total = ConnectionState::maxDevices + over;
    ASSERT_TRUE(server.command("flood 1 device " + std::to_string(total) + R"( {"address": 1, "state": 1})"));
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.count(EVT_DEVICE_EVENT) >= total; }, 60s));
    const auto tableSize = [&] {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(1);
        return entry ? entry->devices.size() : size_t{0};
    };
    EXPECT_EQ(tableSize(), ConnectionState::maxDevices);
    EXPECT_EQ(logs.count("Connection 1 announced more than 1024 devices, further devices are dropped"), 1);
    // Devices it holds are still kept current; one that leaves makes room.
    ASSERT_TRUE(server.command(R"(send_device 1 {"address": 1, "state": 0})"));
    ASSERT_TRUE(server.command(R"(send_device 1 {"address": 5000, "state": 1})"));
    ASSERT_TRUE(recorder.waitForCount(EVT_DEVICE_EVENT, total + 2, kWait));
    {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(1);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->devices.size(), ConnectionState::maxDevices);
        EXPECT_EQ(entry->findDevice(1, 1), nullptr);
        EXPECT_NE(entry->findDevice(5000, 1), nullptr);
        EXPECT_EQ(entry->findDevice(static_cast<uint32_t>(total), 1), nullptr);
    }
    EXPECT_EQ(logs.count("announced more than"), 1);
    closeAndDelete(connections.back());
    connections.clear();
}

}  // namespace

namespace {

// A ping carrying who sent it and its number, to follow the order of sends.
MessageBuffer taggedPing(uint8_t sender, uint32_t number) {
    MessageBuffer m = allocMessage(MSG_PING, 5);
    if (m) {
        m.get()[33] = sender;
        std::memcpy(m.get() + 34, &number, sizeof number);
    }
    return m;
}

}  // namespace

// A thread writing its own messages to the server (holding them back in
// runs of different lengths, as a device thread does while more requests
// wait, when `holding`) and another queueing theirs for the transmit thread:
// every message arrives once, and each sender's messages in the order it
// sent them. Held runs go out raw, several frames to a write.
void ConnectionTest::expectDirectAndQueuedSendersKeepTheirOrder(bool holding) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    if (holding) settings->writeInt("/Transport/CompressionLimit", -1);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    constexpr uint32_t count = 2000;
    std::atomic<uint32_t> refused{0};
    std::thread direct([&] {
        const DirectSendScope scope;
        for (uint32_t i = 0; i < count; ++i) {
            // Runs of 1 to 13: some end by the hold being lifted, some by the
            // most a run may hold, some by a flush.
            DirectSendScope::holdBack(holding && (i * 7919) % 13 != 0);
            if (conn.beginDirectSend())
                conn.sendDirect(taggedPing('D', i));
            else
                ++refused;
            if (i % 97 == 0) DirectSendScope::flush();
        }
    });  // the scope's end sends the last run
    for (uint32_t i = 0; i < count; ++i) conn.queueMessage(taggedPing('Q', i));
    direct.join();
    EXPECT_EQ(refused.load(), 0u);
    const auto tagged = [](const TestServer::Frame& f) { return f.type == MSG_PING && f.message.size() == 38; };
    ASSERT_TRUE(server.waitForFrames(
        [&](const auto& frames) { return std::count_if(frames.begin(), frames.end(), tagged) == 2 * count; }, kWait));
    std::map<uint8_t, uint32_t> next;
    for (const auto& f : server.frames()) {
        if (!tagged(f)) continue;
        uint32_t number = 0;
        std::memcpy(&number, f.message.data() + 34, sizeof number);
        EXPECT_EQ(number, next[f.message[33]]++) << "sender " << f.message[33];
    }
    EXPECT_EQ(next['D'], count);
    EXPECT_EQ(next['Q'], count);
}

TEST_F(ConnectionTest, DirectAndQueuedSendsKeepEachSendersOrder) { expectDirectAndQueuedSendersKeepTheirOrder(false); }

TEST_F(ConnectionTest, HeldDirectSendsKeepEachSendersOrder) { expectDirectAndQueuedSendersKeepTheirOrder(true); }

// Held messages keep their connection: a close that begins meanwhile shuts
// the stream but waits for the holder before it ends the connection.
TEST_F(ConnectionTest, CloseWaitsForHeldMessages) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    std::promise<void> held, go;
    std::thread direct([&] {
        const DirectSendScope scope;
        DirectSendScope::holdBack(true);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(conn.beginDirectSend());
            conn.sendDirect(taggedPing('H', i));
        }
        held.set_value();
        go.get_future().wait();
        DirectSendScope::flush();
    });
    held.get_future().wait();
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    // The close has shut the stream...
    const auto closed = [](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == "close"; });
    };
    const bool shut = testapp::pumpUntil([&] { return closed(server.events()); }, kWait);
    if (!shut) {
        go.set_value();
        direct.join();
    }
    ASSERT_TRUE(shut);
    // ...and cannot end the connection while messages are held.
    EXPECT_NE(conn.currentState(), CONNECTION_STATE_CLOSED);
    go.set_value();
    direct.join();
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    for (const auto& f : server.frames()) EXPECT_FALSE(f.type == MSG_PING && f.message.size() == 38);
    connections.clear();
}

// A direct send held up by a server that takes nothing: the close wakes it,
// waits for it to leave, and no direct send begins after.
TEST_F(ConnectionTest, CloseEndsADirectSendToAStalledServer) {
    kxtest::quietPingsRawMessages(*settings);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(server.command("stall 1"));
    MessageBuffer big = kxtest::bigPing();
    ASSERT_TRUE(big);
    ASSERT_TRUE(conn.beginDirectSend());
    std::atomic<bool> returned{false};
    std::thread direct([&] {
        conn.sendDirect(std::move(big));
        returned = true;
    });
    // The socket stops being writable: the sender is blocked inside its send.
    ASSERT_TRUE(kxtest::sendsHeldUpTo(server.port(), kWait));
    EXPECT_FALSE(returned.load());
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(waitState(1, CONNECTION_STATE_CLOSED));
    direct.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(conn.beginDirectSend());
    connections.clear();
}

namespace {

// What the C allocator has handed out and not got back, small blocks and
// mapped ones alike.
size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

// Peers that never log in, each sending all but the end of a frame that
// declares 50 MiB (literal-only LZ4 or plain, whole or header first): none
// makes the client hold more than 64 KiB, however many there are.
TEST_F(ConnectionTest, PeersThatHaveNotLoggedInHoldAtMost64KiBEach) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(listener, -1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    // One run of about 50 MiB of literals: its first 64 KiB are length bytes.
    constexpr uint32_t literals = wire::maxFrameSize - wire::maxFrameSize / 255 - 64;
    std::vector<uint8_t> start(8 + 64 * 1024, 0xFF);
    wire::putLe32(start.data(), static_cast<uint32_t>(LZ4_compressBound(static_cast<int>(literals))));
    wire::putLe32(start.data() + 4, literals);
    start[8] = 0xF0;
    std::vector<uint8_t> plain(8 + wire::headerSize, 0);
    wire::putLe32(plain.data() + 4, wire::maxFrameSize);
    plain[8] = MSG_SERVER_MESSAGE;
    wire::putLe32(plain.data() + 8 + wire::payloadLengthOffset, wire::maxFrameSize - wire::headerSize);
    // A few KB on the wire that decode to a megabyte.
    std::vector<uint8_t> message(1024 * 1024, 0);
    message[0] = MSG_SERVER_MESSAGE;
    wire::putLe32(message.data() + wire::payloadLengthOffset, static_cast<uint32_t>(message.size() - wire::headerSize));
    std::vector<uint8_t> small(8 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(message.size()))));
    const int packed =
        LZ4_compress_default(reinterpret_cast<const char*>(message.data()), reinterpret_cast<char*>(small.data() + 8),
                             static_cast<int>(message.size()), static_cast<int>(small.size() - 8));
    ASSERT_GT(packed, 0);
    ASSERT_LT(packed, 65536);
    small.resize(8 + static_cast<size_t>(packed));
    wire::putLe32(small.data(), static_cast<uint32_t>(packed));
    wire::putLe32(small.data() + 4, static_cast<uint32_t>(message.size()));

    testapp::LogCapture logs;
    constexpr uint16_t peers = 32;
    const size_t before = heapInUse();
    std::vector<int> accepted;
    for (uint16_t id = 1; id <= peers; ++id) {
        auto framing = makeTcpFraming(-1, settings, "127.0.0.1", port, false);
        connections.push_back(
            std::make_unique<Connection>(*settings, testapp::bus(), id, std::move(framing), "key", nullptr));
        connections.back()->startConnect();
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_NE(fd, -1);
        accepted.push_back(fd);
        const std::vector<uint8_t>& bytes = id % 3 == 0 ? small : id % 2 ? start : plain;
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    const std::string refused = "more than the 65536 it may hold, refused";
    ASSERT_TRUE(testapp::pumpUntil([&] { return logs.count(refused) == peers; }, kWait)) << logs.count(refused);
    // Each refusal names what the frame would have held, not a smaller figure.
    const std::regex wouldHold("would hold ([0-9]+), more than the 65536");
    for (const wxString& m : logs.messages()) {
        const std::string text = m.ToStdString();
        if (text.find(refused) == std::string::npos) continue;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, wouldHold)) << text;
        EXPECT_GT(std::stoull(found[1]), Framing::notLoggedInHold) << text;
    }
    EXPECT_EQ(logs.count("frame of " + std::to_string(packed) + " bytes"), peers / 3) << "the small frames";
    EXPECT_LT(heapInUse(), before + peers * (Framing::notLoggedInHold + 16 * 1024));
    size_t held = 0;
    for (auto& c : connections) {
        held += c->backlog().held;
        EXPECT_LE(c->backlog().held, Framing::notLoggedInHold);
    }
    EXPECT_LE(held, peers * Framing::notLoggedInHold);
    for (auto& c : connections) closeAndDelete(c);
    for (const int fd : accepted) ::close(fd);
    ::close(listener);
}

// Logged-in servers that send remote-execution answers of a megabyte nobody
// asked for (a few KB each on the wire): a decoded answer stays counted in
// the shared receive budget until its handler is done with it.
TEST_F(ConnectionTest, DecodedAnswersStayCountedUntilHandled) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    constexpr uint16_t servers = 32;
    for (uint16_t id = 1; id <= servers; ++id) connect(server, id);
    for (uint16_t id = 1; id <= servers; ++id) ASSERT_TRUE(waitLoggedIn(id)) << id;
    ASSERT_TRUE(testapp::settle());

    constexpr size_t count = 6;
    constexpr uint32_t payload = 1000000;
    const std::string frame = lz4FrameHex(MSG_REMOTE_EXEC_RESPONSE, payload);
    std::string frames;
    for (size_t i = 0; i < count; ++i) frames += frame;
    ASSERT_TRUE(server.command("raw * " + frames)) << server.error();
    // The main thread handles nothing: every consumer ends up waiting to post
    // its next answer, holding it decoded, or idle while its reader waits for
    // the shared budget; which of the two depends on how the threads ran.
    // Once nothing moves, the connections' parts add up to the whole.
    const auto heldByAll = [&] {
        size_t held = 0;
        for (auto& c : connections) held += c->backlog().held;
        return held;
    };
    const auto allWait = [&] {
        for (auto& c : connections) {
            const Connection::Backlog b = c->backlog();
            if (!b.events.producerWaiting && !b.readerWaitsShared) return false;
        }
        const size_t held = heldByAll();
        return held == Connection::receiveBudget()->stats().bytes && held == heldByAll();
    };
    ASSERT_TRUE(waitWithoutPumping(allWait, 60s));
    size_t answersOut = 0;
    for (auto& c : connections) {
        const Connection::Backlog b = c->backlog();
        answersOut += b.events.bytes;
        // The events out, what waits in the queue and an answer in the
        // consumer's hands are all counted.
        EXPECT_GE(b.held, b.events.bytes + b.receive.bytes + (b.events.producerWaiting ? payload : 0))
            << c->connectionId;
    }
    // Decoded answers wait for the main thread, counted in the budget.
    EXPECT_GE(answersOut, payload);
    EXPECT_GE(Connection::receiveBudget()->stats().bytes, answersOut);

    // Nobody asked for them: the main thread drops them.
    ASSERT_TRUE(testapp::pumpUntil([&] { return Connection::receiveBudget()->stats().bytes == 0; }, 60s));
    for (auto& c : connections) closeAndDelete(c);
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(Connection::receiveBudget()->stats().bytes, 0u);
}

namespace {
// A megabyte-sized answer of each kind that is copied whole into an event:
// remote execution, server administration and the gadget list (as many
// records as fit).
struct LargeAnswer {
    uint8_t type;
    int event;
    std::string frame;
};
std::vector<LargeAnswer> largeAnswers(uint32_t payload) {
    std::vector<uint8_t> gadgets(wire::headerSize + size_t{payload}, 0);
    const uint32_t records = (payload - 4) / wire::availableGadgets::recordSize;
    wire::putLe32(gadgets.data() + wire::availableGadgets::count.offset, records);
    return {
        {MSG_REMOTE_EXEC_RESPONSE, EVT_REMOTE_EXEC_RESPONSE, lz4FrameHex(MSG_REMOTE_EXEC_RESPONSE, payload)},
        {MSG_START_SERVER_ADMIN_ACK, EVT_SERVER_ADMIN_STARTED, lz4FrameHex(MSG_START_SERVER_ADMIN_ACK, payload)},
        {MSG_AVAILABLE_GADGETS, EVT_AVAILABLE_GADGETS, lz4FrameHexOf(gadgets, MSG_AVAILABLE_GADGETS)},
    };
}
// What one such answer may weigh at most in the connection's count, as the
// frame read (its decoding margin included) or as the event made of it.
size_t largeShare(uint32_t payload) { return size_t{payload} + 16 * 1024; }
}  // namespace

// A logged-in server that floods answers of a megabyte nobody asked for, of
// every kind that becomes an event of that size, while the main thread
// handles nothing: the connection holds at most its own bound and one such
// answer more at any time (the frame read, the queue, the message being
// handled and the events out together), and TCP holds the server back.
TEST_F(ConnectionTest, LoggedInServerFloodingLargeAnswersHoldsAtMostItsBound) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    constexpr uint32_t payload = 1000000;
    constexpr size_t perType = 5;
    const std::vector<LargeAnswer> answers = largeAnswers(payload);
    std::vector<int> ids;
    for (const LargeAnswer& a : answers) ids.push_back(a.event);
    kxtest::EventRecorder events{ids};
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(testapp::settle());
    for (const LargeAnswer& a : answers) ASSERT_FALSE(a.frame.empty()) << unsigned{a.type};

    for (const LargeAnswer& a : answers) {
        SCOPED_TRACE(static_cast<unsigned>(a.type));
        std::string frames;
        for (size_t i = 0; i < perType; ++i) frames += a.frame;
        ASSERT_TRUE(server.command("raw 1 " + frames)) << server.error();
        // Nothing is handled: the reader ends up waiting for room in what
        // the connection may hold, with an answer out as an event.
        const auto stalled = [&] {
            const Connection::Backlog b = conn.backlog();
            return b.readerWaitsShared && b.events.inFlight > 0;
        };
        ASSERT_TRUE(waitWithoutPumping(stalled, 60s))
            << conn.backlog().events.inFlight << " events out, " << conn.receiveAccount()->held() << " held, "
            << conn.backlog().receive.items << " queued, " << events.count(a.event) << " handled";
        const SharedBudget::Account& account = *conn.receiveAccount();
        EXPECT_LE(account.held(), Framing::loggedInHold + largeShare(payload));
        EXPECT_LE(account.peak(), Framing::loggedInHold + largeShare(payload));
        EXPECT_LT(events.count(a.event), perType);
        EXPECT_GE(conn.backlog().events.bytes, payload - wire::availableGadgets::recordSize);
        // Once the main thread takes them, every one arrives, and nothing
        // stays counted.
        ASSERT_TRUE(testapp::pumpUntil([&] { return events.count(a.event) == perType; }, kWait));
        ASSERT_TRUE(testapp::pumpUntil([&] { return conn.receiveAccount()->held() == 0; }, kWait));
    }
    EXPECT_LE(conn.receiveAccount()->peak(), Framing::loggedInHold + largeShare(payload));
    EXPECT_EQ(Connection::receiveBudget()->stats().bytes, 0u);
    EXPECT_EQ(conn.currentState(), CONNECTION_STATE_CONNECTED | CONNECTION_STATE_LOGGED_IN);
}

// A device's answers are never held back by what else the server made the
// client hold: with a megabyte answer waiting for the main thread, answers
// to USB requests that together come to far more than that still go
// straight on to the driver.
TEST_F(ConnectionTest, AnswersToUsbRequestsPassWhileTheConnectionHoldsItsBound) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    RecordingDriver driver;
    const std::atomic<DriverQueue*> driverRef{&driver};
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server, 1, 0, &driverRef);
    ASSERT_TRUE(waitLoggedIn());
    ASSERT_TRUE(testapp::settle());

    constexpr uint32_t payload = 1000000;
    ASSERT_TRUE(server.command("raw 1 " + lz4FrameHex(MSG_REMOTE_EXEC_RESPONSE, payload))) << server.error();
    ASSERT_TRUE(waitWithoutPumping([&] { return conn.backlog().events.bytes >= payload; }, kWait));
    ASSERT_GT(conn.receiveAccount()->held() + 64 * 1024, Framing::loggedInHold);

    // Thirty-two answers of 64 KiB: twice the connection's own bound.
    constexpr size_t count = 32;
    constexpr uint32_t answer = 64 * 1024;
    std::string frames;
    for (size_t i = 0; i < count; ++i) frames += lz4FrameHex(MSG_BULK_INT_TRANSFER_ACK, answer);
    ASSERT_TRUE(server.command("raw 1 " + frames)) << server.error();
    ASSERT_TRUE(waitWithoutPumping([&] { return driver.messages().size() == count; }, kWait))
        << driver.messages().size() << " of " << count;
    for (const RecordingDriver::Item& item : driver.messages())
        EXPECT_EQ(item.message.size(), wire::headerSize + answer);
    // The megabyte is still out, waiting for the main thread.
    EXPECT_EQ(conn.backlog().events.inFlight, 1u);
    EXPECT_LE(conn.receiveAccount()->peak(), Framing::loggedInHold + largeShare(payload) + largeShare(answer));
    ASSERT_TRUE(testapp::pumpUntil([&] { return conn.receiveAccount()->held() == 0; }, kWait));
}

namespace {
// An answer that waits for the driver's transmit thread, as a raw frame in
// hex for the server's "raw" command: its type, device, request and a
// payload of `payload` bytes.
std::string queuedAnswerHex(uint8_t type, uint32_t address, uint32_t requestId, uint32_t payload) {
    std::vector<uint8_t> frame(8 + wire::headerSize + payload, 0x33);
    wire::putLe32(frame.data(), 0);
    wire::putLe32(frame.data() + 4, wire::headerSize + payload);
    uint8_t* m = frame.data() + 8;
    std::memset(m, 0, wire::headerSize);
    m[0] = type;
    wire::putLe32(m + wire::requestIdOffset, requestId);
    wire::putLe32(m + wire::addressOffset, address);
    wire::putLe32(m + wire::payloadLengthOffset, payload);
    return TestServer::toHex(frame);
}
const uint8_t queuedAnswerTypes[] = {MSG_DRV_REPLY_21, MSG_DRV_REPLY_23, MSG_DRV_REPLY_29, MSG_UNLINK_ACK,
                                     MSG_DRV_REPLY_32, MSG_DRV_REPLY_34, MSG_DRV_REPLY_71, MSG_DRV_REPLY_73};
}  // namespace

// A server floods answers that would wait for the driver's transmit thread,
// for its device, while that thread gets to none of them: only those whose
// request is open get in, each stays counted in the connection's share until
// the thread is done with it, the connection's part of the queue never grows
// past its bound (the rest are dropped, and logged at a bounded rate), and
// once the thread has handled them all is given back. For every such type.
TEST_F(ConnectionTest, AnswersWaitingForTheDriverAreForOpenRequestsCountedAndBounded) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    RecordingDriver driver;
    driver.openRequest = 7;
    const std::atomic<DriverQueue*> driverRef{&driver};
    TestServer server;
    ASSERT_TRUE(startServer(server));
    Connection& conn = connect(server, 1, 0, &driverRef);
    ASSERT_TRUE(waitLoggedIn());
    roundTrip(server);
    const size_t idle = conn.receiveAccount()->held();

    constexpr uint32_t address = 5, payload = 200;
    constexpr size_t beyond = 6;
    constexpr size_t part = DriverBacklog::maxItems;
    const size_t weight = wire::queuedCost(wire::headerSize + payload);
    for (const uint8_t type : queuedAnswerTypes) {
        SCOPED_TRACE(static_cast<unsigned>(type));
        driver.keepQueuedPlaces();
        const size_t queuedBefore = driver.queuedAnswers();
        const size_t messagesBefore = driver.messages().size();
        const uint64_t refusedBefore = conn.backlog().driver.refused;
        std::string frames;
        for (size_t i = 0; i < part + beyond; ++i)
            frames += queuedAnswerHex(type, address, 7, payload) + queuedAnswerHex(type, address, 8, payload);
        ASSERT_TRUE(server.command("raw 1 " + frames)) << server.error();
        roundTrip(server);

        // The open request's answers up to the part, and nothing else.
        EXPECT_EQ(driver.queuedAnswers() - queuedBefore, part);
        const std::vector<RecordingDriver::Item> got = driver.messages();
        ASSERT_EQ(got.size() - messagesBefore, part);
        for (size_t i = messagesBefore; i < got.size(); ++i) {
            EXPECT_EQ(got[i].message[0], type);
            EXPECT_EQ(wire::le32(got[i].message.data() + wire::requestIdOffset), 7u);
        }
        const Connection::Backlog held = conn.backlog();
        EXPECT_EQ(held.driver.items, part);
        EXPECT_LE(held.driver.peakItems, part);
        EXPECT_LE(held.driver.peakBytes, DriverBacklog::maxBytes);
        EXPECT_EQ(held.driver.refused - refusedBefore, beyond);
        // Waiting, they stay counted.
        EXPECT_GE(conn.receiveAccount()->held(), part * weight);
        EXPECT_EQ(held.driver.bytes, part * weight);

        // Handled: all of it comes back.
        driver.releasePlaces();
        EXPECT_EQ(conn.backlog().driver.items, 0u);
        roundTrip(server);
        EXPECT_EQ(conn.receiveAccount()->held(), idle);
    }
    EXPECT_GE(logs.count("answers of this connection wait for the driver already"), 1);
    EXPECT_EQ(logs.count("answers no open request (8), dropped unread"), 1);
    EXPECT_EQ(conn.currentState(), CONNECTION_STATE_CONNECTED | CONNECTION_STATE_LOGGED_IN);
}

// Many logged-in servers flood answers of a megabyte that become events,
// while the main thread handles nothing: what all connections hold together
// stays within the one budget they share, each connection's own bound
// notwithstanding (a reader that finds no room reads no further), and an
// event made of a message counts only once.
TEST_F(ConnectionTest, ManyServersTogetherHoldNoMoreThanTheWholeBudget) {
    settings->writeInt("/Transport/PingInterval", 600);
    settings->writeInt("/Transport/PingTimeout", 1200);
    TestServer server;
    ASSERT_TRUE(startServer(server));
    // Enough that each holding its own first frame would pass the whole.
    constexpr uint16_t servers = 48;
    constexpr uint32_t payload = 1000000;
    ASSERT_GT(servers * size_t{payload}, Connection::receiveBudgetBytes + Connection::receiveBudgetBytes / 4);
    for (uint16_t id = 1; id <= servers; ++id) connect(server, id);
    for (uint16_t id = 1; id <= servers; ++id) ASSERT_TRUE(waitLoggedIn(id)) << id;
    ASSERT_TRUE(testapp::settle());

    const std::string frame = lz4FrameHex(MSG_REMOTE_EXEC_RESPONSE, payload);
    ASSERT_FALSE(frame.empty());
    Connection::receiveBudget()->restartPeak();
    ASSERT_TRUE(server.command("raw * " + frame + frame + frame)) << server.error();
    // Nothing is handled: every connection ends up with an event out and
    // its reader waiting, or with nothing and its reader waiting for room.
    // Once nothing moves, the connections' parts add up to the whole.
    const auto allWait = [&] {
        size_t held = 0;
        for (auto& c : connections) {
            const Connection::Backlog b = c->backlog();
            if (!b.readerWaitsShared) return false;
            held += b.held;
        }
        return held == Connection::receiveBudget()->stats().bytes;
    };
    ASSERT_TRUE(waitWithoutPumping(allWait, 60s));
    const SharedBudget::Stats whole = Connection::receiveBudget()->stats();
    // Within the whole, but for the one frame a stuck whole lets in and the
    // decoding margin of each answer.
    const size_t share = size_t{payload} + 16 * 1024;
    EXPECT_LE(whole.peakBytes, Connection::receiveBudgetBytes + share);
    EXPECT_GE(whole.bytes, Connection::receiveBudgetBytes / 2);

    // Once the main thread takes them, every reader goes on and all is given back.
    ASSERT_TRUE(testapp::pumpUntil([&] { return Connection::receiveBudget()->stats().bytes == 0; }, 60s));
    EXPECT_LE(Connection::receiveBudget()->stats().peakBytes, Connection::receiveBudgetBytes + share);
    for (auto& c : connections) closeAndDelete(c);
}
