// A server connection over TCP.
#pragma once

#include <atomic>
#include <chrono>

#include "link/Transport.h"
#include "os/Waker.h"

class TCPTransport : public Transport {
public:
    // `socket` is -1 for an outgoing connection, or a socket a listener
    // accepted.
    TCPTransport(int socket, Application* app, const wxString& host, int port, bool useSSL);
    ~TCPTransport() override;

    wxString getTypeName() const override { return "TCPTransport"; }
    bool isClosed() const override { return socketFd.load() == -1; }
    wxString connect() override;
    void close() override;
    int getLastSSLError() const override { return lastSSLError; }
    int recv(uint8_t* buffer, size_t length) override;
    int recvSSL(uint8_t* buffer, size_t length) override;
    int sendPlain(const uint8_t* buffer, size_t length, bool more) override;
    int sendSSL(const uint8_t* buffer, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    wxString connectNormal();

    // Per-address connect time-out.
    static constexpr int connectTimeoutMs = 7000;

private:
    // The socket number stays valid until the owner's threads are joined:
    // close() only shuts it down; the destructor closes it.
    std::atomic<int> socketFd;
    int lastSSLError = 0;
    int receiveFlags;
    std::atomic<bool> closing{false};
    // Signalled by close(): ends a connect in progress and the pauses of the
    // out-of-buffers retries at once.
    os::Waker closeWaker;
};
