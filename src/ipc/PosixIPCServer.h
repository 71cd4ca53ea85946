#pragma once

#include "ipc/IPCServer.h"

// Local command transports (socket and FIFO pair). Not serving yet: start
// succeeds without opening anything.
class PosixIPCServer : public IPCServer {
public:
    explicit PosixIPCServer(LocalApplication& app);
    bool start() override { return true; }
    void stop() override { unbindEvents(); }
};
