#include "link/Framing.h"
#include "base/SettingKeys.h"

// For the in-place decoding margin, a macro; no function of the static
// library alone is called.
#define LZ4_STATIC_LINKING_ONLY
#include <lz4.h>
#include <netinet/in.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/Settings.h"
#include "os/Net.h"
#include "os/Socket.h"
#include "wire/UsbIp.h"

Framing::Framing(Settings* settings, std::unique_ptr<ByteStream> streamIn, const wxString& host, int port, bool secure)
    : host(host), port(port), secure(secure), stream(std::move(streamIn)) {
    compressionLimit = settings ? settings->readInt(settingkeys::compressionLimit, 384) : 384;
}

void Framing::attach(uint16_t id, std::chrono::seconds sendStallLimit, ClientDriverRef driverRef,
                     std::shared_ptr<SharedBudget::Account> accountIn) {
    connectionId = id;
    driver = driverRef;
    account = std::move(accountIn);
    stream->setSendStallLimit(sendStallLimit);
}

Framing::~Framing() { freeBuffers(); }

void Framing::loggedIn() {
    signedIn = true;
    if (onLoggedIn) onLoggedIn();
}

void Framing::readAsLoggedIn() { signedIn = true; }

void Framing::freeBuffers() {
    releaseHeld();
    std::free(compressionBuffer);
    compressionBuffer = nullptr;
    compressionCapacity = 0;
    std::free(readAhead);
    readAhead = nullptr;
    readAheadStart = readAheadEnd = 0;
}

bool Framing::fitsFrame(const uint8_t* message) {
    if (msgPayloadLength(message) <= wire::maxFrameSize - wire::headerSize) return true;
    sendEnded = true;
    wxLogError("Msg too big (%u bytes) to send!",
               static_cast<unsigned>(wire::headerSize + uint64_t{msgPayloadLength(message)}));
    return false;
}

Framing::SendResult Framing::sendFailed(bool header, const StreamResult& result) {
    sendEnded = true;
    logSendFailure(header, result);
    return result.status == StreamStatus::Stalled ? SendResult::Stalled : SendResult::Failed;
}

Framing::SendResult Framing::sendMsgs(MessageBuffer* messages, size_t count) {
    bool compresses = false;
    for (size_t i = 0; i < count; ++i)
        compresses = compresses || msgLength(messages[i].get()) > static_cast<uint32_t>(compressionLimit);
    // A TLS stream makes records of each piece anyway: there, and for
    // compressed frames, the messages go one at a time.
    if (secure || compresses) {
        for (size_t i = 0; i < count; ++i) {
            const SendResult r = sendMsg(messages[i], i + 1 < count);
            if (r != SendResult::Sent) return r;
        }
        return SendResult::Sent;
    }
    constexpr size_t perWrite = os::maxSendParts / 2;
    for (size_t first = 0; first < count; first += perWrite) {
        const size_t n = std::min(perWrite, count - first);
        uint8_t frames[perWrite][wire::frameHeaderSize];
        iovec parts[2 * perWrite];
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* message = messages[first + i].get();
            if (!fitsFrame(message)) return SendResult::TooBig;
            const uint32_t length = msgLength(message);
            wire::writeFrameHeader(frames[i], wire::FrameHeader{0, length});
            parts[2 * i] = {frames[i], wire::frameHeaderSize};
            parts[2 * i + 1] = {const_cast<uint8_t*>(message), length};
        }
        const StreamResult result = stream->writeParts(parts, static_cast<int>(2 * n), first + n < count);
        // The messages that went out whole are consumed, also when the write failed later.
        size_t left = result.bytes;
        for (size_t i = 0; i < n && left >= parts[2 * i].iov_len + parts[2 * i + 1].iov_len; ++i) {
            left -= parts[2 * i].iov_len + parts[2 * i + 1].iov_len;
            messages[first + i].reset();
        }
        if (!result.ok()) return sendFailed(result.bytes == 0, result);
    }
    return SendResult::Sent;
}

Framing::SendResult Framing::sendMsg(MessageBuffer& message, bool more) {
    const uint32_t length = msgLength(message.get());
    if (!fitsFrame(message.get())) return SendResult::TooBig;

    uint8_t frame[wire::frameHeaderSize];
    wire::FrameHeader header{0, length};
    const uint8_t* body = message.get();
    uint32_t bodyLength = length;
    // Compared unsigned: a negative limit turns compression off.
    if (length > static_cast<uint32_t>(compressionLimit)) {
        if (compressionCapacity < length) {
            std::free(compressionBuffer);
            compressionBuffer = static_cast<uint8_t*>(std::malloc(length));
            compressionCapacity = compressionBuffer ? length : 0;
        }
        if (compressionBuffer) {
            LZ4_stream_t state;
            const int packed = LZ4_compress_fast_extState(&state, reinterpret_cast<const char*>(message.get()),
                                                          reinterpret_cast<char*>(compressionBuffer),
                                                          static_cast<int>(length), static_cast<int>(length), 1);
            if (packed > 0) {
                header.compressedSize = static_cast<uint32_t>(packed);
                body = compressionBuffer;
                bodyLength = static_cast<uint32_t>(packed);
            }
        }
    }
    wire::writeFrameHeader(frame, header);

    // Header and body leave together: one call, and one segment for a small
    // message, on a stream that gathers them.
    const iovec parts[2] = {{frame, sizeof frame}, {const_cast<uint8_t*>(body), bodyLength}};
    const StreamResult result = stream->writeParts(parts, 2, more);
    if (!result.ok()) return sendFailed(result.bytes < sizeof frame, result);
    message.reset();
    return SendResult::Sent;
}

void Framing::logSendFailure(bool header, const StreamResult& result) {
    if (readEnded.load()) return;                        // the receiving side already said why
    if (result.status == StreamStatus::Stalled) return;  // the owner says why it gives up
    const int err = result.error;
    const unsigned id = connectionId;
    const char* suffix = header ? " (tx size)" : " (tx)";
    if (result.status == StreamStatus::Ended)
        wxLogInfo("Connection %d remotely disconnected gracefully%s", id, suffix);
    else if (err == ECONNRESET)
        wxLogInfo("Connection %d remotely disconnected abruptly%s", id, suffix);
    else if (err == EINTR)
        wxLogInfo("Connection %d socket closed%s", id, suffix);
    else if (err == 0)
        wxLogInfo("Connection %d closed%s", id, suffix);
    else
        wxLogInfo(header ? "Connection %d sending msg size didnt complete due to error %d, %s"
                         : "Connection %d sending msg didnt complete due to error %d, %s",
                  id, result.code, wxString(std::strerror(err)));
}

void Framing::logReadFailure(bool header, const StreamResult& result) {
    if (sendEnded.load()) return;  // the sending side already said why
    const int err = result.error;
    const unsigned id = connectionId;
    if (result.status == StreamStatus::Ended)
        wxLogInfo("Connection %d remotely disconnected gracefully (rx)", id);
    else if (err == ECONNRESET)
        wxLogInfo("Connection %d remotely disconnected abruptly (rx)", id);
    else if (err == EINTR)
        wxLogInfo("Connection %d socket closed (rx)", id);
    else if (err == 0)
        wxLogInfo("Connection %d closed (rx)", id);
    else
        wxLogInfo(header ? "Connection %d receiving msg size didnt complete due to error %d, %s"
                         : "Connection %d receiving msg data didnt complete due to error %d, %s",
                  id, result.code, wxString(std::strerror(err)));
}

StreamResult Framing::fillReadAhead(size_t wanted) {
    if (!readAhead) {
        readAhead = static_cast<uint8_t*>(std::malloc(readAheadCapacity));
        if (!readAhead) return StreamResult::failed(ENOMEM);
    }
    if (readAheadEnd - readAheadStart >= wanted) return StreamResult::done(0);
    if (readAheadStart != 0) {
        std::memmove(readAhead, readAhead + readAheadStart, readAheadEnd - readAheadStart);
        readAheadEnd -= readAheadStart;
        readAheadStart = 0;
    }
    while (readAheadEnd < wanted) {
        if (readerStop.load()) return StreamResult::ended();
        const StreamResult r = stream->readAvailable(readAhead + readAheadEnd, readAheadCapacity - readAheadEnd);
        if (r.status == StreamStatus::WouldBlock) continue;
        if (!r.ok()) return r;
        readAheadEnd += r.bytes;
    }
    return StreamResult::done(0);
}

size_t Framing::takeReadAhead(uint8_t* into, size_t wanted) {
    const size_t taken = std::min(wanted, readAheadEnd - readAheadStart);
    if (taken == 0) return 0;
    std::memcpy(into, readAhead + readAheadStart, taken);
    readAheadStart += taken;
    if (readAheadStart == readAheadEnd) readAheadStart = readAheadEnd = 0;
    return taken;
}

StreamResult Framing::readExactly(uint8_t* buffer, size_t count) {
    // What was read ahead comes first; the rest straight from the stream.
    size_t got = takeReadAhead(buffer, count);
    if (got >= count) return StreamResult::done(count);
    if (stream->readsAhead() && readAhead) {
        // The read-ahead buffer is empty now: each call also takes what has
        // arrived behind this piece, usually the next frame's header.
        while (got < count) {
            if (readerStop.load()) return StreamResult::ended();
            const StreamResult r = stream->readAvailable(buffer + got, count - got, readAhead, readAheadCapacity);
            if (r.status == StreamStatus::WouldBlock) continue;
            if (!r.ok()) return r;
            if (r.bytes > count - got) {
                readAheadEnd = r.bytes - (count - got);
                got = count;
            } else {
                got += r.bytes;
            }
        }
        return StreamResult::done(count);
    }
    for (;;) {
        if (readerStop.load()) return StreamResult::ended();
        const StreamResult r = stream->read(buffer + got, count - got);
        if (r.status == StreamStatus::WouldBlock) continue;
        if (!r.ok()) return r;
        got += r.bytes;
        if (got >= count) return StreamResult::done(count);
    }
}

MessageBuffer Framing::readMsg() {
    for (;;) {
        bool dropped = false;
        MessageBuffer message = readFrame(dropped);
        if (message) return message;
        if (dropped) continue;
        // Whatever ended the reading has been said.
        readEnded = true;
        releaseHeld();
        if (answersDropped > 1)
            wxLogWarning("Connection %u: %llu answers to USB requests were dropped unread in all",
                         static_cast<unsigned>(connectionId), static_cast<unsigned long long>(answersDropped));
        answersDropped = 0;
        return nullptr;
    }
}

namespace {
// The most of an LZ4 block that a sound encoder spends before the message
// header's last byte: a token, an offset and a length byte or two for each of
// at most 33 sequences, the header's own bytes, and the length bytes of runs
// that together are no longer than the message.
size_t leadLimit(uint32_t uncompressedSize) { return uncompressedSize / 255 + 512; }
}  // namespace

void Framing::hold(size_t bytes, bool answer) {
    if (!account) return;
    if (used == 0) {
        // A frame's first share: what is kept from the last frame covers it,
        // or is given back first, so that a frame waits for room holding
        // nothing of its own.
        if (bytes <= held) {
            used = bytes;
            return;
        }
        releaseHeld();
    }
    if (answer)
        account->take(bytes);
    else
        account->takeWithin(bytes, signedIn.load() ? loggedInHold : notLoggedInHold, held);
    held += bytes;
    used += bytes;
}

void Framing::handOver(size_t bytes) {
    if (!account) return;
    // The frame counted at least the message's weight; were it less, the
    // rest is counted now, so the next holder never gives back more than
    // was counted. What the frame counted beyond it (a decoding margin) is
    // given back: nothing of it stays with the reader.
    if (bytes > held)
        account->add(bytes - held);
    else if (held > bytes)
        account->giveBack(held - bytes);
    held = 0;
    used = 0;
}

void Framing::releaseHeld() {
    if (account && held) account->giveBack(held);
    held = 0;
    used = 0;
}

// What the reader knows of the frame it reads, step by step.
struct Framing::FrameRead {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    // A block no larger than the message is read into the end of the
    // message's own buffer and decoded in place (the library's margin keeps
    // its output behind its input); a larger one needs a buffer of its own.
    bool inPlace = false;
    size_t bufferSize = 0;
    size_t weight = 0;  // what reading it holds, as counted
    // The message header: read, or decoded from the block's first bytes
    // (the lead, on the stack unless it is long).
    uint8_t head[wire::headerSize];
    uint8_t leadSpace[leadCapacity];
    uint8_t* lead = leadSpace;
    size_t leadLength = 0;
    MessageBuffer leadHeap;
    // A plain header already read ahead is looked at where it is, and read
    // with the body.
    bool headAhead = false;
    // A small plain message that came whole with its header (`early`).
    bool smallWhole = false;
    MessageBuffer early;
    uint32_t bodySize() const { return compressedSize ? compressedSize : uncompressedSize; }
    // Of the body, what was read to find the message header.
    size_t bodyRead() const {
        return compressedSize ? leadLength : smallWhole ? bodySize() : headAhead ? 0 : wire::headerSize;
    }
};

bool Framing::readLead(FrameRead& f) {
    const uint32_t compressedSize = f.compressedSize;
    const uint32_t uncompressedSize = f.uncompressedSize;
    uint8_t*& lead = f.lead;
    size_t& leadLength = f.leadLength;
    MessageBuffer& leadHeap = f.leadHeap;
    uint8_t* const head = f.head;
    // Usually the first few dozen bytes hold the header; a long first run of
    // literals puts its length bytes in front of it.
    const size_t most = std::min<size_t>(compressedSize, leadLimit(uncompressedSize));
    size_t wanted = std::min<size_t>(most, 64);
    for (;;) {
        if (wanted > leadCapacity && !leadHeap) {
            hold(wire::queuedCost(most));
            leadHeap.reset(static_cast<uint8_t*>(std::malloc(most)));
            if (!leadHeap) return false;
            std::memcpy(leadHeap.get(), lead, leadLength);
            lead = leadHeap.get();
        }
        const StreamResult r = readExactly(lead + leadLength, wanted - leadLength);
        if (!r.ok()) {
            logReadFailure(false, r);
            return false;
        }
        leadLength = wanted;
        const int got = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(lead), reinterpret_cast<char*>(head),
                                                    static_cast<int>(leadLength), wire::headerSize, wire::headerSize);
        if (got >= static_cast<int>(wire::headerSize)) return true;
        if (leadLength >= most) {
            wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                       static_cast<int>(compressedSize), got);
            return false;
        }
        wanted = std::min(most, leadLength * 4);
    }
}

MessageBuffer Framing::readFrame(bool& dropped) {
    // The message read last has been handed on and is counted where it is;
    // a small count is kept for the next frame.
    used = 0;
    if (held > keptHold) releaseHeld();
    FrameRead f;
    if (!readFrameHeader(f)) return nullptr;
    switch (judge(f)) {
        case Admission::Read: break;
        case Admission::Drop:
            // Dropped with the stream kept: its bytes are read past.
            if (!skip(f.bodySize() - f.bodyRead())) return nullptr;
            dropped = true;
            return nullptr;
        case Admission::Refuse: return nullptr;
    }
    // An answer judged above is one its device's open requests take.
    hold(f.weight, signedIn.load() && wire::carriesUsbResult(msgType(f.head)));
    MessageBuffer message = readBody(f);
    if (!message || !decode(f, message)) return nullptr;
    return message;
}

bool Framing::corrupt(const FrameRead& f) {
    wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", f.compressedSize, f.uncompressedSize);
    return false;
}

bool Framing::readFrameHeader(FrameRead& f) {
    uint8_t frame[wire::frameHeaderSize];
    // Reading ahead, one call usually brings the header and all of a small
    // body (or the start of a large one, whose rest is read in place).
    StreamResult r = stream->readsAhead() ? fillReadAhead(sizeof frame) : StreamResult::done(0);
    if (r.ok()) r = readExactly(frame, sizeof frame);
    if (!r.ok()) {
        logReadFailure(true, r);
        return false;
    }
    const wire::FrameHeader header = wire::readFrameHeader(frame);
    f.compressedSize = header.compressedSize;
    f.uncompressedSize = header.uncompressedSize;
    // The frame's own bounds come before any byte of its body is read.
    if (f.compressedSize > wire::maxFrameSize || f.uncompressedSize > wire::maxFrameSize) return corrupt(f);
    if (f.compressedSize == 0 && f.uncompressedSize == 0) {
        // Reading a zero-length body is what the peer's graceful end looks like.
        logReadFailure(false, StreamResult::ended());
        return false;
    }
    // A message shorter than its header cannot be trusted by anyone, nor a
    // block longer than the library's bound for what it decodes to.
    if (f.uncompressedSize < wire::headerSize) return corrupt(f);
    if (f.compressedSize > static_cast<uint32_t>(LZ4_COMPRESSBOUND(f.uncompressedSize))) return corrupt(f);
    f.inPlace = f.compressedSize != 0 && f.compressedSize < f.uncompressedSize;
    f.bufferSize = f.inPlace ? LZ4_DECOMPRESS_INPLACE_BUFFER_SIZE(size_t{f.uncompressedSize}) : f.uncompressedSize;
    f.weight =
        wire::queuedCost(f.bufferSize) + (f.compressedSize != 0 && !f.inPlace ? wire::queuedCost(f.compressedSize) : 0);
    if (!signedIn.load() && f.weight > notLoggedInHold) {
        // Named by what it would hold: a small block may decode to a megabyte.
        wxLogError(
            "Connection %u: frame of %u bytes before the login would hold %zu, more than the %u it may hold, "
            "refused",
            static_cast<unsigned>(connectionId), static_cast<unsigned>(f.bodySize()), f.weight,
            static_cast<unsigned>(notLoggedInHold));
        return false;
    }

    // The message header: read, or decoded from the block's first bytes.
    f.headAhead = f.compressedSize == 0 && readAheadEnd - readAheadStart >= sizeof f.head;
    // A stream that does not read ahead brings a small plain message whole,
    // in one read: no more than read-ahead would hold before the header is
    // looked at, and one call of the stream fewer for each small answer.
    f.smallWhole = f.compressedSize == 0 && !f.headAhead && f.uncompressedSize <= readAheadCapacity;
    if (f.smallWhole) {
        f.early.reset(static_cast<uint8_t*>(std::malloc(f.uncompressedSize)));
        if (!f.early) return false;
        r = readExactly(f.early.get(), f.uncompressedSize);
        if (!r.ok()) {
            logReadFailure(false, r);
            return false;
        }
        std::memcpy(f.head, f.early.get(), sizeof f.head);
    } else if (f.headAhead) {
        std::memcpy(f.head, readAhead + readAheadStart, sizeof f.head);
    } else if (f.compressedSize == 0) {
        r = readExactly(f.head, sizeof f.head);
        if (!r.ok()) {
            logReadFailure(false, r);
            return false;
        }
    } else if (!readLead(f)) {
        return false;
    }
    return true;
}

Framing::Admission Framing::judge(const FrameRead& f) {
    const uint8_t type = msgType(f.head);
    const uint32_t length = f.uncompressedSize;
    const uint32_t limit = wire::maxReceivedLength(type);
    if (length > limit) {
        wxLogError("Connection %u: message of type %u declares %u bytes, more than the %u its type can hold, refused",
                   static_cast<unsigned>(connectionId), static_cast<unsigned>(type), static_cast<unsigned>(length),
                   static_cast<unsigned>(limit));
        return Admission::Refuse;
    }
    const wire::UsbAnswer kind = wire::usbAnswerKind(type);
    if (kind == wire::UsbAnswer::none) return Admission::Read;
    // An answer may outlive its request (the kernel cancelled it, the device
    // was given back): the driver would drop it anyway, so the stream stays.
    const uint32_t address = msgAddress(f.head);
    DriverQueue* const queue = driver ? driver->load(std::memory_order_acquire) : nullptr;
    const uint32_t room = queue ? queue->answerRoom(connectionId, address) : 0;
    // One that would wait in the driver's queue is kept only for a request
    // still open: the thread that takes it would find nothing to answer.
    const bool open =
        room == 0 || kind != wire::UsbAnswer::queued || queue->requestOpen(connectionId, address, msgRequestId(f.head));
    if (length <= room && open) return Admission::Read;
    if (answersDropped++ == 0) {
        if (room == 0)
            wxLogWarning(
                "Connection %u: answer of type %u for device %u, which this connection does not hold, dropped "
                "unread",
                static_cast<unsigned>(connectionId), static_cast<unsigned>(type), static_cast<unsigned>(address));
        else if (!open)
            wxLogWarning("Connection %u: answer of type %u for device %u answers no open request (%u), dropped unread",
                         static_cast<unsigned>(connectionId), static_cast<unsigned>(type),
                         static_cast<unsigned>(address), static_cast<unsigned>(msgRequestId(f.head)));
        else
            wxLogWarning(
                "Connection %u: answer of type %u for device %u declares %u bytes, more than the %u its open "
                "requests can take, dropped unread",
                static_cast<unsigned>(connectionId), static_cast<unsigned>(type), static_cast<unsigned>(address),
                static_cast<unsigned>(length), static_cast<unsigned>(room));
    }
    return Admission::Drop;
}

MessageBuffer Framing::readBody(FrameRead& f) {
    MessageBuffer message =
        f.smallWhole ? std::move(f.early) : MessageBuffer(static_cast<uint8_t*>(std::malloc(f.bufferSize)));
    if (!message || f.smallWhole) return message;
    StreamResult r = StreamResult::done(0);
    if (f.compressedSize == 0) {
        if (!f.headAhead) std::memcpy(message.get(), f.head, sizeof f.head);
        r = readExactly(message.get() + f.bodyRead(), f.bodySize() - f.bodyRead());
    } else {
        uint8_t* block = message.get() + f.bufferSize - f.compressedSize;
        if (!f.inPlace) {
            // Kept in the lead's place: decode takes it from there.
            MessageBuffer separate(static_cast<uint8_t*>(std::malloc(f.compressedSize)));
            if (!separate) return nullptr;
            block = separate.get();
            std::memcpy(block, f.lead, f.leadLength);
            f.leadHeap = std::move(separate);
        } else {
            std::memcpy(block, f.lead, f.leadLength);
            f.leadHeap.reset();
        }
        f.lead = block;
        r = readExactly(block + f.leadLength, f.compressedSize - f.leadLength);
    }
    if (!r.ok()) {
        logReadFailure(false, r);
        return nullptr;
    }
    return message;
}

bool Framing::decode(FrameRead& f, MessageBuffer& message) {
    if (f.compressedSize != 0) {
        const int decoded =
            LZ4_decompress_safe(reinterpret_cast<const char*>(f.lead), reinterpret_cast<char*>(message.get()),
                                static_cast<int>(f.compressedSize), static_cast<int>(f.uncompressedSize));
        f.leadHeap.reset();
        if (decoded < 0) {
            wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(f.uncompressedSize),
                       static_cast<int>(f.compressedSize), decoded);
            return false;
        }
        // The whole block must say what its first bytes said.
        if (static_cast<uint32_t>(decoded) != f.uncompressedSize ||
            std::memcmp(message.get(), f.head, sizeof f.head) != 0)
            return corrupt(f);
    }
    // The header must not announce more payload than the frame carried.
    if (uint64_t{wire::headerSize} + msgPayloadLength(message.get()) > f.uncompressedSize) return corrupt(f);
    return true;
}

bool Framing::skip(size_t count) {
    uint8_t scratch[4096];
    while (count > 0) {
        const size_t piece = std::min(count, sizeof scratch);
        const StreamResult r = readExactly(scratch, piece);
        if (!r.ok()) {
            logReadFailure(false, r);
            return false;
        }
        count -= piece;
    }
    return true;
}

wxString Framing::peerAddressText() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (stream->peerName(reinterpret_cast<sockaddr*>(&address), &length) != 0) return wxString();
    return wxString::FromUTF8(os::addressText(os::SocketAddress(reinterpret_cast<sockaddr*>(&address), length)));
}
