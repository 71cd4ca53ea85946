// The framing that runs on top of every kind of server stream: an 8-byte
// frame header (compressed size, 0 for a raw body, and message size) followed
// by the message or an LZ4 block of it.
#pragma once

#include <wx/string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/SharedBudget.h"
#include "link/ByteStream.h"
#include "link/DriverQueue.h"
#include "wire/Message.h"

class Settings;

// The framing over one connection's byte stream, which it owns. One reader
// and one writer may use it at the same time.
class Framing {
public:
    // `secure`: the stream carries TLS (the connection's reports say so).
    Framing(Settings* settings, std::unique_ptr<ByteStream> stream, const wxString& host, int port, bool secure);
    ~Framing();
    Framing(const Framing&) = delete;
    Framing& operator=(const Framing&) = delete;

    // Told once by the connection that takes the framing, before the first
    // read or write: its id for the texts and the driver's questions, how
    // long a write that moves not one byte may take before it gives up (0:
    // never), and where the client driver is, which says how long an answer
    // to a USB request may be. Without a driver (none yet, or none given)
    // the connection holds no device, and every such answer is dropped.
    // `account`: where what a frame holds while it is read is counted before
    // it is read (none: not counted); the message read stays counted until
    // the next read, unless its next holder takes its count over (handOver).
    void attach(uint16_t connectionId, std::chrono::seconds sendStallLimit, ClientDriverRef driver,
                std::shared_ptr<SharedBudget::Account> account = nullptr);

    // The most a peer that has not logged in makes the reader hold: its
    // frame being read and, counted in the same account, what waits for the
    // consumer. A larger frame ends the stream unread.
    static constexpr size_t notLoggedInHold = 64 * 1024;
    // The most a logged-in server makes the connection hold, counted in the
    // same account (the frame being read, what waits for the consumer, the
    // message it handles and the events made of them), beyond one answer to
    // a USB request: a frame past it waits, and TCP holds the server back.
    // An answer that its device's open requests can take (see readMsg) is
    // never held back by it: the reader holds one at a time and hands it
    // to the kernel at once.
    static constexpr size_t loggedInHold = 1024 * 1024;

    enum class SendResult {
        Sent,
        Failed,   // the stream failed or ended (logged)
        Stalled,  // the peer took nothing for the stall limit (the owner says so)
        TooBig,   // no frame can carry the message (logged)
    };
    // Sends one message as one frame. `more`: further messages wait behind
    // it. Once Sent the message is consumed; otherwise it stays with the
    // caller.
    SendResult sendMsg(MessageBuffer& message, bool more);
    // Sends `count` messages in order, as few writes as the stream allows
    // (plain and uncompressed: several frames per write). Each message sent
    // is consumed; it stops at the first failure.
    SendResult sendMsgs(MessageBuffer* messages, size_t count);

    // Reads one frame; null when the stream ended, failed or was corrupt, or
    // reading was stopped (the reason is logged). Each frame is judged by
    // its frame header and its message header (for an LZ4 body: the first
    // bytes of the block, decoded just far enough) before its body is held.
    // An answer to a USB request that is longer than its device's open
    // requests can take, or about a device the connection does not hold, or
    // one that would wait in the driver's queue for a request that is not
    // open, is dropped unread (its frame's bytes are read past, never
    // decoded) and the next frame is read.
    MessageBuffer readMsg();
    // Exactly `count` bytes: Ok when all arrived, Ended at the end of the
    // stream or once reading was stopped, Failed on an error.
    StreamResult readExactly(uint8_t* buffer, size_t count);
    // The reader's next holder takes over the count of the message just
    // read, `bytes` of it (its MessageWeight): they leave the framing's count
    // without being given back, and the rest of what the frame counted is
    // given back.
    void handOver(size_t bytes);
    // Reads end from here on (the owner's close).
    void stopReading() { readerStop = true; }
    bool readingStopped() const { return readerStop.load(); }

    // The stream's own calls.
    wxString typeName() const { return stream->typeName(); }
    bool needsConnect() const { return stream->needsConnect(); }
    wxString connect() { return stream->connect(); }
    void close() { stream->close(); }
    // After the close, once no reader or writer runs: the stream's last
    // word (a TLS close alert).
    void finish() { stream->finish(); }
    // Told once, by the connection, when the server's login has been
    // accepted.
    void loggedIn();
    // From now on frames are judged as a logged-in server's (told before
    // the server is asked for what comes after the login).
    void readAsLoggedIn();
    wxString peerCertificateDetails() { return stream->peerCertificateDetails(); }
    wxString peerCertificateFingerprint() { return stream->peerCertificateFingerprint(); }
    // Numeric address of the peer; empty when unknown.
    wxString peerAddressText();
    ByteStream& byteStream() { return *stream; }

    // Releases the compression buffer (the owner does it when it closes).
    void freeBuffers();

    const wxString host;
    const int port;
    const bool secure;
    std::array<uint8_t, 16> transportId{};
    // What the framing's maker wants done at the login (a listener stops
    // counting the peer as waiting); set before the connection takes it.
    std::function<void()> onLoggedIn;

private:
    // readMsg's single frame, in four steps: its headers, the judgement on
    // them, its body, and the decoding; null with `dropped` set for an
    // answer dropped unread.
    MessageBuffer readFrame(bool& dropped);
    struct FrameRead;
    // The frame header, judged by its own bounds, then the message header
    // (for an LZ4 body: the first bytes of the block, decoded just far
    // enough); false (logged) when the frame is refused or the stream ended.
    bool readFrameHeader(FrameRead& frame);
    enum class Admission {
        Read,
        Drop,    // an answer its device cannot take (counted): read past
        Refuse,  // longer than its type can hold (logged): the stream ends
    };
    // Every bound on a message that its header tells: its type's length,
    // and for an answer to a USB request its device's room and open request.
    Admission judge(const FrameRead& frame);
    // The body, into the message's buffer (null, logged, when it did not
    // arrive); an LZ4 block is left for decode.
    MessageBuffer readBody(FrameRead& frame);
    // Decodes an LZ4 body in place and checks the message against its
    // frame; false (logged) when they disagree.
    bool decode(FrameRead& frame, MessageBuffer& message);
    // Logs the frame as corrupt; false.
    bool corrupt(const FrameRead& frame);
    void logSendFailure(bool header, const StreamResult& result);
    // False (logged) for a message no frame can carry.
    bool fitsFrame(const uint8_t* message);
    SendResult sendFailed(bool header, const StreamResult& result);
    void logReadFailure(bool header, const StreamResult& result);
    // Reads `count` bytes past; false (logged) when the stream ended or
    // failed first.
    bool skip(size_t count);
    // Reads the first bytes of an LZ4 body into the frame's lead until the
    // message header decodes from them; false (logged) when the stream ended
    // or the block yields no header within what a sound block spends on it.
    // Past the stack's `leadCapacity` bytes the lead moves to the heap,
    // counted first.
    static constexpr size_t leadCapacity = 1024;
    bool readLead(FrameRead& frame);
    // Counts `bytes` the frame being read is about to hold, until
    // releaseHeld: it waits for room in the shared budget, which no frame
    // passes (see SharedBudget::Account::takeWithin), and in the
    // connection's own bound. `answer`: the frame is a transfer result an
    // open USB request takes: the local kernel asked for it and it is handed
    // on at once, so the connection's own bound never holds it back, and it
    // gets in whenever the connection holds nothing.
    void hold(size_t bytes, bool answer = false);
    void releaseHeld();

    // Read ahead of the current frame: the next frames' first bytes.
    StreamResult fillReadAhead(size_t wanted);  // results as readExactly
    size_t takeReadAhead(uint8_t* into, size_t wanted);

    const std::unique_ptr<ByteStream> stream;
    uint16_t connectionId = 0;
    ClientDriverRef driver = nullptr;
    std::shared_ptr<SharedBudget::Account> account;
    size_t held = 0;  // counted in `account` by the reader; reader only
    size_t used = 0;  // of `held`, what the frame being read needs
    // A count this small is kept from one frame to the next, so that a run of
    // small frames takes and gives back nothing.
    static constexpr size_t keptHold = 4096;
    std::atomic<bool> signedIn{false};
    // Answers dropped unread; reader only. The first is logged, the count
    // when the reading ends.
    uint64_t answersDropped = 0;
    std::atomic<bool> readerStop{false};
    // Each side has ended and said why: the other need not say it again.
    std::atomic<bool> readEnded{false};
    std::atomic<bool> sendEnded{false};

    static constexpr size_t readAheadCapacity = 4096;
    uint8_t* readAhead = nullptr;  // made on the first read, used by the reader alone
    size_t readAheadStart = 0, readAheadEnd = 0;

    int32_t compressionLimit;
    uint8_t* compressionBuffer = nullptr;  // grown to the largest compressed message, never shrunk
    uint32_t compressionCapacity = 0;
};
