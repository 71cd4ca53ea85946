// The two byte layouts of the USB data path: the kernel's USB/IP commands
// and replies (big-endian, 48-byte headers) and the URB messages that carry
// the same requests to a server and back (little-endian, after the 33-byte
// message header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/Fields.h"
#include "wire/Message.h"

namespace usbip {

enum Command : uint32_t { CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4 };
constexpr uint32_t directionOut = 0;
constexpr uint32_t directionIn = 1;

constexpr uint32_t urbShortNotOk = 0x1;
constexpr uint32_t urbIsoAsap = 0x2;

inline uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Named places in a fixed-size block. The place is part of the type, so a
// block's reader and writer refuse at compile time a field that does not lie
// inside the block's layout.
template <size_t Offset>
struct Be32 {  // a 32-bit big-endian number
    static constexpr size_t offset = Offset;
    static constexpr size_t end = Offset + 4;
};
template <size_t Offset>
struct Le32 {  // a 32-bit little-endian number (the server's side)
    static constexpr size_t offset = Offset;
    static constexpr size_t end = Offset + 4;
};
template <size_t Offset, size_t Width>
struct Raw {  // bytes taken as they are
    static constexpr size_t offset = Offset;
    static constexpr size_t width = Width;
    static constexpr size_t end = Offset + Width;
};

// The 48-byte header of every command and reply. The four fields after `ep`
// mean different things in each command; the names say which.
namespace header {
constexpr size_t size = 48;
constexpr Be32<0> command{};
constexpr Be32<4> seqnum{};
constexpr Be32<8> devid{};
constexpr Be32<12> direction{};
constexpr Be32<16> ep{};
constexpr Be32<20> transferFlags{};         // CMD_SUBMIT
constexpr Be32<20> unlinkSeqnum{};          // CMD_UNLINK: the request to cancel
constexpr Be32<20> status{};                // RET_SUBMIT, RET_UNLINK
constexpr Be32<24> transferBufferLength{};  // CMD_SUBMIT
constexpr Be32<24> actualLength{};          // RET_SUBMIT
constexpr Be32<28> startFrame{};
constexpr Be32<32> numberOfPackets{};
constexpr Be32<36> interval{};    // CMD_SUBMIT
constexpr Be32<36> errorCount{};  // RET_SUBMIT
constexpr Raw<40, 8> setup{};     // CMD_SUBMIT
}  // namespace header

// One ISO packet descriptor; an isochronous command or reply carries
// number_of_packets of them back to back.
namespace isoDescriptor {
constexpr size_t size = 16;
constexpr Be32<0> offset{};
constexpr Be32<4> length{};
constexpr Be32<8> actualLength{};
constexpr Be32<12> status{};
}  // namespace isoDescriptor

constexpr size_t headerSize = header::size;
constexpr size_t isoDescriptorSize = isoDescriptor::size;

// Read access to one block of the layout `Size` long that never leaves the
// bytes it is given: a field they do not hold whole reads as zero.
template <size_t Size>
class BlockView {
public:
    explicit BlockView(const uint8_t (&block)[Size]) : bytes(block), length(Size) {}
    // The block at `block`, of which `available` bytes are there.
    BlockView(const uint8_t* block, size_t available) : bytes(block), length(block ? available : 0) {}

    template <size_t Offset>
    uint32_t get(Be32<Offset>) const {
        static_assert(Offset + 4 <= Size, "the field lies outside the block");
        return Offset + 4 <= length ? be32(bytes + Offset) : 0;
    }
    template <size_t Offset>
    uint32_t get(Le32<Offset>) const {
        static_assert(Offset + 4 <= Size, "the field lies outside the block");
        return Offset + 4 <= length ? wire::le32(bytes + Offset) : 0;
    }
    template <size_t Offset, size_t Width>
    void get(Raw<Offset, Width>, uint8_t (&out)[Width]) const {
        static_assert(Offset + Width <= Size, "the field lies outside the block");
        if (Offset + Width <= length)
            std::memcpy(out, bytes + Offset, Width);
        else
            std::memset(out, 0, Width);
    }

private:
    const uint8_t* bytes;
    size_t length;
};

// Write access to one block of the layout `Size` long within the bytes it is
// given: a field they do not hold whole is left unwritten.
template <size_t Size>
class BlockWriter {
public:
    explicit BlockWriter(uint8_t (&block)[Size]) : bytes(block), length(Size) {}
    BlockWriter(uint8_t* block, size_t available) : bytes(block), length(block ? available : 0) {}

    template <size_t Offset>
    void put(Be32<Offset>, uint32_t value) {
        static_assert(Offset + 4 <= Size, "the field lies outside the block");
        if (Offset + 4 <= length) putBe32(bytes + Offset, value);
    }
    template <size_t Offset>
    void put(Le32<Offset>, uint32_t value) {
        static_assert(Offset + 4 <= Size, "the field lies outside the block");
        if (Offset + 4 <= length) wire::putLe32(bytes + Offset, value);
    }
    template <size_t Offset, size_t Width>
    void put(Raw<Offset, Width>, const uint8_t (&value)[Width]) {
        static_assert(Offset + Width <= Size, "the field lies outside the block");
        if (Offset + Width <= length) std::memcpy(bytes + Offset, value, Width);
    }

private:
    uint8_t* bytes;
    size_t length;
};

// Blocks of one layout back to back (the ISO packet descriptors), within
// `length` bytes: a block they do not hold whole reads as zero and is not
// written.
template <size_t Size>
class BlocksView {
public:
    BlocksView(const uint8_t* blocks, size_t length) : bytes(blocks), length(blocks ? length : 0) {}
    size_t count() const { return length / Size; }
    BlockView<Size> operator[](size_t index) const {
        return index < count() ? BlockView<Size>(bytes + index * Size, Size) : BlockView<Size>(nullptr, 0);
    }

private:
    const uint8_t* bytes;
    size_t length;
};
template <size_t Size>
class BlocksWriter {
public:
    BlocksWriter(uint8_t* blocks, size_t length) : bytes(blocks), length(blocks ? length : 0) {}
    size_t count() const { return length / Size; }
    BlockWriter<Size> operator[](size_t index) const {
        return index < count() ? BlockWriter<Size>(bytes + index * Size, Size) : BlockWriter<Size>(nullptr, 0);
    }

private:
    uint8_t* bytes;
    size_t length;
};

using HeaderView = BlockView<header::size>;
using HeaderWriter = BlockWriter<header::size>;
using IsoDescriptorsView = BlocksView<isoDescriptor::size>;
using IsoDescriptorsWriter = BlocksWriter<isoDescriptor::size>;

// A command from the kernel, in host order.
struct Header {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t transferFlags = 0;  // the cancelled seqnum of an unlink
    uint32_t transferBufferLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t interval = 0;
    uint8_t setup[8] = {};
};

Header readHeader(const uint8_t (&bytes)[headerSize]);

// A reply header: the named fields, every other byte zero.
struct Reply {
    uint32_t command = RET_SUBMIT;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    uint32_t actualLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t errorCount = 0;
};

void writeReply(uint8_t (&bytes)[headerSize], const Reply& reply);

}  // namespace usbip

// The URB messages between client and server: fixed fields as tables, then
// the variable part (data, ISO packet entries) from a named offset.
namespace urb {

// Requests, client to server.
constexpr uint32_t requestTimeoutMs = 3000;  // control, bulk and interrupt

namespace control {  // MSG_CONTROL_TRANSFER
constexpr wire::Scalar<uint32_t> endpoint{33};
constexpr wire::Scalar<uint8_t> flags{37};
constexpr wire::Bytes<8> setup{41};
constexpr size_t dataOffset = 49;
constexpr uint32_t fixedPayload = wire::payloadThrough(setup);
}  // namespace control

namespace bulk {  // MSG_BULK_INT_TRANSFER
constexpr wire::Scalar<uint32_t> endpoint{33};
constexpr wire::Scalar<uint8_t> flags{37};
constexpr wire::Scalar<uint32_t> pipeType{38};
constexpr wire::Scalar<uint32_t> length{42};
constexpr size_t dataOffset = 46;
constexpr uint32_t fixedPayload = wire::payloadThrough(length);
}  // namespace bulk

namespace clearHalt {  // MSG_CLEAR_HALT
constexpr wire::Scalar<uint32_t> endpoint{33};
constexpr uint32_t fixedPayload = wire::payloadThrough(endpoint);
}  // namespace clearHalt

namespace unlink {  // MSG_UNLINK_REQUEST
constexpr wire::Scalar<uint32_t> endpoint{33};
constexpr uint32_t fixedPayload = wire::payloadThrough(endpoint);
}  // namespace unlink

namespace iso {  // MSG_ISO_TRANSFER (and its later number)
constexpr wire::Scalar<uint32_t> endpoint{33};
constexpr wire::Scalar<uint8_t> flags{37};
constexpr wire::Scalar<uint32_t> length{38};
constexpr wire::Scalar<uint32_t> startFrame{42};
constexpr wire::Scalar<uint32_t> packetCount{46};
constexpr size_t entriesOffset = 50;
constexpr uint32_t fixedPayload = wire::payloadThrough(packetCount);
// Each packet's entry, in requests and answers, one after the other from
// the entries' offset.
namespace entry {
constexpr size_t size = 12;
constexpr usbip::Le32<0> length{};
constexpr usbip::Le32<4> actualLength{};
constexpr usbip::Le32<8> status{};
}  // namespace entry
constexpr size_t entrySize = entry::size;
// The OUT data follows the entries of the request's `packets`.
constexpr size_t dataOffset(uint32_t packets) { return entriesOffset + size_t{packets} * entrySize; }
}  // namespace iso

using IsoEntriesView = usbip::BlocksView<iso::entry::size>;
using IsoEntriesWriter = usbip::BlocksWriter<iso::entry::size>;

// Answers, server to client.
namespace controlAck {  // MSG_CONTROL_TRANSFER_ACK
constexpr wire::Bytes<8> setup{33};
constexpr wire::Scalar<int32_t> status{41};
constexpr wire::Scalar<uint32_t> actualLength{45};
constexpr size_t dataOffset = 49;
constexpr uint32_t fixedPayload = wire::payloadThrough(actualLength);
}  // namespace controlAck

namespace bulkAck {  // MSG_BULK_INT_TRANSFER_ACK
constexpr wire::Scalar<int32_t> result{33};
constexpr size_t dataOffset = 37;
constexpr uint32_t fixedPayload = wire::payloadThrough(result);
}  // namespace bulkAck

namespace clearHaltAck {  // MSG_CLEAR_HALT_ACK
constexpr wire::Scalar<int32_t> status{33};
constexpr uint32_t fixedPayload = wire::payloadThrough(status);
}  // namespace clearHaltAck

namespace isoAck {  // MSG_ISO_TRANSFER_ACK
constexpr wire::Scalar<int32_t> status{33};
constexpr wire::Scalar<uint32_t> errorCount{37};
constexpr wire::Scalar<uint32_t> startFrame{41};
constexpr size_t entriesOffset = 45;
constexpr uint32_t fixedPayload = wire::payloadThrough(startFrame);
// The IN data follows the entries of the request's `packets`.
constexpr size_t dataOffset(uint32_t packets) { return entriesOffset + size_t{packets} * iso::entrySize; }
}  // namespace isoAck

}  // namespace urb

namespace wire {
// What a server's message is as an answer to a USB request. This is the one
// list of those types; every path that treats answers asks it.
enum class UsbAnswer : uint8_t {
    none,  // not an answer to a USB request
    // A transfer's result (control, bulk or interrupt, clear halt,
    // isochronous): the reader hands it on at once and the driver turns it
    // into the kernel's reply on the thread that brings it.
    result,
    // The packed isochronous result: a result too, but the protocol handler
    // unpacks it into an isochronous result first, so the driver never sees
    // this type.
    packedResult,
    // The rest (unlink acknowledgements and the driver replies nothing here
    // reads): the driver's transmit thread takes them in turn, and the
    // kernel gets at most a status for them. They wait in the driver's
    // queue, so the reader passes only those whose request is still open.
    queued,
};
UsbAnswer usbAnswerKind(uint8_t type);
// Whether the type is a server's answer to a USB request. How long such an
// answer may be depends on the requests its device has open, which the
// client driver knows.
inline bool answersUsbRequest(uint8_t type) { return usbAnswerKind(type) != UsbAnswer::none; }
// A transfer's result, packed or not: it never waits behind other messages.
inline bool carriesUsbResult(uint8_t type) {
    const UsbAnswer kind = usbAnswerKind(type);
    return kind == UsbAnswer::result || kind == UsbAnswer::packedResult;
}
// The room every device in use has for answers, whatever it has open: the
// answers that carry only a status or an unlink's result, as long as any
// notice of a fixed layout may be.
constexpr uint32_t statusAnswerLength = 4096;
}  // namespace wire

namespace urb {

// The longest answer a server may give to a request: the largest fixed part
// of any answer (the control answer's; an isochronous one's with an entry per
// packet), then the whole transfer buffer, which IN data fills and a server
// may echo for OUT. Never beyond a frame.
inline uint32_t longestAnswer(const usbip::Header& request) {
    const uint64_t length = uint64_t{wire::headerSize} + controlAck::fixedPayload +
                            uint64_t{request.numberOfPackets} * iso::entrySize + request.transferBufferLength;
    return length < wire::maxFrameSize ? static_cast<uint32_t>(length) : wire::maxFrameSize;
}

// The bind answer's device part: speed, descriptors and the device's name.
namespace bindAnswer {
constexpr wire::Scalar<int32_t> status{33};
constexpr wire::Scalar<uint8_t> deviceSpeed{37};
constexpr size_t deviceDescriptorOffset = 38;
constexpr size_t configDescriptorsOffset = 56;
constexpr size_t configDescriptorsSize = 65535;
constexpr size_t deviceNameOffset = 65591;
// Shortest whole answer: the name's first byte must lie inside it.
constexpr size_t minimumLength = deviceNameOffset + 1;
}  // namespace bindAnswer

// Pipe types the server knows endpoints by.
constexpr uint32_t pipeIsochronous = 0;
constexpr uint32_t pipeInterrupt = 1;
constexpr uint32_t pipeBulk = 3;
constexpr uint32_t pipeUnknown = 4;

// The flags a server understands, from the kernel's transfer flags.
inline uint8_t transferFlags(uint32_t usbipFlags) {
    return static_cast<uint8_t>(((usbipFlags & usbip::urbShortNotOk) ? 2 : 0) |
                                ((usbipFlags & usbip::urbIsoAsap) ? 4 : 0));
}

}  // namespace urb
