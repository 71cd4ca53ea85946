// MSG_CONTROL_TRANSFER_ACK, server to client: the result of a control
// request. The payload starts with the request's setup packet, then the
// status, the length of the data that came in and the data.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "wire/Fields.h"

namespace wire {

namespace controlTransferAck {
constexpr Bytes<8> setupPacket{33};
constexpr Scalar<uint8_t> setupRequestType{33};  // bmRequestType
constexpr Scalar<uint8_t> setupRequest{34};      // bRequest
constexpr Scalar<uint16_t> setupValue{35};       // wValue
constexpr Scalar<uint16_t> setupIndex{37};       // wIndex
constexpr Scalar<uint16_t> setupLength{39};      // wLength
constexpr Scalar<int32_t> status{41};
constexpr Scalar<uint32_t> actualLength{45};
constexpr size_t dataOffset = 49;
constexpr uint32_t basePayload = payloadThrough(actualLength);
}  // namespace controlTransferAck

// Built with the data the server sends back; null when the allocation failed.
MessageBuffer buildControlTransferAck(uint32_t address, const std::array<uint8_t, 8>& setupPacket, int32_t status,
                                      const uint8_t* data, uint32_t dataLength);

// Over a message the caller may change in place: the data can be rewritten
// before the message is passed on.
class ControlTransferAckView {
public:
    ControlTransferAckView(uint8_t* message, size_t length) : bytes(message), view(message, length) {}

    // Whether everything up to the data is there: every reader below needs it.
    explicit operator bool() const { return view.holdsPayload(controlTransferAck::basePayload); }
    uint32_t address() const { return view.address(); }
    std::array<uint8_t, 8> setupPacket() const { return view.get(controlTransferAck::setupPacket); }
    uint8_t setupRequestType() const { return view.get(controlTransferAck::setupRequestType); }
    uint8_t setupRequest() const { return view.get(controlTransferAck::setupRequest); }
    uint16_t setupValue() const { return view.get(controlTransferAck::setupValue); }
    uint16_t setupIndex() const { return view.get(controlTransferAck::setupIndex); }
    uint16_t setupLength() const { return view.get(controlTransferAck::setupLength); }
    int32_t status() const { return view.get(controlTransferAck::status); }
    // The length the server states, which need not be what it sent.
    uint32_t actualLength() const { return view.get(controlTransferAck::actualLength); }
    // The data as far as the message holds it: never more than its payload.
    uint32_t dataLength() const {
        if (!*this) return 0;
        const size_t held = view.tailLength(controlTransferAck::dataOffset);
        return std::min<uint32_t>(actualLength(), static_cast<uint32_t>(held));
    }
    uint8_t* data() const { return *this ? bytes + controlTransferAck::dataOffset : nullptr; }

private:
    uint8_t* bytes;
    MessageView view;
};

}  // namespace wire
