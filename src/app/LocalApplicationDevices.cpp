// The application's further device and server handlers: lookup switches,
// port power, custom device events and client-hook edits, nicknames, ignore
// rules, the application ping, serial-port names, the install-service exit
// and the user and driver commands.
#include <wx/log.h>

#include "app/LocalApplication.h"
#include "app/payloads/Payloads.h"
#include "base/EventBus.h"
#include "driver/LinuxClientDriver.h"
#include "resources/Catalogue.h"

namespace {

constexpr const char* autoFindKey = "/General/AutoFind";
// The second step of a power cycle.
constexpr std::chrono::seconds powerCycleDelay{2};
// Message-box style: an OK button with the error icon.
constexpr int32_t errorOkStyle = 0x204;

void postLookupControl(const char* name, uint32_t action) {
    LookupStateControlEvent control;
    control.name = name;
    control.action = action;
    bus::post(EVT_LOOKUP_STATE_CONTROL, control);
}

void postPortPower(uint32_t address, uint16_t connectionId, uint8_t action) {
    PortPowerControlPayload p;
    p.address = address;
    p.connectionId = connectionId;
    p.action = action;
    bus::post(EVT_PORT_POWER_CONTROL, p);
}

// One word for a POSIX shell, whatever the text holds.
wxString shellQuoted(const wxString& text) {
    wxString quoted = text;
    quoted.Replace("'", "'\\''");
    return "'" + quoted + "'";
}

// Hook names a device event or a command may set: "onClient..." (any letter
// case) and nothing that could leave the hook group or start a line.
bool isHookName(const wxString& name) {
    if (name.length() <= 8 || !name.Upper().StartsWith("ONCLIENT")) return false;
    for (wxUniChar c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

bool isStorableValue(const wxString& value) {
    for (wxUniChar c : value)
        if (c == '\r' || c == '\n' || c == wxUniChar(0)) return false;
    return true;
}

// The rest after the first "," when the text starts with `prefix` (any
// letter case); empty when it does not or nothing follows.
wxString commandRest(const wxString& text, const char* prefix) {
    if (!text.Upper().StartsWith(prefix)) return wxString();
    return text.Mid(text.find(',') + 1);
}

}  // namespace

void LocalApplication::onToggleAutoFind(wxThreadEvent&) {
    const bool wasOn = configReadBool(autoFindKey, autoFind);
    configWriteBool(autoFindKey, !wasOn);
    const uint32_t action = wasOn ? 1 : 0;  // stop what ran, start what did not
    postLookupControl("Bonjour", action);
    postLookupControl("Bonjour SSL", action);
}

void LocalApplication::onApplyAutoFind(wxThreadEvent&) {
    configWriteBool(autoFindKey, false);
    postLookupControl("Bonjour", 1);
    postLookupControl("Bonjour SSL", 1);
}

void LocalApplication::onPortPowerControl(wxThreadEvent& event) {
    QualifiedAddressPayload port;
    if (!bus::extract(event, port, "onPortPowerControl")) return;
    postPortPower(port.address, port.connectionId, 0);
    const uint32_t address = port.address;
    const uint16_t connectionId = port.connectionId;
    delayedPosts.postAfter(powerCycleDelay, [address, connectionId] { postPortPower(address, connectionId, 1); });
}

void LocalApplication::handlePortPowerControlAck(wxThreadEvent& event) {
    PortPowerControlAckPayload ack;
    if (!bus::extract(event, ack, "handlePortPowerControlAck")) return;
    if (ack.error == 0) return;
    wxLogError("Error %d switching port power, please see server log for more details", ack.error);
}

void LocalApplication::onCustomDeviceEvent(wxThreadEvent& event) {
    event.Skip();
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "onCustomDeviceEvent")) return;
    const wxString& text = request.string;
    MutexLock lock(tableMutex);
    ConnectionState* entry = findConnection(request.connectionId);
    if (!entry) return;
    for (const DeviceEvent& device : entry->devices) {
        if (device.address != request.address || device.connectionId != request.connectionId) continue;
        const QualifiedAddressPayload port = qualifiedAddress(device.address, device.connectionId);
        if (text == "power_cycle_port") {
            bus::post(EVT_POWER_CYCLE_PORT, port);
        } else if (text == "claim_port") {
            bus::post(EVT_CLAIM_PORT, port);
        } else if (text == "release_port") {
            bus::post(EVT_RELEASE_PORT, port);
        } else if (text == "autoprobe_off") {
            bus::post(EVT_AUTOPROBE_OFF, port);
        } else if (text == "autoprobe_on") {
            bus::post(EVT_AUTOPROBE_ON, port);
        } else if (text == "port=on" || text == "port=off") {
            postPortPower(device.address, device.connectionId, text == "port=on" ? 1 : 0);
        } else {
            wxString edited = text;
            edited.Replace("$VENDOR_ID$", wxString::Format("%04x", device.idVendor));
            edited.Replace("$PRODUCT_ID$", wxString::Format("%04x", device.idProduct));
            if (text.Upper().StartsWith("ONCLIENT")) {
                edited.Replace("$ADDRESS$", wxString::Format("%u", device.address));
                // A server's text becomes one shell word in the hook command.
                edited.Replace("$SERVER_SERIAL$", shellQuoted(device.serverSerial));
                bus::post(EVT_EDIT_CLIENT_HOOK, addressString(device.address, device.connectionId, edited));
            } else {
                bus::post(EVT_SET_SERVER_CUSTOM_EVENT, addressString(device.address, device.connectionId, edited));
            }
        }
    }
}

void LocalApplication::onEditClientHook(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "onEditClientHook")) return;
    const int equals = request.string.Find('=');
    if (equals == wxNOT_FOUND) return;
    const wxString name = request.string.Left(equals);
    const wxString value = request.string.Mid(equals + 1);
    // Only hooks: neither a device event nor a command may set any other key.
    if (!isHookName(name)) {
        wxLogWarning("Client hook \"%s\" refused: not a client hook name", name);
        return;
    }
    const wxString key = "/Events/" + name;
    if (value == "REMOVE") {
        if (!configDeleteEntry(key)) wxLogWarning("Client hook %s could not be removed", key);
        return;
    }
    if (!isStorableValue(value)) {
        wxLogWarning("Client hook %s refused: its command has a line break", key);
        return;
    }
    configWriteString(key, value);
}

void LocalApplication::onDeviceRename(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "onDeviceRename")) return;
    const bool byAddress = configReadBool("/General/QualifyNicknameByAddress", false);
    const bool bySerial = configReadBool("/General/QualifyNicknameBySerial", true);
    MutexLock lock(tableMutex);
    ConnectionState* entry = findConnection(request.connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(request.address, request.connectionId) : nullptr;
    if (!device) return;
    SetDeviceNicknamePayload nickname;
    nickname.address = request.address;
    nickname.connectionId = request.connectionId;
    nickname.nickname = request.string;
    if (byAddress) {
        nickname.idVendor = 0xFFFF;
        nickname.idProduct = 0xFFFF;
    } else {
        nickname.idVendor = device->idVendor;
        nickname.idProduct = device->idProduct;
        if (bySerial) nickname.deviceSerial = device->deviceSerial;
    }
    bus::post(EVT_SET_DEVICE_NICKNAME, nickname);
}

void LocalApplication::onIgnoreDevice(wxThreadEvent& event) {
    IgnoreDevicePayload request;
    if (!bus::extract(event, request, "onIgnoreDevice")) return;
    bus::post(EVT_SEND_IGNORE_DEVICE, request);
}

void LocalApplication::onAppPing(wxThreadEvent& event) {
    auto* asker = dynamic_cast<wxEvtHandler*>(event.GetEventObject());
    if (!asker) return;
    auto* pong = new wxThreadEvent(wxEVT_THREAD, EVT_APP_PONG);
    pong->SetEventObject(app);
    asker->QueueEvent(pong);
}

void LocalApplication::onInstallServiceBusy(wxThreadEvent&) {
    if (driver && driver->attachedDeviceCount() > 0) {
        MessageBoxEvent box;
        box.text = translate("INSTALL_SERVICE_BUSY_USING_MSG");
        box.style = errorOkStyle;
        bus::post(EVT_SHOW_MESSAGE, box);
        return;
    }
    AppExitRequestPayload exit;
    exit.confirm = false;
    bus::post(EVT_APP_EXIT_REQUEST, exit);
}

void LocalApplication::onTraceMessages(wxThreadEvent& event) {
    const wxString& text = event.GetString();
    if (text == "traceMsgs=on")
        traceMsgs = true;
    else if (text == "traceMsgs=off")
        traceMsgs = false;
}

void LocalApplication::onCustomCommand(wxThreadEvent& event) {
    event.Skip();
    StringPayload command;
    if (!bus::extract(event, command, "onCustomCommand")) return;
    if (command.string.Upper().StartsWith("DRIVER,")) {
        const wxString rest = commandRest(command.string, "DRIVER,");
        if (rest.empty() || !ensureDriver()) return;
        bus::postString(EVT_DRIVER_COMMAND, rest);
        return;
    }
    const wxString rest = commandRest(command.string, "USER,");
    if (!rest.empty()) bus::postString(EVT_USER_COMMAND, rest);
}
