// The kernel's side of one device's USB/IP socket, for tests: commands and
// replies are built and read here from the kernel's published layout (48-byte
// big-endian headers, ISO packet descriptors of four 32-bit fields), on
// purpose without the client's own layout code.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "support/TimeScale.h"

namespace usbippeer {

inline void be(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = uint8_t(v >> 24);
    out[at + 1] = uint8_t(v >> 16);
    out[at + 2] = uint8_t(v >> 8);
    out[at + 3] = uint8_t(v);
}
inline uint32_t rbe(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Submit {
    uint32_t seqnum = 1;
    uint32_t devid = 0;
    uint32_t direction = 1;  // 1 in, 0 out
    uint32_t ep = 0;
    uint32_t flags = 0;
    uint32_t length = 0;
    uint32_t startFrame = 0;
    uint32_t packets = 0;
    uint32_t interval = 0;
    std::vector<uint8_t> setup = std::vector<uint8_t>(8, 0);
    std::vector<uint8_t> outData;
    std::vector<uint32_t> isoLengths;  // one per packet, offsets laid out back to back
};

inline std::vector<uint8_t> submitBytes(const Submit& s) {
    std::vector<uint8_t> b(48, 0);
    be(b, 0, 1);
    be(b, 4, s.seqnum);
    be(b, 8, s.devid);
    be(b, 12, s.direction);
    be(b, 16, s.ep);
    be(b, 20, s.flags);
    be(b, 24, s.length);
    be(b, 28, s.startFrame);
    be(b, 32, s.packets);
    be(b, 36, s.interval);
    std::memcpy(b.data() + 40, s.setup.data(), 8);
    b.insert(b.end(), s.outData.begin(), s.outData.end());
    uint32_t offset = 0;
    for (uint32_t len : s.isoLengths) {
        std::vector<uint8_t> d(16, 0);
        be(d, 0, offset);
        be(d, 4, len);
        b.insert(b.end(), d.begin(), d.end());
        offset += len;
    }
    return b;
}

inline std::vector<uint8_t> unlinkBytes(uint32_t seqnum, uint32_t devid, uint32_t cancelled) {
    std::vector<uint8_t> b(48, 0);
    be(b, 0, 2);
    be(b, 4, seqnum);
    be(b, 8, devid);
    be(b, 20, cancelled);
    return b;
}

struct Reply {
    uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
    int32_t status = 0;
    uint32_t actualLength = 0, startFrame = 0, packets = 0, errorCount = 0;
    std::vector<uint8_t> header;
};

class Peer {
public:
    explicit Peer(int fd) : fd(fd) {}
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    int socket() const { return fd; }

    bool send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    // Exactly `n` bytes, or nothing when they do not come in time.
    std::optional<std::vector<uint8_t>> read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             size_t chunk = 1 << 20) {
        std::vector<uint8_t> out(n);
        size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
        while (done < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            const ssize_t got = ::recv(fd, out.data() + done, std::min(chunk, n - done), 0);
            if (got <= 0) return std::nullopt;
            done += size_t(got);
        }
        return out;
    }

    std::optional<Reply> reply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto h = read(48, timeout);
        if (!h) return std::nullopt;
        Reply r;
        const uint8_t* p = h->data();
        r.command = rbe(p);
        r.seqnum = rbe(p + 4);
        r.devid = rbe(p + 8);
        r.direction = rbe(p + 12);
        r.ep = rbe(p + 16);
        r.status = int32_t(rbe(p + 20));
        r.actualLength = rbe(p + 24);
        r.startFrame = rbe(p + 28);
        r.packets = rbe(p + 32);
        r.errorCount = rbe(p + 36);
        r.header = *h;
        return r;
    }

    // True when the other end ends the stream within the time-out, with
    // nothing (more) before the end.
    bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            uint8_t byte = 0;
            return ::recv(fd, &byte, 1, 0) == 0;
        }
    }

    // True when nothing arrives within the (short, unscaled) window: used only
    // after an ordering marker has been seen, never as the proof itself.
    bool quiet() {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int fd;
};

}  // namespace usbippeer
