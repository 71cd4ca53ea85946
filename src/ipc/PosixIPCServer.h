// The local command transports: a stream socket in /tmp/kxclient_ipc (one
// request per connection, ended by 0x04) and a request/response FIFO pair.
// Both are for the client's own user, root, and the members of the group
// named by "/General/IpcGroup".
#pragma once

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>

#include "ipc/IPCServer.h"

class PosixIPCServer : public IPCServer {
public:
    explicit PosixIPCServer(LocalApplication& app);
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;

    // Limits of one request.
    static constexpr size_t maxSocketRequest = 64 * 1024;
    static constexpr size_t maxFifoLine = 1023;

private:
    void connectionThreadRoutine(WorkerThread& self);          // FIFO reader
    void afLocalConnectionThreadRoutine(WorkerThread& self);   // socket acceptor
    void afSocketHandlerThreadRoutine(int socket);             // one socket request
    bool peerAllowed(int socket);
    bool prepareSocketDirectory();
    // A file this server made, by identity, so that it removes only that one.
    struct CreatedFile {
        dev_t dev = 0;
        ino_t ino = 0;
        bool known = false;
        static CreatedFile at(const char* path);
        void remove(const char* path);
    };
    bool makeFifo(const char* path, const char* what, CreatedFile& created);
    void reapFinishedHandlers() EXCLUDES(handlersMutex);
    void serveFifoRequest(int requestFd, WorkerThread& self);

    WorkerThread socketThread;
    int listenSocket = -1;  // written by start, closed by stop
    CreatedFile socketFile, requestFifo, responseFifo;
    gid_t ipcGroup = static_cast<gid_t>(-1);  // -1: no group is admitted
    std::string ipcGroupName;

    struct Handler {
        WorkerThread thread;
        std::atomic<bool> finished{false};
    };
    Mutex handlersMutex;
    std::list<std::unique_ptr<Handler>> handlers GUARDED_BY(handlersMutex);
};
