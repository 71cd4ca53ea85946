// HELP, the LIST frame, DEVICE INFO and the device address form, against a
// table built directly under its lock.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <memory>
#include <string>

#include "events/LinkPayloads.h"
#include "ipc/CommandTexts.h"
#include "support/ClientFactsStub.h"
#include "support/CommandHostStub.h"
#include "support/TableEntries.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

// Fixture: each test gets its own settings file, fact and host stubs and an event handler, so
// toggles and table entries written by one test never reach another.
class CommandTextsTest : public ::testing::Test {
protected:
    // Builds a connected hub entry with the given id and host name and places it under the table
    // lock. It returns a reference the caller uses to set the device list. Tests that reuse an id
    // remove the old entry first, as AddressFormNamesTheSameDeviceAgain does.
    ConnectionState& addServer(uint16_t id, const wxString& hostname) {
        auto entry = std::make_unique<ConnectionState>();
        entry->serverInfo.connectionId = id;
        entry->serverInfo.serverName = "hub";
        entry->serverInfo.hostname = hostname;
        entry->serverInfo.host = "10.1.1.1";
        entry->serverInfo.state = 3;
        ServerTable::Lock lock(host.table);
        return kxtest::placeEntry(host.table, std::move(entry));
    }

    // Resolves an address text the way the command parser does: the text
    // after the last "." is the address, the rest names the first entry with
    // that host name; without a "." the text is the numeric form.
    bool resolve(const wxString& text, uint16_t& connectionId, uint32_t& address) {
        // Searching from the end splits at the last dot, so a host name that contains dots keeps
        // them. For example, "hub.local.5" becomes "hub.local" and "5".
        const int dot = text.Find('.', true);
        unsigned long long number = 0;
        if (dot == wxNOT_FOUND) {
            if (!text.ToULongLong(&number)) return false;
            // The numeric form packs the connection id above bit 32 and the device address in the
            // low 32 bits. For example, 12884901893 = 3·2^32 + 5 gives connection 3 and address 5.
            connectionId = static_cast<uint16_t>(number >> 32);
            address = static_cast<uint32_t>(number);
            return true;
        }
        // An empty or non-numeric part after the dot fails here, before the table is read.
        if (!text.Mid(dot + 1).ToULongLong(&number)) return false;
        address = static_cast<uint32_t>(number);
        // The table is read under its lock. If no entry has that host name, the text resolves to
        // nothing and the function returns false.
        ServerTable::Lock lock(host.table);
        for (const auto& [id, entry] : host.table.entries()) {
            if (entry->serverInfo.hostname == text.Left(dot)) {
                connectionId = id;
                return true;
            }
        }
        return false;
    }

    // Members are built in declaration order, so bus, temp and facts exist before host takes them
    // in its constructor.
    wxEvtHandler bus;
    kxtest::TempSettings temp{"kxtexts"};
    kxtest::ClientFactsStub facts;
    kxtest::CommandHostStub host{temp.settings(), facts, &bus};
};

// Builds a device on the given connection with fixed vendor and product data. Tests overwrite only
// the fields their case is about.
DeviceEvent device(uint16_t id, uint32_t address) {
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    d.state = 1;
    d.vendor = "Acme";
    d.product = "Flash";
    d.idVendor = 0x0a5c;
    d.idProduct = 0xBEEF;
    d.connectionUuid[0] = 1;  // this client's link; bound ids that differ mean another client
    return d;
}

// The four %s slots take, in order, the auto-use-all, auto-find, reverse-lookup and SSL
// reverse-lookup actions. expectedHelp passes its arguments in that same order.
const char* const helpBody =
    "List devices:\n    \"LIST\"\n"
    "Get the detailed full client state as an XML Document:\n    GET CLIENT STATE\n"
    "Use a device:\n    \"USE,<address>[,password]\"\n"
    "Stop using a device:\n    \"STOP USING,<address>\"\n"
    "Stop using all devices on all clients:\n    \"STOP USING ALL[,<address>[:port] | <Tetherly address>]\"\n"
    "Stop using all devices just for this client:\n    \"STOP USING ALL LOCAL\"\n"
    "Device Information:\n    \"DEVICE INFO,<address>\"\n"
    "Server Information:\n    \"SERVER INFO,<server name>\"\n"
    "Set device nickname:\n    \"DEVICE RENAME,<address>,<nickname>\"\n"
    "Rename server:\n    \"SERVER RENAME,<hubaddress:port>,<new name>\"\n"
    "Turn auto-use all devices %s:\n    \"AUTO USE ALL\"\n"
    "Turn Auto-use all devices on this hub on/off:\n    \"AUTO USE HUB,<server name>\"\n"
    "Turn Auto-use any device on this port on/off:\n    \"AUTO USE PORT,<address>\"\n"
    "Turn Auto-use this device on any port on/off:\n    \"AUTO USE DEVICE,<address>\"\n"
    "Turn Auto-use this device on this port on/off:\n    \"AUTO USE DEVICE PORT,<address>\"\n"
    "Clear all auto-use settings:\n    \"AUTO USE CLEAR ALL\"\n"
    "Specify server to connect to:\n    \"MANUAL HUB ADD,<address>[:port] | <Tetherly address>\"\n"
    "Remove a manually specified hub:\n    \"MANUAL HUB REMOVE,<address>[:port] | <Tetherly address>\"\n"
    "Remove all manually specified hubs:\n    \"MANUAL HUB REMOVE ALL\"\n"
    "Add a reverse client to the server:\n    \"ADD REVERSE,<server serial>,<client address[:port]>\"\n"
    "Remove a reverse client from the server:\n    \"REMOVE REVERSE,<server serial>,<client address[:port]>\"\n"
    "List all reverse clients:\n    \"LIST REVERSE,<server serial>\"\n"
    "List manually specified hubs:\n    \"MANUAL HUB LIST\"\n"
    "Get path of the client log:\n    \"GET LOG PATH\"\n"
    "Clear client log:\n    \"CLEAR LOG\"\n"
    "Set a custom device event:\n    \"CUSTOM EVENT,<address>,<event>\"\n"
    "Turn auto-find %s:\n    \"AUTOFIND\"\n"
    "Turn reverse lookup %s:\n    \"REVERSE\"\n"
    "Turn reverse SSL lookup %s:\n    \"SSLREVERSE\"\n"
    "Shutdown the client:\n    \"EXIT\"\n"
    "Help:\n    \"HELP\"\n";

// Wraps the filled body in the banner line and in two usage examples that name the program by
// invocation.
wxString expectedHelp(const char* autoUseAll, const char* autoFind, const char* reverse, const char* sslReverse,
                      const char* invocation) {
    return "\nKorvaldimex Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n" +
           wxString::Format(helpBody, autoUseAll, autoFind, reverse, sslReverse) + "\nE.g: To get a list of devices, " +
           invocation + " -t \"LIST\"" + "\nE.g: Use a device, " + invocation + " -t \"USE,QNAP.114\"";
}

// Each toggle shows the action a command would take, which is the opposite of its current state.
// With every setting unwritten, auto-use all is off and shows "on", and auto-find is on and shows
// "off".
TEST_F(CommandTextsTest, HelpNamesTheActionEachToggleWouldTake) {
    // Defaults: auto-find on (the application's default), the others off.
    EXPECT_EQ(helpText(host, "/usr/bin/kxclient"), expectedHelp("on", "off", "on", "on", "/usr/bin/kxclient"));

    // After these writes every toggle flips, so each action word in the help flips as well.
    ASSERT_TRUE(temp.settings().writeBool("/AutoShare/All", true));
    ASSERT_TRUE(temp.settings().writeBool("/General/AutoFind", false));
    ASSERT_TRUE(temp.settings().writeBool("/General/ReverseLookup", true));
    ASSERT_TRUE(temp.settings().writeBool("/General/SSLReverseLookup", true));
    EXPECT_EQ(helpText(host, "kxclient"), expectedHelp("off", "on", "off", "off", "kxclient"));
}

// With the key unwritten, auto-find falls back to the host's flag. Setting that flag to false
// makes the help offer "on".
TEST_F(CommandTextsTest, HelpAutoFindDefaultFollowsTheApplication) {
    host.autoFind = false;
    EXPECT_EQ(helpText(host, "kx"), expectedHelp("on", "on", "on", "on", "kx"));
}

// Without an invocation, the help names the program "kxtests", which the test application
// supplies. This requires the test application to be set up first.
TEST_F(CommandTextsTest, HelpNamesTheProgramByItsFirstArgument) {
    ASSERT_NE(testapp::bus(), nullptr);
    EXPECT_EQ(helpText(host), expectedHelp("on", "off", "on", "on", "kxtests"));
}

// With an empty table, the list is only the header followed by the settings lines. The service
// flag picks the last line.
TEST_F(CommandTextsTest, ListFrame) {
    struct Case {
        bool service;
        const char* autoFind;  // nullptr: key absent
        const char* autoUseAll;
        const char* reverse;
        const char* sslReverse;
        const char* settingsLines;
    };
    // Settings persist across iterations. Only the first case relies on unwritten keys, and each
    // later case writes all four keys, so nothing carries over from an earlier case.
    const Case cases[] = {
        {false, nullptr, nullptr, nullptr, nullptr,
         "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
         "Reverse SSL Lookup currently off\nKorvaldimex Client not running as a service"},
        {true, "0", "1", "1", "1",
         "\nAuto-Find currently off\nAuto-Use All currently on\nReverse Lookup currently on\n"
         "Reverse SSL Lookup currently on\nKorvaldimex Client is running as a service"},
        {true, "1", "0", "0", "1",
         "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
         "Reverse SSL Lookup currently on\nKorvaldimex Client is running as a service"},
        // The all rule is on only as "1", as the device marks read it.
        {true, "1", "2", "0", "1",
         "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
         "Reverse SSL Lookup currently on\nKorvaldimex Client is running as a service"},
    };
    const wxString header =
        "Korvaldimex Client IPC, below are the available devices:\n(Value in brackets = address, * = Auto-Use)\n\n";
    // Values are written as strings, so "0", "1" and "2" test how each key's text is read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settingsLines);
        const std::pair<const char*, const char*> settings[] = {{"/General/AutoFind", c.autoFind},
                                                                {"/AutoShare/All", c.autoUseAll},
                                                                {"/General/ReverseLookup", c.reverse},
                                                                {"/General/SSLReverseLookup", c.sslReverse}};
        for (const auto& [key, value] : settings)
            if (value) {
                ASSERT_TRUE(temp.settings().writeString(key, value));
            }
        // No device lines appear between the header and the settings lines because the table has
        // no entries.
        EXPECT_EQ(listText(host, c.service), header + c.settingsLines);
    }
}

TEST_F(CommandTextsTest, ListFrameAroundTheBody) {
    // An empty host name forces the numeric address, (2 << 32) | 5 = 8589934597. addServer sets no
    // port, so the hub line shows ":0".
    addServer(2, "").devices = {device(2, 5)};
    EXPECT_EQ(listText(host, false),
              "Korvaldimex Client IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n\n"
              "hub (10.1.1.1:0) \n"
              "   --> Flash (8589934597) \n"
              "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
              "Reverse SSL Lookup currently off\nKorvaldimex Client not running as a service");
}

// Covers the lines after PRODUCT ID. Serial and nickname appear only when non-empty. The IN USE BY
// line depends on the client id, ownership, hiding and the bound addresses.
TEST_F(CommandTextsTest, DeviceInfoLines) {
    struct Case {
        const char* serial;
        const char* nickname;
        const char* clientId;
        bool mine;
        bool hidden;
        std::array<uint8_t, 4> ip4;
        std::array<uint8_t, 16> ip6;
        const char* clientHost;
        const char* tail;  // the lines after PRODUCT ID
    };
    const std::array<uint8_t, 4> noIp4{};
    const std::array<uint8_t, 16> noIp6{};
    // This is fe80::1, used to show IPv6 formatting when no IPv4 address is set.
    const std::array<uint8_t, 16> ip6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    // In use by this client (bound id 1, matching the device's link) gives YOU. Hidden gives
    // SOMEONE, even with an address and host name. An empty client id gives NO ONE. Otherwise the
    // line shows the IPv4 address if set, else IPv6, with the host name in parentheses only when
    // it is given.
    const Case cases[] = {
        {"", "", "", false, false, noIp4, noIp6, "", "IN USE BY: NO ONE\n"},
        {"SN42", "", "", false, false, noIp4, noIp6, "", "SERIAL: SN42\nIN USE BY: NO ONE\n"},
        {"", "Stick", "me", true, false, noIp4, noIp6, "", "NICKNAME: Stick\nIN USE BY: YOU\n"},
        {"SN42",
         "Stick",
         "x",
         false,
         true,
         {10, 0, 0, 5},
         noIp6,
         "box",
         "SERIAL: SN42\nNICKNAME: Stick\nIN USE BY: SOMEONE\n"},
        {"", "", "pc", false, false, {10, 0, 0, 5}, ip6, "box", "IN USE BY: pc AT 10.0.0.5 (box)\n"},
        {"", "", "pc", false, false, {10, 0, 0, 5}, noIp6, "", "IN USE BY: pc AT 10.0.0.5\n"},
        {"", "", "pc", false, false, noIp4, ip6, "box", "IN USE BY: pc AT fe80::1 (box)\n"},
        {"", "", "pc", false, false, noIp4, noIp6, "", "IN USE BY: pc AT ::\n"},
    };
    ConnectionState& hub = addServer(2, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        DeviceEvent d = device(2, 5);
        d.deviceSerial = c.serial;
        d.nickname = c.nickname;
        d.clientId = c.clientId;
        // Byte 0 equals connectionUuid[0] = 1 only when the case is mine.
        d.boundConnectionUuid[0] = c.mine ? 1 : 2;
        d.hideClientInfo = c.hidden;
        d.boundConnectionIp = c.ip4;
        d.boundConnectionIp6 = c.ip6;
        d.boundClientHostname = c.clientHost;
        hub.devices = {d};
        // The product id 0xBEEF prints as lower-case hex, "0xbeef".
        EXPECT_EQ(deviceInfoText(host, 5, 2), wxString("ADDRESS: 8589934597\n"
                                                       "VENDOR: Acme\n"
                                                       "VENDOR ID: 0x0a5c\n"
                                                       "PRODUCT: Flash\n"
                                                       "PRODUCT ID: 0xbeef\n") +
                                                  c.tail);
    }
}

// Both the device address and the connection must match. Address 6 on connection 2, or address 5
// on connection 3, gives an empty text.
TEST_F(CommandTextsTest, DeviceInfoOfAnUnknownDeviceIsEmpty) {
    addServer(2, "hub.local").devices = {device(2, 5)};
    // With a host name set, the address line uses the name form "hub.local.5" instead of the
    // numeric one.
    EXPECT_EQ(deviceInfoText(host, 6, 2), "");
    EXPECT_EQ(deviceInfoText(host, 5, 3), "");
    EXPECT_EQ(deviceInfoText(host, 5, 2).BeforeFirst('\n'), "ADDRESS: hub.local.5");
}

// The name form is used only when resolve would map it back to this same device. Otherwise the
// numeric form, (3 << 32) | 5 = 12884901893, is used.
TEST_F(CommandTextsTest, AddressFormNamesTheSameDeviceAgain) {
    struct Case {
        wxString hostname;
        wxString otherHostname;  // of a second server, connection 4
        wxString expected;       // the address of device 5 on connection 3
    };
    // 255 characters is the longest name kept. At 256 the numeric form is used.
    const wxString longest(wxUniChar('h'), 255);
    const wxString tooLong(wxUniChar('h'), 256);
    const Case cases[] = {
        {"hub.local", "other.local", "hub.local.5"},
        {"hub.local", "", "hub.local.5"},
        {"hub.local", "hub.local", "12884901893"},  // the parser would take the first of the two
        {"", "", "12884901893"},
        {"a,b", "", "12884901893"},  // a comma would split the command's arguments
        {longest, "", longest + ".5"},
        {tooLong, "", "12884901893"},
        // A control character would be shown escaped, and that form names nothing.
        {"hub\x1b[2J", "", "12884901893"},
        {wxString::FromUTF8("hub\xc2\x9b"), "", "12884901893"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        {
            // Removes the previous case's entries under the lock so that ids 3 and 4 can be placed
            // again.
            ServerTable::Lock lock(host.table);
            for (const uint16_t id : {3, 4}) kxtest::removeEntry(host.table, id);
        }
        addServer(3, c.hostname).devices = {device(3, 5)};
        addServer(4, c.otherHostname).devices = {device(4, 5)};

        EXPECT_EQ(deviceInfoText(host, 5, 3).BeforeFirst('\n'), "ADDRESS: " + c.expected);
        // The device list must use the same address text as DEVICE INFO.
        const wxString list = host.deviceListText();
        EXPECT_NE(list.Find("   --> Flash (" + c.expected + ") \n"), wxNOT_FOUND) << list;

        uint16_t connectionId = 0;
        uint32_t address = 0;
        // Every expected form, name or numeric, must resolve back to connection 3 and address 5.
        ASSERT_TRUE(resolve(c.expected, connectionId, address));
        EXPECT_EQ(connectionId, 3);
        EXPECT_EQ(address, 5u);
    }
}

TEST_F(CommandTextsTest, BoundClientAddressText) {
    EXPECT_EQ(boundClientAddressText({192, 168, 0, 1}, {}), "192.168.0.1");
    EXPECT_EQ(boundClientAddressText({0, 0, 0, 1}, {}), "0.0.0.1");
    EXPECT_EQ(boundClientAddressText({}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}),
              "2001:db8::5");
    // An IPv4-mapped IPv6 address keeps its last four bytes in dotted form after "::ffff:".
    EXPECT_EQ(boundClientAddressText({}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}), "::ffff:10.0.0.7");
}

}  // namespace
