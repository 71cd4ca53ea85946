#include "wire/UsbIp.h"

#include <cstring>

namespace usbip {

Header readHeader(const uint8_t (&bytes)[headerSize]) {
    Header h;
    h.command = be32(bytes + commandOffset);
    h.seqnum = be32(bytes + seqnumOffset);
    h.devid = be32(bytes + devidOffset);
    h.direction = be32(bytes + directionOffset);
    h.ep = be32(bytes + epOffset);
    h.transferFlags = be32(bytes + transferFlagsOffset);
    h.transferBufferLength = be32(bytes + transferBufferLengthOffset);
    h.startFrame = be32(bytes + startFrameOffset);
    h.numberOfPackets = be32(bytes + numberOfPacketsOffset);
    h.interval = be32(bytes + intervalOffset);
    std::memcpy(h.setup, bytes + setupOffset, sizeof h.setup);
    return h;
}

void writeReply(uint8_t (&bytes)[headerSize], const Reply& reply) {
    std::memset(bytes, 0, headerSize);
    putBe32(bytes + commandOffset, reply.command);
    putBe32(bytes + seqnumOffset, reply.seqnum);
    putBe32(bytes + devidOffset, reply.devid);
    putBe32(bytes + directionOffset, reply.direction);
    putBe32(bytes + epOffset, reply.ep);
    putBe32(bytes + statusOffset, static_cast<uint32_t>(reply.status));
    putBe32(bytes + actualLengthOffset, reply.actualLength);
    putBe32(bytes + startFrameOffset, reply.startFrame);
    putBe32(bytes + numberOfPacketsOffset, reply.numberOfPackets);
    putBe32(bytes + errorCountOffset, reply.errorCount);
}

}  // namespace usbip
