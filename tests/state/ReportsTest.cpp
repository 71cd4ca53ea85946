// The LIST body and the SERVER INFO report, written from a table built
// directly under its lock.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <memory>
#include <string>
#include <vector>

#include "base/LocalTime.h"
#include "events/LinkPayloads.h"
#include "state/Reports.h"
#include "state/ServerTable.h"
#include "support/ClientFactsStub.h"
#include "support/TableEntries.h"
#include "support/TempSettings.h"

namespace {

// Tests that build a ServerTable by hand, fill its entries with ConnectionState and DeviceEvent
// values, and compare the exact text that Reports gives for the LIST body and for SERVER INFO.
// Each entry is placed under the table's lock, and is then read by deviceListText or
// serverInfoText. Auto-use rules are written into a temporary Settings and change the '*' marks in
// the list. The fixture members are built in declaration order, so settings, facts and table
// already exist when reports is built from them.
class ReportsTest : public ::testing::Test {
protected:
    // Every server gets port 7575 and state 3, and the lock is held only while the entry is
    // placed. The returned reference lets a test fill in the devices or change serverInfo
    // afterwards.
    ConnectionState& addServer(uint16_t id, const char* name, const char* hostname, const char* host,
                               const char* serial) {
        auto entry = std::make_unique<ConnectionState>();
        ConnectionEvent& info = entry->serverInfo;
        info.connectionId = id;
        info.serverName = name;
        info.hostname = hostname;
        info.host = host;
        info.port = 7575;
        info.serverSerial = serial;
        info.state = 3;
        ServerTable::Lock lock(table);
        return kxtest::placeEntry(table, std::move(entry));
    }

    kxtest::TempSettings temp{"kxreports"};
    Settings& settings = temp.settings();
    kxtest::ClientFactsStub facts;
    ServerTable table;
    Reports reports{settings, facts, table};
};

// A device of connection `id`; used by nobody unless a case says otherwise.
DeviceEvent device(uint16_t id, uint32_t address, const char* product) {
    // A device in state 1 with vendor id 0x1234 (4660) and product id 0x5678 (22136). These
    // decimal forms appear in the rule keys of AutoUseMarks, for example S1.22136.4660.5.
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    d.state = 1;
    d.product = product;
    d.vendor = "Acme";
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.connectionUuid[0] = 1;  // this client's link; bound ids that differ mean another client
    return d;
}

// Sets state 3 and a bound uuid of 2, which differs from the connection uuid of 1, so the device
// counts as used by another client. A test copies connectionUuid into the bound uuid to mean this
// client.
DeviceEvent usedBy(DeviceEvent d, const char* clientId) {
    d.state = 3;
    d.clientId = clientId;
    d.boundConnectionUuid[0] = 2;
    return d;
}

TEST_F(ReportsTest, EmptyTableGivesEmptyBody) { EXPECT_EQ(reports.deviceListText(), ""); }

TEST_F(ReportsTest, DeviceLinesOfEveryUse) {
    // The hostname is empty, so the heading shows the host and each device id is written as a
    // number. With connection 2 and address 5, that number is 2 * 2^32 + 5 = 8589934597.
    ConnectionState& hub = addServer(2, "hub1", "", "192.168.1.20", "S1");

    DeviceEvent mine = usedBy(device(2, 6, "Webcam"), "me");
    mine.boundConnectionUuid = mine.connectionUuid;
    mine.nickname = "Cam";
    DeviceEvent hidden = usedBy(device(2, 7, "Disk"), "secret");
    hidden.hideClientInfo = true;
    DeviceEvent byIp4 = usedBy(device(2, 8, "Printer"), "pc");
    byIp4.boundConnectionIp = {10, 0, 0, 5};
    byIp4.boundConnectionIp6[15] = 9;  // ignored while the IPv4 address is set
    DeviceEvent byIp6 = usedBy(device(2, 9, "Scanner"), "pc6");
    byIp6.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
    // The expected text has no line for the device of interface class 9 and keeps the Keyboard
    // whose parent hub address is 1.
    DeviceEvent usbHub = device(2, 1, "Hub");
    usbHub.firstInterfaceClass = 9;
    DeviceEvent behindHub = device(2, 10, "Keyboard");
    behindHub.parentHubAddress = 1;

    // The expected lines follow this vector's order.
    hub.devices = {device(2, 5, "Flash"), mine, hidden, byIp4, byIp6, usbHub, behindHub};
    // The port name of address 6 appears in parentheses before the nickname, and the nickname Cam
    // takes the place of the product name.
    hub.comPortNames[6] = "ttyACM0";

    EXPECT_EQ(reports.deviceListText(),
              "hub1 (192.168.1.20:7575) \n"
              "   --> Flash (8589934597) \n"
              "   --> (ttyACM0) Cam (8589934598) (In-use by you)\n"
              "   --> Disk (8589934599) (In-use by someone)\n"
              "   --> Printer (8589934600) (In-use by:pc at 10.0.0.5)\n"
              "   --> Scanner (8589934601) (In-use by:pc6 at 2001:db8::5)\n"
              "   --> Keyboard (8589934602) \n");
}

TEST_F(ReportsTest, AutoUseMarks) {
    struct Case {
        const char* key;
        const char* value;
        const char* expected;
    };
    // Rule keys name the server by its serial (S1): product id before vendor id.
    const Case cases[] = {
        {nullptr, nullptr, "hub1 (hub1.local:7575) \n   --> Flash (hub1.local.5) \n   --> Mouse (hub1.local.6) \n"},
        {"/AutoShare/S1", "1",
         "hub1 (hub1.local:7575) *\n  *--> Flash (hub1.local.5) \n  *--> Mouse (hub1.local.6) \n"},
        {"/AutoShare/S1.22136.4660.5", "1",
         "hub1 (hub1.local:7575) \n  *--> Flash (hub1.local.5) \n   --> Mouse (hub1.local.6) \n"},
        {"/AutoShare/S1.22136.4660", "1",
         "hub1 (hub1.local:7575) \n  *--> Flash (hub1.local.5) \n   --> Mouse (hub1.local.6) \n"},
        {"/AutoShare/S1.6", "1",
         "hub1 (hub1.local:7575) \n   --> Flash (hub1.local.5) \n  *--> Mouse (hub1.local.6) \n"},
        {"/AutoShare/All", "1",
         "hub1 (hub1.local:7575) \n  *--> Flash (hub1.local.5) \n  *--> Mouse (hub1.local.6) \n"},
        // Only the exact text "1" makes a rule.
        {"/AutoShare/S1", "true",
         "hub1 (hub1.local:7575) \n   --> Flash (hub1.local.5) \n   --> Mouse (hub1.local.6) \n"},
        {"/AutoShare/All", "0",
         "hub1 (hub1.local:7575) \n   --> Flash (hub1.local.5) \n   --> Mouse (hub1.local.6) \n"},
    };
    // This time the hostname is set, so each device id is written as hostname.address, as in
    // hub1.local.5.
    ConnectionState& hub = addServer(2, "hub1", "hub1.local", "192.168.1.20", "S1");
    DeviceEvent mouse = device(2, 6, "Mouse");
    // Mouse keeps vendor 4660 but has product 1. Only the address rule S1.6 or a server-wide rule
    // marks it.
    mouse.idProduct = 0x0001;  // no device rule of Flash's ids covers it
    hub.devices = {device(2, 5, "Flash"), mouse};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "no rule");
        // With no key, the case checks the text when no rule is set.
        if (c.key) {
            ASSERT_TRUE(settings.writeString(c.key, c.value));
        }
        EXPECT_EQ(reports.deviceListText(), c.expected);
        // Writing "0" turns the rule off again, so it does not carry over into the next case; the
        // last case shows that "0" makes no rule.
        if (c.key) {
            ASSERT_TRUE(settings.writeString(c.key, "0"));
        }
    }
}

TEST_F(ReportsTest, RulesFollowTheQualifiedServerName) {
    // With these flags set, a rule key names the server as name|interface (hub1|eth0) in place of
    // its serial.
    table.setQualification(true, true);
    ConnectionState& hub = addServer(2, "hub1", "hub1.local", "192.168.1.20", "S1");
    hub.serverInfo.interfaceName = "eth0";
    hub.devices = {device(2, 5, "Flash")};
    ASSERT_TRUE(settings.writeString("/AutoShare/hub1|eth0.5", "1"));
    EXPECT_EQ(reports.deviceListText(), "hub1 (hub1.local:7575) \n  *--> Flash (hub1.local.5) \n");
}

TEST_F(ReportsTest, TwoServersEachWithTheirDevices) {
    // The reference from addServer lets the devices be set in the same statement.
    addServer(1, "alpha", "alpha.local", "10.0.0.1", "A").devices = {device(1, 3, "Pen")};
    addServer(2, "beta", "", "10.0.0.2", "B").devices = {device(2, 4, "Pad")};
    const wxString alpha = "alpha (alpha.local:7575) \n   --> Pen (alpha.local.3) \n";
    // Beta has no hostname, so its heading shows the host and its device id is the number 2 * 2^32
    // + 4.
    const wxString beta = "beta (10.0.0.2:7575) \n   --> Pad (8589934596) \n";
    // The table's own order decides which server comes first.
    const wxString text = reports.deviceListText();
    EXPECT_TRUE(text == alpha + beta || text == beta + alpha) << text;
}

TEST_F(ReportsTest, ServerInfoOfAMissingName) {
    addServer(2, "hub1", "hub1.local", "192.168.1.20", "S1");
    // The name must match exactly: another name, a different case or an empty name all give the
    // empty text.
    EXPECT_EQ(reports.serverInfoText("hub2"), "");
    EXPECT_EQ(reports.serverInfoText("HUB1"), "");
    EXPECT_EQ(reports.serverInfoText(""), "");
}

TEST_F(ReportsTest, ServerInfoLines) {
    struct Case {
        int32_t state;
        bool error;
        bool secure;
        bool connected;  // connectedTime set 42 s ago
        bool tetherlyAvailable;
        bool tetherlyEnabled;
        const char* stateLine;
        const char* addressLine;
        const char* connectedFor;
        const char* serialLine;
        const char* tetherlyLine;
    };
    // No connection manager holds a link here, so the peer texts are empty.
    const Case cases[] = {
        {4, false, false, false, false, false, "STATE: Connecting\n", "ADDRESS: 192.168.1.20 ()\n", "CONNECTED FOR: \n",
         "SERIAL NUMBER: \n", "TETHERLY: not available\n"},
        {4, true, false, false, false, true, "STATE: Connecting (error)\n", "ADDRESS: 192.168.1.20 ()\n",
         "CONNECTED FOR: \n", "SERIAL NUMBER: \n", "TETHERLY: not available\n"},
        {1, false, true, true, true, false, "STATE: Connected\n", "ADDRESS: 192.168.1.20 () ()\n",
         "CONNECTED FOR: 42 sec\n", "SERIAL NUMBER: S1\n", "TETHERLY: not enabled\n"},
        {3, false, false, true, true, true, "STATE: Logged in\n", "ADDRESS: 192.168.1.20 ()\n",
         "CONNECTED FOR: 42 sec\n", "SERIAL NUMBER: S1\n", "TETHERLY: 11NVSVezva3bAQdzTQGD-1112\n"},
        {3, true, true, true, true, true, "STATE: Logged in (error)\n", "ADDRESS: 192.168.1.20 () ()\n",
         "CONNECTED FOR: 42 sec\n", "SERIAL NUMBER: S1\n", "TETHERLY: 11NVSVezva3bAQdzTQGD-1112\n"},
    };
    // The second server, hub2, is added so that the lookup must single out hub1 among two entries.
    ConnectionState& hub = addServer(7, "hub1", "hub1.local", "192.168.1.20", "S1");
    ConnectionEvent& info = hub.serverInfo;
    info.serverMajor = 6;
    info.serverMinor = 1;
    info.serverRevision = 12;
    info.interfaceName = "eth0";
    // The TETHERLY line shows an identifier only when tetherly is both available and enabled;
    // otherwise it reads "not available" or "not enabled".
    info.tetherlyId = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    info.tetherlyPin = {0, 0, 0, 1};
    addServer(8, "hub2", "", "10.0.0.2", "S2");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.stateLine);
        info.state = c.state;
        info.error = c.error;
        info.secure = c.secure;
        info.tetherlyAvailable = c.tetherlyAvailable;
        info.tetherlyEnabled = c.tetherlyEnabled;
        // Retried when the clock turns a second while the text is built.
        wxString text;
        // If the clock moves on a second between reading the time and building the text, the
        // report would show 43 sec. At most three tries are made, and the last text is checked
        // even if the clock moved each time.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int64_t before = localTimeSeconds();
            // A connectedTime of 0 leaves CONNECTED FOR empty, and the expected serial line is
            // then empty as well.
            info.connectedTime = c.connected ? before - 42 : 0;
            text = reports.serverInfoText("hub1");
            if (localTimeSeconds() == before) break;
        }
        // In these cases secure adds a second "()" to the ADDRESS line.
        EXPECT_EQ(text, wxString("NAME: hub1\n") + "VERSION: 6.1.12\n" + c.stateLine + c.addressLine + "PORT: 7575\n" +
                            c.connectedFor + "CONNECTION ID: 7\n" + "INTERFACE: eth0\n" + c.serialLine +
                            c.tetherlyLine);
    }
}

TEST_F(ReportsTest, ServerInfoTakesTheFirstOfEqualNamesInTableOrder) {
    // Both entries have the same name, so serverInfoText must pick one of them.
    addServer(3, "twin", "", "10.0.0.3", "T3");
    addServer(4, "twin", "", "10.0.0.4", "T4");
    uint16_t first = 0;
    {
        ServerTable::Lock lock(table);
        // The lock is held only while the first key of the table's own order is read.
        first = table.entries().begin()->first;
    }
    EXPECT_EQ(reports.serverInfoText("twin"), wxString::Format("NAME: twin\n"
                                                               "VERSION: 0.0.0\n"
                                                               "STATE: Logged in\n"
                                                               "ADDRESS: 10.0.0.%u ()\n"
                                                               "PORT: 7575\n"
                                                               "CONNECTED FOR: \n"
                                                               "CONNECTION ID: %u\n"
                                                               "INTERFACE: \n"
                                                               "SERIAL NUMBER: \n"
                                                               "TETHERLY: not available\n",
                                                               unsigned{first}, unsigned{first}));
}

}  // namespace
