/*
 * Tests how payload classes are written to and read from a one-element XML text. everyClass gives
 * each serializable class a filled object with non-default values and its exact expected text.
 * That text checks the writer directly, and it checks the reader through a read into a fresh
 * object followed by a second write. Further tests cover how numbers and bools are read, that
 * absent attributes reset fields, that malformed text is refused with the object unchanged, and
 * that attributes are looked up by name on the root element only.
 */
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/debug.h>

#include "events/CommandPayloads.h"

namespace {

// Returns the UTF-8 bytes of s so texts can be compared byte for byte, non-ASCII letters included.
std::string utf8(const wxString& s) {
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// A text with every character XML reserves, plus non-ASCII letters.
const char* const kTrickyUtf8 =
    "He said \"hi\" & <b>'ok'</b> Gr\xC3\xBC\xC3\x9F"
    "e \xE6\x97\xA5\xE6\x9C\xAC";
// This is kTrickyUtf8 as written: the five reserved characters become named entities, and the
// non-ASCII bytes are kept as they are.
const char* const kTrickyXml =
    "He said &quot;hi&quot; &amp; &lt;b&gt;&apos;ok&apos;&lt;/b&gt; Gr\xC3\xBC\xC3\x9F"
    "e \xE6\x97\xA5\xE6\x9C\xAC";

wxString tricky() { return wxString::FromUTF8(kTrickyUtf8); }
wxString other(const char* s) { return wxString::FromUTF8(s); }

// One serializable class: a filled object, its expected text, and a way to
// make a fresh one.
struct XmlCase {
    std::string name;
    int eventId;
    // The shared_ptr lets the cases vector be copied while every copy keeps the same filled
    // object.
    std::shared_ptr<SerializablePayload> filled;
    // Makes a default-constructed object of the same class for the round-trip read.
    std::function<std::unique_ptr<SerializablePayload>()> fresh;
    std::string expected;
};

template <class P>
XmlCase xmlCase(const P& filled, int eventId, std::string expected) {
    // The case name comes from the class's own payloadClassName, which also opens its expected
    // element.
    return {P::payloadClassName(), eventId, std::make_shared<P>(filled),
            [] { return std::unique_ptr<SerializablePayload>(new P); }, std::move(expected)};
}

std::vector<XmlCase> everyClass() {
    std::vector<XmlCase> cases;
    const std::string t = kTrickyXml;

    QualifiedAddressPayload qa;
    qa.address = UINT32_MAX;
    qa.connectionId = UINT16_MAX;
    // Both fields are at their largest unsigned values and are written in decimal.
    cases.push_back(
        xmlCase(qa, 17, "<QualifiedAddressPayload eventId=\"17\" address=\"4294967295\" connectionId=\"65535\"/>\n"));

    AddressConnIdStringPayload acs;
    acs.address = 123456;
    acs.connectionId = 42;
    acs.string = tricky();
    cases.push_back(xmlCase(
        acs, 83,
        "<AddressConnIdStringPayload eventId=\"83\" address=\"123456\" connectionId=\"42\" string=\"" + t + "\"/>\n"));

    StringPayload sp;
    sp.string = tricky();
    cases.push_back(xmlCase(sp, 62, "<StringPayload eventId=\"62\" string=\"" + t + "\"/>\n"));

    HostPortPayload hp;
    hp.host = other("h\xC3\xB6st&co");
    hp.port = -5;
    // A negative port and eventId -1 show that signed fields are written with their sign, and the
    // & in the host becomes &amp;.
    cases.push_back(xmlCase(hp, -1, "<HostPortPayload eventId=\"-1\" host=\"h\xC3\xB6st&amp;co\" port=\"-5\"/>\n"));

    ReversePayload rp;
    rp.serverSerial = other("SER\"1");
    rp.clientHost = other("client<1>");
    rp.clientPort = 4000000000u;
    cases.push_back(xmlCase(rp, 74,
                            "<ReversePayload eventId=\"74\" serverSerial=\"SER&quot;1\" clientHost=\"client&lt;1&gt;\" "
                            "clientPort=\"4000000000\"/>\n"));

    ToggleAutoUsePayload ta;
    ta.serverSerial = other("S1");
    ta.serverName = tricky();
    ta.serverInterfaceName = other("eth0 '\xC3\xA9'");
    // 0xBEEF and 0x1234 are written as 48879 and 4660, so numbers appear in decimal, not hex.
    ta.idProduct = 0xBEEF;
    ta.idVendor = 0x1234;
    ta.address = 7;
    ta.connectionId = 9;
    ta.state = 255;
    cases.push_back(
        xmlCase(ta, 50,
                "<ToggleAutoUsePayload eventId=\"50\" serverSerial=\"S1\" serverName=\"" + t +
                    "\" serverInterfaceName=\"eth0 &apos;\xC3\xA9&apos;\" idProduct=\"48879\" idVendor=\"4660\" "
                    "address=\"7\" connectionId=\"9\" state=\"255\"/>\n"));

    IgnoreDevicePayload id;
    id.idVendor = 1;
    id.idProduct = 2;
    id.connectionId = 3;
    id.deviceSerial = tricky();
    id.qualifyBySerial = true;
    cases.push_back(xmlCase(
        id, 72,
        "<IgnoreDevicePayload eventId=\"72\" idVendor=\"1\" idProduct=\"2\" connectionId=\"3\" deviceSerial=\"" + t +
            "\" qualifyBySerial=\"true\"/>\n"));

    RenameServerPayload rs;
    rs.serverSerial = other("A&B");
    rs.serverName = tricky();
    cases.push_back(
        xmlCase(rs, 18, "<RenameServerPayload eventId=\"18\" serverSerial=\"A&amp;B\" serverName=\"" + t + "\"/>\n"));

    SetDeviceNicknamePayload sn;
    sn.address = 65537;
    sn.connectionId = 4;
    sn.idVendor = 0xFFFF;
    sn.idProduct = 0x8000;
    sn.deviceSerial = other(
        "\xE2\x82\xAC"
        "1");
    sn.nickname = tricky();
    cases.push_back(
        xmlCase(sn, 25,
                "<SetDeviceNicknamePayload eventId=\"25\" address=\"65537\" connectionId=\"4\" idVendor=\"65535\" "
                "idProduct=\"32768\" deviceSerial=\"\xE2\x82\xAC"
                "1\" nickname=\"" +
                    t + "\"/>\n"));

    ToggleTetherlyPayload tt;
    tt.on = true;
    tt.serverSerial = other("T>1");
    // on is set before serverSerial but written after it, so the attribute order comes from the
    // class, and a true bool is written as true.
    cases.push_back(xmlCase(tt, 94, "<ToggleTetherlyPayload eventId=\"94\" serverSerial=\"T&gt;1\" on=\"true\"/>\n"));

    SendToGadgetPayload sg;
    sg.address = 3000000000u;
    sg.myConnectionId = 11;
    sg.targetConnectionId = 65000;
    // INT_MIN as eventId checks that the most negative int is written in full.
    cases.push_back(xmlCase(sg, INT_MIN,
                            "<SendToGadgetPayload eventId=\"-2147483648\" address=\"3000000000\" myConnectionId=\"11\" "
                            "targetConnectionId=\"65000\"/>\n"));

    return cases;
}

class AssertSilencer {
public:
    // Installs swallow as the wx assert handler for this object's lifetime and keeps the previous
    // handler for the destructor to restore.
    AssertSilencer() : previous(wxSetAssertHandler(&AssertSilencer::swallow)) {}
    ~AssertSilencer() { wxSetAssertHandler(previous); }
    // Copying is disabled so that no second object restores the same handler again.
    AssertSilencer(const AssertSilencer&) = delete;
    AssertSilencer& operator=(const AssertSilencer&) = delete;

private:
    static void swallow(const wxString&, int, const wxString&, const wxString&, const wxString&) {}
    wxAssertHandler_t previous;
};

}  // namespace

TEST(PayloadXml, WorkedExample) {
    QualifiedAddressPayload p;
    p.address = 3;
    p.connectionId = 1;
    const wxString xml = p.toXml(57);
    EXPECT_EQ(utf8(xml), "<QualifiedAddressPayload eventId=\"57\" address=\"3\" connectionId=\"1\"/>\n");

    QualifiedAddressPayload back;
    back.address = 99;
    back.connectionId = 98;
    ASSERT_TRUE(back.fromXml(xml));
    EXPECT_EQ(back.address, 3u);
    EXPECT_EQ(back.connectionId, 1u);

    // Neither attribute is present, yet fromXml succeeds and resets both fields from 3 and 1 to 0.
    ASSERT_TRUE(back.fromXml("<QualifiedAddressPayload eventId=\"57\"/>"));
    EXPECT_EQ(back.address, 0u);
    EXPECT_EQ(back.connectionId, 0u);
}

// The written text is the external form: exact attribute order, number forms
// and entity escaping for each class.
TEST(PayloadXml, EveryClassWritesItsExactText) {
    for (const XmlCase& c : everyClass()) {
        SCOPED_TRACE(c.name);
        // The comparison is bytewise, so attribute order, spacing, the trailing newline and every
        // escape must match.
        EXPECT_EQ(utf8(c.filled->toXml(c.eventId)), c.expected);
    }
}

// With the written text checked above and every field holding a non-default
// value, writing the read-back object again proves every field survived.
TEST(PayloadXml, EveryClassRoundTripsIntoAFreshObject) {
    for (const XmlCase& c : everyClass()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SerializablePayload> back = c.fresh();
        ASSERT_TRUE(back->fromXml(c.filled->toXml(c.eventId)));
        // back is written with the same eventId. Because every field holds a non-default value, a
        // match shows that each field was read.
        EXPECT_EQ(utf8(back->toXml(c.eventId)), c.expected);
    }
}

TEST(PayloadXml, TextsComeBackExactly) {
    StringPayload p;
    p.string = tricky();
    StringPayload back;
    ASSERT_TRUE(back.fromXml(p.toXml(62)));
    EXPECT_EQ(back.string, tricky());

    // Character references in both decimal and hex form are decoded on read into the expected
    // UTF-8 bytes.
    ASSERT_TRUE(back.fromXml("<StringPayload string=\"caf&#233; &#x4E2D;\"/>"));
    EXPECT_EQ(utf8(back.string), "caf\xC3\xA9 \xE4\xB8\xAD");
}

TEST(PayloadXml, TextThatDoesNotConvertIsWrittenEmpty) {
    AssertSilencer quiet;  // the converter also complains through the assert handler
    StringPayload p;
    p.string = "ok";
    // 0x110000 is one past the largest Unicode code point, so the text cannot convert to UTF-8.
    // The whole attribute, "ok" included, is then written empty.
    p.string += wxUniChar(0x110000);
    EXPECT_EQ(utf8(p.toXml(1)), "<StringPayload eventId=\"1\" string=\"\"/>\n");
}

namespace {

struct NumberCase {
    const char* field;
    const char* value;
    int64_t expected;
};

wxString withAttribute(const char* element, const char* attr, const char* value) {
    // Builds an element with eventId 1 and the one attribute under test; the value is pasted in
    // unescaped.
    return wxString::Format("<%s eventId=\"1\" %s=\"%s\"/>", element, attr, value);
}

// Reads one attribute into an object whose field is non-zero first, so that
// "reads as 0" is visible.
template <class P, class F>
int64_t readInto(F P::*field, const char* attr, const char* value) {
    P p;
    // The field is preset to 77, so a result of 0 must come from the read rather than from the
    // default.
    p.*field = static_cast<F>(77);
    // fromXml's result is ignored, and only the field's value afterwards is checked.
    p.fromXml(withAttribute(P::payloadClassName(), attr, value));
    // Widening to int64_t lets unsigned, signed and bool fields share one expected column, with a
    // bool reading as 0 or 1.
    return static_cast<int64_t>(p.*field);
}

int64_t readField(const std::string& field, const char* value) {
    using Reader = std::function<int64_t(const char*)>;
    // The map is built once, and each entry ties a field name to the class that owns that field.
    static const std::map<std::string, Reader> readers = {
        {"address", [](const char* v) { return readInto(&QualifiedAddressPayload::address, "address", v); }},
        {"connectionId",
         [](const char* v) { return readInto(&QualifiedAddressPayload::connectionId, "connectionId", v); }},
        {"port", [](const char* v) { return readInto(&HostPortPayload::port, "port", v); }},
        {"clientPort", [](const char* v) { return readInto(&ReversePayload::clientPort, "clientPort", v); }},
        {"state", [](const char* v) { return readInto(&ToggleAutoUsePayload::state, "state", v); }},
        {"qualifyBySerial",
         [](const char* v) { return readInto(&IgnoreDevicePayload::qualifyBySerial, "qualifyBySerial", v); }},
        {"on", [](const char* v) { return readInto(&ToggleTetherlyPayload::on, "on", v); }},
    };
    const auto it = readers.find(field);
    if (it == readers.end()) {
        // An unknown name fails the test and returns -1, which no case expects.
        ADD_FAILURE() << "no reader for " << field;
        return -1;
    }
    return it->second(value);
}

}  // namespace

TEST(PayloadXml, NumbersAndBoolsReadLikeTheCLibrary) {
    // Worked values: address uses a 32-bit strtoul, so 4294967296 saturates to UINT32_MAX, and
    // -4294967295 negates modulo 2^32 to 1. For the 16-bit connectionId, 70000 minus 65536 gives
    // 4464, and 99999999999 keeps its low 16 bits, 59391. For port, 4294967291 minus 2^32 gives
    // -5. For clientPort, -99999999999999999999999 saturates to the 64-bit minimum, whose low 32
    // bits are 0.
    const NumberCase cases[] = {
        // address: strtoul on a 32-bit unsigned long
        {"address", "3", 3},
        {"address", "4294967295", UINT32_MAX},
        {"address", "4294967296", UINT32_MAX},
        {"address", "99999999999999999999999999", UINT32_MAX},
        {"address", "-1", UINT32_MAX},
        {"address", "-4294967295", 1},
        {"address", "-4294967296", UINT32_MAX},
        {"address", " \t+42abc", 42},
        {"address", "0x10", 0},
        {"address", "abc", 0},
        {"address", "-", 0},
        {"address", "", 0},
        // other numbers: atoi of a 64-bit C library (strtol saturating at the
        // 64-bit range, then narrowed), truncated to the field's width
        {"connectionId", "70000", 4464},
        {"connectionId", "65535", 65535},
        {"connectionId", "-1", 65535},
        {"connectionId", "99999999999", 59391},  // 0x174876E7FF
        {"connectionId", "99999999999999999999999", 65535},
        {"connectionId", " 12x", 12},
        {"connectionId", "x12", 0},
        {"port", "-5", -5},
        {"port", "+17", 17},
        {"port", "2147483647", INT32_MAX},
        {"port", "2147483648", INT32_MIN},
        {"port", "-2147483649", INT32_MAX},
        {"port", "4294967291", -5},
        {"clientPort", "-5", 0xFFFFFFFB},
        {"clientPort", "4294967295", UINT32_MAX},
        {"clientPort", "4294967296", 0},
        {"clientPort", "-99999999999999999999999", 0},
        {"clientPort", "", 0},
        {"state", "256", 0},
        {"state", "511", 255},
        {"state", "-1", 255},
        // bools: exactly "true"
        {"qualifyBySerial", "true", 1},
        {"qualifyBySerial", "True", 0},
        {"qualifyBySerial", "TRUE", 0},
        {"qualifyBySerial", "1", 0},
        {"qualifyBySerial", " true", 0},
        {"qualifyBySerial", "", 0},
        {"on", "true", 1},
        {"on", "false", 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=\"" + c.value + "\"");
        // The trace shows both field and value, so a failing row can be found among the many.
        EXPECT_EQ(readField(c.field, c.value), c.expected);
    }
}

TEST(PayloadXml, MissingAttributesReadAsEmpty) {
    SetDeviceNicknamePayload p;
    p.address = 1;
    p.connectionId = 2;
    p.idVendor = 3;
    p.idProduct = 4;
    p.deviceSerial = "serial";
    p.nickname = "nick";
    // Only idProduct is given, so every other field, numbers and texts alike, goes back to 0 or
    // empty.
    ASSERT_TRUE(p.fromXml("<SetDeviceNicknamePayload eventId=\"25\" idProduct=\"9\"/>"));
    EXPECT_EQ(p.address, 0u);
    EXPECT_EQ(p.connectionId, 0u);
    EXPECT_EQ(p.idVendor, 0u);
    EXPECT_EQ(p.idProduct, 9u);
    EXPECT_TRUE(p.deviceSerial.empty());
    EXPECT_TRUE(p.nickname.empty());
}

TEST(PayloadXml, MalformedTextChangesNothing) {
    const char* const bad[] = {
        "",
        "   \n",
        "not xml at all",
        "<ToggleAutoUsePayload address=\"3\"",
        "<ToggleAutoUsePayload address=\"3\"></Other>",
        "<ToggleAutoUsePayload address=3/>",
        "<ToggleAutoUsePayload address=\"1\" address=\"2\"/>",
        "<ToggleAutoUsePayload address=\"1\"/>trailing text",
        "<?xml version=\"1.0\"?>",
        "<!-- only a comment -->",
    };
    ToggleAutoUsePayload p;
    p.serverSerial = "S";
    p.serverName = "N";
    p.serverInterfaceName = "I";
    p.idProduct = 5;
    p.idVendor = 6;
    p.address = 7;
    p.connectionId = 8;
    p.state = 3;
    // The text written before the reads is the reference, since a refused read must leave every
    // field as it was.
    const std::string before = utf8(p.toXml(1));
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Each text is refused: empty or blank input, no element, an unclosed or mismatched
        // element, an unquoted or repeated attribute, text after the root, and a declaration or
        // comment with no element.
        EXPECT_FALSE(p.fromXml(text));
        EXPECT_EQ(utf8(p.toXml(1)), before);
    }
}

// Fields are read by name from the root element, whatever it is called and
// whatever else it carries; "eventId" is not a field.
TEST(PayloadXml, AttributesAreFoundByNameOnAnyRoot) {
    QualifiedAddressPayload p;
    // A root named Other that carries unknown attributes still succeeds; attribute order does not
    // matter and eventId is skipped.
    ASSERT_TRUE(p.fromXml("<Other extra=\"1\" connectionId=\"9\" foo=\"bar\" address=\"5\" eventId=\"70\"/>"));
    EXPECT_EQ(p.address, 5u);
    EXPECT_EQ(p.connectionId, 9u);

    ASSERT_TRUE(
        p.fromXml("<?xml version=\"1.0\"?>\n<QualifiedAddressPayload address=\"6\">"
                  "<child address=\"7\" connectionId=\"8\"/></QualifiedAddressPayload>"));
    EXPECT_EQ(p.address, 6u);
    // The child's attributes are not read. address comes from the root, and connectionId, absent
    // on the root, resets to 0 despite the child's 8.
    EXPECT_EQ(p.connectionId, 0u);

    ToggleAutoUsePayload t;
    ASSERT_TRUE(t.fromXml("<ToggleAutoUsePayload idVendor=\"1\" serverName=\"n\" idProduct=\"2\"/>"));
    EXPECT_EQ(t.idVendor, 1u);
    EXPECT_EQ(t.idProduct, 2u);
    // Attributes given out of the class's written order are read all the same.
    EXPECT_EQ(t.serverName, "n");
}
