// Where a connection's protocol handler hands server messages meant for the
// kernel side: the client driver's queue, seen from the link.
#pragma once

#include <atomic>
#include <cstdint>

#include "wire/Message.h"

// The server's answers to USB requests that carry a transfer's result: they
// take the short way to the client driver, from the connection's reader
// straight to the device's kernel socket.
inline bool isUsbAnswer(uint8_t type) {
    return type == MSG_CONTROL_TRANSFER_ACK || type == MSG_BULK_INT_TRANSFER_ACK || type == MSG_CLEAR_HALT_ACK ||
           type == MSG_ISO_TRANSFER_ACK || type == MSG_ISO_TRANSFER_ACK_PACKED;
}

// What the client driver is told to do about a device or a connection.
enum class DriverOrder : uint8_t {
    attach,            // attach the device of a lend; its bind answer comes along
    detach,            // detach the device
    connectionClosed,  // detach every device of the connection
    streamEnded,       // the kernel let go of the device: release it
};

class DriverQueue {
public:
    // A server's answer for the kernel side. Takes ownership of the message.
    virtual void pushServerMessage(MessageBuffer message, uint16_t connectionId) = 0;
    // An order, carried out in turn with the answers before it; `bindAnswer`
    // (owned from now on) only with attach.
    virtual void order(DriverOrder order, uint16_t connectionId, uint32_t address,
                       MessageBuffer bindAnswer = nullptr) = 0;
    // How long (the whole message) an answer to a USB request about the
    // device at `address` may be when it arrives on the connection now: what
    // the device's open requests can take, at least wire::statusAnswerLength;
    // 0 when the connection holds no such device. Asked on the connection's
    // reader thread for each such frame before its body is decoded, so it is
    // quick and allocates nothing.
    virtual uint32_t answerRoom(uint16_t connectionId, uint32_t address) = 0;

protected:
    ~DriverQueue() = default;
};

// Where a connection finds the client driver, which the application creates
// later (null until then).
using ClientDriverRef = const std::atomic<DriverQueue*>*;
