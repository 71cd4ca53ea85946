// The kernel's USB/IP layouts: the 48-byte header and the ISO packet
// descriptor, read and written through their field tables. Expected bytes
// are written here from the kernel's published layout (big-endian fields at
// fixed offsets), not with the tables under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "wire/UsbIp.h"

namespace {

// Writes v most significant byte first, the USB/IP order. It builds the expected bytes without the
// field tables under test.
void putBe(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The header is ten 32-bit words at 0, 4, ..., 36, followed by 8 setup bytes at 40..47, 48 bytes
// in all.
TEST(UsbIpHeader, CommandFieldsReadFromTheirPlaces) {
    uint8_t bytes[usbip::headerSize] = {};
    // The values are in word order: command, seqnum, devid, direction, ep, transferFlags,
    // transferBufferLength, startFrame, numberOfPackets, interval. Each is distinct so that
    // swapped offsets show, and 0x01020304 also shows byte order.
    const uint32_t values[] = {1, 0x01020304, 0x00050006, 1, 0x0f, 0x203, 0x00100000, 0xfffffff0, 3, 8};
    for (size_t i = 0; i < 10; ++i) putBe(bytes + 4 * i, values[i]);
    const uint8_t setup[8] = {0x80, 6, 0, 2, 0, 0, 0xff, 0};
    std::copy(std::begin(setup), std::end(setup), bytes + 40);

    const usbip::Header h = usbip::readHeader(bytes);
    EXPECT_EQ(h.command, 1u);
    EXPECT_EQ(h.seqnum, 0x01020304u);
    EXPECT_EQ(h.devid, 0x00050006u);
    EXPECT_EQ(h.direction, 1u);
    EXPECT_EQ(h.ep, 0x0fu);
    EXPECT_EQ(h.transferFlags, 0x203u);
    EXPECT_EQ(h.transferBufferLength, 0x00100000u);
    EXPECT_EQ(h.startFrame, 0xfffffff0u);
    EXPECT_EQ(h.numberOfPackets, 3u);
    EXPECT_EQ(h.interval, 8u);
    EXPECT_TRUE(std::equal(std::begin(setup), std::end(setup), std::begin(h.setup)));
}

// The output is prefilled with 0xee and compared over all 48 bytes against zeros. Every byte
// writeReply does not name, the setup area included, must therefore be written as zero.
TEST(UsbIpHeader, ReplyIsTheNamedFieldsAndZeroElsewhere) {
    usbip::Reply reply;
    reply.command = usbip::RET_SUBMIT;
    reply.seqnum = 0x0a0b0c0d;
    reply.devid = 4;
    reply.direction = usbip::directionIn;
    reply.ep = 2;
    reply.status = -71;
    reply.actualLength = 292;
    reply.startFrame = 0x1234;
    reply.numberOfPackets = 3;
    reply.errorCount = 1;
    uint8_t written[usbip::headerSize];
    std::fill(std::begin(written), std::end(written), 0xee);
    usbip::writeReply(written, reply);

    uint8_t expected[usbip::headerSize] = {};
    // status -71 is written as its 32-bit two's-complement pattern in word 5, at offset 20.
    // errorCount is word 9, at offset 36.
    const uint32_t values[] = {3, 0x0a0b0c0d, 4, 1, 2, uint32_t(-71), 292, 0x1234, 3, 1};
    for (size_t i = 0; i < 10; ++i) putBe(expected + 4 * i, values[i]);
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(written)));

    // And back: the reply's fields through the reader.
    const usbip::HeaderView view(written);
    // get returns uint32_t, so the signed status is compared as uint32_t(-71).
    EXPECT_EQ(view.get(usbip::header::status), uint32_t(-71));
    EXPECT_EQ(view.get(usbip::header::actualLength), 292u);
    EXPECT_EQ(view.get(usbip::header::errorCount), 1u);
}

// A block shorter than its layout: a field it does not hold whole reads as
// zero and is never written, and no byte past the given length is touched.
TEST(UsbIpBlocks, FieldsOutsideTheGivenBytesAreNeitherReadNorWritten) {
    // end is the offset just past the field. The field is held only when end <= available.
    struct Field {
        const char* name;
        size_t end;
        std::function<uint32_t(const usbip::HeaderView&)> get;
        std::function<void(usbip::HeaderWriter&, uint32_t)> put;
    };
    const Field fields[] = {
        {"command", 4, [](const usbip::HeaderView& v) { return v.get(usbip::header::command); },
         [](usbip::HeaderWriter& w, uint32_t x) { w.put(usbip::header::command, x); }},
        {"seqnum", 8, [](const usbip::HeaderView& v) { return v.get(usbip::header::seqnum); },
         [](usbip::HeaderWriter& w, uint32_t x) { w.put(usbip::header::seqnum, x); }},
        {"status", 24, [](const usbip::HeaderView& v) { return v.get(usbip::header::status); },
         [](usbip::HeaderWriter& w, uint32_t x) { w.put(usbip::header::status, x); }},
        {"errorCount", 40, [](const usbip::HeaderView& v) { return v.get(usbip::header::errorCount); },
         [](usbip::HeaderWriter& w, uint32_t x) { w.put(usbip::header::errorCount, x); }},
    };
    // The sizes sit at and one below each field's end (3/4, 23/24, 39/40), plus 0, 47 and 48.
    for (size_t available :
         {size_t{0}, size_t{3}, size_t{4}, size_t{23}, size_t{24}, size_t{39}, size_t{40}, size_t{47}, size_t{48}}) {
        for (const Field& f : fields) {
            // Room beyond the block, so a write past the given length shows.
            std::vector<uint8_t> bytes(usbip::headerSize + 8, 0xee);
            usbip::HeaderWriter writer(bytes.data(), available);
            f.put(writer, 0x01020304);
            const bool held = f.end <= available;
            // Covers the eight spare bytes too, so a write that overruns by any amount is caught.
            for (size_t i = available; i < bytes.size(); ++i)
                ASSERT_EQ(bytes[i], 0xee) << f.name << " given " << available << ", byte " << i;
            if (held) {
                EXPECT_EQ(bytes[f.end - 1], 0x04) << f.name << " given " << available;
            }
            // At available 23 the status field's bytes 20..22 lie inside the data, yet the field
            // is not whole, so it must read 0 rather than part of a value.
            const usbip::HeaderView view(bytes.data(), available);
            EXPECT_EQ(f.get(view), held ? 0x01020304u : 0u) << f.name << " given " << available;
        }
    }
    // A null pointer reads zero even when the full header length is given.
    const usbip::HeaderView none(nullptr, usbip::headerSize);
    EXPECT_EQ(none.get(usbip::header::seqnum), 0u);
}

TEST(UsbIpBlocks, IsoDescriptorsBackToBackAndNoneBeyondTheBytes) {
    // Two whole descriptors and half of a third.
    std::vector<uint8_t> bytes(2 * usbip::isoDescriptorSize + 8 + 4, 0xee);
    const size_t length = 2 * usbip::isoDescriptorSize + 8;
    usbip::IsoDescriptorsWriter writer(bytes.data(), length);
    // The half third descriptor is not counted.
    EXPECT_EQ(writer.count(), 2u);
    // Index 2 is written as well; those puts must leave its eight given bytes and the spare bytes
    // at 0xee.
    for (uint32_t i = 0; i < 3; ++i) {
        usbip::BlockWriter<usbip::isoDescriptor::size> d = writer[i];
        d.put(usbip::isoDescriptor::offset, 192 * i);
        d.put(usbip::isoDescriptor::length, 192);
        d.put(usbip::isoDescriptor::actualLength, 100 + i);
        d.put(usbip::isoDescriptor::status, uint32_t(-18));
    }
    std::vector<uint8_t> expected(bytes.size(), 0xee);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t values[] = {192 * i, 192, 100 + i, uint32_t(-18)};
        // Descriptor i starts at 16 * i, with its four words in order: offset, length,
        // actualLength, status.
        for (size_t f = 0; f < 4; ++f) putBe(expected.data() + 16 * i + 4 * f, values[f]);
    }
    EXPECT_EQ(bytes, expected);  // the third, not held whole, is not written

    const usbip::IsoDescriptorsView view(bytes.data(), length);
    ASSERT_EQ(view.count(), 2u);
    EXPECT_EQ(view[1].get(usbip::isoDescriptor::offset), 192u);
    EXPECT_EQ(view[1].get(usbip::isoDescriptor::actualLength), 101u);
    EXPECT_EQ(view[1].get(usbip::isoDescriptor::status), uint32_t(-18));
    // Index 2, past the count, reads zero, and so does the largest size_t index.
    EXPECT_EQ(view[2].get(usbip::isoDescriptor::length), 0u);
    EXPECT_EQ(view[size_t(-1)].get(usbip::isoDescriptor::length), 0u);
}

}  // namespace

// The server's packet entries: little-endian, back to back after the fixed
// fields, the data after the last; an entry not held whole is not written.
TEST(UsbIpBlocks, UrbIsoEntriesAreLittleEndianAndNoneBeyondTheBytes) {
    // Two entries and four more given bytes, then two spare bytes.
    std::vector<uint8_t> bytes(2 * urb::iso::entrySize + 6, 0xee);
    const size_t length = 2 * urb::iso::entrySize + 4;
    const urb::IsoEntriesWriter writer(bytes.data(), length);
    for (uint32_t i = 0; i < 3; ++i) {
        writer[i].put(urb::iso::entry::length, 0x01020304 + i);
        writer[i].put(urb::iso::entry::actualLength, 100 + i);
        writer[i].put(urb::iso::entry::status, uint32_t(-18));
    }
    std::vector<uint8_t> expected(bytes.size(), 0xee);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t values[] = {0x01020304 + i, 100 + i, uint32_t(-18)};
        // Little-endian: byte b of field f is the value shifted right by 8 * b. Entry i starts at
        // 12 * i.
        for (size_t f = 0; f < 3; ++f)
            for (size_t b = 0; b < 4; ++b) expected[12 * i + 4 * f + b] = uint8_t(values[f] >> (8 * b));
    }
    EXPECT_EQ(bytes, expected);

    const urb::IsoEntriesView view(bytes.data(), length);
    ASSERT_EQ(view.count(), 2u);
    EXPECT_EQ(view[1].get(urb::iso::entry::length), 0x01020305u);
    EXPECT_EQ(view[1].get(urb::iso::entry::actualLength), 101u);
    EXPECT_EQ(view[1].get(urb::iso::entry::status), uint32_t(-18));
    EXPECT_EQ(view[2].get(urb::iso::entry::length), 0u);

    // The data starts after n entries of 12 bytes, so three entries put it 36 bytes past
    // entriesOffset, in both message kinds.
    EXPECT_EQ(urb::iso::dataOffset(0), urb::iso::entriesOffset);
    EXPECT_EQ(urb::iso::dataOffset(3), urb::iso::entriesOffset + 36);
    EXPECT_EQ(urb::isoAck::dataOffset(3), urb::isoAck::entriesOffset + 36);
}
