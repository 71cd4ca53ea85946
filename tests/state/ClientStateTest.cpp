// The client-state document of GET CLIENT STATE, written from a table built
// directly under its lock.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <memory>
#include <string>

#include "events/LinkPayloads.h"
#include "state/Reports.h"
#include "state/ServerTable.h"
#include "support/ClientFactsStub.h"
#include "support/StrictXml.h"
#include "support/TableEntries.h"
#include "support/TempSettings.h"

namespace {

// Each test gets its own temporary settings, client facts stub, empty server table and a Reports
// built over all three. Members initialise in declaration order, so reports, declared last, is
// constructed after the members it is given.
class ClientStateTest : public ::testing::Test {
protected:
    // Fills a connection entry whose host, interface, port, state and version are the same for
    // every server, so tests vary only id, name and serial. The entry is placed under the table's
    // lock, and the returned reference lets the test add devices, port names or a connected time
    // afterwards, outside the lock.
    ConnectionState& addServer(uint16_t id, const wxString& name, const char* serial) {
        auto entry = std::make_unique<ConnectionState>();
        ConnectionEvent& info = entry->serverInfo;
        info.connectionId = id;
        info.serverName = name;
        info.hostname = "lab.local";
        info.host = "192.168.1.20";
        info.port = 7575;
        info.serverSerial = serial;
        info.interfaceName = "eth0";
        info.state = 3;
        info.serverMajor = 5;
        info.serverMinor = 2;
        info.serverRevision = 1;
        ServerTable::Lock lock(table);
        return kxtest::placeEntry(table, std::move(entry));
    }

    kxtest::TempSettings temp{"kxstate"};
    // Declared after temp because it is taken from it; swapping the two lines would read temp
    // before it exists.
    Settings& settings = temp.settings();
    // Knows the peer address of connection 2 only, as a connection manager
    // that has dropped every other connection would.
    kxtest::ClientFactsStub facts{{{2, "192.168.1.20"}}};
    ServerTable table;
    Reports reports{settings, facts, table};
};

// A free device of the server with serial S1. Its ids 0x1234 and 0x5678 show in the document as
// decimal 4660 and 22136, and in auto-use keys, product first, as 22136.4660.
DeviceEvent device(uint16_t id, uint32_t address, const char* product) {
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    d.state = 1;
    d.vendor = "Acme";
    d.product = product;
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.serverSerial = "S1";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 1;
    return d;
}

std::string stateOf(Reports& reports) { return reports.clientStateXml(); }

// The value of `attribute` in the first element that has it; "(none)" when
// no element does.
std::string attributeOf(const std::string& xml, const std::string& attribute) {
    // The leading space keeps a search from matching the tail of a longer attribute name, for
    // example Name inside serverName. Quotes inside values are written as &quot;, so the next raw
    // quote ends the value.
    const std::string marker = " " + attribute + "=\"";
    const size_t at = xml.find(marker);
    if (at == std::string::npos) return "(none)";
    const size_t start = at + marker.size();
    return xml.substr(start, xml.find('"', start) - start);
}

// With no server in the table the root element is written self-closed, still followed by a
// newline.
TEST_F(ClientStateTest, NoServers) { EXPECT_EQ(stateOf(reports), "<state/>\n"); }

// The hub (interface class 9) is in lab.devices but gets no device element, so its port name never
// appears. The other two keep the order of lab.devices, Modem before Keyboard.
TEST_F(ClientStateTest, ServersWithTheirDevices) {
    ConnectionState& lab = addServer(2, "Lab & \"Bench\"", "S1");
    // Set through the returned reference after placement; it is written as a formatted time, while
    // server 9, whose time is left untouched, gets an empty connectedTime.
    lab.serverInfo.connectedTime = 1700000000;
    DeviceEvent hub = device(2, 1, "Hub");
    hub.firstInterfaceClass = 9;
    DeviceEvent serial = device(2, 6, "Modem");
    serial.state = 3;
    // A non-zero first byte makes both UUID attributes of the Modem differ from the untouched ones
    // of the Keyboard.
    serial.connectionUuid[0] = 1;
    serial.boundConnectionUuid[0] = 1;
    serial.firstInterfaceClass = 2;
    DeviceEvent behindHub = device(2, 7, "Keyboard");
    // These pass straight through to parentHubAddress and parentHubPort of the Keyboard's element.
    behindHub.parentHubAddress = 1;
    behindHub.parentHubPort = 2;
    lab.devices = {serial, hub, behindHub};
    lab.comPortNames[6] = "ttyACM0,ttyACM1";
    lab.comPortNames[1] = "ttyUSB9";  // the hub's, never shown
    // A server with no devices still gets a server element holding only its connection. The facts
    // stub knows no peer for id 9, so its ip is empty, while server 2 gets 192.168.1.20.
    addServer(9, "Empty", "S9");

    const std::string labBlock =
        "    <server>\n"
        "        <connection connectionId=\"2\" secure=\"false\" serverMajor=\"5\" serverMinor=\"2\" "
        "serverRevision=\"1\" remoteAdmin=\"false\" serverName=\"Lab &amp; &quot;Bench&quot;\" "
        "interfaceName=\"eth0\" hostname=\"lab.local\" serverSerial=\"S1\" state=\"3\" "
        "connectedTime=\"2023-11-14T22:13:20\" host=\"192.168.1.20\" port=\"7575\" error=\"false\" "
        "uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyEnabled=\"false\" "
        "tetherlyAvailable=\"false\" tetherlyId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyPin=\"AAAAAA==\" "
        "tetherlyAuthorized=\"0\" ip=\"192.168.1.20\"/>\n"
        "        <device vendor=\"Acme\" product=\"Modem\" idVendor=\"4660\" idProduct=\"22136\" address=\"6\" "
        "connectionId=\"2\" state=\"3\" serverSerial=\"S1\" serverName=\"\" serverInterfaceName=\"\" "
        "deviceSerial=\"\" connectionUUID=\"AQAAAAAAAAAAAAAAAAAAAA==\" "
        "boundConnectionUUID=\"AQAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" "
        "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" "
        "numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"2\" "
        "firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\" "
        "parentHubPort=\"0\" parentHubAddress=\"0\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "parentHubContainerIDPrefix=\"0\" containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" "
        "numPorts=\"0\" boundTime=\"\" comPortName=\"ttyACM0,ttyACM1\" autoUse=\"not-set\"/>\n"
        "        <device vendor=\"Acme\" product=\"Keyboard\" idVendor=\"4660\" idProduct=\"22136\" address=\"7\" "
        "connectionId=\"2\" state=\"1\" serverSerial=\"S1\" serverName=\"\" serverInterfaceName=\"\" "
        "deviceSerial=\"\" connectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" "
        "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" "
        "numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"0\" "
        "firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\" "
        "parentHubPort=\"2\" parentHubAddress=\"1\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "parentHubContainerIDPrefix=\"0\" containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" "
        "numPorts=\"0\" boundTime=\"\" autoUse=\"not-set\"/>\n"
        "    </server>\n";
    // Not connected yet, and gone from the connection manager.
    const std::string emptyBlock =
        "    <server>\n"
        "        <connection connectionId=\"9\" secure=\"false\" serverMajor=\"5\" serverMinor=\"2\" "
        "serverRevision=\"1\" remoteAdmin=\"false\" serverName=\"Empty\" interfaceName=\"eth0\" "
        "hostname=\"lab.local\" serverSerial=\"S9\" state=\"3\" connectedTime=\"\" host=\"192.168.1.20\" "
        "port=\"7575\" error=\"false\" uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "tetherlyEnabled=\"false\" tetherlyAvailable=\"false\" tetherlyId=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
        "tetherlyPin=\"AAAAAA==\" tetherlyAuthorized=\"0\" ip=\"\"/>\n"
        "    </server>\n";

    // The servers come in the table's own order, whichever that is.
    const std::string xml = stateOf(reports);
    // Either order passes; on failure the message prints the whole document.
    EXPECT_TRUE(xml == "<state>\n" + labBlock + emptyBlock + "</state>\n" ||
                xml == "<state>\n" + emptyBlock + labBlock + "</state>\n")
        << xml;
}

// Peers name devices and servers as they like; the document stays one that
// every parser takes and that puts no control character on a terminal:
// controls are escaped as the log writes them, the other characters XML
// forbids replaced by U+FFFD.
TEST_F(ClientStateTest, ForbiddenCharactersNeverBreakTheDocument) {
    // The escape byte in the name comes out as the four characters \x1b, so no terminal sequence
    // survives in the output.
    ConnectionState& lab = addServer(2, wxString::FromUTF8("Lab\x1b[31m"), "S1");
    DeviceEvent d = device(2, 6,
                           "Key\x01"
                           "board");
    d.vendor = wxString::FromUTF8("Acme\xEF\xBF\xBE\xEF\xBF\xBF");  // U+FFFE, U+FFFF
    d.nickname = wxString::FromUTF8(
        "tab\tline\nkept, Gr\xC3\xBC\xC3\x9F"
        "e\x7f\xC2\x9B\xE2\x80\xA8");  // DEL, CSI (U+009B), U+2028
    // Vertical tab, form feed and unit separator are each escaped in the same \x form.
    d.deviceSerial = wxString(L"\x0b\x0c\x1f");
    lab.devices = {d};
    lab.comPortNames[6] = wxString(L"tty\x02");

    const std::string xml = stateOf(reports);
    // Whatever the escaping does, the whole document must first stay well-formed for a strict
    // parser.
    EXPECT_TRUE(kxtest::strictXmlParserTakes(xml)) << xml;
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(attributeOf(xml, "product"), "Key\\x01board");
    EXPECT_EQ(attributeOf(xml, "serverName"), "Lab\\x1b[31m");
    // U+FFFE and U+FFFF are not allowed in XML, so each becomes one replacement character rather
    // than an escape.
    EXPECT_EQ(attributeOf(xml, "vendor"), "Acme" + replacement + replacement);
    EXPECT_EQ(attributeOf(xml, "deviceSerial"), "\\x0b\\x0c\\x1f");
    EXPECT_EQ(attributeOf(xml, "comPortName"), "tty\\x02");
    EXPECT_EQ(attributeOf(xml, "nickname"),
              "tab\\tline\\nkept, Gr\xC3\xBC\xC3\x9F"
              "e\\x7f\\u009b\\u2028");
    // No control character is left anywhere but the document's own line
    // breaks between elements.
    for (unsigned char c : xml) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int{c};
    // Apart from the newlines between elements, no byte below 0x20 and no DEL remains, and the raw
    // UTF-8 bytes of CSI and U+2028 must be gone, not merely joined by escaped copies.
    EXPECT_EQ(xml.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(xml.find("\xE2\x80\xA8"), std::string::npos);
}

TEST_F(ClientStateTest, AutoUseNamesTheRuleThatCovers) {
    // Keys name the server by its serial, the product id before the vendor id.
    const char* const all = "/AutoShare/All";
    const char* const server = "/AutoShare/S1";
    // Flash sits at address 5, and its ids appear in decimal: 22136 for product 0x5678, then 4660
    // for vendor 0x1234.
    const char* const devicePort = "/AutoShare/S1.22136.4660.5";
    const char* const deviceRule = "/AutoShare/S1.22136.4660";
    const char* const port = "/AutoShare/S1.5";
    struct Case {
        std::vector<std::pair<const char*, const char*>> rules;
        const char* autoUse;
    };
    // Each case names the rule that wins: All beats the server rule, which beats device-on-port,
    // then device, then port. Only the exact value 1 switches a rule on, so true, yes and a
    // leading space leave it off.
    const Case cases[] = {
        {{}, "not-set"},
        {{{all, "1"}, {deviceRule, "1"}}, "all"},
        {{{server, "1"}, {port, "1"}}, "server"},
        {{{devicePort, "1"}, {deviceRule, "1"}, {port, "1"}}, "devicePort"},
        {{{deviceRule, "1"}, {port, "1"}}, "device"},
        {{{port, "1"}}, "port"},
        {{{all, "0"}, {server, "true"}, {devicePort, "yes"}, {deviceRule, " 1"}, {port, "0"}}, "not-set"},
        {{{all, "true"}, {port, "1"}}, "port"},
        // Another device's or another port's rules do not cover this one.
        {{{"/AutoShare/S1.22136.4660.6", "1"}, {"/AutoShare/S1.1.4660", "1"}, {"/AutoShare/S1.6", "1"}}, "not-set"},
    };
    ConnectionState& lab = addServer(2, "Lab", "S1");
    lab.devices = {device(2, 5, "Flash")};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.autoUse);
        for (const auto& [key, value] : c.rules) ASSERT_TRUE(settings.writeString(key, value));
        EXPECT_EQ(attributeOf(stateOf(reports), "autoUse"), c.autoUse);
        // Each rule is written back as 0 rather than removed, so the next case starts with every
        // earlier rule switched off.
        for (const auto& [key, value] : c.rules) ASSERT_TRUE(settings.writeString(key, "0"));
    }
}

TEST_F(ClientStateTest, AutoUseOfAServerWhoseNameMakesNoKey) {
    // An empty serial makes no server key, so even the port-shaped key /AutoShare/.5 is not read;
    // the All rule still covers the device.
    ConnectionState& lab = addServer(2, "Lab", "");  // an empty serial names no key
    lab.devices = {device(2, 5, "Flash")};
    ASSERT_TRUE(settings.writeString("/AutoShare/.5", "1"));
    EXPECT_EQ(attributeOf(stateOf(reports), "autoUse"), "not-set");
    ASSERT_TRUE(settings.writeString("/AutoShare/All", "1"));
    EXPECT_EQ(attributeOf(stateOf(reports), "autoUse"), "all");
}

TEST_F(ClientStateTest, AutoUseFollowsTheQualifiedServerName) {
    // With qualification on, the keys use the server name and interface joined by a bar. The rule
    // under serial S1 is then ignored, and Lab|eth0.5 is the port rule.
    table.setQualification(true, true);
    ConnectionState& lab = addServer(2, "Lab", "S1");
    lab.devices = {device(2, 5, "Flash")};
    ASSERT_TRUE(settings.writeString("/AutoShare/S1", "1"));
    EXPECT_EQ(attributeOf(stateOf(reports), "autoUse"), "not-set");
    ASSERT_TRUE(settings.writeString("/AutoShare/Lab|eth0.5", "1"));
    EXPECT_EQ(attributeOf(stateOf(reports), "autoUse"), "port");
}

}  // namespace
