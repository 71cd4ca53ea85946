// The rest of the server conversation on the wire, against the scripted test
// server over loopback TCP: every request the protocol handler builds from
// an application event (byte for byte as the server receives it, with its
// connection selection, its skip rule and its version gate), and every
// notice a server sends, whole and cut short, with the event it becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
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
#include "resources/Catalogue.h"
#include "support/EventRecorder.h"
#include "support/RecordingDriver.h"
#include "support/ServerLinkTest.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"
#include "support/WxTestApp.h"
#include "wire/ServerNotices.h"

using namespace std::chrono_literals;

namespace {

// Bound for every wait in this file; a wait that runs out makes its assertion fail, so a broken
// handler fails a test rather than hanging it.
constexpr auto kWait = 20s;
using Bytes = std::vector<uint8_t>;
using kxtest::le32;
using kxtest::message;

// Copies the characters as raw bytes and adds a zero only when nul is set: text("abc", true) gives
// 'a','b','c',0 and text("abc", false) gives the three letters alone, as the rename cases expect
// on the wire.
Bytes text(const std::string& s, bool nul) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
}
// Padding for the fixed-width fields that follow a shorter text in the expected records.
Bytes zeros(size_t n) { return Bytes(n, 0); }
// Joins the parts in the order given, so cat({{1,2},{3}}) is {1,2,3}; expected payloads are built
// field by field this way.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// In the request cases, connection 1 is picked by exactly this serial; the reverse-client cases
// post the same letters in lower case for the other outcome and expect nothing sent, so the match
// is taken as case-sensitive.
const char* const kSerial = "KXS-TEST-0001";  // the test server's default serial
// Given as the host in both outcomes of the rename-by-host-and-port case, so there only the port
// decides whether connection 1 is the one asked.
const char* const kHostname = "kxserver-host";

// Fixture on top of ServerLinkTest that adds ways to count and wait for the frames the scripted
// server has received, and a barrier that proves every earlier server message has been handled.
class ServerConversationLinkTest : public kxtest::ServerLinkTest {
protected:
    ServerConversationLinkTest() : ServerLinkTest("kxconv") {}

    // Messages are handled one at a time in order: once the marker's event
    // is here, every message before it has been dealt with. The marker is
    // the answer to a use the client asked for (only those are taken).
    void allHandled(int conn = 1) {
        // Static, so each call in the process uses a fresh address (0xFFFF0001, then 0xFFFF0002,
        // and so on) that no test case uses, and an answer to an earlier barrier cannot satisfy a
        // later one.
        static uint32_t marker = 0xFFFF0000;
        const uint32_t address = ++marker;
        // Counted before posting, so the wait below needs a use request newer than any already on
        // the wire.
        const size_t asked = receivedCount(conn, MSG_USE_DEVICE);
        QualifiedAddressPayload use;
        use.connectionId = static_cast<uint16_t>(conn);
        use.address = address;
        // The client must send its own use request first; only then does the server's answer below
        // count as one the client asked for.
        bus::post(EVT_PERFORM_USE_DEVICE, use);
        ASSERT_TRUE(testapp::pumpUntil([&] { return receivedCount(conn, MSG_USE_DEVICE) > asked; }, kWait));
        // The payload is a 32-bit little-endian -9; only the address is matched when the event
        // comes back.
        serverSends(conn, MSG_BIND_ACK, address, le32(static_cast<uint32_t>(-9)));
        // Waiting on the event with this exact address: because messages are handled in order,
        // every message the server sent before the answer has been handled by now.
        ASSERT_TRUE(recorder.waitFor<BindAckEvent>(
            EVT_BIND_ACK, [&](const BindAckEvent& e) { return e.address == address; }, kWait));
        ASSERT_TRUE(testapp::settle());
    }

    // Each frame adds 1 when both connection and type match and 0 otherwise.
    size_t receivedCount(int conn, int type) {
        size_t n = 0;
        for (const auto& f : server.frames()) n += f.conn == conn && f.type == type;
        return n;
    }
    // The newest message of `type` on `conn`, once there are `count`.
    std::optional<Bytes> waitMessage(int conn, int type, size_t count) {
        // Set by the predicate below; stays empty if the wait runs out, which callers check with
        // has_value().
        std::optional<Bytes> out;
        // The predicate scans every frame received so far on each call and keeps the count-th
        // match on this connection and type; with count 2 the second match is returned even if a
        // third has arrived since.
        server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                size_t n = 0;
                for (const auto& f : all)
                    if (f.conn == conn && f.type == type && ++n == count) out = f.message;
                return out.has_value();
            },
            kWait);
        return out;
    }
};

// ---- requests ----

template <class T, class Id>
std::function<void(uint16_t)> poster(int id, T payload, Id T::*connField) {
    // The payload is captured by value and copied again on each call, so posting one case for
    // connection 2 and then for 1 never changes the stored payload; connField names the field that
    // carries the id, such as myConnectionId in the gadget case.
    return [id, payload, connField](uint16_t conn) {
        T p = payload;
        p.*connField = conn;
        bus::post(id, p);
    };
}

// Only the address is set; poster fills in the connection id when the case is posted.
QualifiedAddressPayload qualified(uint32_t address) {
    QualifiedAddressPayload p;
    p.address = address;
    return p;
}
// Address and text together; several cases check that one or both of them do not appear on the
// wire.
AddressConnIdStringPayload addressText(uint32_t address, const wxString& s) {
    AddressConnIdStringPayload p;
    p.address = address;
    p.string = s;
    return p;
}

// One request: how to post its event and the exact message connection 1's server must receive for
// it.
struct RequestCase {
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* name;
    // The recorder counts this id to tell whether the protocol handler let the event go on.
    int eventId;
    // Posts the event for connection id `conn` (selection by id), or, for
    // those selected otherwise, for this connection when conn is 1 and for
    // none when it is not.
    std::function<void(uint16_t conn)> post;
    // The whole message as the server receives it; its first byte is the type the test looks
    // frames up by.
    Bytes expected;
    // True when the event still reaches the recorder after the handler has sent it for its own
    // connection: port power reaches seen + 2 after both posts, list reverse stays at seen + 1.
    bool skipsAfterActing;
};

// Takes the server's port because the rename-by-host-and-port cases use it to pick the connection.
std::vector<RequestCase> requestCases(int serverPort) {
    std::vector<RequestCase> cases;
    // Address 7 travels in the header and action 1 as a little-endian 32-bit value.
    PortPowerControlPayload power;
    power.address = 7;
    power.action = 1;
    cases.push_back({"port power", EVT_PORT_POWER_CONTROL,
                     poster(EVT_PORT_POWER_CONTROL, power, &PortPowerControlPayload::connectionId),
                     message(48, 7, le32(1)), true});
    // The UTF-8 bytes posted come out on the wire unchanged with a terminating zero, and the
    // header address is 0 although the payload says 7.
    cases.push_back({"custom event text", EVT_SET_SERVER_CUSTOM_EVENT,
                     poster(EVT_SET_SERVER_CUSTOM_EVENT, addressText(7, wxString::FromUTF8("h\xC3\xA9")),
                            &AddressConnIdStringPayload::connectionId),
                     message(47, 0, text("h\xC3\xA9", true)), true});
    // Picked by serial: kSerial for connection 1, "OTHER" for the outcome where nothing is sent;
    // the name goes out without a terminator.
    cases.push_back({"rename", EVT_RENAME_SERVER,
                     [](uint16_t conn) {
                         RenameServerPayload p;
                         p.serverSerial = conn == 1 ? kSerial : "OTHER";
                         p.serverName = "Lab bench";
                         bus::post(EVT_RENAME_SERVER, p);
                     },
                     message(40, 0, text("Lab bench", false)), true});
    // Expected payload: vendor 0x1234 as 34 12, product 0x5678 as 78 56, address 0x01020304 as
    // 4,3,2,1, then a 64-byte nickname field in which 100 characters are cut to 63 and a zero,
    // then a 128-byte serial field that stays all zero when no serial is set: 200 bytes.
    SetDeviceNicknamePayload nick;
    nick.address = 0x01020304;
    nick.idVendor = 0x1234;
    nick.idProduct = 0x5678;
    nick.nickname = wxString(100, 'n');
    cases.push_back({"nickname, long, no serial", EVT_SET_DEVICE_NICKNAME,
                     poster(EVT_SET_DEVICE_NICKNAME, nick, &SetDeviceNicknamePayload::connectionId),
                     message(42, 0, cat({{0x34, 0x12, 0x78, 0x56, 4, 3, 2, 1}, Bytes(63, 'n'), zeros(1), zeros(128)})),
                     true});
    // Same 200-byte layout: "scope" and its zero plus 58 zeros fill the 64-byte nickname field,
    // and "SN-9" and its zero plus 123 zeros fill the 128-byte serial field.
    nick.nickname = "scope";
    nick.deviceSerial = "SN-9";
    cases.push_back({"nickname with serial", EVT_SET_DEVICE_NICKNAME,
                     poster(EVT_SET_DEVICE_NICKNAME, nick, &SetDeviceNicknamePayload::connectionId),
                     message(42, 0,
                             cat({{0x34, 0x12, 0x78, 0x56, 4, 3, 2, 1},
                                  text("scope", true),
                                  zeros(58),
                                  text("SN-9", true),
                                  zeros(123)})),
                     true});
    // The connection id travels as the event's extra long rather than in a payload; the message
    // carries nothing.
    cases.push_back({"start admin", EVT_START_SERVER_ADMIN,
                     [](uint16_t conn) { bus::postExtraLong(EVT_START_SERVER_ADMIN, conn); }, message(54, 0, {}),
                     true});
    // The same opaque bytes are expected unchanged under two types, 56 and 69.
    EncryptedRequest opaque;
    const uint8_t bytes[] = {1, 0, 2, 0xFF};
    opaque.setData(bytes, sizeof bytes);
    cases.push_back({"remote exec", EVT_REMOTE_EXEC_REQUEST,
                     poster(EVT_REMOTE_EXEC_REQUEST, opaque, &EncryptedRequest::connectionId),
                     message(56, 0, {1, 0, 2, 0xFF}), true});
    cases.push_back({"encrypted", EVT_SEND_ENCRYPTED_REQUEST,
                     poster(EVT_SEND_ENCRYPTED_REQUEST, opaque, &EncryptedRequest::connectionId),
                     message(69, 0, {1, 0, 2, 0xFF}), true});
    // Vendor 0xABCD goes as CD AB and product 0x0102 as 02 01; with qualifyBySerial a flag byte 1
    // follows, then "S1" and its zero padded by 125 zeros to 128 bytes.
    IgnoreDevicePayload ignore;
    ignore.idVendor = 0xABCD;
    ignore.idProduct = 0x0102;
    ignore.deviceSerial = "S1";
    ignore.qualifyBySerial = true;
    cases.push_back({"ignore by serial", EVT_SEND_IGNORE_DEVICE,
                     poster(EVT_SEND_IGNORE_DEVICE, ignore, &IgnoreDevicePayload::connectionId),
                     message(61, 0, cat({{0xCD, 0xAB, 0x02, 0x01, 1}, text("S1", true), zeros(125)})), true});
    // The serial "S1" is still set, yet the flag and the whole serial field go out as zeros: 4 +
    // 129 = 133 bytes, the same length as with a serial.
    ignore.qualifyBySerial = false;
    cases.push_back({"ignore without serial", EVT_SEND_IGNORE_DEVICE,
                     poster(EVT_SEND_IGNORE_DEVICE, ignore, &IgnoreDevicePayload::connectionId),
                     message(61, 0, cat({{0xCD, 0xAB, 0x02, 0x01}, zeros(129)})), true});
    // Both cases are picked by serial; the other outcome uses kSerial in lower case and expects
    // nothing sent; host and port go out joined as one zero-terminated text.
    for (bool add : {true, false}) {
        const int id = add ? EVT_ADD_REVERSE_CLIENT : EVT_REMOVE_REVERSE_CLIENT;
        cases.push_back({add ? "add reverse" : "remove reverse", id,
                         [id](uint16_t conn) {
                             ReversePayload p;
                             p.serverSerial = conn == 1 ? kSerial : "kxs-test-0001";
                             p.clientHost = "10.0.0.5";
                             p.clientPort = 7573;
                             bus::post(id, p);
                         },
                         message(add ? 62 : 63, 0, text("10.0.0.5:7573", true)), true});
    }
    // Picked by serial, with an empty serial for the other outcome; once sent for its connection,
    // the event does not reach the recorder again.
    cases.push_back({"list reverse", EVT_LIST_REVERSE_CLIENTS,
                     [](uint16_t conn) {
                         StringPayload p;
                         p.string = conn == 1 ? kSerial : "";
                         bus::post(EVT_LIST_REVERSE_CLIENTS, p);
                     },
                     message(64, 0, {}), false});
    // Both outcomes give the same host; port 1 instead of the server's port is what makes the
    // request miss connection 1.
    cases.push_back({"rename by host and port", EVT_RENAME_SERVER_BY_HOST_PORT,
                     [serverPort](uint16_t conn) {
                         RenameServerByHostnamePortEvent p;
                         p.host = kHostname;
                         p.port = conn == 1 ? static_cast<uint32_t>(serverPort) : 1;
                         p.newName = "By host";
                         bus::post(EVT_RENAME_SERVER_BY_HOST_PORT, p);
                     },
                     message(40, 0, text("By host", false)), true});
    cases.push_back({"rename by numeric peer address and port", EVT_RENAME_SERVER_BY_HOST_PORT,
                     [serverPort](uint16_t conn) {
                         RenameServerByHostnamePortEvent p;
                         p.host = conn == 1 ? "127.0.0.1" : "127.0.0.2";
                         p.port = static_cast<uint32_t>(serverPort);
                         p.newName = "By address";
                         bus::post(EVT_RENAME_SERVER_BY_HOST_PORT, p);
                     },
                     message(40, 0, text("By address", false)), true});
    // The on flag goes as a single byte 1; the other outcome posts an empty serial.
    cases.push_back({"rendezvous on", EVT_TOGGLE_TETHERLY,
                     [](uint16_t conn) {
                         ToggleTetherlyPayload p;
                         p.on = true;
                         p.serverSerial = conn == 1 ? kSerial : "";
                         bus::post(EVT_TOGGLE_TETHERLY, p);
                     },
                     message(75, 0, {1}), true});
    // Address 5 and text "x" are posted, but type 78 carries neither: an empty message with
    // address 0.
    cases.push_back({"request 78", EVT_SERVER_BARE_REQUEST,
                     poster(EVT_SERVER_BARE_REQUEST, addressText(5, "x"), &AddressConnIdStringPayload::connectionId),
                     message(78, 0, {}), false});
    // The text goes with its zero; the address stays out of the header.
    cases.push_back({"request 80", EVT_SERVER_TEXT_REQUEST,
                     poster(EVT_SERVER_TEXT_REQUEST, addressText(5, "abc"), &AddressConnIdStringPayload::connectionId),
                     message(80, 0, text("abc", true)), false});
    // Here the address goes in the header and the text stays out.
    cases.push_back({"request 81", EVT_SERVER_DEVICE_REQUEST,
                     poster(EVT_SERVER_DEVICE_REQUEST, addressText(5, "x"), &AddressConnIdStringPayload::connectionId),
                     message(81, 5, {}), false});
    // Three device requests, each with address 6 in the header and no payload; only type 85 is
    // expected to stop the event after sending it.
    const std::pair<int, int> addressed[] = {
        {EVT_CLAIM_PORT, 83}, {EVT_RELEASE_PORT, 84}, {EVT_SERVER_ADDRESS_REQUEST, 85}};
    for (const auto& [id, type] : addressed)
        cases.push_back({"device request", id, poster(id, qualified(6), &QualifiedAddressPayload::connectionId),
                         message(static_cast<uint8_t>(type), 6, {}), type != 85});
    // The address is posted but not sent: both autoprobe messages go with address 0.
    cases.push_back({"autoprobe off", EVT_AUTOPROBE_OFF,
                     poster(EVT_AUTOPROBE_OFF, qualified(6), &QualifiedAddressPayload::connectionId),
                     message(87, 0, {}), false});
    cases.push_back({"autoprobe on", EVT_AUTOPROBE_ON,
                     poster(EVT_AUTOPROBE_ON, qualified(6), &QualifiedAddressPayload::connectionId), message(88, 0, {}),
                     false});
    // Unlike autoprobe, this request carries its address in the header.
    cases.push_back({"list gadgets", EVT_GET_AVAILABLE_GADGETS,
                     poster(EVT_GET_AVAILABLE_GADGETS, qualified(6), &QualifiedAddressPayload::connectionId),
                     message(89, 6, {}), false});
    // Picked by myConnectionId; the target id 0x0203 goes as the two bytes 3, 2.
    SendToGadgetPayload gadget;
    gadget.address = 6;
    gadget.targetConnectionId = 0x0203;
    cases.push_back({"send to gadget", EVT_SEND_TO_GADGET,
                     poster(EVT_SEND_TO_GADGET, gadget, &SendToGadgetPayload::myConnectionId), message(91, 6, {3, 2}),
                     false});
    return cases;
}

// Each case is posted first for connection 2, which is never connected, and then for connection 1,
// checking what reaches the recorder and what reaches the server after each post.
TEST_F(ServerConversationLinkTest, EveryRequestReachesItsServerByteForByte) {
    startServer();
    connect(1);
    for (const RequestCase& c : requestCases(server.port())) {
        SCOPED_TRACE(c.name);
        // The expected message's first byte is its type.
        const int type = c.expected[0];
        // Several cases share a type (40, 42, 61, 62 and so on), so the count from earlier cases
        // is the baseline.
        const size_t before = receivedCount(1, type);
        // Not this connection's: passed on, nothing sent.
        const size_t seen = recorder.count(c.eventId);
        // No connection 2 exists, so the handler must pass the event on without sending anything.
        c.post(2);
        ASSERT_TRUE(testapp::settle());
        EXPECT_EQ(recorder.count(c.eventId), seen + 1);
        // This connection's: sent, and passed on only where the rule says.
        c.post(1);
        ASSERT_TRUE(testapp::settle());
        EXPECT_EQ(recorder.count(c.eventId), seen + 1 + (c.skipsAfterActing ? 1 : 0));
        // Waits for the frame numbered before + 1 of this type, which can only be the one just
        // sent.
        const std::optional<Bytes> got = waitMessage(1, type, before + 1);
        ASSERT_TRUE(got.has_value());
        // Compared as hex so a failure prints both messages byte by byte.
        EXPECT_EQ(TestServer::toHex(*got), TestServer::toHex(c.expected));
        // Exactly one: the one for another connection was not sent.
        EXPECT_EQ(receivedCount(1, type), before + 1);
    }
}

// Each connection logs in with its own server version; the ignore request needs 2.4.3 or later and
// the gadget list 4.8.1 or later. 3.0.0 passes the first gate although its minor 0 is below 4, so
// whole versions are compared, not each field alone.
TEST_F(ServerConversationLinkTest, VersionGatesLetOnlyNewEnoughServersBeAsked) {
    struct Gate {
        // The version the test server reports to one connection in its login answer.
        int major, minor, revision;
        // Whether each request is expected on the wire for that version.
        bool ignoreSent, gadgetsSent;
    };
    // Eight gates, one per connection id 1 to 8, in this order.
    const Gate gates[] = {{2, 4, 2, false, false}, {2, 4, 3, true, false}, {2, 5, 0, true, false},
                          {4, 8, 0, true, false},  {4, 8, 1, true, true},  {4, 9, 0, true, true},
                          {1, 9, 9, false, false}, {3, 0, 0, true, false}};
    // Builds the per_connection config, one entry per id; for the first gate it reads "1":
    // {"login_ack": {"server_major": 2, "server_minor": 4, "server_revision": 2}}, and later
    // entries follow after ", ".
    std::string perConnection;
    for (size_t i = 0; i < std::size(gates); ++i) {
        const Gate& g = gates[i];
        perConnection += (i ? ", " : "") + std::string("\"") + std::to_string(i + 1) +
                         "\": {\"login_ack\": {\"server_major\": " + std::to_string(g.major) +
                         ", \"server_minor\": " + std::to_string(g.minor) +
                         ", \"server_revision\": " + std::to_string(g.revision) + "}}";
    }
    startServer("{\"per_connection\": {" + perConnection + "}}");
    // Ids 1 to 8 in order, so connection i + 1 gets the version in gates[i].
    for (size_t i = 0; i < std::size(gates); ++i) connect(static_cast<uint16_t>(i + 1));

    for (size_t i = 0; i < std::size(gates); ++i) {
        const Gate& g = gates[i];
        const auto conn = static_cast<uint16_t>(i + 1);
        SCOPED_TRACE(testing::Message() << g.major << "." << g.minor << "." << g.revision);
        // Taken per connection, because refusals from earlier connections stay in the recorder.
        const size_t messagesBefore = recorder.count(EVT_SHOW_COALESCABLE_MESSAGE);
        // Only the connection id is set; the version gate acts before anything else in the request
        // matters.
        IgnoreDevicePayload ignore;
        ignore.connectionId = conn;
        bus::post(EVT_SEND_IGNORE_DEVICE, ignore);
        // The lambda is called on the spot to build the payload for address 9 on this connection.
        bus::post(EVT_GET_AVAILABLE_GADGETS, [&] {
            QualifiedAddressPayload p = qualified(9);
            p.connectionId = conn;
            return p;
        }());
        // Request 78 always goes: once it is there, whatever came before is too.
        AddressConnIdStringPayload marker = addressText(0, "");
        marker.connectionId = conn;
        bus::post(EVT_SERVER_BARE_REQUEST, marker);
        ASSERT_TRUE(testapp::settle());
        // On failure, lists every frame received as connection:type.
        ASSERT_TRUE(waitMessage(conn, 78, 1).has_value()) << [&] {
            std::string t;
            for (const auto& f : server.frames()) t += std::to_string(f.conn) + ":" + std::to_string(f.type) + " ";
            return t;
        }();
        ASSERT_TRUE(testapp::settle());
        // Exact counts prove that a refused request sends nothing and an allowed one is sent
        // exactly once.
        EXPECT_EQ(receivedCount(conn, 61), g.ignoreSent ? 1u : 0u);
        EXPECT_EQ(receivedCount(conn, 89), g.gadgetsSent ? 1u : 0u);
        const auto shown = recorder.payloads<MessageBoxEvent>(EVT_SHOW_COALESCABLE_MESSAGE);
        // Only the refused ignore request shows a message box; a refused gadget list, as for
        // 4.8.0, shows none.
        if (g.ignoreSent) {
            EXPECT_EQ(shown.size(), messagesBefore);
        } else {
            ASSERT_EQ(shown.size(), messagesBefore + 1);
            EXPECT_EQ(shown.back().text,
                      wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis server is "
                                       "version %d.%d.%d",
                                       g.major, g.minor, g.revision));
            // The exact style value the handler passes with the refusal.
            EXPECT_EQ(shown.back().style, 516);
        }
    }
}

// ---- notices ----

Bytes configRecord(size_t payloadLength) {
    // clang-format off
    Bytes b = cat({text("Renamed", false), zeros(121), text("NEWSER", false), zeros(31), {1, 2, 3, 1}, {1, 1},
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {9, 8, 7, 6}, {1}});
    // clang-format on
    b.resize(payloadLength, 0);
    // From offset 0: name padded to 128 bytes, serial padded to byte 164, version bytes 1,2,3 and
    // a flag at 165 to 168, two flags at 169 and 170, 16 id bytes at 171 to 186, 4 pin bytes at
    // 187 to 190 and a last byte at 191; the resize cuts the record or pads it with zeros to
    // payloadLength.
    return b;
}

// A count followed by `records` records of 130 bytes, record i filled with i + 1; count and
// records may differ, so inconsistent input can be made.
Bytes gadgetRecords(uint32_t count, size_t records) {
    Bytes b = le32(count);
    for (size_t i = 0; i < records; ++i) {
        Bytes r(130, static_cast<uint8_t>(i + 1));
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// One connection receives one notice of each kind, and each must become its event with the fields
// decoded as checked below.
TEST_F(ServerConversationLinkTest, EveryNoticeBecomesItsEvent) {
    startServer();
    connect(1);
    // A catalogue key: a server message equal to it is shown translated.
    const std::string key = "NOT_AUTHORIZED";
    serverSends(1, MSG_SERVER_MESSAGE, 0, text("plain words", true));
    serverSends(1, MSG_SERVER_MESSAGE, 0, text(key, true));
    // Sent without its zero, yet shown whole, as the expectations below require.
    serverSends(1, MSG_SERVER_MESSAGE, 0, text("no terminator", false));
    // Only the text after the 32 leading bytes is shown.
    serverSends(1, MSG_SERVER_ALERT, 0, cat({Bytes(32, 'x'), text("alert text", true)}));
    // The 32-bit little-endian -3 must come back as the signed error -3.
    serverSends(1, MSG_PORT_POWER_CONTROL_ACK, 5, le32(static_cast<uint32_t>(-3)));
    serverSends(1, MSG_START_SERVER_ADMIN_ACK, 0, {1, 2, 3});
    serverSends(1, MSG_REMOTE_EXEC_RESPONSE, 0, {4, 5});
    serverSends(1, MSG_LIST_REVERSE_CLIENTS_ACK, 0, text("10.0.0.5:7573\n10.0.0.6:7573", true));
    // A request to use address 11; like the send-to-gadget notice for 12, it becomes a use-device
    // event tagged with serverUseRequestMark.
    serverSends(1, MSG_REQUEST_USE_DEVICE, 11, {});
    serverSends(1, MSG_REPLY_79, 0, text("reply", true));
    // Two 32-bit words, low first, make the 64-bit time 0x200000001.
    serverSends(1, MSG_DEVICE_TIME_82, 6, cat({le32(1), le32(2)}));
    // Read as a signed 32-bit time, so -5 keeps its sign.
    serverSends(1, MSG_DEVICE_TIME_86, 7, le32(static_cast<uint32_t>(-5)));
    serverSends(1, MSG_AVAILABLE_GADGETS, 8, gadgetRecords(2, 2));
    serverSends(1, MSG_SEND_TO_GADGET, 12, {});
    // Last: the connection takes the new name and serial over on the main
    // thread, so the notices before it that carry them (admin started,
    // reverse list) see the old ones whatever the timing.
    serverSends(1, MSG_SERVER_CONFIG_CHANGED, 0, configRecord(192));
    // Waits until every notice above has been handled before anything is checked.
    allHandled();

    // Messages and alerts are expected to end with the server's address and port.
    const wxString where = wxString::Format(" (127.0.0.1:%d)", server.port());
    std::vector<wxString> shown;
    for (const auto& box : recorder.payloads<MessageBoxEvent>(EVT_SHOW_COALESCABLE_MESSAGE)) {
        EXPECT_EQ(box.style, 2052);
        shown.push_back(box.text);
    }
    // Proves translation changes the key; otherwise the next check could not tell a translated
    // text from a raw one.
    ASSERT_NE(translate(key), wxString(key));
    // Shown in the order they were sent.
    EXPECT_EQ(shown, (std::vector<wxString>{"plain words" + where, translate(key) + where, "no terminator" + where}));

    const auto changed = recorder.payloads<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].connectionId, 1);
    EXPECT_EQ(changed[0].serverName, "Renamed");
    EXPECT_EQ(changed[0].serverSerial, "NEWSER");
    EXPECT_EQ(changed[0].serverMajor, 1);
    EXPECT_EQ(changed[0].serverMinor, 2);
    EXPECT_EQ(changed[0].serverRevision, 3);
    EXPECT_TRUE(changed[0].remoteAdmin);
    EXPECT_TRUE(changed[0].tetherlyAvailable);
    EXPECT_TRUE(changed[0].tetherlyEnabled);
    EXPECT_EQ(changed[0].tetherlyId, (std::array<uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(changed[0].tetherlyPin, (std::array<uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(changed[0].tetherlyAuthorized, 1);
    // The connection takes the new name over.
    EXPECT_TRUE(recorder.waitFor<ConnectionEvent>(
        EVT_CONNECTION_STATE, [](const ConnectionEvent& e) { return e.connectionId == 1 && e.serverName == "Renamed"; },
        kWait));

    const auto alerts = recorder.payloads<MessageBoxEvent>(EVT_SHOW_MESSAGE);
    ASSERT_EQ(alerts.size(), 1u);
    // Named by its server, as messages are.
    EXPECT_EQ(alerts[0].text, "alert text" + where);
    EXPECT_EQ(alerts[0].style, 2052);

    const auto power = recorder.payloads<PortPowerControlAckPayload>(EVT_PORT_POWER_CONTROL_ACK);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0].address, 5u);
    EXPECT_EQ(power[0].connectionId, 1);
    EXPECT_EQ(power[0].error, -3);

    // The admin notice was sent before the config change, so it carries the server name from
    // before the rename.
    const auto admin = recorder.payloads<StartServerAdminPayload>(EVT_SERVER_ADMIN_STARTED);
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(Bytes(admin[0].data(), admin[0].data() + admin[0].length()), (Bytes{1, 2, 3}));
    EXPECT_EQ(admin[0].connectionId, 1u);
    EXPECT_EQ(admin[0].serverName, "kxserver");

    const auto exec = recorder.payloads<RemoteExecResponse>(EVT_REMOTE_EXEC_RESPONSE);
    ASSERT_EQ(exec.size(), 1u);
    EXPECT_EQ(Bytes(exec[0].data(), exec[0].data() + exec[0].length()), (Bytes{4, 5}));

    const auto lists = recorder.payloads<ListReverseClientsAckPayload>(EVT_LIST_REVERSE_CLIENTS_ACK);
    ASSERT_EQ(lists.size(), 1u);
    // Still the old serial, for the same reason as the admin notice's name.
    EXPECT_EQ(lists[0].serverSerial, kSerial);
    EXPECT_EQ(lists[0].list, "10.0.0.5:7573\n10.0.0.6:7573");

    // Address and extra long of each use event, in the order recorded.
    std::vector<std::pair<uint32_t, long>> uses;
    for (const auto& e : recorder.events()) {
        if (e->GetId() != EVT_USE_DEVICE) continue;
        const auto p = bus::payloadOf(*e).As<QualifiedAddressPayload>();
        EXPECT_EQ(p.connectionId, 1);
        uses.emplace_back(p.address, e->GetExtraLong());
    }
    EXPECT_EQ(uses, (std::vector<std::pair<uint32_t, long>>{{11, serverUseRequestMark}, {12, serverUseRequestMark}}));

    EXPECT_EQ(recorder.strings(EVT_SERVER_TEXT_REPLY), std::vector<wxString>{"reply"});

    const auto t82 = recorder.payloads<QualifiedAddressTimePayload>(EVT_SERVER_DEVICE_TIME_64);
    ASSERT_EQ(t82.size(), 1u);
    EXPECT_EQ(t82[0].address, 6u);
    EXPECT_EQ(t82[0].connectionId, 1);
    // 0x200000001 is 2 × 2^32 + 1: the second word is the high half.
    EXPECT_EQ(t82[0].time, 0x200000001LL);
    const auto t86 = recorder.payloads<QualifiedAddressTimePayload>(EVT_SERVER_DEVICE_TIME_32);
    ASSERT_EQ(t86.size(), 1u);
    EXPECT_EQ(t86[0].address, 7u);
    EXPECT_EQ(t86[0].time, -5);

    const auto gadgets = recorder.payloads<AvailableGadgetsPayload>(EVT_AVAILABLE_GADGETS);
    ASSERT_EQ(gadgets.size(), 1u);
    EXPECT_EQ(gadgets[0].address, 8u);
    EXPECT_EQ(gadgets[0].connectionId, 1u);
    ASSERT_EQ(gadgets[0].count(), 2u);
    // Index 0 is the first record's first byte (1); index 259 is 130 + 129, the second record's
    // last byte (2).
    EXPECT_EQ(gadgets[0].records()[0], 1);
    EXPECT_EQ(gadgets[0].records()[259], 2);
}

// A server's long texts are cut where they are read, whether they came
// plain or inflated from a small LZ4 frame.
TEST_F(ServerConversationLinkTest, LongNoticeTextsAreCutWhereRead) {
    // One text of each kind, each well past its bound: message and reply cut at the notice bound,
    // alert sent LZ4-compressed, reverse list cut at its own bound.
    startServer();
    connect(1);
    // Well past the bound, well within any message size a text may have.
    const std::string longText(60 * 1024, 'm');
    serverSends(1, MSG_SERVER_MESSAGE, 0, text(longText, true));
    // From here the test server compresses what it sends on connection 1 with LZ4, until the
    // command below restores its automatic choice.
    ASSERT_TRUE(server.command("compression 1 lz4"));
    // Sent without a terminator, so the cut must not rely on finding one.
    serverSends(1, MSG_SERVER_ALERT, 0, cat({Bytes(32, 'x'), text(longText, false)}));
    serverSends(1, MSG_REPLY_79, 0, text(longText, true));
    ASSERT_TRUE(server.command("compression 1 auto"));
    serverSends(1, MSG_LIST_REVERSE_CLIENTS_ACK, 0, text(std::string(100 * 1024, 'l'), true));
    allHandled();
    // Confirms the alert really went compressed; the predicate answers at the first type-45 send
    // it finds.
    EXPECT_TRUE(server.waitForEvents(
        [](const std::vector<TestServer::Event>& events) {
            for (const auto& e : events)
                if (e.name == "sent" && e.field("type") == "45") return e.field("compressed") == "true";
            return false;
        },
        kWait));

    const std::string mark = wire::textCutMark;
    // What each cut text must become: the bound's worth of text followed by the cut mark.
    const std::string kept = std::string(wire::maxNoticeTextBytes, 'm') + mark;
    const wxString where = wxString::Format(" (127.0.0.1:%d)", server.port());
    const auto shown = recorder.payloads<MessageBoxEvent>(EVT_SHOW_COALESCABLE_MESSAGE);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kept + where);
    const auto alerts = recorder.payloads<MessageBoxEvent>(EVT_SHOW_MESSAGE);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, kept + where);
    // A reply carries no server address, unlike messages and alerts.
    EXPECT_EQ(recorder.strings(EVT_SERVER_TEXT_REPLY), std::vector<wxString>{kept});
    const auto lists = recorder.payloads<ListReverseClientsAckPayload>(EVT_LIST_REVERSE_CLIENTS_ACK);
    ASSERT_EQ(lists.size(), 1u);
    // The reverse list is cut at its own bound, not the notice bound.
    EXPECT_EQ(lists[0].list, std::string(wire::maxListTextBytes, 'l') + mark);
}

// A text is kept up to its bound as the log writes it: control characters
// count as their escapes, so the client's words after it (the server's
// address) always fit in the record.
TEST_F(ServerConversationLinkTest, NoticeTextsAreCutToTheirBoundAsLogged) {
    // The cases imply a bound of 4096 logged characters: 1024 characters of four each and 2048 of
    // two each fill it exactly, and 5000 plain letters keep 4096.
    startServer();
    connect(1);
    const std::string mark = wire::textCutMark;
    const wxString where = wxString::Format(" (127.0.0.1:%d)", server.port());
    // What was sent, and the text that must be kept of it, before the server's address is added.
    const struct {
        const char* what;
        std::string sent;
        wxString kept;
    } cases[] = {
        {"four characters each", std::string(4096, '\x01'), wxString(1024, '\x01') + mark},
        {"two characters each", std::string(3000, '\n'), wxString(2048, '\n') + mark},
        {"some escaped, fitting", std::string(1000, '\x1b') + "end", wxString(1000, '\x1b') + "end"},
        {"a cut text cut again", std::string(5000, 'a') + '\t', wxString(4096, 'a') + mark},
    };
    // Each case goes both as a message and as an alert, so both paths are held to the same bound.
    for (const auto& c : cases) {
        serverSends(1, MSG_SERVER_MESSAGE, 0, text(c.sent, true));
        serverSends(1, MSG_SERVER_ALERT, 0, cat({Bytes(32, 'x'), text(c.sent, true)}));
    }
    allHandled();
    const auto shown = recorder.payloads<MessageBoxEvent>(EVT_SHOW_COALESCABLE_MESSAGE);
    const auto alerts = recorder.payloads<MessageBoxEvent>(EVT_SHOW_MESSAGE);
    ASSERT_EQ(shown.size(), std::size(cases));
    ASSERT_EQ(alerts.size(), std::size(cases));
    // Events arrive in the order sent, so case i matches event i.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(shown[i].text, cases[i].kept + where);
        EXPECT_EQ(alerts[i].text, cases[i].kept + where);
    }
}

// The '... N more' records of a kind, summed.
uint64_t leftOut(const std::vector<wxString>& records, const wxString& kind) {
    // For each record containing both "... " and kind, parses the number between the first "... "
    // and the next space: "... 9990 more server alerts" adds 9990. Records whose number does not
    // parse add nothing.
    uint64_t sum = 0;
    for (const wxString& r : records) {
        const int at = r.Find("... ");
        if (at == wxNOT_FOUND || !r.Contains(kind)) continue;
        unsigned long long n = 0;
        if (r.Mid(static_cast<size_t>(at) + 4).BeforeFirst(' ').ToULongLong(&n)) sum += n;
    }
    return sum;
}

// However many alerts, messages or short notices a server sends, a few of
// each kind a second reach the log; the rest are counted, and the count is
// written once, at the latest when the connection ends.
TEST_F(ServerConversationLinkTest, FloodsOfServerTextsAreCoalesced) {
    startServer();
    connect(1);
    // Captures log records from here on, so the count of short notices includes only the flood's.
    testapp::LogCapture log;
    // Each of the three floods sends this many messages.
    constexpr int sent = 10000;
    const auto hexOf = [](const Bytes& b) { return TestServer::toHex(b); };
    const auto started = std::chrono::steady_clock::now();
    // Alerts of type 45 with text, messages of type 24, and type 45 with no payload at all, each
    // of which is logged as shorter than its layout.
    const std::string floods[] = {
        "flood 1 message " + std::to_string(sent) + " 45 0 " + hexOf(cat({Bytes(32, 'x'), text("flood alert", true)})),
        "flood 1 message " + std::to_string(sent) + " 24 0 " + hexOf(text("flood message", true)),
        "flood 1 message " + std::to_string(sent) + " 45 0 -",
    };
    // Each flood must reach the client whole before the next starts; on failure the server's error
    // is shown.
    for (const std::string& flood : floods) ASSERT_TRUE(server.floodWhole(flood, kWait)) << flood << server.error();
    allHandled();
    // Whole windows of a second each, and the one begun.
    const auto windows =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
    const size_t alerts = recorder.count(EVT_SHOW_MESSAGE);
    const size_t messages = recorder.count(EVT_SHOW_COALESCABLE_MESSAGE);
    const size_t shortOnes = static_cast<size_t>(log.count("type 45 of 0 payload bytes is shorter"));
    // Each kind must be written at least once and at most 10 times per window.
    for (const size_t written : {alerts, messages, shortOnes}) {
        EXPECT_GE(written, 1u);
        EXPECT_LE(written, static_cast<size_t>(10 * windows)) << "in " << windows << " windows";
    }

    // The connection's end reports what is left.
    bus::postExtraLong(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(recorder.waitFor<ConnectionEvent>(
        EVT_CONNECTION_STATE, [](const ConnectionEvent& e) { return e.connectionId == 1 && e.state == 8; }, kWait));
    const std::vector<wxString> records = log.messages();
    // What was written plus what was counted as left out must equal what was sent exactly, so
    // nothing is lost or counted twice.
    EXPECT_EQ(alerts + leftOut(records, "more server alerts"), size_t{sent});
    EXPECT_EQ(messages + leftOut(records, "more server messages"), size_t{sent});
    EXPECT_EQ(shortOnes + leftOut(records, "more messages of type 45"), size_t{sent});
    size_t bytes = 0;
    for (const wxString& r : records) bytes += r.utf8_string().size();
    // The whole log stays within 16 KiB per window, however much was sent.
    EXPECT_LE(bytes, static_cast<size_t>(16 * 1024 * windows));
}

// One settings notice per length; each group of fields is filled only when the record holds all of
// it, and stays zero otherwise.
TEST_F(ServerConversationLinkTest, SettingsRecordFillsWhatItsLengthHolds) {
    startServer();
    connect(1);
    struct Case {
        size_t length;
        bool tetherly, pin;
    };
    // 169 stops right after the version bytes; 186 is one byte short of the 16 id bytes; 187 holds
    // them; 191 holds the pin bytes but not the last byte, and the pin is still expected unset;
    // only 192 fills pin and last byte together.
    const Case cases[] = {
        {169, false, false}, {186, false, false}, {187, true, false}, {191, true, false}, {192, true, true}};
    for (const Case& c : cases) serverSends(1, MSG_SERVER_CONFIG_CHANGED, 0, configRecord(c.length));
    allHandled();
    const auto changed = recorder.payloads<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED);
    ASSERT_EQ(changed.size(), std::size(cases));
    for (size_t i = 0; i < changed.size(); ++i) {
        SCOPED_TRACE(cases[i].length);
        EXPECT_EQ(changed[i].serverName, "Renamed");
        EXPECT_EQ(changed[i].serverSerial, "NEWSER");
        EXPECT_EQ(changed[i].serverRevision, 3);
        EXPECT_EQ(changed[i].tetherlyAvailable, cases[i].tetherly);
        // Id byte 15 is record byte 186, so it reads 15 only when the id group is filled.
        EXPECT_EQ(changed[i].tetherlyId[15], cases[i].tetherly ? 15 : 0);
        EXPECT_EQ(changed[i].tetherlyPin[0], cases[i].pin ? 9 : 0);
        EXPECT_EQ(changed[i].tetherlyAuthorized, cases[i].pin ? 1 : 0);
    }
}

// Every notice is sent cut at field boundaries short of its minimum, and each must be dropped with
// a log record and no event.
TEST_F(ServerConversationLinkTest, NoticesCutShortAreLoggedAndDropped) {
    startServer();
    connect(1);
    testapp::LogCapture log;
    struct Cut {
        uint8_t type;
        Bytes whole;
        std::vector<size_t> lengths;  // every field boundary short of the minimum
    };
    // Alert lengths 31 and 32 stop inside and at the end of the 32 leading bytes; the settings
    // lengths match the minimum of 169 seen in the settings test.
    const Cut cuts[] = {
        {MSG_SERVER_MESSAGE, text("hi", true), {0}},
        {MSG_LIST_REVERSE_CLIENTS_ACK, text("a", true), {0}},
        {MSG_REPLY_79, text("r", true), {0}},
        {MSG_SERVER_ALERT, cat({Bytes(32, 'x'), text("a", true)}), {0, 31, 32}},
        {MSG_SERVER_CONFIG_CHANGED, configRecord(192), {0, 1, 128, 164, 165, 168}},
        {MSG_PORT_POWER_CONTROL_ACK, le32(1), {0, 3}},
        {MSG_DEVICE_TIME_82, cat({le32(1), le32(2)}), {0, 4, 7}},
        {MSG_DEVICE_TIME_86, le32(1), {0, 3}},
        {MSG_AVAILABLE_GADGETS, gadgetRecords(1, 1), {0, 3, 4, 133}},
        {MSG_ISO_TRANSFER_ACK_PACKED, cat({le32(0), le32(0), le32(0)}), {0, 4, 8, 11}},
    };
    size_t sent = 0;
    for (const Cut& c : cuts)
        for (size_t n : c.lengths) {
            // Each cut is a prefix of the whole notice, with address 3.
            serverSends(1, c.type, 3, Bytes(c.whole.begin(), c.whole.begin() + static_cast<long>(n)));
            ++sent;
        }
    allHandled();
    for (int id : {EVT_SHOW_COALESCABLE_MESSAGE, EVT_SHOW_MESSAGE, EVT_SERVER_CONFIG_CHANGED,
                   EVT_PORT_POWER_CONTROL_ACK, EVT_LIST_REVERSE_CLIENTS_ACK, EVT_SERVER_TEXT_REPLY,
                   EVT_SERVER_DEVICE_TIME_64, EVT_SERVER_DEVICE_TIME_32, EVT_AVAILABLE_GADGETS})
        EXPECT_EQ(recorder.count(id), 0u) << "event " << id;
    // Cut packed isochronous results must not reach the driver either.
    EXPECT_TRUE(driver.messages().empty());
    // Gadget records that are not all there have their own line; the rest
    // are short of their layout.
    EXPECT_TRUE(recorder.waitUntil([&] { return log.count("dropped") == static_cast<int>(sent); }))
        << log.count("dropped") << " of " << sent;
    // The gadget cuts at 4 and 133 bytes hold the count but not all its records, which makes two;
    // those at 0 and 3 lack the count.
    EXPECT_EQ(log.count("gadget records do not fit"), 2);
}

// ---- answers to USB requests ----

// An answer reaches the driver only within the room the driver gives its
// device; one beyond it is dropped before it is decoded, and the connection
// goes on (an answer may outlive its request).
TEST_F(ServerConversationLinkTest, AnswersBeyondTheirDevicesRoomNeverReachTheDriver) {
    // Answers are matched against the room the recording driver reports for the device, and only
    // those that fit are forwarded.
    startServer();
    connect(1);
    testapp::LogCapture log;
    // With room 133, a 100-byte bulk answer is forwarded and a 101-byte one is not, so the room
    // counts 33 bytes beyond the payload.
    driver.room = 33 + 100;
    struct Case {
        uint8_t type;
        size_t payload;
        bool forwarded;
    };
    const Case cases[] = {
        {MSG_BULK_INT_TRANSFER_ACK, 100, true},
        {MSG_BULK_INT_TRANSFER_ACK, 101, false},
        {MSG_CLEAR_HALT_ACK, 4, true},
        {MSG_ISO_TRANSFER_ACK, 101, false},
        {MSG_UNLINK_ACK, 4, true},
        {MSG_DRV_REPLY_71, 4096, false},
    };
    // Baseline for how often the driver is asked for room: once per answer, six in all.
    const unsigned asked = driver.roomAsked.load();
    uint32_t address = 60;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const Bytes payload(c.payload, 0x5a);
        // Each answer has its own address, 61 to 66, so forwarded ones can be told apart.
        serverSends(1, c.type, ++address, payload);
        if (c.forwarded) expected.push_back(TestServer::toHex(message(c.type, address, payload)));
    }
    allHandled();
    std::vector<std::string> got;
    for (const RecordingDriver::Item& m : driver.messages()) got.push_back(TestServer::toHex(m.message));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(driver.roomAsked.load() - asked, std::size(cases));
    // Three answers are dropped, yet the test expects exactly one record with this text.
    EXPECT_EQ(log.count("its open requests can take, dropped unread"), 1);
}

// What a server's messages make the handler log reaches the log target while
// the main thread is busy elsewhere (here: neither pumps nor flushes).
TEST_F(ServerConversationLinkTest, HandlerRecordsDoNotWaitForTheMainThread) {
    // Records from the handler must reach the log target without the main thread doing anything.
    startServer();
    connect(1);
    testapp::LogCapture log;
    const uint8_t types[] = {MSG_SERVER_MESSAGE, MSG_SERVER_ALERT, MSG_REPLY_79, MSG_PORT_POWER_CONTROL_ACK,
                             MSG_DEVICE_TIME_86};
    // Each type with an empty payload, shorter than its layout, so each logs one record.
    for (uint8_t type : types) serverSends(1, type, 3, {});
    // Asked from another thread than the main one, which would flush first.
    const auto logged = [&] {
        return std::async(std::launch::async, [&] { return log.count("payload bytes is shorter"); }).get();
    };
    // kxtest::waitUntil, unlike testapp::pumpUntil, is used here so the main loop is not pumped
    // while waiting.
    EXPECT_TRUE(kxtest::waitUntil([&] { return logged() == static_cast<int>(std::size(types)); }, kWait))
        << logged() << " of " << std::size(types);
}

// ---- the packed isochronous result ----

struct Packet {
    // One packet entry: its length, the bytes it actually holds, and its status.
    uint32_t length, actual;
    int32_t status;
};

// Three little-endian words (first, then 1 and 0x55), twelve bytes per packet, then the data.
Bytes isoPayload(int32_t first, const std::vector<Packet>& packets, const Bytes& data) {
    Bytes b = cat({le32(static_cast<uint32_t>(first)), le32(1), le32(0x55)});
    for (const Packet& p : packets) b = cat({b, le32(p.length), le32(p.actual), le32(static_cast<uint32_t>(p.status))});
    return cat({b, data});
}

// Packed results must reach the driver as plain isochronous answers with each packet's bytes back
// to back, or be dropped with a log record when they are inconsistent.
TEST_F(ServerConversationLinkTest, PackedIsochronousResultsReachTheDriverBackToBack) {
    startServer();
    connect(1);
    testapp::LogCapture log;
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<Bytes> forwarded;  // unset: dropped with a log line
    };
    // Actuals 3 + 0 + 5 = 8, the same as the first word and the packed data's length.
    const std::vector<Packet> three = {{8, 3, 0}, {8, 0, 0}, {8, 5, -18}};
    const Bytes packed = {1, 1, 1, 3, 3, 3, 3, 3};
    // In the second case the first packet's 2 bytes open the data, the second's 3 bytes end it at
    // offsets 7 to 9, and the 9s between are left out, giving {1,1,2,2,2} with the header
    // unchanged. The dropped cases break counts: 9 counted but 8 carried, an actual of 3 above a
    // length of 2, actuals of 4 + 5 above 8 bytes.
    const Case cases[] = {
        {"consistent: already back to back", isoPayload(8, three, packed), isoPayload(8, three, packed)},
        {"packets after the first end flush with the data",
         isoPayload(10, {{8, 2, 0}, {8, 3, 0}}, {1, 1, 9, 9, 9, 9, 9, 2, 2, 2}),
         cat({isoPayload(10, {{8, 2, 0}, {8, 3, 0}}, {}), Bytes{1, 1, 2, 2, 2}})},
        {"a status", isoPayload(-71, three, {}), isoPayload(-71, three, {})},
        {"no packets", isoPayload(0, {}, {}), isoPayload(0, {}, {})},
        {"more data counted than carried", isoPayload(9, three, packed), std::nullopt},
        {"the largest count", isoPayload(0x7FFFFFFF, three, packed), std::nullopt},
        {"entries not whole", cat({isoPayload(8, three, packed), Bytes{0}}), std::nullopt},
        {"actual above length", isoPayload(8, {{2, 3, 0}, {8, 5, 0}}, packed), std::nullopt},
        {"packets hold more than the data", isoPayload(8, {{8, 4, 0}, {8, 5, 0}}, packed), std::nullopt},
        {"huge lengths", isoPayload(8, {{0xFFFFFFFF, 0xFFFFFFFF, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0}}, packed),
         std::nullopt},
    };
    // Addresses start at 41, one per case, so the expected list can rebuild them in the same
    // order.
    uint32_t address = 40;
    size_t dropped = 0;
    for (const Case& c : cases) {
        serverSends(1, MSG_ISO_TRANSFER_ACK_PACKED, ++address, c.payload);
        // Counts the cases expected to be dropped; each must leave exactly one log record.
        dropped += !c.forwarded;
    }
    allHandled();
    std::vector<std::string> got, expected;
    for (const RecordingDriver::Item& m : driver.messages()) got.push_back(TestServer::toHex(m.message));
    address = 40;
    for (const Case& c : cases) {
        ++address;
        // A forwarded result reaches the driver under the plain type MSG_ISO_TRANSFER_ACK.
        if (c.forwarded) expected.push_back(TestServer::toHex(message(MSG_ISO_TRANSFER_ACK, address, *c.forwarded)));
    }
    EXPECT_EQ(got, expected);
    // One record per dropped result, waited for since logging may lag the events.
    EXPECT_TRUE(recorder.waitUntil([&] { return log.count("packed isochronous result") == static_cast<int>(dropped); }))
        << log.count("packed isochronous result") << " of " << dropped;
}

}  // namespace
