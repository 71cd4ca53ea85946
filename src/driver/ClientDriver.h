// The client driver as the link layer sees it: a queue that takes server
// messages meant for the kernel side.
#pragma once

#include <cstdint>

#include "wire/Message.h"

class ClientDriver {
public:
    virtual ~ClientDriver() = default;
    // Takes ownership of the message.
    virtual void pushServerMessage(MessageBuffer message, uint16_t connectionId) = 0;
};
