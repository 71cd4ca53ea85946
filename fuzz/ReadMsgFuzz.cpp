// Feeds the input as a server's byte stream to the framing: every frame the
// reader accepts must be safe for its consumers, so each message read is
// also taken apart by every reader of the message layouts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzSetup.h"
#include "WireReaders.h"
#include "events/LinkPayloads.h"
#include "link/Framing.h"
#include "wire/Message.h"
#include "wire/UsbIp.h"

namespace {

// The input as a stream that ends with the input. The first byte (when
// there is one) picks the largest piece a read returns, so frames also
// arrive split as on a slow link.
class InputStream : public ByteStream {
public:
    InputStream(const uint8_t* data, size_t size) : data(data), size(size) {
        if (size > 0) {
            piece = data[0] ? data[0] : 1 << 20;
            ++pos;
        }
    }
    wxString typeName() const override { return "InputStream"; }
    bool needsConnect() const override { return false; }
    wxString connect() override { return wxString(); }
    StreamResult read(uint8_t* out, size_t length) override {
        size_t n = length < size - pos ? length : size - pos;
        if (n > piece) n = piece;
        if (n == 0) return StreamResult::ended();
        std::memcpy(out, data + pos, n);
        pos += n;
        return StreamResult::done(n);
    }
    StreamResult write(const uint8_t*, size_t length, bool) override { return StreamResult::done(length); }
    void close() override {}
    void setSendStallLimit(std::chrono::seconds) override {}
    int peerName(sockaddr*, socklen_t*) override { return -1; }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    size_t piece = 1 << 20;
};

// The driver as the framing asks it: a device's room depends on the address
// (some devices are not held, some have little open), so answers are both
// dropped and decoded.
class AddressRoomDriver final : public DriverQueue {
public:
    void pushServerMessage(MessageBuffer, uint16_t) override {}
    void queueAnswer(MessageBuffer, uint16_t, DriverBacklog::Place) override {}
    void order(DriverOrder, uint16_t, uint32_t, MessageBuffer) override {}
    uint32_t answerRoom(uint16_t, uint32_t address) override {
        switch (address % 3) {
            case 0: return 0;
            case 1: return wire::statusAnswerLength;
            default: return wire::maxFrameSize;
        }
    }
    // Every other request id is open, so queued answers are both dropped and
    // kept.
    bool requestOpen(uint16_t, uint32_t, uint32_t requestId) override { return requestId % 2 == 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsetup::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Framing framing(nullptr, std::make_unique<InputStream>(data, size), "fuzz", 0, false);
    AddressRoomDriver driver;
    const std::atomic<DriverQueue*> driverHandle{&driver};
    framing.attach(1, std::chrono::seconds(0), &driverHandle);
    // Every message read takes at least 8 input bytes: the loop ends with them.
    while (MessageBuffer m = framing.readMsg()) {
        // The framing vouches for the header: the readers get just the message.
        fuzzwire::readEveryLayout(m.get(), msgLength(m.get()));
        DeviceEvent device;
        readDeviceInfo(m.get(), device);
    }
    return 0;
}
