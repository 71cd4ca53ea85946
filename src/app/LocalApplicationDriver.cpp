// The application's side of the client driver: made on first need, and the
// facts about devices that the driver asks the application for.
#include <wx/log.h>

#include "app/LocalApplication.h"
#include "base/Product.h"
#include "driver/LinuxClientDriver.h"
#include "events/DriverPayloads.h"
#include "link/ConnectionManager.h"

// Makes the driver on first need and then returns true at once; it is never made twice. If start()
// fails, the new driver is dropped and `driver` stays null, so the next call tries again from the
// beginning. The user learns of the failure through responseOutputter.
bool LocalApplication::ensureDriver() {
    if (driver) return true;
    auto created = std::make_unique<LinuxClientDriver>(*this, app);
    created->bindEvents();
    if (!created->start()) {
        created.reset();  // unbinds its events
        responseOutputter(
            wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.",
                             product::title, product::title));
        return false;
    }
    driver = std::move(created);
    // The raw handle is stored only after the driver started and `driver` owns it, so it never
    // points at a driver that failed to start.
    clientDriverHandle.store(driver.get());
    return true;
}

// The lookups run in order: first the serial and vendor and product ids, then, only if the device
// was found, its parent hub. False if either misses; `answer` may then be partly filled.
bool LocalApplication::describeBoundDevice(uint16_t connectionId, uint32_t address, OsDeviceBoundEventPayload& answer) {
    bool found = false;
    answer.deviceSerial = table_.findDeviceSerial(connectionId, address, answer.idVendor, answer.idProduct, found);
    if (!found) return false;
    table_.findDeviceParentHub(connectionId, address, answer.parentHubAddress, answer.parentHubContainerId,
                               answer.parentHubContainerIdPrefix, answer.parentHubPort, found);
    return found;
}

// False when there is no connection manager or the connection does not take the message.
bool LocalApplication::sendToServer(uint16_t connectionId, MessageBuffer message) {
    return connectionManager && connectionManager->queueOnConnection(connectionId, std::move(message));
}

bool LocalApplication::serverVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) {
    return connectionManager && connectionManager->serverVersionOfConnection(connectionId, major, minor, revision);
}

// Empty when there is no connection manager.
wxString LocalApplication::serverSerial(uint16_t connectionId) {
    return connectionManager ? connectionManager->serverSerialOfConnection(connectionId) : wxString();
}
