// Feeds the input as the kernel's USB/IP stream of one attached device to
// the driver's command reader, while a stand-in server answers every request
// the reader routes at once, with statuses, lengths and data also taken from
// the input. Whatever both say, the kernel's side must read whole replies
// (RET_SUBMIT or RET_UNLINK, IN data as long as the reply says, isochronous
// packets that fit their slots and add up to the total), and the reader must
// end the stream when its input ends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSetup.h"
#include "WireReaders.h"
#include "driver/LinuxClientDriver.h"
#include "support/DriverHostStub.h"

namespace {

using fuzzwire::check;

constexpr uint16_t connection = 1;
constexpr uint32_t remote = 5;

// Configuration 1: bulk OUT 0x01 and IN 0x81, interrupt IN 0x82,
// isochronous IN 0x83 and OUT 0x03; endpoint 0x04 is control.
std::vector<uint8_t> bindAnswer() {
    std::vector<uint8_t> m(urb::bindAnswer::minimumLength + 4, 0);
    m[wire::typeOffset] = MSG_BIND_ACK;
    wire::putLe32(m.data() + wire::addressOffset, remote);
    wire::putLe32(m.data() + wire::payloadLengthOffset, static_cast<uint32_t>(m.size() - wire::headerSize));
    wire::MessageWriter fields(m.data(), m.size());
    fields.put(urb::bindAnswer::status, 1);
    fields.put(urb::bindAnswer::deviceSpeed, 2);
    const uint8_t config[] = {
        // clang-format off
        9, 2, 9 + 9 + 5 * 7, 0, 1, 1, 0, 0x80, 50,  //
        9, 4, 0, 0, 5, 0xff, 0, 0, 0,               //
        7, 5, 0x01, 2, 0x00, 0x02, 0,               //
        7, 5, 0x81, 2, 0x00, 0x02, 0,               //
        7, 5, 0x82, 3, 0x08, 0x00, 4,               //
        7, 5, 0x83, 1, 0x00, 0x04, 1,               //
        7, 5, 0x03, 1, 0x00, 0x04, 1,               //
        // clang-format on
    };
    std::memcpy(m.data() + urb::bindAnswer::configDescriptorsOffset, config, sizeof config);
    return m;
}

// A server that answers each request as it is routed, from the input's
// bytes taken in turn (from the start again at its end).
class StandIn : public kxtest::DriverHostStub {
public:
    void begin(LinuxClientDriver* to, const uint8_t* bytes, size_t length) {
        driver = to;
        data = bytes;
        size = length;
        pos = 0;
    }

    bool sendToServer(uint16_t connectionId, MessageBuffer request) override {
        const uint8_t* m = request.get();
        const uint32_t requestId = msgRequestId(m);
        if ((byte() & 15) == 0) return true;  // left unanswered
        MessageBuffer reply;
        switch (msgType(m)) {
            case MSG_CONTROL_TRANSFER: {
                std::vector<uint8_t> fields(urb::controlAck::fixedPayload);
                std::memcpy(fields.data(), m + urb::control::setup.offset, 8);
                wire::putLe32(fields.data() + 8, status());
                wire::putLe32(fields.data() + 12, length(64));
                reply = answer(MSG_CONTROL_TRANSFER_ACK, requestId, fields);
                break;
            }
            case MSG_BULK_INT_TRANSFER: {
                std::vector<uint8_t> fields(urb::bulkAck::fixedPayload);
                const uint32_t asked = wire::le32(m + urb::bulk::length.offset);
                wire::putLe32(fields.data(), (byte() & 3) == 0 ? status() : length(asked));
                reply = answer(MSG_BULK_INT_TRANSFER_ACK, requestId, fields);
                break;
            }
            case MSG_CLEAR_HALT: {
                std::vector<uint8_t> fields(urb::clearHaltAck::fixedPayload);
                wire::putLe32(fields.data(), status());
                reply = answer(MSG_CLEAR_HALT_ACK, requestId, fields);
                break;
            }
            case MSG_ISO_TRANSFER:
            case MSG_ISO_TRANSFER_V2: {
                uint32_t packets = wire::le32(m + urb::iso::packetCount.offset);
                if ((byte() & 7) == 0) packets = byte();  // not the count asked for
                std::vector<uint8_t> fields(urb::isoAck::fixedPayload + size_t{packets} * urb::iso::entrySize);
                wire::putLe32(fields.data(), (byte() & 3) == 0 ? status() : 0);
                wire::putLe32(fields.data() + 4, byte());
                wire::putLe32(fields.data() + 8, u32());
                const uint32_t asked = wire::le32(m + urb::iso::packetCount.offset);
                for (uint32_t i = 0; i < packets; ++i) {
                    const uint32_t slot =
                        i < asked ? wire::le32(m + urb::iso::entriesOffset + i * urb::iso::entrySize) : 192;
                    uint8_t* entry = fields.data() + urb::isoAck::fixedPayload + i * urb::iso::entrySize;
                    wire::putLe32(entry, slot);
                    wire::putLe32(entry + 4, length(slot));
                    wire::putLe32(entry + 8, (byte() & 7) == 0 ? status() : 0);
                }
                reply = answer(MSG_ISO_TRANSFER_ACK, requestId, fields);
                break;
            }
            default: return true;  // unlinks: their answers find nothing pending
        }
        if (reply) driver->pushServerMessage(std::move(reply), connectionId);
        return true;
    }

private:
    uint8_t byte() {
        if (size == 0) return 0;
        const uint8_t b = data[pos];
        pos = (pos + 1) % size;
        return b;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    uint32_t status() { return byte() & 1 ? 0 : static_cast<uint32_t>(-static_cast<int32_t>(byte())); }
    // What was asked for, something near it, or anything at all.
    uint32_t length(uint32_t asked) {
        switch (byte() & 3) {
            case 0: return asked;
            case 1: return u32();
            case 2: return asked + byte();
            default: return asked ? u32() % asked : 0;
        }
    }
    // `fields`, then up to 1 KiB of data, cut short now and then.
    MessageBuffer answer(uint8_t type, uint32_t requestId, const std::vector<uint8_t>& fields) {
        const uint32_t dataLength = byte() | (byte() & 3u) << 8;
        uint32_t payload = static_cast<uint32_t>(fields.size()) + dataLength;
        if ((byte() & 15) == 0) payload = byte() % (payload + 1);
        MessageBuffer message = allocMessage(type, payload, remote);
        if (!message) return message;
        uint8_t* out = message.get();
        wire::putLe32(out + wire::requestIdOffset, requestId);
        const size_t copied = fields.size() < payload ? fields.size() : payload;
        std::memcpy(out + wire::headerSize, fields.data(), copied);
        for (size_t i = copied; i < payload; ++i) out[wire::headerSize + i] = byte();
        return message;
    }

    LinuxClientDriver* driver = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
};

StandIn* server = nullptr;
LinuxClientDriver* driver = nullptr;

// What the kernel's side read, taken apart as vhci_hcd takes it.
void checkReplies(const std::vector<uint8_t>& stream) {
    size_t at = 0;
    while (at < stream.size()) {
        check(stream.size() - at >= usbip::headerSize);
        const usbip::HeaderView h(stream.data() + at, usbip::headerSize);
        at += usbip::headerSize;
        const uint32_t command = h.get(usbip::header::command);
        check(command == usbip::RET_SUBMIT || command == usbip::RET_UNLINK);
        if (command == usbip::RET_UNLINK) continue;
        const uint32_t actual = h.get(usbip::header::actualLength);
        const uint32_t packets = h.get(usbip::header::numberOfPackets);
        if (h.get(usbip::header::direction) == usbip::directionIn) {
            check(stream.size() - at >= actual);
            at += actual;
        }
        if (packets == 0) continue;
        check(packets <= maxIsoPackets && stream.size() - at >= size_t{packets} * usbip::isoDescriptorSize);
        const usbip::IsoDescriptorsView descriptors(stream.data() + at, size_t{packets} * usbip::isoDescriptorSize);
        uint64_t sum = 0;
        for (uint32_t i = 0; i < packets; ++i) {
            const uint32_t actualLength = descriptors[i].get(usbip::isoDescriptor::actualLength);
            check(actualLength <= descriptors[i].get(usbip::isoDescriptor::length));
            sum += actualLength;
        }
        check(sum == actual);
        at += size_t{packets} * usbip::isoDescriptorSize;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsetup::initialise();
    server = new StandIn;
    driver = new LinuxClientDriver(*server, nullptr);
    if (!driver->start()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    server->begin(driver, data, size);
    const unsigned devid = driver->compressAddress(remote, connection);
    const std::vector<uint8_t> bind = bindAnswer();
    driver->adoptDevice(bind.data(), connection, ends[1], static_cast<uint8_t>(devid), 0, false);

    // The replies are read while the commands go out, until the reader ends
    // the stream.
    std::vector<uint8_t> replies;
    size_t sent = 0;
    bool writing = true;
    for (;;) {
        pollfd p{ends[0], static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        if (p.revents & (POLLIN | POLLHUP)) {
            uint8_t buffer[65536];
            const ssize_t n = ::recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) replies.insert(replies.end(), buffer, buffer + n);
        }
        if (writing && (p.revents & (POLLOUT | POLLERR))) {
            const ssize_t n = ::send(ends[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == size) {  // all sent, or the reader ended
                ::shutdown(ends[0], SHUT_WR);
                writing = false;
            }
        }
    }
    checkReplies(replies);

    // The device goes, with its receive thread.
    driver->detachDevice(connection, remote);
    ::close(ends[0]);
    return 0;
}
