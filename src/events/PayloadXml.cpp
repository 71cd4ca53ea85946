// Text form of the serializable payloads: one element named after the class,
// "eventId" first, then one attribute per field. Each class only lists its
// fields; the same list drives both writing and reading.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <tinyxml2.h>

#include "events/CommandPayloads.h"

namespace {

// White space as the C library's "C" locale sees it.
bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The leading decimal number of a text, read the way the C library does:
// leading white space, an optional sign, digits up to the first non-digit.
// Past `limit` the magnitude stays at limit + 1, so nothing overflows.
struct Decimal {
    bool negative = false;
    uint64_t magnitude = 0;
};

Decimal scanDecimal(const char* s, uint64_t limit) {
    Decimal d;
    while (isCSpace(*s)) ++s;
    if (*s == '+' || *s == '-') {
        d.negative = *s == '-';
        ++s;
    }
    for (; *s >= '0' && *s <= '9'; ++s) {
        const auto digit = static_cast<uint64_t>(*s - '0');
        d.magnitude = d.magnitude > (limit - digit) / 10 ? limit + 1 : d.magnitude * 10 + digit;
    }
    return d;
}

// strtoul with a 32-bit unsigned long, whatever the host's long is: values
// beyond the range give the largest value, a negative value wraps.
uint32_t parseAddress(const char* s) {
    const Decimal d = scanDecimal(s, UINT32_MAX);
    if (d.magnitude > UINT32_MAX) return UINT32_MAX;
    const auto m = static_cast<uint32_t>(d.magnitude);
    return d.negative ? static_cast<uint32_t>(0u - m) : m;
}

// atoi as the C library of a 64-bit host computes it: strtol, saturating at
// the 64-bit range, narrowed to int. Returns the low 32 bits; each field then
// keeps its own low bits. Values written with "%u" thus read back unchanged.
uint32_t parseIntBits(const char* s) {
    constexpr uint64_t longMinMagnitude = uint64_t{1} << 63;
    const Decimal d = scanDecimal(s, longMinMagnitude);
    uint64_t bits;
    if (d.negative)
        bits = d.magnitude >= longMinMagnitude ? longMinMagnitude : 0 - d.magnitude;
    else
        bits = d.magnitude >= longMinMagnitude ? longMinMagnitude - 1 : d.magnitude;
    return static_cast<uint32_t>(bits);
}

// Two's-complement reading of 32 bits, spelled out so it does not rest on
// implementation-defined narrowing.
int32_t asInt32(uint32_t bits) {
    return bits <= INT32_MAX ? static_cast<int32_t>(bits)
                             : static_cast<int32_t>(static_cast<int64_t>(bits) - (int64_t{1} << 32));
}

class XmlWriter {
public:
    XmlWriter(const char* element, int eventId) {
        printer.OpenElement(element);
        printer.PushAttribute("eventId", eventId);
    }

    void address(const char* name, uint32_t value) { field(name, value); }

    template <class Int>
    void field(const char* name, Int value) {
        static_assert(std::is_integral<Int>::value && sizeof(Int) <= sizeof(int), "unsupported field type");
        if constexpr (std::is_signed<Int>::value)
            printer.PushAttribute(name, static_cast<int>(value));
        else
            printer.PushAttribute(name, static_cast<unsigned>(value));
    }

    void field(const char* name, bool value) { printer.PushAttribute(name, value ? "true" : "false"); }

    void field(const char* name, const wxString& value) {
        const wxScopedCharBuffer utf8 = value.utf8_str();
        printer.PushAttribute(name, utf8.data() ? utf8.data() : "");
    }

    wxString finish() {
        printer.CloseElement();
        return wxString::FromUTF8(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
    }

private:
    tinyxml2::XMLPrinter printer;
};

class XmlReader {
public:
    explicit XmlReader(const tinyxml2::XMLElement& root) : root(root) {}

    void address(const char* name, uint32_t& value) { value = parseAddress(text(name)); }

    // Truncated to the field's width, as an int stored into it would be.
    template <class Int>
    void field(const char* name, Int& value) {
        static_assert(std::is_integral<Int>::value && sizeof(Int) <= sizeof(int), "unsupported field type");
        const uint32_t bits = parseIntBits(text(name));
        if constexpr (std::is_signed<Int>::value) {
            static_assert(sizeof(Int) == sizeof(int32_t), "signed fields are 32-bit");
            value = asInt32(bits);
        } else {
            value = static_cast<Int>(bits);
        }
    }

    void field(const char* name, bool& value) { value = std::strcmp(text(name), "true") == 0; }

    void field(const char* name, wxString& value) { value = wxString::FromUTF8(text(name)); }

private:
    const char* text(const char* name) const {
        const char* value = root.Attribute(name);
        return value ? value : "";
    }

    const tinyxml2::XMLElement& root;
};

// Field lists, in attribute order. `P` is the payload class, const when
// writing; `V` is the writer or the reader.
template <class T>
struct For {};

template <class P, class V>
void fields(P& p, V& v, For<QualifiedAddressPayload>) {
    v.address("address", p.address);
    v.field("connectionId", p.connectionId);
}

template <class P, class V>
void fields(P& p, V& v, For<AddressConnIdStringPayload>) {
    v.address("address", p.address);
    v.field("connectionId", p.connectionId);
    v.field("string", p.string);
}

template <class P, class V>
void fields(P& p, V& v, For<StringPayload>) {
    v.field("string", p.string);
}

template <class P, class V>
void fields(P& p, V& v, For<HostPortPayload>) {
    v.field("host", p.host);
    v.field("port", p.port);
}

template <class P, class V>
void fields(P& p, V& v, For<ReversePayload>) {
    v.field("serverSerial", p.serverSerial);
    v.field("clientHost", p.clientHost);
    v.field("clientPort", p.clientPort);
}

template <class P, class V>
void fields(P& p, V& v, For<ToggleAutoUsePayload>) {
    v.field("serverSerial", p.serverSerial);
    v.field("serverName", p.serverName);
    v.field("serverInterfaceName", p.serverInterfaceName);
    v.field("idProduct", p.idProduct);
    v.field("idVendor", p.idVendor);
    v.address("address", p.address);
    v.field("connectionId", p.connectionId);
    v.field("state", p.state);
}

template <class P, class V>
void fields(P& p, V& v, For<IgnoreDevicePayload>) {
    v.field("idVendor", p.idVendor);
    v.field("idProduct", p.idProduct);
    v.field("connectionId", p.connectionId);
    v.field("deviceSerial", p.deviceSerial);
    v.field("qualifyBySerial", p.qualifyBySerial);
}

template <class P, class V>
void fields(P& p, V& v, For<RenameServerPayload>) {
    v.field("serverSerial", p.serverSerial);
    v.field("serverName", p.serverName);
}

template <class P, class V>
void fields(P& p, V& v, For<SetDeviceNicknamePayload>) {
    v.address("address", p.address);
    v.field("connectionId", p.connectionId);
    v.field("idVendor", p.idVendor);
    v.field("idProduct", p.idProduct);
    v.field("deviceSerial", p.deviceSerial);
    v.field("nickname", p.nickname);
}

template <class P, class V>
void fields(P& p, V& v, For<ToggleTetherlyPayload>) {
    v.field("serverSerial", p.serverSerial);
    v.field("on", p.on);
}

template <class P, class V>
void fields(P& p, V& v, For<SendToGadgetPayload>) {
    v.address("address", p.address);
    v.field("myConnectionId", p.myConnectionId);
    v.field("targetConnectionId", p.targetConnectionId);
}

template <class P>
wxString writeXml(const P& payload, int eventId) {
    XmlWriter writer(P::payloadClassName(), eventId);
    fields(payload, writer, For<P>{});
    return writer.finish();
}

// Only a successful parse touches the payload; every later step succeeds.
template <class P>
bool readXml(P& payload, const wxString& xml) {
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    if (!utf8.data()) return false;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) return false;
    XmlReader reader(*root);
    fields(payload, reader, For<P>{});
    return true;
}

}  // namespace

wxString QualifiedAddressPayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool QualifiedAddressPayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString AddressConnIdStringPayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool AddressConnIdStringPayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString StringPayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool StringPayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString HostPortPayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool HostPortPayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString ReversePayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool ReversePayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString ToggleAutoUsePayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool ToggleAutoUsePayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString IgnoreDevicePayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool IgnoreDevicePayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString RenameServerPayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool RenameServerPayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString SetDeviceNicknamePayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool SetDeviceNicknamePayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString ToggleTetherlyPayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool ToggleTetherlyPayload::fromXml(const wxString& xml) { return readXml(*this, xml); }

wxString SendToGadgetPayload::toXml(int eventId) const { return writeXml(*this, eventId); }
bool SendToGadgetPayload::fromXml(const wxString& xml) { return readXml(*this, xml); }
