#include "wire/UsbDescriptors.h"

#include <algorithm>

#include "wire/Message.h"
#include "wire/UsbIp.h"

namespace {

constexpr uint8_t interfaceType = 4;
constexpr uint8_t endpointType = 5;
constexpr size_t configurationHeadLength = 9;

// The descriptors in [begin, end), one after the other by their bLength. It
// stops where the next one's length and type are not both inside, and at a
// length of zero, which would never move on.
class DescriptorWalk {
public:
    DescriptorWalk(const uint8_t* descriptors, size_t begin, size_t end) : bytes(descriptors), at(begin), end(end) {}

    // The next descriptor; false when the walk is over.
    bool next() {
        if (started) at += bytes[at];
        started = true;
        return at + 2 <= end && bytes[at] != 0;
    }
    uint8_t type() const { return bytes[at + 1]; }
    // How many of the descriptor's bytes lie inside (at least its first two).
    size_t available() const { return end - at; }
    size_t offset() const { return at; }

private:
    const uint8_t* bytes;
    size_t at;
    size_t end;
    bool started = false;
};

}  // namespace

uint8_t endpointKind(const uint8_t* descriptors, size_t length, uint32_t configuration, uint8_t endpointAddress) {
    // Configurations follow each other, each wTotalLength long.
    size_t config = 0;
    while (config + configurationHeadLength <= length) {
        const size_t total = wire::le16(descriptors + config + 2);
        if (total == 0) return urb::pipeUnknown;
        if (descriptors[config + 5] == configuration) break;
        config += total;
    }
    if (config + configurationHeadLength > length) return urb::pipeUnknown;
    const size_t configEnd = std::min(length, config + wire::le16(descriptors + config + 2));
    DescriptorWalk walk(descriptors, config + configurationHeadLength, configEnd);
    while (walk.next()) {
        // Every field the kind needs lies in the first four bytes.
        if (walk.available() < 4) break;
        const uint8_t* d = descriptors + walk.offset();
        if (walk.type() == endpointType && d[2] == endpointAddress) {
            switch (d[3] & 3) {
                case 1: return urb::pipeIsochronous;
                case 2: return urb::pipeBulk;
                default: return urb::pipeInterrupt;  // interrupt, and control endpoints besides 0
            }
        }
    }
    return urb::pipeUnknown;
}

int rewriteUaspInterfaces(uint8_t* data, uint32_t length) {
    int rewritten = 0;
    DescriptorWalk walk(data, 0, length);
    while (walk.next()) {
        if (walk.type() != interfaceType) continue;
        if (walk.available() < 8) break;  // an interface cut short ends the walk
        uint8_t* d = data + walk.offset();
        if (d[5] == 8 && d[7] == 0x62) {  // mass storage over UAS
            d[7] = 0x50;                  // bulk-only instead
            ++rewritten;
        }
    }
    return rewritten;
}
