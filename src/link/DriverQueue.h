// Where a connection's protocol handler hands server messages meant for the
// kernel side: the client driver's queue, seen from the link.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/Message.h"

class DriverQueue {
public:
    // Takes ownership of the message.
    virtual void pushServerMessage(MessageBuffer message, uint16_t connectionId) = 0;

protected:
    ~DriverQueue() = default;
};

// Where a connection finds the client driver, which the application creates
// later (null until then).
using ClientDriverRef = const std::atomic<DriverQueue*>*;
