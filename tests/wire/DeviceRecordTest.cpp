// The device record against bytes written from the protocol's table: every
// field at its offset, the blocks by payload length, and no short record
// taken.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "WireBytes.h"
#include "wire/DeviceRecord.h"

namespace {

using namespace wiretest;

// Decodes the bytes as UTF-8 with an explicit length, so the multi-byte sequences in the test
// strings become single characters in the wxString.
wxString utf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

// Builds the expected record by hand at absolute offsets, each being the 33-byte header plus the
// payload offset; for example clientId at 259 is payload byte 226, which is where the base block
// ends.
Bytes fullRecord() {
    // A payload of 571 makes the message 604 bytes long, so the boundTime text starting at 572
    // gets the last 32 bytes.
    return Msg(16, 571, 0x99999999)
        .le(33, 0x1A2B, 2)
        .le(35, 0x3C4D, 2)
        .str(37, "Vendor M\xC3\xBCller")
        .str(101, "Produkt \xE2\x9C\x93")
        .le(165, 0x01020304, 4)
        .raw(169, {0x07})
        .raw(170, run(16, 0xA0))
        .raw(186, {192, 168, 7, 9})
        .str(190, "Scanner")
        .raw(254, {1, 2, 8, 6, 0x50})
        .str(259, "client-42")
        .raw(323, run(16, 0xB0))
        .str(339, "SER-0001")
        .str(467, "desk-7.example")
        .raw(531, {0x80, 4})
        .le(533, 0x11223344, 4)
        .raw(537, run(16, 0xC0))
        .raw(553, {0x5A})
        .raw(554, run(16, 0xD0))
        .raw(570, {0x6B, 7})
        .str(572, "2024-05-01 10:11:12");
}

// The record as the layout writes it, cut to `payloadLength`.
Bytes writeRecord(uint32_t payloadLength) {
    // Only payloadLength bytes are allocated, but every field is still put below; the test expects
    // fields lying past the message end to be left out rather than written.
    MessageBuffer m = allocMessage(MSG_DEVICE_INFO, payloadLength, 0x99999999);
    wire::MessageWriter w(m);
    namespace r = wire::deviceRecord;
    w.put(r::idVendor, 0x1A2B);
    w.put(r::idProduct, 0x3C4D);
    w.put(r::vendor, utf8("Vendor M\xC3\xBCller"));
    w.put(r::product, utf8("Produkt \xE2\x9C\x93"));
    w.put(r::address, 0x01020304);
    // 0x07 sets one bit more than the two that state() reports, so reading the record back gives
    // 3.
    w.put(r::stateFlags, 0x07);
    w.put(r::boundConnectionUuid, array<16>(run(16, 0xA0)));
    w.put(r::boundConnectionIp, {192, 168, 7, 9});
    w.put(r::nickname, "Scanner");
    w.put(r::numConfigurations, 1);
    w.put(r::numInterfacesInFirstConfiguration, 2);
    w.put(r::firstInterfaceClass, 8);
    w.put(r::firstInterfaceSubClass, 6);
    w.put(r::firstInterfaceProtocol, 0x50);
    w.put(r::clientId, "client-42");
    w.put(r::boundConnectionIp6, array<16>(run(16, 0xB0)));
    w.put(r::deviceSerial, "SER-0001");
    w.put(r::boundClientHostname, "desk-7.example");
    // This byte is written as 0x80, yet the reader's hideClientInfo() is compared with a plain
    // bool, so any nonzero byte here reads as true.
    w.put(r::hideClientInfo, 0x80);
    w.put(r::parentHubPort, 4);
    w.put(r::parentHubAddress, 0x11223344);
    w.put(r::parentHubContainerId, array<16>(run(16, 0xC0)));
    w.put(r::parentHubContainerIdPrefix, 0x5A);
    w.put(r::containerId, array<16>(run(16, 0xD0)));
    w.put(r::containerIdPrefix, 0x6B);
    w.put(r::numPorts, 7);
    w.put(r::boundTime, "2024-05-01 10:11:12");
    return bytesOf(m);
}

TEST(DeviceRecordLayout, BlocksByPayloadLength) {
    const Bytes full = fullRecord();
    // An all-zero array stands in for the expected value of each 16-byte field whose block is
    // absent.
    const std::array<uint8_t, 16> none{};
    // Where a block ends the writer leaves out exactly the blocks after it.
    for (const uint32_t blockEnd : {226u, 290u, 306u, 434u, 498u, 499u, 539u, 571u})
        EXPECT_EQ(writeRecord(blockEnd), withPayload(full, blockEnd)) << blockEnd;
    // Each case pairs a payload length with the blocks a view over that many bytes should report.
    for (const RecordBlocks& c : recordBlockCases()) {
        SCOPED_TRACE(testing::Message() << "payloadLength " << c.payloadLength);
        const Bytes expected = withPayload(full, c.payloadLength);

        const wire::DeviceRecordView r(expected.data(), expected.size());
        EXPECT_EQ(bool(r), c.base);
        EXPECT_EQ(r.hasClientId(), c.clientId);
        EXPECT_EQ(r.hasBoundConnectionIp6(), c.ip6);
        EXPECT_EQ(r.hasDeviceSerial(), c.serial);
        EXPECT_EQ(r.hasBoundClientHostname(), c.hostname);
        EXPECT_EQ(r.hasHideClientInfo(), c.hide);
        EXPECT_EQ(r.hasHubAndContainer(), c.hub);
        EXPECT_EQ(r.hasBoundTime(), c.boundTime);
        // Below the base block the view is refused, so no field is read.
        if (!c.base) continue;
        EXPECT_EQ(r.idVendor(), 0x1A2B);
        EXPECT_EQ(r.idProduct(), 0x3C4D);
        EXPECT_EQ(r.vendor(), utf8("Vendor M\xC3\xBCller"));
        EXPECT_EQ(r.product(), utf8("Produkt \xE2\x9C\x93"));
        EXPECT_EQ(r.address(), 0x01020304u);
        EXPECT_EQ(r.state(), 3) << "present and in-use bits only";
        EXPECT_EQ(r.boundConnectionUuid(), array<16>(run(16, 0xA0)));
        EXPECT_EQ(r.boundConnectionIp(), array<4>({192, 168, 7, 9}));
        EXPECT_EQ(r.nickname(), "Scanner");
        EXPECT_EQ(r.numConfigurations(), 1);
        EXPECT_EQ(r.numInterfacesInFirstConfiguration(), 2);
        EXPECT_EQ(r.firstInterfaceClass(), 8);
        EXPECT_EQ(r.firstInterfaceSubClass(), 6);
        EXPECT_EQ(r.firstInterfaceProtocol(), 0x50);
        // Fields of absent blocks read as empty.
        EXPECT_EQ(r.clientId(), c.clientId ? "client-42" : "");
        EXPECT_EQ(r.boundConnectionIp6(), c.ip6 ? array<16>(run(16, 0xB0)) : none);
        EXPECT_EQ(r.deviceSerial(), c.serial ? "SER-0001" : "");
        EXPECT_EQ(r.boundClientHostname(), c.hostname ? "desk-7.example" : "");
        EXPECT_EQ(r.hideClientInfo(), c.hide);
        EXPECT_EQ(r.parentHubPort(), c.hub ? 4 : 0);
        EXPECT_EQ(r.parentHubAddress(), c.hub ? 0x11223344u : 0u);
        EXPECT_EQ(r.parentHubContainerId(), c.hub ? array<16>(run(16, 0xC0)) : none);
        EXPECT_EQ(r.parentHubContainerIdPrefix(), c.hub ? 0x5A : 0);
        EXPECT_EQ(r.containerId(), c.hub ? array<16>(run(16, 0xD0)) : none);
        EXPECT_EQ(r.containerIdPrefix(), c.hub ? 0x6B : 0);
        EXPECT_EQ(r.numPorts(), c.hub ? 7 : 0);
        EXPECT_EQ(r.boundTime(), c.boundTime ? "2024-05-01 10:11:12" : "");
    }
    // The lambda tells the helper whether a view accepts the bytes it was given; 226 is the base
    // block's end, the shortest payload accepted here.
    expectTruncationsRefused(full, 226, [](Bytes& m) { return bool(wire::DeviceRecordView(m.data(), m.size())); });
}

TEST(DeviceRecordLayout, TextsEndAtNulOrFieldEnd) {
    // The record is cut to the base block, so only the vendor and product fields matter.
    Bytes m = withPayload(fullRecord(), 226);
    // Vendor spans 64 bytes, 37..101; with no NUL the whole field becomes the text.
    std::fill(m.begin() + 37, m.begin() + 101, 'V');  // vendor without a NUL
    std::fill(m.begin() + 101, m.begin() + 165, 0);
    m[101] = 'P';
    m[103] = 'Q';  // after the NUL: not text
    const wire::DeviceRecordView r(m.data(), m.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.vendor(), wxString(std::string(64, 'V')));
    // Reading stops at the NUL at 102, so the Q at 103 is dropped.
    EXPECT_EQ(r.product(), "P");
}

}  // namespace
