// Entries a test puts into the server table through its public interface,
// as a connection's state events would.
#pragma once

#include <memory>
#include <utility>

#include "state/ServerTable.h"

namespace kxtest {

// Makes `entry` the entry of its connection, in whatever state it is given.
inline ConnectionState& placeEntry(ServerTable& table, std::unique_ptr<ConnectionState> entry) REQUIRES(table) {
    ConnectionEvent live = entry->serverInfo;
    live.state = 3;  // logged in: the table keeps entries of live connections only
    table.applyConnectionState(live);
    ConnectionState& placed = *table.findConnection(live.connectionId);
    placed = std::move(*entry);
    return placed;
}

// Drops the entry of `connectionId`, as its close would.
inline void removeEntry(ServerTable& table, uint16_t connectionId) REQUIRES(table) {
    ConnectionEvent closed;
    closed.connectionId = connectionId;
    closed.state = 0;
    table.applyConnectionState(closed);
}

}  // namespace kxtest
