// The client driver is created on the first device use; this client does not
// use devices yet, so none is ever created.
#pragma once

class LinuxClientDriver {
public:
    virtual ~LinuxClientDriver() = default;
};
