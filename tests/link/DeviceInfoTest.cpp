// The server's device record read from hand-built messages. Each message is
// exactly as long as its header says, so a read past it shows under the
// address sanitizer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "events/LinkPayloads.h"
#include "link/DeviceInfo.h"
#include "wire/Message.h"
#include "wire/WireBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian: the low byte goes at `at`, so 0x1A2B is written as 2B then 1A.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    // Little-endian over four bytes: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Text bytes as they are, without a terminator unless `text` has room left.
void putText(Bytes& b, size_t at, size_t width, const std::string& text) {
    // The whole field is zeroed first, so a short text is padded with NULs. A text of exactly
    // `width` bytes gets no terminator, and a longer one is cut at `width`.
    std::memset(&b[at], 0, width);
    std::memcpy(&b[at], text.data(), std::min(width, text.size()));
}
template <size_t N>
void putRun(Bytes& b, size_t at, uint8_t first) {
    // Writes consecutive byte values from `first`, wrapping past 0xFF. For example, 16 from 0xA0
    // gives A0..AF, so every byte of the field is distinct.
    for (size_t i = 0; i < N; ++i) b[at + i] = static_cast<uint8_t>(first + i);
}
template <size_t N>
std::array<uint8_t, N> run(uint8_t first) {
    std::array<uint8_t, N> a{};
    // Builds the same sequence that putRun writes, so an array field can be compared with what was
    // stored.
    for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
    return a;
}

wxString utf8(const char* s) { return wxString::FromUTF8(s); }

// Every field of the longest record, each with its own value; bytes past the
// record are filled too, so that nothing can pass for an absent field.
constexpr size_t kFullPayload = 571;
Bytes fullRecord() {
    // The layout is a 33-byte header, the 571-byte payload, then 64 filler bytes of 0xEE. The last
    // field, boundTime, starts at 572 and ends at 604, which is 33 + 571.
    Bytes m(33 + kFullPayload + 64, 0xEE);
    std::memset(m.data(), 0, 33);
    m[0] = MSG_DEVICE_INFO;
    // Offset 25 of the header holds an address that differs from the device's address at 165, so
    // reading the wrong one fails expectBase.
    put32(m, 25, 0x99999999);  // the header's address is not the device's
    put16(m, 33, 0x1A2B);
    put16(m, 35, 0x3C4D);
    putText(m, 37, 64, "Vendor M\xC3\xBCller");
    putText(m, 101, 64, "Produkt \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC");
    put32(m, 165, 0x01020304);
    m[169] = 0x03;
    putRun<16>(m, 170, 0xA0);
    putRun<4>(m, 186, 0x40);
    putText(m, 190, 64, "Scanner im B\xC3\xBCro");
    m[254] = 1;
    m[255] = 2;
    m[256] = 8;
    m[257] = 6;
    m[258] = 0x50;
    putText(m, 259, 64, "client-42");
    putRun<16>(m, 323, 0xB0);
    putText(m, 339, 128, "SER-0001-\xCE\xA9");
    putText(m, 467, 64, "desk-7.example");
    m[531] = 0x80;
    m[532] = 4;
    put32(m, 533, 0x11223344);
    putRun<16>(m, 537, 0xC0);
    m[553] = 0x5A;
    putRun<16>(m, 554, 0xD0);
    m[570] = 0x6B;
    m[571] = 7;
    putText(m, 572, 32, "2024-05-01 10:11:12");
    return m;
}

void expectBase(const DeviceEvent& d) {
    EXPECT_EQ(d.idVendor, 0x1A2B);
    EXPECT_EQ(d.idProduct, 0x3C4D);
    EXPECT_EQ(d.vendor, utf8("Vendor M\xC3\xBCller"));
    // The length is 13 characters: 'ü' is two bytes in UTF-8 but one character, so a byte-wise
    // decode would give 14.
    EXPECT_EQ(d.vendor.length(), 13u) << "decoded as UTF-8";
    EXPECT_EQ(d.product, utf8("Produkt \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC"));
    EXPECT_EQ(d.address, 0x01020304u);
    EXPECT_EQ(d.state, 3);
    EXPECT_EQ(d.boundConnectionUuid, run<16>(0xA0));
    EXPECT_EQ(d.boundConnectionIp, run<4>(0x40));
    EXPECT_EQ(d.nickname, utf8("Scanner im B\xC3\xBCro"));
    EXPECT_EQ(d.numConfigurations, 1);
    EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
    EXPECT_EQ(d.firstInterfaceClass, 8);
    EXPECT_EQ(d.firstInterfaceSubClass, 6);
    EXPECT_EQ(d.firstInterfaceProtocol, 0x50);
}

TEST(DeviceInfo, PayloadLengthDecidesWhichBlocksAreRead) {
    std::vector<wiretest::RecordBlocks> cases = wiretest::recordBlockCases();
    // Adds one case beyond the shared table: a payload of 635 that also takes in the 64 filler
    // bytes, with every block expected as read.
    cases.push_back({571 + 64, true, true, true, true, true, true, true, true});
    const Bytes full = fullRecord();
    const std::array<uint8_t, 16> none{};
    for (const wiretest::RecordBlocks& c : cases) {
        SCOPED_TRACE(testing::Message() << "payloadLength " << c.payloadLength);
        const Bytes m = wiretest::withPayload(full, c.payloadLength);
        DeviceEvent d;
        // The return value says whether the base block was read, and the case table decides that
        // from payloadLength alone.
        ASSERT_EQ(readDeviceInfo(m.data(), d), c.base);
        if (!c.base) {
            // A message too short for the base block leaves the event at its defaults, checked
            // here on one text field and one number.
            EXPECT_EQ(d.vendor, wxString());
            EXPECT_EQ(d.idVendor, 0);
            continue;
        }
        expectBase(d);
        EXPECT_EQ(d.clientId, c.clientId ? wxString("client-42") : wxString());
        EXPECT_EQ(d.boundConnectionIp6, c.ip6 ? run<16>(0xB0) : none);
        EXPECT_EQ(d.deviceSerial, c.serial ? utf8("SER-0001-\xCE\xA9") : wxString());
        EXPECT_EQ(d.boundClientHostname, c.hostname ? wxString("desk-7.example") : wxString());
        EXPECT_EQ(d.hideClientInfo, c.hide);
        EXPECT_EQ(d.parentHubPort, c.hub ? 4 : 0);
        EXPECT_EQ(d.parentHubAddress, c.hub ? 0x11223344u : 0u);
        EXPECT_EQ(d.parentHubContainerId, c.hub ? run<16>(0xC0) : none);
        EXPECT_EQ(d.parentHubContainerIdPrefix, c.hub ? 0x5A : 0);
        EXPECT_EQ(d.containerId, c.hub ? run<16>(0xD0) : none);
        EXPECT_EQ(d.containerIdPrefix, c.hub ? 0x6B : 0);
        EXPECT_EQ(d.numPorts, c.hub ? 7 : 0);
        EXPECT_EQ(d.boundTime, c.boundTime ? wxString("2024-05-01 10:11:12") : wxString());
        // None of the lengths sets badSerial.
        EXPECT_FALSE(d.badSerial);
    }
}

// The record carries no connection fields: those the caller filled stay.
TEST(DeviceInfo, LeavesTheConnectionsOwnFieldsAlone) {
    const Bytes m = wiretest::withPayload(fullRecord(), kFullPayload);
    DeviceEvent d;
    // These fields are set before the read and must come through unchanged.
    d.connectionId = 12;
    d.serverSerial = "S-77";
    d.serverName = "lab";
    d.serverInterfaceName = "eth1";
    d.connectionUuid = run<16>(0x10);
    ASSERT_TRUE(readDeviceInfo(m.data(), d));
    EXPECT_EQ(d.connectionId, 12);
    EXPECT_EQ(d.serverSerial, "S-77");
    EXPECT_EQ(d.serverName, "lab");
    EXPECT_EQ(d.serverInterfaceName, "eth1");
    EXPECT_EQ(d.connectionUuid, run<16>(0x10));
}

TEST(DeviceInfo, StateKeepsOnlyPresentAndInUseBits) {
    const struct {
        uint8_t flags;
        uint8_t state;
    } cases[] = {{0x00, 0}, {0x01, 1}, {0x02, 2}, {0x03, 3}, {0x04, 0}, {0x07, 3}, {0xFC, 0}, {0x81, 1}, {0xFE, 2}};
    // A payload of 226 ends at offset 259, just after firstInterfaceProtocol at 258, so the base
    // block is read and nothing later is.
    Bytes m = wiretest::withPayload(fullRecord(), 226);
    for (const auto& c : cases) {
        // The flags byte sits at 169; the same message is reused and only this byte changes
        // between cases.
        m[169] = c.flags;
        DeviceEvent d;
        ASSERT_TRUE(readDeviceInfo(m.data(), d));
        EXPECT_EQ(d.state, c.state) << "flags " << int(c.flags);
    }
}

// A text ends at its first NUL, or at the end of its field when it has none,
// and never takes bytes of the field after it.
TEST(DeviceInfo, TextsEndAtNulOrFieldEnd) {
    const std::string v64(64, 'V');
    // The last byte differs from the rest, so a product that dropped or gained a byte at its end
    // would show.
    const std::string p64 = std::string(63, 'P') + "Q";
    struct Case {
        const char* name;
        std::string vendorBytes, productBytes;
        wxString vendor, product;
    };
    const Case cases[] = {
        {"both fields full", v64, p64, wxString(v64), wxString(p64)},
        {"full vendor, short product", v64, "Pen", wxString(v64), "Pen"},
        {"63 bytes and a NUL", std::string(63, 'v'), "x", wxString(std::string(63, 'v')), "x"},
        {"bytes after a NUL are not text", std::string("ab\0cd", 5), std::string("\0zz", 3), "ab", ""},
        {"multi-byte text filling the field", std::string(62, 'u') + "\xC3\xBC", "p",
         utf8((std::string(62, 'u') + "\xC3\xBC").c_str()), "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh message, so bytes written by an earlier case cannot carry into a
        // later field.
        Bytes m = wiretest::withPayload(fullRecord(), 226);
        putText(m, 37, 64, c.vendorBytes);
        putText(m, 101, 64, c.productBytes);
        DeviceEvent d;
        ASSERT_TRUE(readDeviceInfo(m.data(), d));
        EXPECT_EQ(d.vendor, c.vendor);
        EXPECT_EQ(d.product, c.product);
        // The product field spans 101..164. A product with no NUL must not disturb the address
        // that starts at 165.
        EXPECT_EQ(d.address, 0x01020304u) << "the field after the product text";
    }
}

// The boundTime field is the record's last: filled up to its end without a
// NUL it still ends with the record.
TEST(DeviceInfo, LastTextEndsWithTheRecord) {
    Bytes m = wiretest::withPayload(fullRecord(), kFullPayload);
    // Thirty-two bytes with no NUL fill boundTime up to offset 604, the record's end. The reader
    // must stop there, since the message holds nothing past it.
    putText(m, 572, 32, std::string(32, 'T'));
    DeviceEvent d;
    ASSERT_TRUE(readDeviceInfo(m.data(), d));
    EXPECT_EQ(d.boundTime, wxString(std::string(32, 'T')));
}

}  // namespace
