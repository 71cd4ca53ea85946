// The client driver: takes server messages meant for the kernel side (the
// link hands them over through its DriverQueue view).
#pragma once

#include <cstdint>

#include "link/DriverQueue.h"

class ClientDriver : public DriverQueue {
public:
    virtual ~ClientDriver() = default;
};
