// A server connection's plain byte stream through the Tetherly rendezvous:
// the reliable peer link on the punched UDP socket. When a CA file is set,
// TLS runs over it as a TlsStream. The link carries each write as one
// reliable packet, and reads take the packets as one byte stream.
#pragma once

#include <atomic>
#include <memory>

#include "base/Mutex.h"
#include "discovery/rendezvous/PeerLink.h"
#include "link/ByteStream.h"
#include "link/Framing.h"
#include "os/Waker.h"

class Settings;

class TetherlyStream : public CarrierStream {
public:
    // How long the link's connect handshake may take.
    static constexpr std::chrono::milliseconds connectTimeout{3000};

    // `context` as the rendezvous filled it (the stream takes over its
    // socket); `peerName` is the Base58 text of the server's Tetherly
    // identifier, for messages. `encrypted`: TLS runs on top (else the
    // connect warns that the link is not encrypted).
    TetherlyStream(const PeerLinkContext& context, const wxString& peerName, bool encrypted);
    ~TetherlyStream() override;

    wxString typeName() const override { return "TetherlyTransport"; }
    // A Tetherly stream is connected by its connection, always.
    bool needsConnect() const override { return true; }
    wxString connect() override;

    StreamResult read(uint8_t* buffer, size_t length) override;
    StreamResult write(const uint8_t* data, size_t length, bool more) override;
    // The link queues every packet at once: a write never waits, so it is
    // writeSome as well, and there is nothing to wait for.
    StreamResult writeSome(const uint8_t* data, size_t length) override;
    StreamResult readWithin(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override;

    // Wakes a reader waiting for a packet: it reads what came, then the end.
    // No link disconnect is sent: the server notices the end by the link's
    // time-out. closeKeepingSends: the link stays for finish(), which sends
    // the layer above's last word.
    void close() override;
    void closeKeepingSends() override;
    // Ends the link: the service thread is joined and the host, with the
    // socket, destroyed. Idempotent.
    void finish() override { stopLink(); }
    // The link has its own time-outs.
    void setSendStallLimit(std::chrono::seconds) override {}
    int peerName(sockaddr* address, socklen_t* length) override;

    // Whether the link's service thread runs (tests).
    bool serviceRunning() const EXCLUDES(stateLock);
    // What the link holds for the reader, and the datagrams it refused
    // (tests and diagnostics).
    PeerLink::Backlog receiveBacklog() { return link.receiveBacklog(); }
    size_t refusedDatagrams() const { return link.refusedDatagrams(); }

    // The server's end of the path, for texts: its numeric address and port.
    const wxString host;
    const int port;

private:
    wxString connectLink() EXCLUDES(stateLock);
    void stopLink() EXCLUDES(stateLock);

    const wxString peerLabel;
    const bool encrypted;
    PeerLink link;

    // Orders the start of the service thread against a close: a close either
    // comes first, and the connect starts nothing, or it finds the thread
    // and ends it.
    mutable Mutex stateLock;
    bool linkStopped GUARDED_BY(stateLock) = false;
    // The connect thread brings the link up and services it meanwhile: only
    // it may destroy the host then.
    bool linkConnecting GUARDED_BY(stateLock) = false;

    std::atomic<bool> closing{false};
    // Ends the connect handshake's wait at once.
    os::Waker closeWaker;
};

// A connection's framing through the rendezvous, over the link of
// `context` to the server `peerName` (as for TetherlyStream): TLS over the
// link when "/General/SSLCAFile" is set. The server must name the Tetherly id
// of the context in its login.
std::unique_ptr<Framing> makeTetherlyFraming(Settings* settings, const PeerLinkContext& context,
                                             const wxString& peerName);
