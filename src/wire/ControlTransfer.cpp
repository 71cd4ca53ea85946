/*
 * Builds the control-transfer answer a server sends: allocates a message sized for the fixed
 * fields plus the data, writes the setup packet, status and data length through a MessageWriter,
 * then copies the data in behind them.
 */
#include "wire/ControlTransfer.h"

#include <cstring>

namespace wire {

MessageBuffer buildControlTransferAck(uint32_t address, const std::array<uint8_t, 8>& setupPacket, int32_t status,
                                      const uint8_t* data, uint32_t dataLength) {
    // Larger than any frame: refused here rather than wrapped around.
    if (dataLength > maxFrameSize - headerSize - controlTransferAck::basePayload) return nullptr;
    MessageBuffer m = allocMessage(MSG_CONTROL_TRANSFER_ACK, controlTransferAck::basePayload + dataLength, address);
    if (!m) return m;
    MessageWriter w(m);
    w.put(controlTransferAck::setupPacket, setupPacket);
    w.put(controlTransferAck::status, status);
    w.put(controlTransferAck::actualLength, dataLength);
    // Skipped for zero length, so data may then be null.
    if (dataLength) std::memcpy(m.get() + controlTransferAck::dataOffset, data, dataLength);
    return m;
}

}  // namespace wire
