// Events and payloads as the state tests hand them to the application's
// handlers: built here once so that every state test sends the same shape.
#pragma once

#include <wx/event.h>

#include <cstdint>
#include <memory>

#include "events/CommandPayloads.h"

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

}  // namespace kxtest
