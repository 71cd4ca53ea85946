// A server connection over TCP.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "base/Mutex.h"
#include "link/TlsSession.h"
#include "link/Transport.h"
#include "os/Waker.h"

class TCPTransport : public Transport, private TlsStream {
public:
    // `socket` is -1 for an outgoing connection, or a socket a listener
    // accepted (just now: the TLS handshake's time counts from here). On an
    // accepted socket with `useSSL` the client still takes the TLS client
    // role; the handshake runs in connect().
    TCPTransport(int socket, Application* app, const wxString& host, int port, bool useSSL);
    ~TCPTransport() override;

    wxString getTypeName() const override { return "TCPTransport"; }
    // True until the stream is usable: before the connect, and for an
    // accepted TLS socket before its handshake.
    bool isClosed() const override { return !streamReady.load(); }
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateDetails() override EXCLUDES(peerLock);
    wxString getPeerCertificateFingerprint() override EXCLUDES(peerLock);
    void freeSSL() override;
    int getLastSSLError() const override { return lastSSLError; }
    int recv(uint8_t* buffer, size_t length) override;
    int recvSSL(uint8_t* buffer, size_t length) override;
    int sendPlain(const uint8_t* buffer, size_t length, bool more) override;
    int sendSSL(const uint8_t* buffer, size_t length) override;
    int sendPlainParts(const iovec* parts, int count, bool more, size_t& sent) override;
    int recvAvailable(uint8_t* buffer, size_t length, uint8_t* after = nullptr, size_t afterLength = 0) override;
    // Plain streams only: a TLS stream already reads whole records.
    bool readsAhead() const override { return !useSSL; }
    int getPeerName(sockaddr* address, socklen_t* length) override;

    wxString connectNormal();
    // The TLS connect: an outgoing connection, or the handshake on an
    // accepted socket.
    wxString connectSSL();

    // Per-address connect time-out.
    static constexpr int connectTimeoutMs = 7000;

private:
    // `failureCode`: the library's network code for a failure, when wanted.
    wxString connectSocket(int* failureCode);
    int receive(uint8_t* buffer, size_t length, int flags, uint8_t* after = nullptr, size_t afterLength = 0);
    // Keeps the peer's address for the rest of the connection's life.
    void takePeerAddress() EXCLUDES(peerLock);
    int tlsSend(const unsigned char* data, size_t length) override;
    int tlsRecv(unsigned char* data, size_t length, uint32_t timeoutMs) override;
    int tlsWaitWritable(os::Deadline deadline) override;

    // The socket number stays valid until the owner's threads are joined:
    // close() only shuts it down; the destructor closes it.
    std::atomic<int> socketFd;
    // Written by the reader and the writer alike.
    std::atomic<int> lastSSLError{0};
    int receiveFlags;
    std::atomic<bool> closing{false};
    // Signalled by close(): ends a connect in progress and the pauses of the
    // out-of-buffers retries at once.
    os::Waker closeWaker;
    std::atomic<bool> streamReady;

    // Made and used by the connecting thread, then by one reader and one
    // writer; freed by the close once both are joined.
    std::unique_ptr<TlsSession> tls;
    // Sends no longer wait: the last alert goes out now or never.
    std::atomic<bool> tlsFinal{false};
    // TLS sends refused for want of buffers in a row; the next wait pauses.
    std::atomic<int> sendsOutOfBuffers{0};
    // An accepted socket's handshake ends by then.
    const os::Deadline acceptDeadline;

    // What other threads may ask after the connect, taken once by it so that
    // nobody reads TLS objects or a socket being torn down.
    mutable Mutex peerLock;
    wxString certificateDetails GUARDED_BY(peerLock);
    wxString certificateFingerprint GUARDED_BY(peerLock);
    sockaddr_storage peerAddress GUARDED_BY(peerLock){};
    socklen_t peerAddressLength GUARDED_BY(peerLock) = 0;
};
