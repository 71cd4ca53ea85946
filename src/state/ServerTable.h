// The server and device table: one entry per server connection that is
// connecting or connected, with that server's devices as last announced. The
// table is its own lock: what walks or changes it holds a ServerTable::Lock.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/Mutex.h"
#include "state/ConnectionState.h"

class CAPABILITY("mutex") ServerTable {
public:
    using Entries = std::unordered_map<uint16_t, std::unique_ptr<ConnectionState>>;

    // Holds the table for its scope. Taken before the connection manager's
    // lock and before the configuration lock; client hooks run while it is
    // held.
    class SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(ServerTable& table) ACQUIRE(table) : table(table) { table.lock(); }
        ~Lock() RELEASE() { table.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        ServerTable& table;
    };

    ServerTable() = default;
    ServerTable(const ServerTable&) = delete;
    ServerTable& operator=(const ServerTable&) = delete;

    // ---- naming servers ----
    // From "/General/QualifyByName" and "/General/QualifyByInterface", read
    // once at start-up.
    void setQualification(bool byName, bool byInterface);
    bool qualifiesByName() const { return qualifyByName; }
    bool qualifiesByInterface() const { return qualifyByInterface; }
    // The server part of every auto-use and client-hook key.
    wxString qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName) const;
    wxString qualifiedName(const ConnectionState& entry) const;
    // An entry's server as its hook keys name it; unset when its text makes
    // no key.
    std::optional<wxString> serverKeyPart(const ConnectionState& entry) const;

    // ---- with the table held ----
    // The entry of a connection; null when it is unknown or closed.
    ConnectionState* findConnection(uint16_t connectionId) REQUIRES(this);
    // Every entry, in the map's own order (none promised).
    const Entries& entries() const REQUIRES(this) { return connections; }
    // Keeps the entry of `update`'s connection current: false when the
    // connection is closed (its entry, if it had one, is gone).
    bool applyConnectionState(const ConnectionEvent& update) REQUIRES(this);
    // Whether `entry` may take one more device: false when it holds
    // ConnectionState::maxDevices or the table `maxDevices`; the refusal is
    // logged once for the connection and counted on its entry.
    bool admitDevice(ConnectionState& entry, uint16_t connectionId) REQUIRES(this);
    // Devices of every entry.
    size_t deviceCount() const REQUIRES(this);

    // The most devices the table holds over all servers. A real site has a
    // few hundred devices in reach at most; this leaves ten times that, and
    // bounds what any number of servers (reverse servers among them, which
    // need no configuration) can make the client hold and every listing of
    // the table walk.
    static constexpr size_t maxDevices = 4096;

    // ---- lookups that take the table themselves (any thread) ----
    wxString findDeviceSerial(uint16_t connectionId, uint32_t address, uint16_t& idVendor, uint16_t& idProduct,
                              bool& found) EXCLUDES(this);
    void findDeviceParentHub(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                             std::array<uint8_t, 16>& parentHubContainerId, uint8_t& parentHubContainerIdPrefix,
                             uint8_t& parentHubPort, bool& found) EXCLUDES(this);
    // The connection whose server host name is exactly `hostname`; the
    // lowest id when several share it, so that the same text always names
    // the same server. Unset when none has it.
    std::optional<uint16_t> connectionNamed(const wxString& hostname) EXCLUDES(this);
    // Whether the record of some entry's server passes `test`, which runs
    // with the table held (it must not take the table).
    bool anyServer(const std::function<bool(const ConnectionEvent&)>& test) EXCLUDES(this);

private:
    // Only through Lock. The table's mutex is the capability the analysis
    // sees as the table itself.
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex.unlock(); }

    Mutex mutex;
    Entries connections GUARDED_BY(this);
    bool qualifyByName = false;
    bool qualifyByInterface = false;
};
