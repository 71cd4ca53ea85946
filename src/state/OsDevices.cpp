// Device nodes the kernel made for used devices, as the client driver
// matched them to the table's devices.
#include "events/DriverPayloads.h"
#include "events/EventBus.h"
#include "state/DeviceUse.h"

void DeviceUse::onOsDeviceBound(wxThreadEvent& event) {
    event.Skip();
    OsDeviceBoundEventPayload bound;
    if (!bus::extract(event, bound, "onOsDeviceBound")) return;
    ServerTable::Lock lock(table);
    ConnectionState* entry = table.findConnection(bound.connectionId);
    if (!entry) return;
    // A device with several serial functions lists every port.
    const auto known = entry->comPortNames.find(bound.address);
    if (known != entry->comPortNames.end())
        known->second += "," + bound.osDeviceName;
    else
        entry->comPortNames.emplace(bound.address, bound.osDeviceName);
}
