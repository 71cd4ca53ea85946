#include "os/StreamReader.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace os {

ssize_t StreamReader::read(uint8_t* into, size_t length) {
    size_t done = std::min(length, buffered());
    if (done > 0) std::memcpy(into, ahead + start, done);
    start += done;
    if (start == end) start = end = 0;
    while (done < length) {
        // The buffer is empty here. The kernel fills the piece first and
        // only then the buffer, so nothing lands there before the piece is
        // whole; no call waits for more than the piece.
        iovec parts[2] = {{into + done, length - done}, {ahead, capacity}};
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = 2;
        // A look first only while something is held, so an idle wait
        // costs one call.
        const bool look = hook.holding && hook.holding();
        ssize_t n = ::recvmsg(fd, &header, look ? MSG_DONTWAIT : 0);
        if (n < 0 && look && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            hook.release();
            n = ::recvmsg(fd, &header, 0);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = 0;  // an orderly end, also after a receive that would have waited
            break;
        }
        const size_t got = static_cast<size_t>(n);
        if (got > length - done) {
            end = got - (length - done);
            done = length;
        } else {
            done += got;
        }
    }
    return static_cast<ssize_t>(done);
}

bool StreamReader::skip(uint64_t length) {
    uint8_t scratch[capacity];
    while (length > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(length, sizeof scratch));
        if (read(scratch, step) != static_cast<ssize_t>(step)) return false;
        length -= step;
    }
    return true;
}

}  // namespace os
