// A server connection through the Tetherly rendezvous: the reliable peer
// link on the punched UDP socket and, when a CA file is set, TLS over it.
// Frames are read and written through it as through a TCP transport; the
// link carries each send as one reliable packet, and reads take the packets
// as one byte stream.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "base/Mutex.h"
#include "discovery/rendezvous/PeerLink.h"
#include "link/TlsSession.h"
#include "link/Transport.h"
#include "os/Waker.h"

class TetherlyTransport : public Transport, private TlsStream {
public:
    // How long the link's connect handshake may take.
    static constexpr std::chrono::milliseconds connectTimeout{3000};

    // `context` as the rendezvous filled it (the transport takes over its
    // socket); `peerName` is the Base58 text of the server's Tetherly
    // identifier, for messages. TLS is used when "/General/SSLCAFile" is set.
    TetherlyTransport(Application* app, const PeerLinkContext& context, const wxString& peerName);
    ~TetherlyTransport() override;

    wxString getTypeName() const override { return "TetherlyTransport"; }
    // A Tetherly transport is connected by its connection, always.
    bool isClosed() const override { return true; }
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateDetails() override EXCLUDES(peerLock);
    void freeSSL() override;
    int getLastSSLError() const override { return lastSSLError; }
    int recv(uint8_t* buffer, size_t length) override;
    int recvSSL(uint8_t* buffer, size_t length) override;
    int sendPlain(const uint8_t* buffer, size_t length, bool more) override;
    int sendSSL(const uint8_t* buffer, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // Whether the link's service thread runs (tests).
    bool serviceRunning() const EXCLUDES(stateLock);
    // What the link holds for the reader, and the datagrams it refused
    // (tests and diagnostics).
    PeerLink::Backlog receiveBacklog() { return link.receiveBacklog(); }
    size_t refusedDatagrams() const { return link.refusedDatagrams(); }

private:
    wxString connectLink() EXCLUDES(stateLock);
    wxString connectTetherlySSL();
    // Ends the link: the service thread is joined and the host, with the
    // socket, destroyed. Idempotent.
    void stopLink() EXCLUDES(stateLock);
    int tlsSend(const unsigned char* data, size_t length) override;
    int tlsRecv(unsigned char* data, size_t length, uint32_t timeoutMs) override;

    const wxString peerName;
    PeerLink link;

    // Orders the start of the service thread against a close: a close either
    // comes first, and the connect starts nothing, or it finds the thread
    // and ends it.
    mutable Mutex stateLock;
    bool linkStopped GUARDED_BY(stateLock) = false;
    // The connect thread brings the link up and services it meanwhile: only
    // it may destroy the host then.
    bool linkConnecting GUARDED_BY(stateLock) = false;
    // A TLS session is up: its close alert still has to go out (freeSSL).
    std::atomic<bool> tlsEstablished{false};

    std::atomic<bool> closing{false};
    // Ends the connect handshake's wait at once.
    os::Waker closeWaker;
    // Sends after a close are refused, except the TLS close alert.
    std::atomic<bool> tlsFinal{false};
    std::atomic<int> lastSSLError{0};

    // Made by the connecting thread, then used by one reader and one writer;
    // freed by freeSSL once both are joined.
    std::unique_ptr<TlsSession> tls;

    mutable Mutex peerLock;
    wxString certificateDetails GUARDED_BY(peerLock);
};
