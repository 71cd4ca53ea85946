// Feeds the input as one received message, of exactly its size, to every
// receive handler of a connection's protocol handler: the first byte picks
// the handler, the rest is the message after the header's type. The events
// the handlers post are dispatched (and freed) after each run; what reaches
// the client driver is read whole, as the driver would.
#include <wx/app.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "FuzzSetup.h"
#include "base/Configuration.h"
#include "link/Connection.h"
#include "link/DriverQueue.h"
#include "link/Framing.h"
#include "link/ProtocolHandler.h"

namespace {

class ClosedStream : public ByteStream {
public:
    wxString typeName() const override { return "ClosedStream"; }
    bool needsConnect() const override { return true; }
    wxString connect() override { return wxString(); }
    StreamResult read(uint8_t*, size_t) override { return StreamResult::failed(ENOTCONN); }
    StreamResult write(const uint8_t*, size_t length, bool) override { return StreamResult::done(length); }
    void close() override {}
    void setSendStallLimit(std::chrono::seconds) override {}
    int peerName(sockaddr*, socklen_t*) override { return -1; }
};

// Reads every byte the message claims, so a length the handler left wrong
// shows as an overread.
class ReadingDriver final : public DriverQueue {
public:
    void pushServerMessage(MessageBuffer m, uint16_t) override {
        const uint8_t* p = m.get();
        unsigned sum = 0;
        for (uint32_t i = 0; i < msgLength(p); ++i) sum += p[i];
        sink.store(sum, std::memory_order_relaxed);
    }
    void queueAnswer(MessageBuffer m, uint16_t connectionId, DriverBacklog::Place) override {
        pushServerMessage(std::move(m), connectionId);
    }
    void order(DriverOrder, uint16_t, uint32_t, MessageBuffer) override {}
    uint32_t answerRoom(uint16_t, uint32_t) override { return wire::maxFrameSize; }
    bool requestOpen(uint16_t, uint32_t, uint32_t) override { return true; }
    std::atomic<unsigned> sink{0};
};

using RxHandler = void (ProtocolHandler::*)(MessageBuffer);
const RxHandler handlers[] = {
    // clang-format off
    &ProtocolHandler::handleUnbindAck,         &ProtocolHandler::handleCtrlTransferAck,
    &ProtocolHandler::handleDeviceInfo,        &ProtocolHandler::forwardToDriver,
    &ProtocolHandler::handleServerMessage,     &ProtocolHandler::handleBindAck,
    &ProtocolHandler::handleServerConfigChanged, &ProtocolHandler::handleServerAlert,
    &ProtocolHandler::handlePortPowerControlAck, &ProtocolHandler::handleStartServerAdminAck,
    &ProtocolHandler::handleRemoteExecResponse, &ProtocolHandler::handleCallback,
    &ProtocolHandler::handleListReverseClientsAck, &ProtocolHandler::handleRequestUseDevice,
    &ProtocolHandler::handleIsoTransferAckPacked, &ProtocolHandler::handleServerTextReply,
    &ProtocolHandler::handleDeviceTime64,      &ProtocolHandler::handleDeviceTime32,
    &ProtocolHandler::handleAvailableGadgets,  &ProtocolHandler::handleSendToGadget,
    // clang-format on
};
// The type each handler is registered for (forwardToDriver: one of its).
const uint8_t types[] = {7, 14, 16, 19, 24, 39, 41, 45, 49, 55, 57, 60, 65, 67, 76, 79, 82, 86, 90, 91};
static_assert(sizeof types == sizeof handlers / sizeof handlers[0], "one type per handler");

struct World {
    World() {
        // The framework's start made an application object unless one exists.
        if (!wxAppConsole::GetInstance()) wxAppConsole::SetInstance(new wxAppConsole);
        app = wxAppConsole::GetInstance();
        connection = std::make_unique<Connection>(
            settings, app, 1, std::make_unique<Framing>(nullptr, std::make_unique<ClosedStream>(), "fuzz", 7575, false),
            "FUZZ", &driverHandle);
        handler = std::make_unique<ProtocolHandler>(*connection, &driverHandle);
        driverHandle = &driver;
    }
    wxAppConsole* app = nullptr;
    // Never opened: every setting reads its default.
    Configuration settings;
    ReadingDriver driver;
    std::atomic<DriverQueue*> driverHandle{nullptr};
    std::unique_ptr<Connection> connection;
    std::unique_ptr<ProtocolHandler> handler;
};

World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsetup::initialise();
    world = new World;  // lives for the run: its threads and bindings outlast every input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t pick = data[0] % (sizeof types);
    // The rest of the input is the message from its second byte on; the
    // header's payload length is what the framing guarantees: the bytes
    // that follow the header.
    const size_t length = std::max<size_t>(wire::headerSize, size);
    MessageBuffer m(static_cast<uint8_t*>(std::calloc(1, length)));
    if (!m) return 0;
    std::memcpy(m.get() + 1, data + 1, size - 1);
    m.get()[wire::typeOffset] = types[pick];
    wire::putLe32(m.get() + wire::payloadLengthOffset, static_cast<uint32_t>(length - wire::headerSize));
    (world->handler.get()->*handlers[pick])(std::move(m));
    // Dispatch what was posted, so that events never pile up.
    world->app->ProcessPendingEvents();
    return 0;
}
