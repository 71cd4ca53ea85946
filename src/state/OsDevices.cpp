// Device nodes the kernel made for used devices, as the client driver
// matched them to the table's devices.
#include <wx/tokenzr.h>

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
    // A device with several serial functions lists every port, each once:
    // the kernel reports a node again when it makes it anew (a re-probe).
    const auto known = entry->comPortNames.find(bound.address);
    if (known == entry->comPortNames.end()) {
        entry->comPortNames.emplace(bound.address, bound.osDeviceName);
        return;
    }
    wxStringTokenizer names(known->second, ",", wxTOKEN_RET_EMPTY_ALL);
    while (names.HasMoreTokens())
        if (names.GetNextToken() == bound.osDeviceName) return;
    known->second += "," + bound.osDeviceName;
}
