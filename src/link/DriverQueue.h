// Where a connection's protocol handler hands server messages meant for the
// kernel side: the client driver's queue, seen from the link.
#pragma once

#include <atomic>
#include <cstdint>

#include "wire/Message.h"

class DriverQueue {
public:
    // Takes ownership of the message.
    virtual void pushServerMessage(MessageBuffer message, uint16_t connectionId) = 0;
    // Called on the main thread just before a stop-using request for the
    // device is sent; a driver that needs no warning leaves it as it is.
    virtual void noOpHook(uint32_t /*address*/, uint16_t /*connectionId*/) {}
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
