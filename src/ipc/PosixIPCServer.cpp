#include "ipc/PosixIPCServer.h"

#include "app/LocalApplication.h"

PosixIPCServer::PosixIPCServer(LocalApplication& app) : IPCServer(app) { daemon = app.daemon; }
