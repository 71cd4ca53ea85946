// The client driver is created on the first device use; this client does not
// use devices yet, so none is ever created.
#pragma once

#include "driver/ClientDriver.h"

class LinuxClientDriver : public ClientDriver {
public:
    void pushServerMessage(MessageBuffer, uint16_t) override {}
};
