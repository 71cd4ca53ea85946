/*
 * Converts between the kernel's 48-byte big-endian USB/IP header and host-order structs.
 * readHeader decodes a command through HeaderView, and writeReply encodes a reply through
 * HeaderWriter. Both take their offsets from the header namespace, so reader and writer share one
 * layout.
 */
#include "wire/UsbIp.h"

#include <cstring>

namespace usbip {

// Fields are read under their CMD_SUBMIT names. For CMD_UNLINK, the bytes at offset 20 land in
// transferFlags, which then holds the seqnum to cancel.
Header readHeader(const uint8_t (&bytes)[headerSize]) {
    const HeaderView view(bytes);
    Header h;
    h.command = view.get(header::command);
    h.seqnum = view.get(header::seqnum);
    h.devid = view.get(header::devid);
    h.direction = view.get(header::direction);
    h.ep = view.get(header::ep);
    h.transferFlags = view.get(header::transferFlags);
    h.transferBufferLength = view.get(header::transferBufferLength);
    h.startFrame = view.get(header::startFrame);
    h.numberOfPackets = view.get(header::numberOfPackets);
    h.interval = view.get(header::interval);
    view.get(header::setup, h.setup);
    return h;
}

void writeReply(uint8_t (&bytes)[headerSize], const Reply& reply) {
    // Zeroing first keeps every byte that no reply field names at zero, the setup bytes 40..47
    // among them.
    std::memset(bytes, 0, headerSize);
    HeaderWriter out(bytes);
    out.put(header::command, reply.command);
    out.put(header::seqnum, reply.seqnum);
    out.put(header::devid, reply.devid);
    out.put(header::direction, reply.direction);
    out.put(header::ep, reply.ep);
    out.put(header::status, static_cast<uint32_t>(reply.status));
    out.put(header::actualLength, reply.actualLength);
    out.put(header::startFrame, reply.startFrame);
    out.put(header::numberOfPackets, reply.numberOfPackets);
    out.put(header::errorCount, reply.errorCount);
}

}  // namespace usbip
