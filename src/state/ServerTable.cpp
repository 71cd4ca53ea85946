// The application's server and device table, kept current from connection
// events, with the lookups the driver and the local commands make in it.
#include "state/ServerTable.h"

#include <wx/log.h>

#include <algorithm>

#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "state/ConfigKeys.h"
#include "state/DeviceUse.h"

namespace {
// Connecting (4) or connected (1, maybe logged in): the entry is kept.
bool isLive(int32_t state) { return (state & 5) != 0; }
}  // namespace

// A linear scan that needs both the address and the connection id to match; the pointer refers to
// an element held inside the entry.
DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) {
    for (DeviceEvent& d : devices)
        if (d.address == address && d.connectionId == connectionId) return &d;
    return nullptr;
}

// Changes how every later name is qualified, so server keys made before and after the change can
// differ.
void ServerTable::setQualification(bool byName, bool byInterface) {
    qualifyByName = byName;
    qualifyByInterface = byInterface;
}

// Example: with both flags set, server "srv" on interface "eth0" gives "srv|eth0"; without byName
// the serial is used in place of the name. An empty interface adds nothing.
wxString ServerTable::qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                          const wxString& interfaceName) const {
    wxString name = qualifyByName ? serverName : serverSerial;
    if (qualifyByInterface && !interfaceName.empty()) name += "|" + interfaceName;
    return name;
}

wxString ServerTable::qualifiedName(const ConnectionState& entry) const {
    const ConnectionEvent& info = entry.serverInfo;
    return qualifiedServerName(info.serverName, info.serverSerial, info.interfaceName);
}

// Nothing when configkeys::serverPart makes no key of the qualified name.
std::optional<wxString> ServerTable::serverKeyPart(const ConnectionState& entry) const {
    return configkeys::serverPart(qualifiedName(entry));
}

ConnectionState* ServerTable::findConnection(uint16_t connectionId) {
    const auto it = connections.find(connectionId);
    return it == connections.end() ? nullptr : it->second.get();
}

// Four cases. A known entry with a live state gets the new server info and keeps its devices and
// port names. A known entry with any other state is removed, together with its devices, after
// logging how many announcements were refused. An unknown connection with a live state gets a
// fresh, empty entry; any other unknown connection is ignored. Returns whether an entry exists
// afterwards. For example, state 0 has neither bit set, so it removes the entry.
bool ServerTable::applyConnectionState(const ConnectionEvent& update) {
    if (ConnectionState* entry = findConnection(update.connectionId)) {
        if (isLive(update.state)) {
            entry->serverInfo = update;
            return true;
        }
        if (entry->devicesRefused != 0)
            wxLogWarning("Connection %u: %lu device announcements over the limit were dropped",
                         static_cast<unsigned>(update.connectionId), static_cast<unsigned long>(entry->devicesRefused));
        connections.erase(update.connectionId);
        return false;
    }
    if (!isLive(update.state)) return false;
    auto fresh = std::make_unique<ConnectionState>();
    fresh->serverInfo = update;
    connections.emplace(update.connectionId, std::move(fresh));
    return true;
}

// Sums over every connection; admitDevice calls it to check the limit for all servers.
size_t ServerTable::deviceCount() const {
    size_t total = 0;
    for (const auto& [id, entry] : connections) total += entry->devices.size();
    return total;
}

// The per-connection cap is checked before the total one. Every refusal adds to devicesRefused,
// but only the first refusal per entry is logged, naming whichever cap was hit; the total is
// logged when the connection goes away.
bool ServerTable::admitDevice(ConnectionState& entry, uint16_t connectionId) {
    const bool own = entry.devices.size() >= ConnectionState::maxDevices;
    if (!own && deviceCount() < maxDevices) return true;
    if (entry.devicesRefused++ != 0) return false;
    if (own)
        wxLogWarning("Connection %u announced more than %u devices, further devices are dropped",
                     static_cast<unsigned>(connectionId), static_cast<unsigned>(ConnectionState::maxDevices));
    else
        wxLogWarning("Connection %u: the client holds %u devices of all servers, further devices are dropped",
                     static_cast<unsigned>(connectionId), static_cast<unsigned>(maxDevices));
    return false;
}

// Takes the lock itself and matches on serverInfo.connectionId. On a miss it returns "" with found
// false and leaves idVendor and idProduct as they were.
wxString ServerTable::findDeviceSerial(uint16_t connectionId, uint32_t address, uint16_t& idVendor, uint16_t& idProduct,
                                       bool& found) {
    Lock lock(*this);
    found = false;
    for (auto& [id, entry] : connections) {
        if (entry->serverInfo.connectionId != connectionId) continue;
        if (const DeviceEvent* d = entry->findDevice(address, connectionId)) {
            idVendor = d->idVendor;
            idProduct = d->idProduct;
            found = true;
            return d->deviceSerial;
        }
    }
    return wxString();
}

// Same lookup as findDeviceSerial; on a miss only found is written and the hub outputs keep their
// old values.
void ServerTable::findDeviceParentHub(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                      std::array<uint8_t, 16>& parentHubContainerId,
                                      uint8_t& parentHubContainerIdPrefix, uint8_t& parentHubPort, bool& found) {
    Lock lock(*this);
    found = false;
    for (auto& [id, entry] : connections) {
        if (entry->serverInfo.connectionId != connectionId) continue;
        if (const DeviceEvent* d = entry->findDevice(address, connectionId)) {
            parentHubAddress = d->parentHubAddress;
            parentHubContainerId = d->parentHubContainerId;
            parentHubContainerIdPrefix = d->parentHubContainerIdPrefix;
            parentHubPort = d->parentHubPort;
            found = true;
            return;
        }
    }
}

// Of the entries whose host name matches exactly, picks the lowest connection id, whatever the
// table's order; nothing when none match.
std::optional<uint16_t> ServerTable::connectionNamed(const wxString& hostname) {
    Lock lock(*this);
    std::optional<uint16_t> lowest;
    for (const auto& [id, entry] : connections) {
        if (!entry || entry->serverInfo.hostname != hostname) continue;
        if (!lowest || id < *lowest) lowest = id;
    }
    return lowest;
}

// Runs `test` on each server while the lock is held and stops at the first true.
bool ServerTable::anyServer(const std::function<bool(const ConnectionEvent&)>& test) {
    Lock lock(*this);
    for (const auto& [id, entry] : connections)
        if (entry && test(entry->serverInfo)) return true;
    return false;
}
