// The value forms of the client-state document and the elements the
// connection and device records build, printed alone.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <tinyxml2.h>

#include "base/LocalTime.h"
#include "events/LinkPayloads.h"
#include "events/StateXml.h"

namespace {

// Sizes the buffer as the text length plus one and fills it with '?', so the check below passes
// only if the encoder writes its terminating NUL exactly at the last place. For example, "foo" (3
// bytes) gives a 5-byte buffer that must end up as "Zm9v" followed by NUL. A shorter write leaves
// a '?' there, and the NUL is dropped before returning.
std::string encoded(const std::string& bytes) {
    std::string out(base64Length(bytes.size()) + 1, '?');
    base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out[0]);
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

// The cases cover each remainder of the length modulo 3: a remainder of 1 pads with "==", 2 pads
// with "=", and 0 adds no padding. In the last case the bytes split into the 6-bit groups 62, 63,
// 62, 63, which exercises the '+' and '/' characters.
TEST(StateXmlValues, Base64) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    // Streaming the expected text names the failing case in the report.
    for (const Case& c : cases) EXPECT_EQ(encoded(c.bytes), c.text) << c.text;

    // Sixteen bytes are five full groups plus one byte, so they give 20 characters plus a
    // 4-character tail ending in "==", 24 in all. The expected strings are compared through
    // data(), which must therefore be NUL-terminated.
    std::array<uint8_t, 16> id{};
    EXPECT_STREQ(base64Of16Bytes(id).data(), "AAAAAAAAAAAAAAAAAAAAAA==");
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
    EXPECT_STREQ(base64Of16Bytes(id).data(), "AAECAwQFBgcICQoLDA0ODw==");
    // Four bytes are one group plus one byte, so they give 8 characters with "==". The array {10,
    // 0, 0, 5} is reused below as boundConnectionIp.
    EXPECT_STREQ(base64Of(std::array<uint8_t, 4>{}).data(), "AAAAAA==");
    EXPECT_STREQ(base64Of(std::array<uint8_t, 4>{10, 0, 0, 5}).data(), "CgAABQ==");
}

// The seconds are broken down as UTC with no zone applied: 1700000000 prints as 22:13:20. Zero,
// negative and out-of-calendar values give an empty string rather than a date.
TEST(StateXmlValues, ConnectedTime) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, ""},   // not connected yet
        {-1, ""},  // no time
        {1, "1970-01-01T00:00:01"},
        {1700000000, "2023-11-14T22:13:20"},
        {951782400 + 13 * 3600 + 5 * 60 + 9, "2000-02-29T13:05:09"},
        {INT64_MAX, ""},  // beyond any calendar
    };
    // Streams the seconds so a failure shows which input it came from.
    for (const Case& c : cases) EXPECT_EQ(connectedTimeText(c.seconds), c.text) << c.seconds;
}

// The time a connection keeps is read as the wall clock showed it then
// (the whole-program test does the same in a zone away from UTC).
TEST(StateXmlValues, ConnectedTimeIsTheLocalClockReading) {
    // Formats the local wall clock in the same zero-padded, fixed-width layout, so plain string
    // comparison orders the texts as times.
    const auto localNow = [] {
        const time_t now = time(nullptr);
        struct tm parts;
        localtime_r(&now, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        return std::string(text);
    };
    // The text is bracketed between two clock readings taken around the call. If connectedTimeText
    // shifted the value by the zone again, or localTimeSeconds returned UTC, the text would fall
    // outside the bracket in any zone away from UTC.
    const std::string before = localNow();
    const std::string text = connectedTimeText(localTimeSeconds()).ToStdString();
    const std::string after = localNow();
    EXPECT_LE(before, text);
    EXPECT_LE(text, after);
}

// Requires openStateElement to leave exactly one element open. Otherwise CloseElement closes the
// wrong one. tinyxml2 prints an element with no children as self-closing, followed by a newline,
// as the expected strings show.
template <class Record>
std::string printed(const Record& record) {
    tinyxml2::XMLPrinter printer;
    record.openStateElement(printer);
    printer.CloseElement();
    return printer.CStr();
}

// The filled record probes the edge cases. The server name carries &, quotes, < and > to be
// escaped, while its UTF-8 bytes pass through unchanged. The serial's apostrophe becomes &apos;,
// the negative port prints signed, and 65535 fills the id. Fields left unset, such as remoteAdmin,
// transportId and tetherlyAvailable, still appear with their defaults.
TEST(StateXmlElements, Connection) {
    ConnectionEvent filled;
    filled.connectionId = 65535;
    filled.secure = true;
    filled.serverMajor = 5;
    filled.serverMinor = 2;
    filled.serverRevision = 255;
    filled.serverName = wxString::FromUTF8("Lab & \"B\xc3\xbcro\" <1>");
    filled.interfaceName = "eth0";
    filled.hostname = "lab.local";
    filled.serverSerial = "S'1";
    filled.state = 3;
    filled.connectedTime = 1700000000;
    filled.host = "192.168.1.20";
    filled.port = -7575;
    filled.error = true;
    // Bytes 0 to 15 give the same text as the base64 test above.
    for (size_t i = 0; i < 16; ++i) filled.uuid[i] = static_cast<uint8_t>(i);
    filled.tetherlyEnabled = true;
    filled.tetherlyId.fill(0xff);
    filled.tetherlyPin = {1, 2, 3, 4};
    filled.tetherlyAuthorized = 200;

    struct Case {
        const char* name;
        ConnectionEvent record;
        const char* xml;
    };
    // The empty record shows that every attribute is always written, and that connectedTime 0
    // prints as an empty value, matching connectedTimeText(0).
    const Case cases[] = {
        {"empty", ConnectionEvent(),
         "<connection connectionId=\"0\" secure=\"false\" serverMajor=\"0\" serverMinor=\"0\" serverRevision=\"0\" "
         "remoteAdmin=\"false\" serverName=\"\" interfaceName=\"\" hostname=\"\" serverSerial=\"\" state=\"0\" "
         "connectedTime=\"\" host=\"\" port=\"0\" error=\"false\" uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
         "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyEnabled=\"false\" tetherlyAvailable=\"false\" "
         "tetherlyId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyPin=\"AAAAAA==\" tetherlyAuthorized=\"0\"/>\n"},
        {"filled", filled,
         "<connection connectionId=\"65535\" secure=\"true\" serverMajor=\"5\" serverMinor=\"2\" "
         "serverRevision=\"255\" remoteAdmin=\"false\" "
         "serverName=\"Lab &amp; &quot;B\xc3\xbcro&quot; &lt;1&gt;\" interfaceName=\"eth0\" "
         "hostname=\"lab.local\" serverSerial=\"S&apos;1\" state=\"3\" connectedTime=\"2023-11-14T22:13:20\" "
         "host=\"192.168.1.20\" port=\"-7575\" error=\"true\" uuid=\"AAECAwQFBgcICQoLDA0ODw==\" "
         "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" tetherlyEnabled=\"true\" tetherlyAvailable=\"false\" "
         "tetherlyId=\"/////////////////////w==\" tetherlyPin=\"AQIDBA==\" tetherlyAuthorized=\"200\"/>\n"},
    };
    // The comparison is exact, so the attribute order and the trailing newline are part of the
    // contract.
    for (const Case& c : cases) EXPECT_EQ(printed(c.record), c.xml) << c.name;
}

// The vendor and product ids print in decimal (0x1234 as 4660, 0xfedc as 65244). The address
// 4000000000 prints unsigned. boundTime is copied verbatim rather than parsed.
TEST(StateXmlElements, Device) {
    DeviceEvent filled;
    filled.vendor = "Acme";
    filled.product = "Cam <HD>";
    filled.idVendor = 0x1234;
    filled.idProduct = 0xfedc;
    filled.address = 4000000000u;
    filled.connectionId = 2;
    filled.state = 3;
    filled.serverSerial = "S1";
    filled.serverName = "Lab";
    filled.serverInterfaceName = "eth0";
    filled.deviceSerial = "SN&7";
    for (size_t i = 0; i < 16; ++i) filled.connectionUuid[i] = static_cast<uint8_t>(i);
    // Copying the connection uuid makes both UUID attributes print the same text.
    filled.boundConnectionUuid = filled.connectionUuid;
    filled.boundConnectionIp = {10, 0, 0, 5};
    filled.boundConnectionIp6.fill(0xff);
    filled.boundClientHostname = "pc";
    filled.nickname = wxString::FromUTF8("Kamera \xc3\xbc");
    filled.clientId = "me";
    filled.numConfigurations = 1;
    filled.numInterfacesInFirstConfiguration = 2;
    filled.firstInterfaceClass = 255;
    filled.firstInterfaceSubClass = 1;
    filled.firstInterfaceProtocol = 2;
    filled.hideClientInfo = true;
    filled.badSerial = true;
    filled.parentHubPort = 3;
    filled.parentHubAddress = 1;
    // Only the prefix is set here, so parentHubContainerID still prints all zero while
    // parentHubContainerIDPrefix prints 4.
    filled.parentHubContainerIdPrefix = 4;
    filled.containerId.fill(0xff);
    filled.containerIdPrefix = 5;
    filled.numPorts = 7;
    filled.boundTime = "2026-12-14 20:00";

    struct Case {
        const char* name;
        DeviceEvent record;
        const char* xml;
    };
    const Case cases[] = {
        {"empty", DeviceEvent(),
         "<device vendor=\"\" product=\"\" idVendor=\"0\" idProduct=\"0\" address=\"0\" connectionId=\"0\" "
         "state=\"0\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" deviceSerial=\"\" "
         "connectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
         "boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
         "boundClientHostname=\"\" nickname=\"\" clientId=\"\" numConfigurations=\"0\" "
         "numInterfacesInFirstConfiguration=\"0\" firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" "
         "firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\" parentHubPort=\"0\" "
         "parentHubAddress=\"0\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
         "parentHubContainerIDPrefix=\"0\" containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" "
         "numPorts=\"0\" boundTime=\"\"/>\n"},
        {"filled", filled,
         "<device vendor=\"Acme\" product=\"Cam &lt;HD&gt;\" idVendor=\"4660\" idProduct=\"65244\" "
         "address=\"4000000000\" connectionId=\"2\" state=\"3\" serverSerial=\"S1\" serverName=\"Lab\" "
         "serverInterfaceName=\"eth0\" deviceSerial=\"SN&amp;7\" connectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\" "
         "boundConnectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\" boundConnectionIp=\"CgAABQ==\" "
         "boundConnectionIp6=\"/////////////////////w==\" boundClientHostname=\"pc\" "
         "nickname=\"Kamera \xc3\xbc\" clientId=\"me\" numConfigurations=\"1\" "
         "numInterfacesInFirstConfiguration=\"2\" firstInterfaceClass=\"255\" firstInterfaceSubClass=\"1\" "
         "firstInterfaceProtocol=\"2\" hideClientInfo=\"true\" badSerial=\"true\" parentHubPort=\"3\" "
         "parentHubAddress=\"1\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
         "parentHubContainerIDPrefix=\"4\" containerID=\"/////////////////////w==\" containerIDPrefix=\"5\" "
         "numPorts=\"7\" boundTime=\"2026-12-14 20:00\"/>\n"},
    };
    // Reports the failing case by name.
    for (const Case& c : cases) EXPECT_EQ(printed(c.record), c.xml) << c.name;
}

}  // namespace
