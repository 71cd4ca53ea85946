// Control-transfer answers and the device use requests and answers against
// bytes written from the protocol's tables.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "WireBytes.h"
#include "wire/ControlTransfer.h"
#include "wire/DeviceUse.h"

namespace {

using namespace wiretest;

TEST(ControlTransferAckLayout, EncodesAndReadsSetupStatusAndData) {
    // The setup bytes are read in little-endian pairs: bytes 2..3 {0x00, 0x02} give value 0x0200,
    // and bytes 6..7 {0xFF, 0x00} give length 0x00FF.
    const std::array<uint8_t, 8> setup = {0x80, 6, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00};
    const Bytes data = {9, 2, 32, 0, 1, 1, 0, 0x80, 50};
    struct Case {
        const char* name;
        int32_t status;
        Bytes data;
        Bytes statusBytes;
    };
    // Status is a little-endian int32 in two's complement: -32 is 0xFFFFFFE0, written E0 FF FF FF.
    const Case cases[] = {
        {"with data", 0, data, {0, 0, 0, 0}},
        {"no data", 0, {}, {0, 0, 0, 0}},
        {"failed", -32, {}, {0xE0, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t n = static_cast<uint32_t>(c.data.size());
        // Type 14 has a fixed part of 16 bytes (8 setup, 4 status, 4 length) at 33..49, and the
        // data follows at 49; this makes the payload 16 + n.
        const Bytes expected = Msg(14, 16 + n, 0x0305)
                                   .raw(33, {0x80, 6, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00})
                                   .raw(41, c.statusBytes)
                                   .le(45, n, 4)
                                   .raw(49, c.data);
        // The builder must write exactly the bytes built by hand, including the data length at 45.
        EXPECT_EQ(bytesOf(wire::buildControlTransferAck(0x0305, setup, c.status, c.data.data(), n)), expected);

        // The view reads from this copy, so the final pointer check compares against this buffer's
        // own address.
        Bytes m = expected;
        const wire::ControlTransferAckView ack(m.data(), m.size());
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack.address(), 0x0305u);
        EXPECT_EQ(ack.setupPacket(), setup);
        EXPECT_EQ(ack.setupRequestType(), 0x80);
        EXPECT_EQ(ack.setupRequest(), 6);
        EXPECT_EQ(ack.setupValue(), 0x0200);
        EXPECT_EQ(ack.setupIndex(), 0);
        EXPECT_EQ(ack.setupLength(), 0x00FF);
        EXPECT_EQ(ack.status(), c.status);
        EXPECT_EQ(ack.actualLength(), n);
        ASSERT_EQ(ack.dataLength(), n);
        EXPECT_EQ(Bytes(ack.data(), ack.data() + n), c.data);
        EXPECT_EQ(ack.data(), m.data() + 49) << "read in place";
    }
    // The no-data case shows that a 16-byte payload is accepted, so 16 is the least an answer may
    // hold; the 9 data bytes are optional.
    expectTruncationsRefused(Msg(14, 16 + 9).raw(49, data).le(45, 9, 4), 16,
                             [](Bytes& m) { return bool(wire::ControlTransferAckView(m.data(), m.size())); });
}

// The stated data length is the server's word; the data is only what the
// message holds.
TEST(ControlTransferAckLayout, DataNeverReachesPastThePayload) {
    const struct {
        uint32_t stated;
        uint32_t held;
        uint32_t dataLength;
    } cases[] = {{9, 9, 9}, {100, 9, 9}, {0xFFFFFFFF, 3, 3}, {4, 9, 4}, {5, 0, 0}};
    for (const auto& c : cases) {
        Bytes m = Msg(14, 16 + c.held).le(45, c.stated, 4);
        // This asks the vector to drop spare capacity, so any read past the message would fall
        // outside the allocation.
        m.shrink_to_fit();
        const wire::ControlTransferAckView ack(m.data(), m.size());
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack.actualLength(), c.stated);
        EXPECT_EQ(ack.dataLength(), c.dataLength) << c.stated << " stated, " << c.held << " held";
    }
}

TEST(DeviceUseLayout, RequestsWithoutPayloadNameTheDevice) {
    const struct {
        const char* name;
        MessageBuffer (*build)(uint32_t);
        uint8_t type;
    } cases[] = {{"use", wire::buildUseDevice, 25}, {"stop using", wire::buildStopUsingDevice, 35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no payload the message is the 33-byte header alone, carrying only the type and the
        // device address.
        const Bytes expected = Msg(c.type, 0, 0xA1B2C3D4);
        EXPECT_EQ(bytesOf(c.build(0xA1B2C3D4)), expected);
        const wire::MessageView view(expected.data(), expected.size());
        ASSERT_TRUE(view.valid());
        EXPECT_EQ(view.type(), c.type);
        EXPECT_EQ(view.address(), 0xA1B2C3D4u);
        EXPECT_EQ(view.payloadLength(), 0u);
    }
}

TEST(DeviceUseLayout, UseWithPasswordSendsHexDigestThenPrefix) {
    // MD5 of no bytes, and of "secret"
    const Bytes emptyDigest = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                               0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    const Bytes secretDigest = {0x5e, 0xbe, 0x22, 0x94, 0xec, 0xd0, 0xe0, 0xf0,
                                0x8e, 0xab, 0x76, 0x90, 0xd2, 0xa6, 0xee, 0x69};
    struct Case {
        const char* name;
        Bytes digest;
        std::string prefix;
        std::string hex;
    };
    const Case cases[] = {
        {"no prefix", emptyDigest, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"four-letter prefix", secretDigest, "lab1", "5eb65d433a752f20d1da4eb86c784c8a"},
        {"multi-byte prefix", secretDigest, "B\xC3\xBCro", "5eb65d433a752f20d1da4eb86c784c8a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix counts in UTF-8 bytes, not characters: the multi-byte prefix has four
        // characters and five bytes, giving a payload of 37.
        const uint32_t payload = static_cast<uint32_t>(32 + c.prefix.size());
        // The 32 hex digits fill 33..65, and the prefix runs from 65 to the payload's end with no
        // room left for a NUL.
        const Bytes expected = Msg(66, payload, 0x0407).str(33, c.hex).str(65, c.prefix);
        const wxString prefix = wxString::FromUTF8(c.prefix.data(), c.prefix.size());
        // The builder takes the 16 raw digest bytes and writes them as 32 lowercase hex digits.
        EXPECT_EQ(bytesOf(wire::buildUseDeviceWithPassword(0x0407, array<16>(c.digest), prefix)), expected);

        const wire::UseDeviceWithPasswordView request(expected.data(), expected.size());
        ASSERT_TRUE(request);
        EXPECT_EQ(request.address(), 0x0407u);
        EXPECT_EQ(request.digestHex(), c.hex);
        EXPECT_EQ(request.prefix(), prefix);
    }
    // The no-prefix case has a 32-byte payload and is accepted, so the hex digest is the required
    // part; the prefix bytes after it are optional.
    expectTruncationsRefused(Msg(66, 36).str(33, std::string(32, 'a')).str(65, "pref"), 32,
                             [](Bytes& m) { return bool(wire::UseDeviceWithPasswordView(m.data(), m.size())); });
}

TEST(DeviceUseLayout, BindAndUnbindAnswersCarryTheStatus) {
    const struct {
        const char* name;
        MessageBuffer (*build)(uint32_t, int32_t);
        uint8_t type;
        int32_t status;
        std::initializer_list<uint8_t> statusBytes;
    } cases[] = {
        {"bound", wire::buildBindAck, 39, 1, {1, 0, 0, 0}},
        {"queued", wire::buildBindAck, 39, -6, {0xFA, 0xFF, 0xFF, 0xFF}},
        {"refused", wire::buildBindAck, 39, -9, {0xF7, 0xFF, 0xFF, 0xFF}},
        {"released", wire::buildUnbindAck, 7, 0, {0, 0, 0, 0}},
        {"release failed", wire::buildUnbindAck, 7, -1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"large status", wire::buildUnbindAck, 7, 0x01020304, {4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status fills the 4-byte payload at 33, little-endian: -6 becomes FA FF FF FF, and
        // 0x01020304 becomes 04 03 02 01.
        const Bytes expected = Msg(c.type, 4, 0x0010).raw(33, c.statusBytes);
        EXPECT_EQ(bytesOf(c.build(0x0010, c.status)), expected);
        const wire::DeviceUseAckView ack(expected.data(), expected.size());
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack.address(), 0x0010u);
        EXPECT_EQ(ack.status(), c.status);
    }
    // A bind answer goes on with the device's description: the status is
    // read all the same.
    const Bytes longer = Msg(39, 4 + 21, 3).raw(33, {1, 0, 0, 0, 2});
    // Only payload bytes 33..37 are read for the status, so the 2 at 37 and the rest of the 21
    // extra bytes leave it at 1.
    EXPECT_EQ(wire::DeviceUseAckView(longer.data(), longer.size()).status(), 1);
    // Four bytes, the status alone, is the shortest payload accepted here.
    expectTruncationsRefused(Msg(7, 4, 5).raw(33, {0xFF, 0xFF, 0xFF, 0xFF}), 4,
                             [](Bytes& m) { return bool(wire::DeviceUseAckView(m.data(), m.size())); });
}

}  // namespace
