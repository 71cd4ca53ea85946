// The application's server and device table, driven through its two event
// handlers with events carrying the records the connections post.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <algorithm>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

#include "base/Configuration.h"
#include "base/Mutex.h"
#include "events/CommandPayloads.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "support/AssertCapture.h"
#include "support/DeviceUseState.h"
#include "support/StateEvents.h"
#include "support/WxTestApp.h"

namespace {

using kxtest::qualified;

using kxtest::AssertCapture;

// Connection state values fed to the table. EntryLivesWhileConnectingOrConnected shows which ones
// keep an entry: 1, 3, 4, 5 and 12 do, while 0, 2 and 8 remove it.
constexpr int32_t kConnecting = 4;
constexpr int32_t kConnected = 1;
constexpr int32_t kLoggedIn = 3;  // connected and logged in
constexpr int32_t kClosed = 8;

// Builds a device announcement with only the fields the handlers are tested on. As the tests use
// them, state 0 is gone, 1 is present and free, 2 is in use but not present, and 3 is present and
// in use.
DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state, const char* nickname = "") {
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    d.nickname = nickname;
    return d;
}

// Builds the password record for one device of one connection; presave hands these to bindResults
// in the order given.
AddressConnIdStringPayload password(uint16_t connectionId, uint32_t address, const char* text) {
    AddressConnIdStringPayload p;
    p.connectionId = connectionId;
    p.address = address;
    p.string = text;
    return p;
}

// Calls the handlers of held directly with wxThreadEvents built here, so no event loop runs. Every
// read of held.table goes through its lock.
class ServerTableTest : public ::testing::Test {
protected:
    // Every event is passed on to the other handlers of its id.
    void connectionState(uint16_t id, int32_t state, const char* serverName = "srv") {
        ConnectionEvent e;
        e.connectionId = id;
        e.state = state;
        e.serverName = serverName;
        wxThreadEvent ev(wxEVT_THREAD, EVT_CONNECTION_STATE);
        // SetPayload keeps the record inside the event and the handler reads it back by type;
        // WrongPayloadIsReportedAndIgnored sends records of other types.
        ev.SetPayload(e);
        held.deviceUse.onConnectionState(ev);
        // The handler must Skip so the other handlers of the id still get the event; one that
        // consumed it would fail every test here.
        EXPECT_TRUE(ev.GetSkipped());
    }

    void announce(const DeviceEvent& d) {
        wxThreadEvent ev(wxEVT_THREAD, EVT_DEVICE_EVENT);
        ev.SetPayload(d);
        held.deviceUse.onDeviceEvent(ev);
        EXPECT_TRUE(ev.GetSkipped());
    }

    // Takes the table's lock before findConnection, as every helper reading the table does.
    bool hasEntry(uint16_t id) {
        ServerTable::Lock lock(held.table);
        return held.table.findConnection(id) != nullptr;
    }

    // Device addresses of a connection in list order.
    std::vector<uint32_t> addresses(uint16_t id) {
        // An empty result means either no entry or an entry without devices; tests pair it with
        // hasEntry where the difference matters.
        ServerTable::Lock lock(held.table);
        std::vector<uint32_t> out;
        if (ConnectionState* s = held.table.findConnection(id))
            for (const DeviceEvent& d : s->devices) out.push_back(d.address);
        return out;
    }

    wxString nickname(uint16_t id, uint32_t address) {
        ServerTable::Lock lock(held.table);
        ConnectionState* s = held.table.findConnection(id);
        const DeviceEvent* d = s ? s->findDevice(address, id) : nullptr;
        return d ? d->nickname : wxString("<none>");
    }

    // ASSERT_NE in a void helper only returns from the helper; the calling test goes on. The name
    // is written straight into comPortNames so later steps can check whether the table removes it.
    void setComPort(uint16_t id, uint32_t address, const char* name) {
        ServerTable::Lock lock(held.table);
        ASSERT_NE(held.table.findConnection(id), nullptr);
        held.table.findConnection(id)->comPortNames[address] = name;
    }

    // True only when the connection has an entry and a name is stored under that address.
    bool hasComPort(uint16_t id, uint32_t address) {
        ServerTable::Lock lock(held.table);
        ConnectionState* s = held.table.findConnection(id);
        return s && s->comPortNames.count(address) != 0;
    }

    // Reduces any list of records carrying connectionId and address to pairs in list order, so
    // work lists of different record types can be compared with one literal.
    template <class List>
    static std::vector<std::pair<uint16_t, uint32_t>> keys(const List& list) {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        for (const auto& p : list) out.emplace_back(p.connectionId, p.address);
        return out;
    }

    Configuration settings;  // never opened: every read gives its default
    // held is built from settings, which must be declared first because members are constructed in
    // declaration order.
    kxtest::DeviceUseState held{settings};
    // Uses the server queued, in the order given.
    void queue(std::initializer_list<QualifiedAddressPayload> uses) {
        // Each use is handled on its own; duplicates such as (1, 5) twice stay as separate
        // entries.
        for (const QualifiedAddressPayload& p : uses) {
            wxThreadEvent ev(wxEVT_THREAD, EVT_BIND_QUEUED);
            ev.SetPayload(p);
            held.autoUse.onBindQueued(ev);
        }
    }
    // Passwords sent for devices, in the order given.
    void presave(std::initializer_list<AddressConnIdStringPayload> passwords) {
        // Each password goes to bindResults.onPresavedPassword as its own event, so
        // pendingPasswords keeps the given order.
        for (const AddressConnIdStringPayload& p : passwords) {
            wxThreadEvent ev(wxEVT_THREAD, EVT_PRESAVE_DEVICE_PASSWORD);
            ev.SetPayload(p);
            held.bindResults.onPresavedPassword(ev);
        }
    }
};

TEST_F(ServerTableTest, EntryLivesWhileConnectingOrConnected) {
    struct Case {
        int32_t state;
        bool kept;
    };
    // States 5 and 12 keep the entry although the test names no constant for them; 0 and 2 drop it
    // like kClosed.
    const Case cases[] = {{kConnecting, true}, {kConnected, true}, {kLoggedIn, true}, {kClosed, false},
                          {2, false},          {0, false},         {5, true},         {12, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state);
        // Every case starts logged in with device 10 listed, so the state change has a device to
        // keep or drop.
        connectionState(1, kLoggedIn);
        announce(device(1, 10, 1));
        // A different server name checks that a kept entry takes both the new state and the new
        // name.
        connectionState(1, c.state, "renamed");
        EXPECT_EQ(hasEntry(1), c.kept);
        EXPECT_EQ(addresses(1), c.kept ? std::vector<uint32_t>{10} : std::vector<uint32_t>{});
        if (c.kept) {
            ServerTable::Lock lock(held.table);
            EXPECT_EQ(held.table.findConnection(1)->serverInfo.state, c.state);
            EXPECT_EQ(held.table.findConnection(1)->serverInfo.serverName, "renamed");
        }
        // Closing returns the table to no entry before the next case; ASSERT_FALSE stops the loop
        // if that fails.
        connectionState(1, kClosed);
        ASSERT_FALSE(hasEntry(1));
    }
}

TEST_F(ServerTableTest, ConnectedAfterConnectingKeepsDevicesAndPortNames) {
    // The entry made while connecting is the one later states update, so its devices and port
    // names carry over.
    connectionState(3, kConnecting, "early");
    announce(device(3, 7, 3));
    setComPort(3, 7, "ttyUSB0");
    connectionState(3, kConnected, "late");
    connectionState(3, kLoggedIn, "later");
    EXPECT_EQ(addresses(3), std::vector<uint32_t>{7});
    EXPECT_TRUE(hasComPort(3, 7));
    ServerTable::Lock lock(held.table);
    EXPECT_EQ(held.table.findConnection(3)->serverInfo.serverName, "later");
    EXPECT_EQ(held.table.findConnection(3)->serverInfo.state, kLoggedIn);
}

TEST_F(ServerTableTest, AnnouncementsOfUnknownConnectionsAreDropped) {
    announce(device(4, 1, 1));  // before the connection's first state
    EXPECT_FALSE(hasEntry(4));
    connectionState(4, kConnecting);
    // The entry exists now, but the announcement sent before it was not stored.
    EXPECT_TRUE(addresses(4).empty());
    connectionState(4, kClosed);
    announce(device(4, 1, 1));  // after it closed
    EXPECT_FALSE(hasEntry(4));
}

TEST_F(ServerTableTest, NewDevicesGoFirstAndUpdatesKeepTheirPlace) {
    connectionState(1, kLoggedIn);
    connectionState(2, kLoggedIn);
    // New addresses are put at the front: A then B lists as B, A.
    announce(device(1, 0xA, 1, "a"));
    announce(device(1, 0xB, 1, "b"));
    announce(device(2, 0xA, 1, "other server"));  // same address, another device
    EXPECT_EQ(addresses(1), (std::vector<uint32_t>{0xB, 0xA}));
    // An update of a known address changes its record in place without moving it.
    announce(device(1, 0xA, 3, "a in use"));
    EXPECT_EQ(addresses(1), (std::vector<uint32_t>{0xB, 0xA}));
    EXPECT_EQ(nickname(1, 0xA), "a in use");
    EXPECT_EQ(nickname(2, 0xA), "other server");
    announce(device(1, 0xC, 1, "c"));
    EXPECT_EQ(addresses(1), (std::vector<uint32_t>{0xC, 0xB, 0xA}));
}

// However many servers announce devices, the table holds at most its own
// bound over all of them and each server's entry at most its own; past
// either, new devices are refused, said once for each connection and
// counted when it goes. Known devices stay current, and a device that
// leaves makes room.
TEST_F(ServerTableTest, DevicesOfAllServersAreBoundedTogether) {
    testapp::LogCapture logs;
    // The expected refusal messages name 4096 and 1024, so full is 4: connections 1 to 4 at their
    // own limit fill the table, and connection 5 stays empty.
    const uint16_t full = static_cast<uint16_t>(ServerTable::maxDevices / ConnectionState::maxDevices);
    for (uint16_t id = 1; id <= full + 1; ++id) connectionState(id, kLoggedIn);
    for (uint16_t id = 1; id <= full; ++id)
        for (uint32_t address = 1; address <= ConnectionState::maxDevices; ++address) announce(device(id, address, 1));
    struct Case {
        uint16_t connection;
        uint32_t firstAddress;
        const char* refusal;
    };
    // Address 5000 on connection 1 is new and over that connection's own bound. Connection 5 has
    // room of its own, but the table as a whole is full.
    const Case cases[] = {
        {1, 5000, "Connection 1 announced more than 1024 devices, further devices are dropped"},
        {static_cast<uint16_t>(full + 1), 1,
         "the client holds 4096 devices of all servers, further devices are dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        // Ten refused announcements each, yet the refusal is logged once per connection.
        for (uint32_t i = 0; i < 10; ++i) announce(device(c.connection, c.firstAddress + i, 1));
        EXPECT_EQ(logs.count(c.refusal), 1);
    }
    {
        ServerTable::Lock lock(held.table);
        // Refused devices add nothing, so the count stays at the bound.
        EXPECT_EQ(held.table.deviceCount(), ServerTable::maxDevices);
    }
    EXPECT_TRUE(addresses(full + 1).empty());
    // Full, known devices stay current.
    announce(device(2, 7, 3, "still current"));
    EXPECT_EQ(nickname(2, 7), "still current");
    // One that leaves makes room for another server's.
    announce(device(2, 7, 0));
    announce(device(full + 1, 42, 1));
    EXPECT_EQ(addresses(full + 1), std::vector<uint32_t>{42});
    // The number of dropped announcements is logged when a connection closes: 10 for connection 5
    // and 10 for connection 1.
    connectionState(full + 1, kClosed);
    connectionState(1, kClosed);
    EXPECT_EQ(logs.count("Connection 5: 10 device announcements over the limit were dropped"), 1);
    EXPECT_EQ(logs.count("Connection 1: 10 device announcements over the limit were dropped"), 1);
    // Only these two connections dropped anything, so there are no other summary lines.
    EXPECT_EQ(logs.count("over the limit"), 2);
}

TEST_F(ServerTableTest, GoneDeviceLeavesWithItsPortNames) {
    connectionState(1, kLoggedIn);
    announce(device(1, 5, 3));
    announce(device(1, 6, 3));
    setComPort(1, 5, "ttyUSB0,ttyUSB1");
    setComPort(1, 6, "ttyACM0");

    // State 0 for an address never listed changes neither the list nor the port names.
    announce(device(1, 99, 0));  // never announced: nothing to do
    EXPECT_EQ(addresses(1), (std::vector<uint32_t>{6, 5}));

    // Removing device 5 also removes its comPortNames entry; device 6 keeps its entry.
    announce(device(1, 5, 0));
    EXPECT_EQ(addresses(1), std::vector<uint32_t>{6});
    EXPECT_FALSE(hasComPort(1, 5));
    EXPECT_TRUE(hasComPort(1, 6));
}

// A device in use keeps its port names; once present and free they go.
TEST_F(ServerTableTest, PortNamesFollowTheUseOfAPresentDevice) {
    connectionState(1, kLoggedIn);
    announce(device(1, 5, 3));
    setComPort(1, 5, "ttyUSB0");
    // An update while the device is still in use keeps its port names.
    announce(device(1, 5, 3, "renamed"));
    EXPECT_TRUE(hasComPort(1, 5));
    announce(device(1, 5, 2));  // in use but not present: no decision
    EXPECT_TRUE(hasComPort(1, 5));
    // Present and free removes the port names, but the device stays listed.
    announce(device(1, 5, 1));
    EXPECT_FALSE(hasComPort(1, 5));
    EXPECT_EQ(addresses(1), std::vector<uint32_t>{5});
}

TEST_F(ServerTableTest, PresentAndInUseCancelsOnePendingUseWhenFree) {
    connectionState(1, kLoggedIn);
    connectionState(2, kLoggedIn);
    // (1, 5) is queued twice so the steps can show one removal per announcement.
    queue({qualified(1, 5), qualified(2, 5), qualified(1, 6), qualified(1, 5)});
    struct Step {
        DeviceEvent event;
        std::vector<std::pair<uint16_t, uint32_t>> left;
    };
    // Each state 3 announcement on a known connection removes the earliest queued use with the
    // same connection and address. (2, 5) and (1, 6) never match, and an unknown connection
    // removes nothing.
    const Step steps[] = {
        {device(1, 5, 2), {{1, 5}, {2, 5}, {1, 6}, {1, 5}}},  // not present
        {device(1, 5, 0), {{1, 5}, {2, 5}, {1, 6}, {1, 5}}},  // gone, never known
        {device(1, 5, 3), {{2, 5}, {1, 6}, {1, 5}}},
        {device(1, 5, 3), {{2, 5}, {1, 6}}},
        {device(1, 5, 3), {{2, 5}, {1, 6}}},
        {device(3, 6, 3), {{2, 5}, {1, 6}}},  // unknown connection
    };
    for (const Step& s : steps) {
        announce(s.event);
        EXPECT_EQ(keys(held.autoUse.queuedUses()), s.left) << "after connection " << s.event.connectionId << " address "
                                                           << s.event.address << " state " << int(s.event.state);
    }
}

TEST_F(ServerTableTest, ClosedConnectionPurgesItsWorkListElements) {
    // The purge runs whether or not connection 1 ever had an entry; in the second pass its
    // work-list elements exist without one.
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "known connection" : "unknown connection");
        connectionState(2, kLoggedIn);
        if (known) {
            connectionState(1, kLoggedIn);
            announce(device(1, 5, 3));
        }
        queue({qualified(1, 5), qualified(2, 5), qualified(1, 6)});
        // Going by the expected pairs, the arguments are address then connection. The duplicate
        // (7, 1) checks that every copy is purged, not just one.
        held.autoUse.kickedOff(7, 1);
        held.autoUse.kickedOff(7, 1);
        held.autoUse.kickedOff(7, 2);
        presave({password(2, 1, "keep"), password(1, 1, "x"), password(1, 2, "y")});
        // That the password attempts are left alone is checked where a saved
        // password can be sent (AutoUseTest).

        connectionState(1, kClosed);
        EXPECT_FALSE(hasEntry(1));
        EXPECT_TRUE(hasEntry(2));
        using Keys = std::vector<std::pair<uint16_t, uint32_t>>;
        EXPECT_EQ(keys(held.autoUse.queuedUses()), (Keys{{2, 5}}));
        EXPECT_EQ(keys(held.autoUse.kickedOffDevices()), (Keys{{2, 7}}));
        EXPECT_EQ(keys(held.bindResults.pendingPasswords()), (Keys{{2, 1}}));
        // The kept password keeps its text, not only its key.
        EXPECT_EQ(held.bindResults.pendingPasswords().front().string, "keep");

        // Closing 2 resets the table for the second pass.
        connectionState(2, kClosed);
    }
}

TEST_F(ServerTableTest, LookupsFindDevicesByConnectionAndAddress) {
    connectionState(1, kLoggedIn);
    DeviceEvent d = device(1, 5, 1);
    d.deviceSerial = "SN-5";
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.parentHubAddress = 3;
    d.parentHubContainerId.fill(0xCC);
    d.parentHubContainerIdPrefix = 0x11;
    d.parentHubPort = 2;
    announce(d);

    uint16_t vendor = 0, product = 0;
    bool found = false;
    // A hit returns the serial and fills vendor, product and found.
    EXPECT_EQ(held.table.findDeviceSerial(1, 5, vendor, product, found), "SN-5");
    EXPECT_TRUE(found);
    EXPECT_EQ(vendor, 0x1234);
    EXPECT_EQ(product, 0x5678);
    for (const auto& [id, address] : {std::pair<uint16_t, uint32_t>{1, 6}, {2, 5}}) {
        // found is set to true before each miss so that a call which clears it shows.
        found = true;
        // A wrong address on a known connection and an unknown connection both miss with an empty
        // serial.
        EXPECT_EQ(held.table.findDeviceSerial(id, address, vendor, product, found), "");
        EXPECT_FALSE(found);
    }

    uint32_t hubAddress = 0;
    std::array<uint8_t, 16> hubId{};
    uint8_t prefix = 0, port = 0;
    // The hub's address, container id, prefix and port all come back through the out parameters.
    held.table.findDeviceParentHub(1, 5, hubAddress, hubId, prefix, port, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(hubAddress, 3u);
    EXPECT_EQ(hubId, d.parentHubContainerId);
    EXPECT_EQ(prefix, 0x11);
    EXPECT_EQ(port, 2);
    // On a miss only found is checked; the other out values are left unexamined.
    held.table.findDeviceParentHub(1, 6, hubAddress, hubId, prefix, port, found);
    EXPECT_FALSE(found);
}

TEST_F(ServerTableTest, QualifiedServerName) {
    struct Case {
        bool byName, byInterface;
        const char* interfaceName;
        const char* expected;
    };
    // byName picks the first name over the second; byInterface appends "|" and the interface only
    // when the interface name is not empty.
    const Case cases[] = {
        {false, false, "eth0", "SER-1"},     {false, true, "eth0", "SER-1|eth0"},     {false, true, "", "SER-1"},
        {true, false, "eth0", "Lab Server"}, {true, true, "eth0", "Lab Server|eth0"}, {true, true, "", "Lab Server"},
    };
    for (const Case& c : cases) {
        // The qualification setting is table-wide and carries over, so each case sets both flags.
        held.table.setQualification(c.byName, c.byInterface);
        EXPECT_EQ(held.table.qualifiedServerName("Lab Server", "SER-1", c.interfaceName), c.expected)
            << "byName " << c.byName << " byInterface " << c.byInterface << " interface '" << c.interfaceName << "'";
    }
}

// An event carrying the wrong record, or none, is reported and changes
// nothing; it is still passed on.
TEST_F(ServerTableTest, WrongPayloadIsReportedAndIgnored) {
    connectionState(1, kLoggedIn);
    announce(device(1, 5, 1));
    // Captures assertion messages only from here on, so the valid setup events add none.
    AssertCapture asserts;

    wxThreadEvent stateEvent(wxEVT_THREAD, EVT_CONNECTION_STATE);
    // A gone-device record on a state event must not be taken as a close or a removal.
    stateEvent.SetPayload(device(1, 5, 0));
    held.deviceUse.onConnectionState(stateEvent);
    EXPECT_TRUE(stateEvent.GetSkipped());

    wxThreadEvent deviceEvent(wxEVT_THREAD, EVT_DEVICE_EVENT);
    deviceEvent.SetPayload(qualified(1, 5));
    held.deviceUse.onDeviceEvent(deviceEvent);
    EXPECT_TRUE(deviceEvent.GetSkipped());

    // An event with no payload at all is reported the same way as one with a wrong type.
    wxThreadEvent empty(wxEVT_THREAD, EVT_DEVICE_EVENT);
    held.deviceUse.onDeviceEvent(empty);
    EXPECT_TRUE(empty.GetSkipped());

    // Each report names the record type its handler expected.
    ASSERT_EQ(asserts.messages().size(), 3u);
    EXPECT_TRUE(asserts.messages()[0].Contains("ConnectionEvent"));
    EXPECT_TRUE(asserts.messages()[1].Contains("DeviceEvent"));
    EXPECT_TRUE(asserts.messages()[2].Contains("DeviceEvent"));
    // The entry and its device are unchanged after all three events.
    EXPECT_TRUE(hasEntry(1));
    EXPECT_EQ(addresses(1), std::vector<uint32_t>{5});
}

}  // namespace
