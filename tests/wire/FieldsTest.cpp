// The frame header and the bounded field access every layout builds on.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "WireBytes.h"
#include "support/AssertCapture.h"
#include "wire/Fields.h"
#include "wire/Message.h"

namespace {

using namespace wiretest;

TEST(FrameHeaderLayout, TwoLittleEndianSizes) {
    const struct {
        uint32_t compressedSize, uncompressedSize;
        std::array<uint8_t, 8> bytes;
    } cases[] = {
        {0, 33, {0, 0, 0, 0, 33, 0, 0, 0}},
        {0x10, 0x0181, {0x10, 0, 0, 0, 0x81, 0x01, 0, 0}},
        {52428800, 52428800, {0x00, 0x00, 0x20, 0x03, 0x00, 0x00, 0x20, 0x03}},
        {0xFFFFFFFF, 0x01020304, {0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        uint8_t frame[wire::frameHeaderSize];
        std::fill(std::begin(frame), std::end(frame), 0xEE);
        wire::writeFrameHeader(frame, {c.compressedSize, c.uncompressedSize});
        EXPECT_TRUE(std::equal(std::begin(frame), std::end(frame), c.bytes.begin())) << c.compressedSize;
        uint8_t in[wire::frameHeaderSize];
        std::copy(c.bytes.begin(), c.bytes.end(), in);
        const wire::FrameHeader header = wire::readFrameHeader(in);
        EXPECT_EQ(header.compressedSize, c.compressedSize);
        EXPECT_EQ(header.uncompressedSize, c.uncompressedSize);
    }
}

// A data message: header and fixed part zero apart from type, address and
// length; the data area is the caller's to fill.
TEST(MessageAllocation, DataMessageZeroesAllButItsData) {
    MessageBuffer m = allocDataMessage(18, 13, 4096, 0x0a0b0c0d);
    ASSERT_TRUE(m);
    EXPECT_EQ(msgType(m.get()), 18);
    EXPECT_EQ(msgAddress(m.get()), 0x0a0b0c0du);
    EXPECT_EQ(msgPayloadLength(m.get()), 13u + 4096u);
    for (size_t i = 0; i < wire::headerSize + 13; ++i) {
        if (i == wire::typeOffset || (i >= wire::addressOffset && i < wire::addressOffset + 8)) continue;
        EXPECT_EQ(m.get()[i], 0) << "byte " << i;
    }
    m.get()[wire::headerSize + 13 + 4095] = 1;  // the whole data area is there
}

TEST(MessageViewTest, HeaderFieldsAndConsistency) {
    const Bytes m =
        Msg(60, 2, 0x0A0B0C0D).le(1, 3000, 4).le(5, 0x11223344, 4).le(17, 0x0102030405060708, 8).raw(33, {0xAB, 0xCD});
    const wire::MessageView view(m.data(), m.size());
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.type(), 60);
    EXPECT_EQ(view.requestId(), 0x11223344u);
    EXPECT_EQ(view.callbackContext(), 0x0102030405060708u);
    EXPECT_EQ(view.address(), 0x0A0B0C0Du);
    EXPECT_EQ(view.payloadLength(), 2u);
    EXPECT_EQ(view.size(), 35u);

    // No whole header, or less payload than announced: nothing is read.
    for (size_t n = 0; n < m.size(); ++n) {
        const Bytes cut(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
        const wire::MessageView shortView(cut.data(), cut.size());
        EXPECT_FALSE(shortView.valid()) << n;
        EXPECT_EQ(shortView.type(), 0) << n;
        EXPECT_EQ(shortView.payloadLength(), 0u) << n;
        EXPECT_EQ(shortView.get(wire::Scalar<uint16_t>{33}), 0) << n;
    }
    EXPECT_FALSE(wire::MessageView(nullptr, 100).valid());
}

// Bytes after the announced payload belong to nobody: a field there reads
// as empty, however many bytes the buffer has.
TEST(MessageViewTest, FieldsPastThePayloadReadEmpty) {
    Bytes m = Msg(16, 4).raw(33, {1, 2, 3, 4});
    m.insert(m.end(), {'a', 'b', 'c', 'd', 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    const wire::MessageView view(m.data(), m.size());
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.size(), 37u);
    EXPECT_EQ(view.get(wire::Scalar<uint32_t>{33}), 0x04030201u);
    EXPECT_EQ(view.get(wire::Scalar<int32_t>{33}), 0x04030201);
    EXPECT_EQ(view.get(wire::Scalar<uint32_t>{34}), 0u) << "one byte past the payload";
    EXPECT_EQ(view.get(wire::Text{37, 4}), "");
    EXPECT_EQ(view.get(wire::Text{33, 4}), "\x01\x02\x03\x04");
    EXPECT_EQ(view.get(wire::Bytes<4>{35}), (std::array<uint8_t, 4>{}));
    EXPECT_TRUE(view.holds(wire::Bytes<4>{33}));
    EXPECT_FALSE(view.holds(wire::Bytes<5>{33}));
    EXPECT_EQ(view.tailLength(33), 4u);
    EXPECT_EQ(view.tailLength(37), 0u);
    EXPECT_EQ(view.tailLength(1000), 0u);
}

TEST(MessageWriterTest, WritesOnlyInsideTheMessage) {
    MessageBuffer m = allocMessage(MSG_PING, 6);
    // A guard after the message: the writer is given its exact length.
    Bytes guarded(33 + 6 + 8, 0xEE);
    std::copy(m.get(), m.get() + 39, guarded.begin());
    wire::MessageWriter w(guarded.data(), 39);
    w.put(wire::Scalar<uint16_t>{33}, 0xBEEF);
    w.put(wire::Scalar<int32_t>{35}, -2);
    w.put(wire::Scalar<uint32_t>{36}, 0x12345678);  // one byte too far: not written
    w.put(wire::Text{37, 8}, "toolong");
    w.putFilling(wire::Text{37, 2}, "zz");  // ends exactly at the message's end
    EXPECT_EQ(guarded[37], 'z');
    w.put(wire::Bytes<2>{37}, {1, 2});
    w.put(wire::Bytes<3>{37}, {9, 9, 9});
    Bytes want = Msg(10, 6).raw(33, {0xEF, 0xBE, 0xFE, 0xFF, 1, 2});
    want.insert(want.end(), 8, 0xEE);
    EXPECT_EQ(guarded, want);
}

TEST(MessageWriterTest, TextsNeverSplitACharacter) {
    const struct {
        const char* name;
        std::string text;
        std::string terminated;  // put: at most width-1 bytes, then NUL
        std::string filling;     // putFilling: up to the width
    } cases[] = {
        {"short", "ab", "ab", "ab"},
        {"exactly the width", "abcd", "abc", "abcd"},
        {"two-byte character across width-1", "ab\xC3\xBC", "ab", "ab\xC3\xBC"},
        {"three-byte character across the width", "a\xE2\x9C\x93\x78", "a", "a\xE2\x9C\x93"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString text = wxString::FromUTF8(c.text.data(), c.text.size());
        Bytes a = Msg(0, 4), b = Msg(0, 4);
        std::fill(a.begin() + 33, a.end(), 0xEE);
        std::fill(b.begin() + 33, b.end(), 0xEE);
        wire::MessageWriter(a.data(), a.size()).put(wire::Text{33, 4}, text);
        wire::MessageWriter(b.data(), b.size()).putFilling(wire::Text{33, 4}, text);
        EXPECT_EQ(a, Bytes(Msg(0, 4).str(33, c.terminated)));
        EXPECT_EQ(b, Bytes(Msg(0, 4).str(33, c.filling)));
    }
}

// A peer's text is kept only when the client could send it on again: the
// framework's decoder takes sequences beyond U+10FFFF and surrogates, which
// its encoder then refuses.
TEST(PeerTextTest, KeepsOnlyTextsThatEncodeAgain) {
    const struct {
        const char* name;
        std::string bytes;
        bool kept;
    } cases[] = {
        {"ascii", "server", true},
        {"two and four bytes", "S\xC3\xBC \xF0\x9F\x94\x8C", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"beyond U+10FFFF", "a\xF4\xA0\xA1\xA2", false},
        {"a surrogate", "a\xED\xA0\x80", false},
        {"cut short", "a\xC3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::AssertCapture asserts;
        uint8_t field[16] = {};
        std::copy(c.bytes.begin(), c.bytes.end(), field);
        const wxString text = fixedText(field, sizeof field);
        EXPECT_EQ(text, c.kept ? wxString::FromUTF8(c.bytes.data(), c.bytes.size()) : wxString());
        uint8_t again[16];
        putFixedText(again, sizeof again, text);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(again)), c.kept ? c.bytes : std::string());
        EXPECT_TRUE(asserts.messages().empty());
    }
}

}  // namespace
