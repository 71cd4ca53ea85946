/*
 * Reads a server device record into a DeviceEvent through wire::DeviceRecordView, which checks the
 * record against the given length. The base fields are copied whenever the view accepts the
 * record. Each later block is copied only when the record carries it, so fields of absent blocks
 * keep whatever the event held before.
 */
#include "link/DeviceInfo.h"

#include "events/LinkPayloads.h"
#include "wire/Message.h"

// Takes the length from the message's own header via msgLength, so it relies on the framing having
// checked that header against the bytes actually received.
bool readDeviceInfo(const uint8_t* m, DeviceEvent& d) { return readDeviceInfo(m, msgLength(m), d); }

bool readDeviceInfo(const uint8_t* m, size_t length, DeviceEvent& d) {
    const wire::DeviceRecordView record(m, length);
    // Returning before any assignment leaves the event untouched when the record is rejected.
    if (!record) return false;
    d.idVendor = record.idVendor();
    d.idProduct = record.idProduct();
    d.vendor = record.vendor();
    d.product = record.product();
    d.address = record.address();
    d.state = record.state();
    d.boundConnectionUuid = record.boundConnectionUuid();
    d.boundConnectionIp = record.boundConnectionIp();
    d.nickname = record.nickname();
    d.numConfigurations = record.numConfigurations();
    d.numInterfacesInFirstConfiguration = record.numInterfacesInFirstConfiguration();
    d.firstInterfaceClass = record.firstInterfaceClass();
    d.firstInterfaceSubClass = record.firstInterfaceSubClass();
    d.firstInterfaceProtocol = record.firstInterfaceProtocol();
    // Further blocks, each when the record reaches its end.
    if (record.hasClientId()) d.clientId = record.clientId();
    if (record.hasBoundConnectionIp6()) d.boundConnectionIp6 = record.boundConnectionIp6();
    if (record.hasDeviceSerial()) d.deviceSerial = record.deviceSerial();
    if (record.hasBoundClientHostname()) d.boundClientHostname = record.boundClientHostname();
    if (record.hasHideClientInfo()) d.hideClientInfo = record.hideClientInfo();
    // The seven hub and container fields form one block: all of them are set together or none are.
    if (record.hasHubAndContainer()) {
        d.parentHubPort = record.parentHubPort();
        d.parentHubAddress = record.parentHubAddress();
        d.parentHubContainerId = record.parentHubContainerId();
        d.parentHubContainerIdPrefix = record.parentHubContainerIdPrefix();
        d.containerId = record.containerId();
        d.containerIdPrefix = record.containerIdPrefix();
        d.numPorts = record.numPorts();
    }
    if (record.hasBoundTime()) d.boundTime = record.boundTime();
    return true;
}
