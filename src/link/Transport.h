// The byte stream of one server connection, and the framing that runs on top
// of every kind of stream: an 8-byte frame header (compressed size, 0 for a
// raw body, and message size) followed by the message or an LZ4 block of it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "wire/Message.h"

class Application;

// What the framing needs from the connection that owns a transport.
struct TransportOwner {
    uint16_t connectionId = 0;
    std::atomic<bool> readerStop{false};   // set by the close; ends reads
    std::atomic<bool> readerEnded{false};  // the receiving side has ended and said why
    std::atomic<bool> transmitterEnded{false};
    std::atomic<bool> error{false};  // a connect failed or a message was too big to send
    // A send that moves not one byte for this long gives up (0: never); set
    // before the first send.
    std::chrono::seconds sendStallLimit{0};
    // Set by the transport when a send gave up for that reason.
    std::atomic<bool> sendStalled{false};
    // Whether the transport's connection is connected (peer names need it).
    virtual bool isConnected() const { return true; }
    virtual ~TransportOwner() = default;
};

class Transport : public wxObject {
public:
    Transport(Application* app, const wxString& host, int port, bool useSSL);
    ~Transport() override;

    // Sends one message as one frame. `more`: further messages wait behind
    // it. On success the message is consumed; on failure it stays with the
    // caller.
    bool sendMsg(MessageBuffer& message, bool more);
    // Sends `count` messages in order, as few writes as the stream allows
    // (plain and uncompressed: several frames per write). Each message sent
    // is consumed; false at the first failure.
    bool sendMsgs(MessageBuffer* messages, size_t count);

    // Reads one frame; null when the stream ended, failed or was corrupt
    // (the reason is logged).
    MessageBuffer readMsg();

    // Exactly `count` bytes: >0 when all arrived, 0 on end of stream or
    // when the owner stopped reading, <0 (errno set) on error.
    int readExactly(uint8_t* buffer, size_t count);

    virtual wxString getTypeName() const = 0;
    virtual bool isClosed() const = 0;
    virtual wxString connect() = 0;  // error text, empty on success
    virtual void close() = 0;
    virtual wxString getPeerCertificateDetails() { return wxString(); }
    // SHA-256 of the TLS peer certificate as lower-case hex; empty without TLS.
    virtual wxString getPeerCertificateFingerprint() { return wxString(); }
    virtual void freeSSL() {}
    virtual int getLastSSLError() const { return 0; }
    virtual int recv(uint8_t* buffer, size_t length) = 0;
    virtual int recvSSL(uint8_t* buffer, size_t length) = 0;
    virtual int sendPlain(const uint8_t* buffer, size_t length, bool more) = 0;
    virtual int sendSSL(const uint8_t* buffer, size_t length) = 0;
    // sendPlain for a frame in pieces (at most os::maxSendParts), all of it
    // or nothing; `sent` counts what went out. A stream that can gather the
    // pieces sends them in one call; this one sends them one by one.
    virtual int sendPlainParts(const iovec* parts, int count, bool more, size_t& sent);
    // Whatever the stream has now, at least one byte, up to `length`, and
    // then up to `afterLength` more into `after` once `buffer` is full;
    // results as recv. Only called when readsAhead() says so.
    virtual int recvAvailable(uint8_t* buffer, size_t length, uint8_t* after = nullptr, size_t afterLength = 0);
    // Whether recvAvailable is there: the frame reader then takes a frame's
    // header together with what follows it, usually in one call.
    virtual bool readsAhead() const { return false; }
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;
    // Told once, by the owner's dispatch thread, when the server's login
    // has been accepted.
    virtual void loggedIn() {}

    // Numeric address of the peer; empty when unknown.
    static wxString peerAddressText(Transport& transport);

    // Releases the compression buffer (the owner does it when it closes).
    void freeBuffers();

    const wxString host;
    const int port;
    const bool useSSL;
    TransportOwner* owner = nullptr;  // set before the first read or send
    std::array<uint8_t, 16> transportId{};

protected:
    Application* const app;

private:
    bool sendAll(const uint8_t* data, size_t length, bool more, int& result);
    void logSendFailure(bool header, int result);
    // False (logged, the owner's error set) for a message no frame can carry.
    bool fitsFrame(const uint8_t* message);
    void logReadFailure(bool header, int result);
    // False (logged) for a received message longer than its type can hold;
    // `header` is the message's decoded header, `length` its declared size.
    bool fitsType(const uint8_t* header, uint32_t length);

    // Read ahead of the current frame: the next frames' first bytes.
    int fillReadAhead(size_t wanted);  // results as readExactly
    size_t takeReadAhead(uint8_t* into, size_t wanted);

    static constexpr size_t readAheadCapacity = 4096;
    uint8_t* readAhead = nullptr;  // made on the first read, used by the reader alone
    size_t readAheadStart = 0, readAheadEnd = 0;

    int32_t compressionLimit;
    uint8_t* compressionBuffer = nullptr;  // grown to the largest compressed message, never shrunk
    uint32_t compressionCapacity = 0;
};
