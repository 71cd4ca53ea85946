// The connection and device records as elements of the client-state document.

#include "events/StateXml.h"

#include <ctime>
#include <limits>

#include <tinyxml2.h>

#include "base/LogText.h"
#include "events/LinkPayloads.h"

// Each full group of three bytes becomes one 24-bit value cut into four 6-bit indices into the
// alphabet. For example, bytes 0x4D 0x61 0x6E give 0x4D616E, which gives indices 19, 22, 5 and 46
// and so the text "TWFu".
void base64Encode(const uint8_t* bytes, size_t size, char* out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        *out++ = alphabet[v >> 18 & 63];
        *out++ = alphabet[v >> 12 & 63];
        *out++ = alphabet[v >> 6 & 63];
        *out++ = alphabet[v & 63];
    }
    // One or two leftover bytes still make four characters, with the missing bits read as zero and
    // the unused places filled with "=". One byte gives two characters and "==", two bytes give
    // three characters and "=". So the output is always base64Length(size) characters plus the
    // NUL, and just the NUL for size 0.
    if (i < size) {
        const bool two = i + 1 < size;
        const uint32_t v = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
        *out++ = alphabet[v >> 18 & 63];
        *out++ = alphabet[v >> 12 & 63];
        *out++ = two ? alphabet[v >> 6 & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

wxString connectedTimeText(int64_t localSeconds) {
    if (localSeconds == 0 || localSeconds == -1) return wxString();
    // Where time_t is narrower than int64_t, this keeps the cast below from wrapping a far value
    // into a wrong date.
    if (localSeconds < std::numeric_limits<time_t>::min() || localSeconds > std::numeric_limits<time_t>::max())
        return wxString();
    const auto t = static_cast<time_t>(localSeconds);
    struct tm parts;
    // gmtime_r applies no zone of its own, which is what the already shifted count needs, and it
    // fails for years the calendar struct cannot hold. For example, 86400 reads as
    // 1970-01-02T00:00:00.
    if (!gmtime_r(&t, &parts)) return wxString();
    char text[64];
    // strftime gives 0 when the text does not fit the buffer; a four-digit year needs 19
    // characters.
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return n == 0 ? wxString() : wxString::FromAscii(text, n);
}

std::string xmlText(const wxString& text) {
    // Printable ASCII, the bulk of any table, passes as it is; a full table
    // writes a hundred thousand of these.
    std::string ascii;
    ascii.reserve(text.length());
    // This first pass stops at the first character outside 0x20..0x7E. If it copied the whole
    // text, that copy is already valid UTF-8 and XML, and the second pass is skipped.
    for (const wxUniChar c : text) {
        const wxUniChar::value_type v = c.GetValue();
        if (v < 0x20 || v > 0x7E) break;
        ascii.push_back(static_cast<char>(v));
    }
    if (ascii.size() == text.length()) return ascii;

    wxString allowed;
    allowed.reserve(text.length());
    for (const wxUniChar c : text) {
        const wxUniChar::value_type v = c.GetValue();
        if (logtext::needsEscape(v)) {
            logtext::appendEscaped(allowed, v);
            continue;
        }
        // Besides U+FFFE and U+FFFF, surrogate code points (U+D800..U+DFFF) also fall outside
        // these ranges and become U+FFFD.
        const bool ok = (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
        allowed += ok ? c : wxUniChar(0xFFFD);
    }
    return allowed.utf8_string();
}

namespace {

// Writes attributes in call order, each in its text form, into the element
// the printer has open.
class Attributes {
public:
    explicit Attributes(tinyxml2::XMLPrinter& out) : out(out) {}

    void add(const char* name, bool value) { out.PushAttribute(name, value ? "true" : "false"); }
    // The small unsigned types are widened so each picks tinyxml2's unsigned overload and is
    // written as a decimal number.
    void add(const char* name, uint8_t value) { out.PushAttribute(name, unsigned{value}); }
    void add(const char* name, uint16_t value) { out.PushAttribute(name, unsigned{value}); }
    void add(const char* name, uint32_t value) { out.PushAttribute(name, unsigned{value}); }
    void add(const char* name, int32_t value) { out.PushAttribute(name, int{value}); }
    void add(const char* name, const wxString& value) { out.PushAttribute(name, xmlText(value).c_str()); }
    template <size_t N>
    void add(const char* name, const std::array<uint8_t, N>& bytes) {
        out.PushAttribute(name, base64Of(bytes).data());
    }

private:
    tinyxml2::XMLPrinter& out;
};

}  // namespace

// Only opens the "connection" element and writes its attributes; the caller closes it. tinyxml2
// takes attributes only right after OpenElement, so these come before anything the caller adds
// inside.
void ConnectionEvent::openStateElement(tinyxml2::XMLPrinter& out) const {
    out.OpenElement("connection");
    Attributes a(out);
    a.add("connectionId", connectionId);
    a.add("secure", secure);
    a.add("serverMajor", serverMajor);
    a.add("serverMinor", serverMinor);
    a.add("serverRevision", serverRevision);
    a.add("remoteAdmin", remoteAdmin);
    a.add("serverName", serverName);
    a.add("interfaceName", interfaceName);
    a.add("hostname", hostname);
    a.add("serverSerial", serverSerial);
    a.add("state", state);
    // Written as calendar text: an empty attribute when the value is 0, -1 or out of range.
    a.add("connectedTime", connectedTimeText(connectedTime));
    a.add("host", host);
    a.add("port", port);
    a.add("error", error);
    a.add("uuid", uuid);
    a.add("transportId", transportId);
    a.add("tetherlyEnabled", tetherlyEnabled);
    a.add("tetherlyAvailable", tetherlyAvailable);
    a.add("tetherlyId", tetherlyId);
    a.add("tetherlyPin", tetherlyPin);
    a.add("tetherlyAuthorized", tetherlyAuthorized);
}

// Like the connection element, the "device" element is left open for the caller to close.
void DeviceEvent::openStateElement(tinyxml2::XMLPrinter& out) const {
    out.OpenElement("device");
    Attributes a(out);
    a.add("vendor", vendor);
    a.add("product", product);
    a.add("idVendor", idVendor);
    a.add("idProduct", idProduct);
    a.add("address", address);
    a.add("connectionId", connectionId);
    a.add("state", state);
    a.add("serverSerial", serverSerial);
    a.add("serverName", serverName);
    a.add("serverInterfaceName", serverInterfaceName);
    a.add("deviceSerial", deviceSerial);
    // Attribute names are the document's own spelling, not taken from the fields: connectionUuid
    // is written as "connectionUUID", parentHubContainerId as "parentHubContainerID".
    a.add("connectionUUID", connectionUuid);
    a.add("boundConnectionUUID", boundConnectionUuid);
    a.add("boundConnectionIp", boundConnectionIp);
    a.add("boundConnectionIp6", boundConnectionIp6);
    a.add("boundClientHostname", boundClientHostname);
    a.add("nickname", nickname);
    a.add("clientId", clientId);
    a.add("numConfigurations", numConfigurations);
    a.add("numInterfacesInFirstConfiguration", numInterfacesInFirstConfiguration);
    a.add("firstInterfaceClass", firstInterfaceClass);
    a.add("firstInterfaceSubClass", firstInterfaceSubClass);
    a.add("firstInterfaceProtocol", firstInterfaceProtocol);
    a.add("hideClientInfo", hideClientInfo);
    a.add("badSerial", badSerial);
    a.add("parentHubPort", parentHubPort);
    a.add("parentHubAddress", parentHubAddress);
    a.add("parentHubContainerID", parentHubContainerId);
    a.add("parentHubContainerIDPrefix", parentHubContainerIdPrefix);
    a.add("containerID", containerId);
    a.add("containerIDPrefix", containerIdPrefix);
    a.add("numPorts", numPorts);
    a.add("boundTime", boundTime);
}
