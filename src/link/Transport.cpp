/*
 * Frames messages over a byte stream whose raw I/O the subclasses supply. Each frame is a header
 * holding the compressed size (0 for a raw body) and the message size, followed by the body.
 * Sending LZ4-compresses messages above compressionLimit into a reusable buffer. Plain streams get
 * header and body in one gathered write, SSL streams get them in two sendAll runs, and sendMsgs
 * packs several raw frames per write. Reading goes through readExactly, which first drains a
 * private read-ahead buffer and, where readsAhead() holds, refills it with bytes arriving behind
 * the current piece. readMsg checks the sizes and the message type before it allocates.
 */
#include "link/Transport.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Application.h"
#include "os/Socket.h"

Transport::Transport(Application* app, const wxString& host, int port, bool useSSL)
    : host(host), port(port), useSSL(useSSL), app(app) {
    // Without an Application the limit falls back to 384 bytes. Messages longer than the limit are
    // compressed by sendMsg, and they push sendMsgs onto its one-message-at-a-time path.
    compressionLimit = app ? app->configReadInt("/Transport/CompressionLimit", 384) : 384;
}

Transport::~Transport() { freeBuffers(); }

// Pointers and counts are reset after freeing, so a second call (the destructor after the owner's
// close) frees nothing twice. The next read or large send then allocates anew.
void Transport::freeBuffers() {
    std::free(compressionBuffer);
    compressionBuffer = nullptr;
    compressionCapacity = 0;
    std::free(readAhead);
    readAhead = nullptr;
    readAheadStart = readAheadEnd = 0;
}

// The default gathers nothing: each piece goes through sendPlain until it is fully written, with
// `more` set for every piece but the last unless the caller has more behind. The first result of
// zero or less is returned as it is, and `sent` keeps the bytes that did go out; callers use it to
// tell a header failure from a body failure.
int Transport::sendPlainParts(const iovec* parts, int count, bool more, size_t& sent) {
    sent = 0;
    for (int i = 0; i < count; ++i) {
        const auto* data = static_cast<const uint8_t*>(parts[i].iov_base);
        size_t done = 0;
        while (done < parts[i].iov_len) {
            const int r = sendPlain(data + done, parts[i].iov_len - done, more || i + 1 < count);
            if (r <= 0) return r;
            done += static_cast<size_t>(r);
            sent += static_cast<size_t>(r);
        }
    }
    return static_cast<int>(sent);
}

int Transport::recvAvailable(uint8_t*, size_t, uint8_t*, size_t) {
    errno = ENOSYS;
    return -1;
}

// Repeats the call until every byte is written, because a stream may take fewer bytes than
// offered. `result` keeps the last call's return for logging, and SSL sends ignore `more`.
bool Transport::sendAll(const uint8_t* data, size_t length, bool more, int& result) {
    size_t sent = 0;
    while (sent < length) {
        result = useSSL ? sendSSL(data + sent, length - sent) : sendPlain(data + sent, length - sent, more);
        if (result <= 0) return false;
        sent += static_cast<size_t>(result);
    }
    return true;
}

// The limit leaves room for the message header inside a frame's maximum size. The owner's error
// flag lets the owner tell a too-big message from a lost connection.
bool Transport::fitsFrame(const uint8_t* message) {
    if (msgPayloadLength(message) <= wire::maxFrameSize - wire::headerSize) return true;
    if (owner) owner->error = true;
    wxLogError("Msg too big (%u bytes) to send!",
               static_cast<unsigned>(wire::headerSize + uint64_t{msgPayloadLength(message)}));
    return false;
}

// One message above the compression limit, or an SSL stream, sends the whole batch through
// sendMsg, with `more` set for all but the last message.
bool Transport::sendMsgs(MessageBuffer* messages, size_t count) {
    bool compresses = false;
    for (size_t i = 0; i < count; ++i)
        compresses = compresses || msgLength(messages[i].get()) > static_cast<uint32_t>(compressionLimit);
    if (useSSL || compresses) {
        for (size_t i = 0; i < count; ++i)
            if (!sendMsg(messages[i], i + 1 < count)) return false;
        return true;
    }
    // Each frame takes two iovec pieces, header and body, so perWrite frames fill one gathered
    // write. The last batch holds the remainder.
    constexpr size_t perWrite = os::maxSendParts / 2;
    for (size_t first = 0; first < count; first += perWrite) {
        const size_t n = std::min(perWrite, count - first);
        uint8_t frames[perWrite][wire::frameHeaderSize];
        iovec parts[2 * perWrite];
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* message = messages[first + i].get();
            if (!fitsFrame(message)) return false;
            const uint32_t length = msgLength(message);
            wire::writeFrameHeader(frames[i], wire::FrameHeader{0, length});
            parts[2 * i] = {frames[i], wire::frameHeaderSize};
            parts[2 * i + 1] = {const_cast<uint8_t*>(message), length};
        }
        size_t sent = 0;
        const int result = sendPlainParts(parts, static_cast<int>(2 * n), first + n < count, sent);
        // The messages that went out whole are consumed, also when the write failed later.
        size_t left = sent;
        // Worked example with frame header size h: bodies of 100 and 200 bytes and sent = h + 110.
        // The first frame needs h + 100, so it is reset and 10 bytes are left over. That is fewer
        // than h + 200, so the second message stays with the caller.
        for (size_t i = 0; i < n && left >= parts[2 * i].iov_len + parts[2 * i + 1].iov_len; ++i) {
            left -= parts[2 * i].iov_len + parts[2 * i + 1].iov_len;
            messages[first + i].reset();
        }
        if (result <= 0) {
            // sent == 0 means not even the first frame header went out, which is logged as a size
            // failure.
            logSendFailure(sent == 0, result);
            return false;
        }
    }
    return true;
}

bool Transport::sendMsg(MessageBuffer& message, bool more) {
    const uint32_t length = msgLength(message.get());
    if (!fitsFrame(message.get())) return false;

    uint8_t frame[wire::frameHeaderSize];
    wire::FrameHeader header{0, length};
    const uint8_t* body = message.get();
    uint32_t bodyLength = length;
    // Compared unsigned: a negative limit turns compression off.
    if (length > static_cast<uint32_t>(compressionLimit)) {
        // The buffer grows only for a message larger than any before. Its old contents are not
        // needed, so it is freed rather than reallocated. A failed allocation leaves capacity 0,
        // and the message is then sent raw.
        if (compressionCapacity < length) {
            std::free(compressionBuffer);
            compressionBuffer = static_cast<uint8_t*>(std::malloc(length));
            compressionCapacity = compressionBuffer ? length : 0;
        }
        if (compressionBuffer) {
            LZ4_stream_t state;
            // The output capacity equals the input length, so LZ4 returns 0 for a message that
            // would not shrink; compressedSize then stays 0 and the raw body goes out. For
            // example, a 1000-byte message packing to 300 bytes is sent with header {300, 1000}
            // and a 300-byte body.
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

    int result = 0;
    if (!useSSL) {
        // Header and body leave together: one call, and one segment for a
        // small message.
        const iovec parts[2] = {{frame, sizeof frame}, {const_cast<uint8_t*>(body), bodyLength}};
        size_t sent = 0;
        result = sendPlainParts(parts, 2, more, sent);
        if (result <= 0) {
            // The header flag is set when the failure came before the whole frame header went out.
            logSendFailure(sent < sizeof frame, result);
            return false;
        }
        message.reset();
        return true;
    }
    // Under SSL the header goes first with `more` set, then the body. The message is reset only
    // after both, so a failure anywhere leaves it with the caller.
    if (!sendAll(frame, sizeof frame, true, result)) {
        logSendFailure(true, result);
        return false;
    }
    if (!sendAll(body, bodyLength, more, result)) {
        logSendFailure(false, result);
        return false;
    }
    message.reset();
    return true;
}

// Stays quiet when the owner reports that the reader ended or the send stalled, since that side
// logs the cause. errno is copied once, so every branch and the strerror text see the value the
// failing send left. A result of 0 is logged as a graceful close, and ECONNRESET, EINTR and errno
// 0 each get their own wording. Anything else logs a number, which is the SSL error code on SSL
// streams.
void Transport::logSendFailure(bool header, int result) {
    if (owner && owner->readerEnded) return;  // the receiving side already said why
    if (owner && owner->sendStalled) return;  // the owner says why it gives up
    const int err = errno;
    const unsigned id = owner ? owner->connectionId : 0;
    const char* suffix = header ? " (tx size)" : " (tx)";
    if (result == 0)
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
                  id, useSSL ? getLastSSLError() : err, wxString(std::strerror(err)));
}

void Transport::logReadFailure(bool header, int result) {
    if (owner && owner->transmitterEnded) return;
    const int err = errno;
    const unsigned id = owner ? owner->connectionId : 0;
    if (result == 0)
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
                  id, useSSL ? getLastSSLError() : err, wxString(std::strerror(err)));
}

// Returns 1 once at least `wanted` bytes are buffered, 0 on end of stream or a reader stop, and
// otherwise the negative result with errno set. `wanted` must not exceed readAheadCapacity,
// because reads only go into the space behind readAheadEnd.
int Transport::fillReadAhead(size_t wanted) {
    if (!readAhead) {
        readAhead = static_cast<uint8_t*>(std::malloc(readAheadCapacity));
        if (!readAhead) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (readAheadEnd - readAheadStart >= wanted) return 1;
    if (readAheadStart != 0) {
        // Unread bytes move to the front, so all free space lies behind them and one recvAvailable
        // call can use it.
        std::memmove(readAhead, readAhead + readAheadStart, readAheadEnd - readAheadStart);
        readAheadEnd -= readAheadStart;
        readAheadStart = 0;
    }
    while (readAheadEnd < wanted) {
        if (owner && owner->readerStop.load()) return 0;
        const int r = recvAvailable(readAhead + readAheadEnd, readAheadCapacity - readAheadEnd);
        if (r < 0) {
            // EAGAIN retries at once. The readerStop check at the top of the loop is what ends the
            // wait when the owner closes.
            if (errno == EAGAIN) continue;
            return r;
        }
        if (r == 0) return 0;
        readAheadEnd += static_cast<size_t>(r);
    }
    return 1;
}

// Copies what is buffered, at most `wanted`. Once everything is taken, both indexes return to 0,
// so an empty buffer always starts at its front.
size_t Transport::takeReadAhead(uint8_t* into, size_t wanted) {
    const size_t taken = std::min(wanted, readAheadEnd - readAheadStart);
    if (taken == 0) return 0;
    std::memcpy(into, readAhead + readAheadStart, taken);
    readAheadStart += taken;
    if (readAheadStart == readAheadEnd) readAheadStart = readAheadEnd = 0;
    return taken;
}

int Transport::readExactly(uint8_t* buffer, size_t count) {
    // What was read ahead comes first; the rest straight from the stream.
    size_t got = takeReadAhead(buffer, count);
    if (got >= count) return 1;
    // This path also needs the buffer to exist; fillReadAhead allocates it when readMsg reads a
    // frame header.
    if (readsAhead() && readAhead) {
        // The read-ahead buffer is empty now: each call also takes what has
        // arrived behind this piece, usually the next frame's header.
        while (got < count) {
            if (owner && owner->readerStop.load()) return 0;
            const int r = recvAvailable(buffer + got, count - got, readAhead, readAheadCapacity);
            if (r < 0) {
                if (errno == EAGAIN) continue;
                return r;
            }
            if (r == 0) return 0;
            const size_t n = static_cast<size_t>(r);
            // The call filled the rest of `buffer` and spilled into readAhead, which was empty
            // with both indexes at 0. For example, with 100 bytes still wanted, r = 130 leaves 30
            // bytes of what follows buffered and sets readAheadEnd = 30.
            if (n > count - got) {
                readAheadEnd = n - (count - got);
                got = count;
            } else {
                got += n;
            }
        }
        return 1;
    }
    for (;;) {
        if (owner && owner->readerStop.load()) return 0;
        const int r = useSSL ? recvSSL(buffer + got, count - got) : recv(buffer + got, count - got);
        if (r < 0) {
            if (errno == EAGAIN) continue;
            return r;
        }
        if (r == 0) return 0;
        got += static_cast<size_t>(r);
        if (got >= count) return 1;
    }
}

MessageBuffer Transport::readMsg() {
    uint8_t frame[wire::frameHeaderSize];
    // Reading ahead, one call usually brings the header and all of a small
    // body (or the start of a large one, whose rest is read in place).
    int r = readsAhead() ? fillReadAhead(sizeof frame) : 1;
    if (r > 0) r = readExactly(frame, sizeof frame);
    if (r <= 0) {
        logReadFailure(true, r);
        return nullptr;
    }
    const wire::FrameHeader header = wire::readFrameHeader(frame);
    const uint32_t compressedSize = header.compressedSize;
    const uint32_t uncompressedSize = header.uncompressedSize;
    auto corrupt = [&] {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", compressedSize, uncompressedSize);
        return nullptr;
    };
    // A size above a frame's maximum is logged as corruption before anything is allocated.
    if (compressedSize > wire::maxFrameSize || uncompressedSize > wire::maxFrameSize) return corrupt();
    // Only the case where both sizes are 0 lands here. A compressed size with a zero message size
    // fails the next check instead.
    if (compressedSize == 0 && uncompressedSize == 0) {
        // Reading a zero-length body is what the peer's graceful end looks like.
        logReadFailure(false, 0);
        return nullptr;
    }
    // A message shorter than its header cannot be trusted by anyone.
    if (uncompressedSize < wire::headerSize) return corrupt();

    // A compressed frame carries compressedSize bytes on the wire, and a raw one carries the whole
    // message. Header {300, 1000} reads 300 bytes; header {0, 1000} reads 1000.
    const uint32_t bodySize = compressedSize ? compressedSize : uncompressedSize;
    MessageBuffer body(static_cast<uint8_t*>(std::malloc(bodySize)));
    if (!body) return nullptr;
    r = readExactly(body.get(), bodySize);
    if (r <= 0) {
        logReadFailure(false, r);
        return nullptr;
    }
    MessageBuffer message;
    if (compressedSize == 0) {
        if (!fitsType(body.get(), uncompressedSize)) return nullptr;
        message = std::move(body);
    } else {
        // The type decides how much the message may hold: only its header
        // is decoded before that is known.
        uint8_t head[wire::headerSize];
        // Decoding only headerSize bytes is enough to learn the type. fitsType then refuses a
        // declared size too large for that type before the full buffer is allocated.
        const int headLength =
            LZ4_decompress_safe_partial(reinterpret_cast<const char*>(body.get()), reinterpret_cast<char*>(head),
                                        static_cast<int>(compressedSize), sizeof head, sizeof head);
        if (headLength < 0) {
            wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                       static_cast<int>(compressedSize), headLength);
            return nullptr;
        }
        if (static_cast<uint32_t>(headLength) < sizeof head) return corrupt();
        if (!fitsType(head, uncompressedSize)) return nullptr;
        message.reset(static_cast<uint8_t*>(std::malloc(uncompressedSize)));
        if (!message) return nullptr;
        const int decoded =
            LZ4_decompress_safe(reinterpret_cast<const char*>(body.get()), reinterpret_cast<char*>(message.get()),
                                static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
        if (decoded < 0) {
            wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(uncompressedSize),
                       static_cast<int>(compressedSize), decoded);
            return nullptr;
        }
        // A block that decodes to fewer bytes than the header declared is treated as corrupt too.
        if (static_cast<uint32_t>(decoded) != uncompressedSize) return corrupt();
    }
    // The header must not announce more payload than the frame carried.
    if (uint64_t{wire::headerSize} + msgPayloadLength(message.get()) > uncompressedSize) return corrupt();
    return message;
}

// The limit comes from wire::maxReceivedLength for each message type. `length` is the size the
// frame declared, not a count of bytes already read.
bool Transport::fitsType(const uint8_t* header, uint32_t length) {
    const uint8_t type = msgType(header);
    const uint32_t limit = wire::maxReceivedLength(type);
    if (length <= limit) return true;
    wxLogError("Connection %u: message of type %u declares %u bytes, more than the %u its type can hold, refused",
               static_cast<unsigned>(owner ? owner->connectionId : 0), static_cast<unsigned>(type),
               static_cast<unsigned>(length), static_cast<unsigned>(limit));
    return false;
}

// A failed getPeerName, or a family other than IPv4 or IPv6, gives empty text. The 64-byte buffer
// holds the longest IPv6 text form.
wxString Transport::peerAddressText(Transport& transport) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (transport.getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0) return wxString();
    char text[64] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    }
    return wxString::FromUTF8(text);
}
