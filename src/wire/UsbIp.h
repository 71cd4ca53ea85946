// The two byte layouts of the USB data path: the kernel's USB/IP commands
// and replies (big-endian, 48-byte headers) and the URB messages that carry
// the same requests to a server and back (little-endian, after the 33-byte
// message header).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/Message.h"

namespace usbip {

constexpr size_t headerSize = 48;
constexpr size_t isoDescriptorSize = 16;

enum Command : uint32_t { CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4 };
constexpr uint32_t directionOut = 0;
constexpr uint32_t directionIn = 1;

// Offsets in the 48-byte header. The four fields after `ep` mean different
// things in each command; the names say which.
constexpr size_t commandOffset = 0;
constexpr size_t seqnumOffset = 4;
constexpr size_t devidOffset = 8;
constexpr size_t directionOffset = 12;
constexpr size_t epOffset = 16;
constexpr size_t transferFlagsOffset = 20;         // submit
constexpr size_t unlinkSeqnumOffset = 20;          // unlink: the request to cancel
constexpr size_t statusOffset = 20;                // replies
constexpr size_t transferBufferLengthOffset = 24;  // submit
constexpr size_t actualLengthOffset = 24;          // reply to a submit
constexpr size_t startFrameOffset = 28;
constexpr size_t numberOfPacketsOffset = 32;
constexpr size_t intervalOffset = 36;    // submit
constexpr size_t errorCountOffset = 36;  // reply to a submit
constexpr size_t setupOffset = 40;

// Offsets in one ISO packet descriptor.
constexpr size_t isoOffsetOffset = 0;
constexpr size_t isoLengthOffset = 4;
constexpr size_t isoActualLengthOffset = 8;
constexpr size_t isoStatusOffset = 12;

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

// The URB messages between client and server.
namespace urb {

// Requests, client to server.
constexpr uint32_t requestTimeoutMs = 3000;  // control, bulk and interrupt

namespace control {  // MSG_CONTROL_TRANSFER
constexpr size_t endpointOffset = 33;
constexpr size_t flagsOffset = 37;
constexpr size_t setupOffset = 41;
constexpr size_t dataOffset = 49;
constexpr uint32_t fixedPayload = 16;
}  // namespace control

namespace bulk {  // MSG_BULK_INT_TRANSFER
constexpr size_t endpointOffset = 33;
constexpr size_t flagsOffset = 37;
constexpr size_t pipeTypeOffset = 38;
constexpr size_t lengthOffset = 42;
constexpr size_t dataOffset = 46;
constexpr uint32_t fixedPayload = 13;
}  // namespace bulk

namespace clearHalt {  // MSG_CLEAR_HALT
constexpr size_t endpointOffset = 33;
constexpr uint32_t fixedPayload = 4;
}  // namespace clearHalt

namespace unlink {  // MSG_UNLINK_REQUEST
constexpr size_t endpointOffset = 33;
constexpr uint32_t fixedPayload = 4;
}  // namespace unlink

namespace iso {  // MSG_ISO_TRANSFER (and its later number)
constexpr size_t endpointOffset = 33;
constexpr size_t flagsOffset = 37;
constexpr size_t lengthOffset = 38;
constexpr size_t startFrameOffset = 42;
constexpr size_t packetCountOffset = 46;
constexpr size_t entriesOffset = 50;
constexpr uint32_t fixedPayload = 17;
constexpr size_t entrySize = 12;  // length, actual length, status
}  // namespace iso

// Answers, server to client.
namespace controlAck {  // MSG_CONTROL_TRANSFER_ACK
constexpr size_t setupOffset = 33;
constexpr size_t statusOffset = 41;
constexpr size_t actualLengthOffset = 45;
constexpr size_t dataOffset = 49;
constexpr uint32_t fixedPayload = 16;
}  // namespace controlAck

namespace bulkAck {  // MSG_BULK_INT_TRANSFER_ACK
constexpr size_t resultOffset = 33;
constexpr size_t dataOffset = 37;
constexpr uint32_t fixedPayload = 4;
}  // namespace bulkAck

namespace clearHaltAck {  // MSG_CLEAR_HALT_ACK
constexpr size_t statusOffset = 33;
constexpr uint32_t fixedPayload = 4;
}  // namespace clearHaltAck

namespace isoAck {  // MSG_ISO_TRANSFER_ACK
constexpr size_t statusOffset = 33;
constexpr size_t errorCountOffset = 37;
constexpr size_t startFrameOffset = 41;
constexpr size_t entriesOffset = 45;
constexpr uint32_t fixedPayload = 12;
}  // namespace isoAck

// The bind answer's device part: speed, descriptors and the device's name.
namespace bindAnswer {
constexpr size_t statusOffset = 33;
constexpr size_t deviceSpeedOffset = 37;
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
