// The application's server and device table, kept current from connection
// and device events.
#include <wx/log.h>

#include <algorithm>

#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "state/DeviceUse.h"

namespace {
// Connecting (4) or connected (1, maybe logged in): the entry is kept.
bool isLive(int32_t state) { return (state & 5) != 0; }

template <class List>
void purgeConnection(List& list, uint16_t connectionId) {
    list.remove_if([connectionId](const auto& item) { return item.connectionId == connectionId; });
}
}  // namespace

DeviceUse::~DeviceUse() = default;

DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) {
    for (DeviceEvent& d : devices)
        if (d.address == address && d.connectionId == connectionId) return &d;
    return nullptr;
}

ConnectionState* DeviceUse::findConnection(uint16_t connectionId) {
    const auto it = connections.find(connectionId);
    return it == connections.end() ? nullptr : it->second.get();
}

void DeviceUse::onConnectionState(wxThreadEvent& event) {
    event.Skip();  // the connection manager and the client driver see it too
    ConnectionEvent update;
    if (!bus::extract(event, update, "onConnectionState")) return;
    MutexLock lock(tableMutex);
    if (ConnectionState* entry = findConnection(update.connectionId)) {
        if (isLive(update.state)) {
            entry->serverInfo = update;
            return;
        }
        connections.erase(update.connectionId);
    } else if (isLive(update.state)) {
        auto fresh = std::make_unique<ConnectionState>();
        fresh->serverInfo = update;
        connections.emplace(update.connectionId, std::move(fresh));
        return;
    }
    for (auto it = waitingUses.begin(); it != waitingUses.end();)
        it = static_cast<uint16_t>(it->first >> 32) == update.connectionId ? waitingUses.erase(it) : std::next(it);
    purgeConnection(useWhenFreeList, update.connectionId);
    purgeConnection(rebindAfterUnbindList, update.connectionId);
    purgeConnection(pendingPasswordList, update.connectionId);
}

void DeviceUse::onDeviceEvent(wxThreadEvent& event) {
    event.Skip();  // the protocol handlers and the pending waits see it too
    DeviceEvent device;
    if (!bus::extract(event, device, "onDeviceEvent")) return;
    MutexLock lock(tableMutex);
    ConnectionState* entry = findConnection(device.connectionId);
    if (!entry) return;  // announcements of unknown connections are dropped

    auto known = std::find_if(entry->devices.begin(), entry->devices.end(), [&](const DeviceEvent& d) {
        return d.address == device.address && d.connectionId == device.connectionId;
    });
    if (known != entry->devices.end()) {
        if (device.state != 0) {
            *known = device;
        } else {
            entry->devices.erase(known);
            entry->comPortNames.erase(device.address);
            dropWaitingUse(device.address, device.connectionId);
        }
    } else {
        if (device.state == 0) return;
        if (entry->devices.size() >= ConnectionState::maxDevices) {
            if (!entry->devicesCapped)
                wxLogWarning("Connection %u announced more than %u devices, further devices are dropped",
                             static_cast<unsigned>(device.connectionId),
                             static_cast<unsigned>(ConnectionState::maxDevices));
            entry->devicesCapped = true;
            return;
        }
        entry->devices.push_front(device);
    }
    if ((device.state & 1) == 0) return;
    if (device.state & 2) {
        const auto pending = std::find_if(useWhenFreeList.begin(), useWhenFreeList.end(), [&](const auto& p) {
            return p.address == device.address && p.connectionId == device.connectionId;
        });
        if (pending != useWhenFreeList.end()) useWhenFreeList.erase(pending);
        return;
    }
    entry->comPortNames.erase(device.address);
    autoUseDecision(*entry, device);
}

wxString DeviceUse::findDeviceSerial(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                            uint16_t& idProduct, bool& found) {
    MutexLock lock(tableMutex);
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

void DeviceUse::findDeviceParentHub(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                           std::array<uint8_t, 16>& parentHubContainerID,
                                           uint8_t& parentHubContainerIDPrefix, uint8_t& parentHubPort, bool& found) {
    MutexLock lock(tableMutex);
    found = false;
    for (auto& [id, entry] : connections) {
        if (entry->serverInfo.connectionId != connectionId) continue;
        if (const DeviceEvent* d = entry->findDevice(address, connectionId)) {
            parentHubAddress = d->parentHubAddress;
            parentHubContainerID = d->parentHubContainerID;
            parentHubContainerIDPrefix = d->parentHubContainerIDPrefix;
            parentHubPort = d->parentHubPort;
            found = true;
            return;
        }
    }
}

wxString DeviceUse::qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                               const wxString& interfaceName) const {
    wxString name = qualifyByName ? serverName : serverSerial;
    if (qualifyByInterface && !interfaceName.empty()) name += "|" + interfaceName;
    return name;
}
