/*
 * Per-thread state lives in thread_local storage. Construction marks the thread active, and
 * destruction sends any held messages before clearing active and hold.
 */
#include "link/DirectSend.h"

#include "link/Connection.h"

DirectSendScope::DirectSendScope() {
    State& current = state();
    current.active = true;
    current.held.reserve(maxHeld);
}

DirectSendScope::~DirectSendScope() {
    flush();
    State& current = state();
    current.active = false;
    current.hold = false;
}

void DirectSendScope::flush() {
    State& current = state();
    if (!current.connection) return;
    Connection* connection = current.connection;
    // Cleared before sendHeld, so holding() already reads false while the send runs.
    current.connection = nullptr;
    connection->sendHeld(current.held);
}
