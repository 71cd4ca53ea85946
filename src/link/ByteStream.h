// One server connection's byte stream, below the framing: a TCP socket, the
// Tetherly peer link, or TLS over either. Every call answers with one
// StreamResult; no stream sets flags in its owner.
#pragma once

// For the peer's address as the socket layer gives it (peerName) and the
// pieces of a gathered write.
#include <sys/socket.h>
#include <sys/uio.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "os/Waker.h"

enum class StreamStatus {
    Ok,          // `bytes` moved (a write: all of them)
    Ended,       // the peer ended the stream in order, or the stream was closed
    Failed,      // `error` says why
    Stalled,     // a write moved not one byte for the stall limit (error ETIMEDOUT)
    WouldBlock,  // writeSome: the stream takes nothing now; read: try again
    TimedOut,    // readWithin's time or waitWritable's deadline passed
};

struct StreamResult {
    StreamStatus status = StreamStatus::Ok;
    size_t bytes = 0;  // moved by the call; for a failed write, what went out before the failure
    int error = 0;     // the system's reason (an errno value) when not Ok
    int code = 0;      // the number failure texts show: `error`, or the TLS library's code
    bool ok() const { return status == StreamStatus::Ok; }

    static StreamResult done(size_t bytes) { return {StreamStatus::Ok, bytes, 0, 0}; }
    static StreamResult ended(size_t bytes = 0) { return {StreamStatus::Ended, bytes, 0, 0}; }
    static StreamResult failed(int error, size_t bytes = 0) { return {StreamStatus::Failed, bytes, error, error}; }
    static StreamResult stalled(size_t bytes = 0);
    static StreamResult timedOut() { return {StreamStatus::TimedOut, 0, 0, 0}; }
};

// A server connection's byte stream as the framing uses it.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    virtual wxString typeName() const = 0;
    // Whether the connection must still call connect(): before a connect, and
    // for an accepted socket whose TLS handshake has not run.
    virtual bool needsConnect() const = 0;
    // An error text, empty on success.
    virtual wxString connect() = 0;

    // read: waits for at least one byte (it may fill `length`). write: all
    // `length` bytes or a failure; `more` says more data follows at once.
    // writeParts: as write for the pieces (at most os::maxSendParts), `bytes`
    // counting what went out; a stream that can gather them sends them in one
    // call, this one sends them one by one.
    virtual StreamResult read(uint8_t* buffer, size_t length) = 0;
    virtual StreamResult write(const uint8_t* data, size_t length, bool more) = 0;
    virtual StreamResult writeParts(const iovec* parts, int count, bool more);
    // Whether each read costs a system call: the framing then reads a frame's
    // header together with what follows it through readAvailable.
    virtual bool readsAhead() const { return false; }
    // Whatever the stream has now, at least one byte, up to `length`, and
    // then up to `afterLength` more into `after` once `buffer` is full; this
    // one reads into `buffer` only.
    virtual StreamResult readAvailable(uint8_t* buffer, size_t length, uint8_t* /*after*/ = nullptr,
                                       size_t /*afterLength*/ = 0) {
        return read(buffer, length);
    }

    // Ends every wait and read at once; the stream itself lives on until
    // finish().
    virtual void close() = 0;
    // After the close, once no reader or writer runs any more: sends the last
    // word (a TLS close alert) and lets go of the stream.
    virtual void finish() {}

    // A write that moves not one byte for this long fails Stalled (0:
    // never). Set before the first write.
    virtual void setSendStallLimit(std::chrono::seconds limit) = 0;

    // Peer facts. peerName: 0, or -1 (errno set) while unknown.
    virtual int peerName(sockaddr* address, socklen_t* length) = 0;
    // The TLS peer certificate's details, and its SHA-256 as lower-case hex;
    // empty without TLS.
    virtual wxString peerCertificateDetails() { return wxString(); }
    virtual wxString peerCertificateFingerprint() { return wxString(); }
};

// A byte stream another layer (TLS) can run over: that layer may hold a lock,
// so these wait only as they say. writeSome: never waits (WouldBlock when
// nothing is taken). readWithin: waits at most `timeout` (os::forever:
// without limit) or until the close. waitWritable: after a WouldBlock, until
// more may be written, the close (Failed, EINTR), `deadline` (TimedOut) or
// the stall limit (Stalled); a stream that never answers WouldBlock has
// nothing to wait for.
class CarrierStream : public ByteStream {
public:
    virtual StreamResult writeSome(const uint8_t* data, size_t length) = 0;
    virtual StreamResult readWithin(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) = 0;
    virtual StreamResult waitWritable(os::Deadline) { return StreamResult::done(0); }
    // As close(), but the sending side stays open for finish(): the layer
    // above still has its last word to send.
    virtual void closeKeepingSends() = 0;
    // After a failed connect: whether the host had no address (the layer
    // above names that in its own text).
    virtual bool hostUnknown() const { return false; }
};
