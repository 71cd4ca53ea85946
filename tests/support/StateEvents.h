// Events and payloads as the state tests hand them to the state classes'
// handlers: built here once so that every state test sends the same shape.
#pragma once

#include <wx/event.h>

#include <cstdint>
#include <memory>

#include "events/CommandPayloads.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "state/DeviceUse.h"

namespace kxtest {

// A thread event with `id` carrying a copy of `payload`, as the bus delivers it.
template <class T>
std::unique_ptr<wxThreadEvent> event(int id, const T& payload) {
    auto ev = std::make_unique<wxThreadEvent>(wxEVT_THREAD, id);
    ev->SetPayload(payload);
    return ev;
}

// Device `address` on connection `connectionId`, as commands name it.
inline QualifiedAddressPayload qualified(uint16_t connectionId, uint32_t address) {
    QualifiedAddressPayload p;
    p.connectionId = connectionId;
    p.address = address;
    return p;
}

// Hands the server's bind answer for a device to the device-use state; true
// when it let the event go on to other handlers.
inline bool bindResult(DeviceUse& deviceUse, uint16_t connectionId, uint32_t address, BindResult result) {
    BindAckEvent ack;
    ack.connectionId = connectionId;
    ack.address = address;
    ack.result = result;
    auto ev = event(EVT_BIND_ACK, ack);
    deviceUse.handleBindAck(*ev);
    return ev->GetSkipped();
}

}  // namespace kxtest
