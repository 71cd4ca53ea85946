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

protected:
    ~DriverQueue() = default;
};

// Where a connection finds the client driver, which the application creates
// later (null until then).
using ClientDriverRef = const std::atomic<DriverQueue*>*;
