// The byte stream of one server connection, and the framing that runs on top
// of every kind of stream: an 8-byte frame header (compressed size, 0 for a
// raw body, and message size) followed by the message or an LZ4 block of it.
#pragma once

#include <sys/socket.h>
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
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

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
    void logReadFailure(bool header, int result);

    int32_t compressionLimit;
    uint8_t* compressionBuffer = nullptr;  // grown to the largest compressed message, never shrunk
    uint32_t compressionCapacity = 0;
};
