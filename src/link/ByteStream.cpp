/*
 * Defines the stalled result, whose reason is ETIMEDOUT, and the default gathered write, which
 * writes the pieces one at a time and stops at the first failure.
 */
#include "link/ByteStream.h"

#include <cerrno>

StreamResult StreamResult::stalled(size_t bytes) { return {StreamStatus::Stalled, bytes, ETIMEDOUT, ETIMEDOUT}; }

StreamResult ByteStream::writeParts(const iovec* parts, int count, bool more) {
    size_t sent = 0;
    for (int i = 0; i < count; ++i) {
        // Every piece but the last is flagged as followed by more.
        StreamResult r = write(static_cast<const uint8_t*>(parts[i].iov_base), parts[i].iov_len, more || i + 1 < count);
        if (!r.ok()) {
            // The failure's count includes the earlier pieces: with pieces of 10 and 20 bytes, a
            // failure after 5 bytes of the second reports 15.
            r.bytes += sent;
            return r;
        }
        sent += parts[i].iov_len;
    }
    return StreamResult::done(sent);
}
