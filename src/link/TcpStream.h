// A server connection's plain byte stream over TCP; TLS, when the connection
// asks for it, is a TlsStream on top of it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/Mutex.h"
#include "link/ByteStream.h"
#include "link/Framing.h"
#include "os/Socket.h"
#include "os/Waker.h"

class Settings;

class TcpStream : public CarrierStream {
public:
    // `socket` is -1 for an outgoing connection, or a socket a listener
    // accepted, which the stream now owns.
    TcpStream(int socket, const wxString& host, int port);
    ~TcpStream() override;

    wxString typeName() const override { return "TCPTransport"; }
    // Until the socket is connected.
    bool needsConnect() const override { return !connected.load(); }
    wxString connect() override;
    bool hostUnknown() const override { return noAddress; }

    StreamResult read(uint8_t* buffer, size_t length) override;
    // All of it or nothing: out-of-buffer refusals pause and retry as the
    // receive side does, and a close ends those pauses. The kernel is never
    // left to block, so every byte the socket takes is seen: a peer that
    // takes nothing for the stall limit fails the write, a slow one does not.
    StreamResult write(const uint8_t* data, size_t length, bool more) override;
    // As write, all pieces in one call while the socket has room.
    StreamResult writeParts(const iovec* parts, int count, bool more) override;
    bool readsAhead() const override { return true; }
    StreamResult readAvailable(uint8_t* buffer, size_t length, uint8_t* after = nullptr,
                               size_t afterLength = 0) override;
    StreamResult writeSome(const uint8_t* data, size_t length) override;
    StreamResult readWithin(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override;
    StreamResult waitWritable(os::Deadline deadline) override;

    // Shutting down wakes a reader or writer blocked on the socket; the
    // descriptor itself is closed with the stream, once no thread uses it.
    void close() override { shut(os::Direction::Both); }
    void closeKeepingSends() override { shut(os::Direction::Receive); }
    void finish() override;
    void setSendStallLimit(std::chrono::seconds limit) override { stallLimit = limit; }
    int peerName(sockaddr* address, socklen_t* length) override EXCLUDES(peerLock);
    // Whether the peer has ended its side of the connection (or it broke);
    // never waits.
    bool peerHungUp() const;

    // Per-address connect time-out.
    static constexpr int connectTimeoutMs = 7000;

    const wxString host;
    const int port;

private:
    void shut(os::Direction direction);
    int receive(uint8_t* buffer, size_t length, int flags, uint8_t* after = nullptr, size_t afterLength = 0);
    // Keeps the peer's address for the rest of the stream's life.
    void takePeerAddress() EXCLUDES(peerLock);

    // The socket number stays valid until the owner's threads are joined:
    // close() only shuts it down; the destructor closes it.
    std::atomic<int> socketFd;
    std::atomic<bool> connected;
    // The last connect failed for want of the host's address.
    bool noAddress = false;
    int receiveFlags;
    std::atomic<bool> closing{false};
    // Signalled by close(): ends a connect in progress and the pauses of the
    // out-of-buffers retries at once.
    os::Waker closeWaker;
    // Set before the first write.
    std::chrono::seconds stallLimit{0};
    // Sends that never wait refused for want of buffers in a row; the next
    // wait pauses.
    std::atomic<int> sendsOutOfBuffers{0};

    // Taken once by the connect (or at the accept) so that nobody reads a
    // socket being torn down.
    mutable Mutex peerLock;
    os::SocketAddress peerAddress GUARDED_BY(peerLock);
};

// The byte stream of a server connection over TCP: TLS over the socket when
// `useTls`. `socket` as for TcpStream.
std::unique_ptr<ByteStream> makeTcpStream(int socket, Settings* settings, const wxString& host, int port, bool useTls);
// A server connection's framing over that stream.
std::unique_ptr<Framing> makeTcpFraming(int socket, Settings* settings, const wxString& host, int port, bool useTls);
