// The application's further device and server handlers: lookup switches,
// port power, custom device events and client-hook edits, nicknames, ignore
// rules, the application ping, serial-port names, the install-service exit
// and the user and driver commands.
#include <wx/log.h>

#include <optional>

#include "app/LocalApplication.h"
#include "base/AsciiText.h"
#include "base/SettingKeys.h"
#include "driver/LinuxClientDriver.h"
#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "resources/Catalogue.h"

namespace {

// The second step of a power cycle.
constexpr std::chrono::seconds powerCycleDelay{2};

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

constexpr const char* serialPlaceholder = "$SERVER_SERIAL$";

// A serial a hook command may take as it is: one shell word that reads the
// same bare and inside double quotes.
bool isBareWord(const wxString& text) {
    if (text.empty()) return false;
    for (wxUniChar c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

void replaceDeviceValues(wxString& text, const DeviceEvent& device) {
    text.Replace("$VENDOR_ID$", wxString::Format("%04x", device.idVendor));
    text.Replace("$PRODUCT_ID$", wxString::Format("%04x", device.idProduct));
    text.Replace("$ADDRESS$", wxString::Format("%u", device.address));
}

// A hook edit ("ONCLIENT...=command") with the device's values in place of
// its placeholders. In the hook's name the server stands as its hook keys
// name it (`serverKey`, escaped as in the rule keys); in the command the
// serial goes in as it is, and only when it is a bare word. Unset, and logged, when the
// server's text cannot go where the edit asks for it.
std::optional<wxString> hookEdit(const wxString& text, const DeviceEvent& device,
                                 const std::optional<wxString>& serverKey) {
    const int equals = text.Find('=');
    wxString name = equals == wxNOT_FOUND ? text : text.Left(equals);
    wxString command = equals == wxNOT_FOUND ? wxString() : text.Mid(equals + 1);
    // The device's own values first, so a server text put in is never read
    // for placeholders.
    replaceDeviceValues(name, device);
    replaceDeviceValues(command, device);
    if (name.Contains(serialPlaceholder)) {
        // An "=" would move the split of the edit into the server's text.
        if (!serverKey || serverKey->Contains('=')) {
            wxLogWarning("Client hook edit for device %u refused: the server's name makes no hook key", device.address);
            return std::nullopt;
        }
        name.Replace(serialPlaceholder, *serverKey);
    }
    if (command.Contains(serialPlaceholder)) {
        if (!isBareWord(device.serverSerial)) {
            wxLogWarning(
                "Client hook edit for device %u refused: the server serial is not made only of letters, "
                "digits, \".\", \"_\" and \"-\"",
                device.address);
            return std::nullopt;
        }
        command.Replace(serialPlaceholder, device.serverSerial);
    }
    return equals == wxNOT_FOUND ? name : name + "=" + command;
}

// Hook names a device event or a command may set: "onClient..." (any letter
// case) and nothing that could leave the hook group or start a line.
bool isHookName(const wxString& name) {
    if (name.length() <= 8 || !asciiUpper(name).StartsWith("ONCLIENT")) return false;
    for (wxUniChar c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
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
    if (!asciiUpper(text).StartsWith(prefix)) return wxString();
    return text.Mid(text.find(',') + 1);
}

}  // namespace

void LocalApplication::bindDeviceHandlers(bool bind) {
    deviceUse_.bindHandlers(app, bind);
    useRecords_.bindHandlers(app, bind);
    autoUse_.bindHandlers(app, bind);
    bindResults_.bindHandlers(app, bind);
}

std::optional<CommandHost::DeviceFacts> LocalApplication::findDevice(uint32_t address, uint16_t connectionId) {
    ServerTable::Lock lock(table_);
    ConnectionState* entry = table_.findConnection(connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(address, connectionId) : nullptr;
    if (!device) return std::nullopt;
    return DeviceFacts{*device, deviceAddressText(table_, *entry, *device)};
}

void LocalApplication::onToggleAutoFind(wxThreadEvent&) {
    const bool wasOn = config.readBool(settingkeys::autoFind, autoFind);
    config.writeBool(settingkeys::autoFind, !wasOn);
    const uint32_t action = wasOn ? 1 : 0;  // stop what ran, start what did not
    postLookupControl("Bonjour", action);
    postLookupControl("Bonjour SSL", action);
}

void LocalApplication::onApplyAutoFind(wxThreadEvent&) {
    config.writeBool(settingkeys::autoFind, false);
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
    wxString server;
    {
        ServerTable::Lock lock(table_);
        if (const ConnectionState* entry = table_.findConnection(ack.connectionId))
            server = wxString::Format(" (%s:%d)", entry->serverInfo.host, entry->serverInfo.port);
    }
    wxLogError("Error %d switching port power, please see server log for more details%s", ack.error, server);
}

void LocalApplication::onCustomDeviceEvent(wxThreadEvent& event) {
    event.Skip();
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "onCustomDeviceEvent")) return;
    const wxString& text = request.string;
    ServerTable::Lock lock(table_);
    ConnectionState* entry = table_.findConnection(request.connectionId);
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
            if (asciiUpper(text).StartsWith("ONCLIENT")) {
                const std::optional<wxString> edited = hookEdit(text, device, table_.serverKeyPart(*entry));
                if (edited)
                    bus::post(EVT_EDIT_CLIENT_HOOK, addressString(device.address, device.connectionId, *edited));
            } else {
                wxString edited = text;
                edited.Replace("$VENDOR_ID$", wxString::Format("%04x", device.idVendor));
                edited.Replace("$PRODUCT_ID$", wxString::Format("%04x", device.idProduct));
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
    // The key form of the edit's server, which a device event puts in for
    // its placeholder, is safe in a key by how it is made.
    wxString ownPart = name;
    {
        ServerTable::Lock lock(table_);
        if (ConnectionState* entry = table_.findConnection(request.connectionId))
            if (const std::optional<wxString> server = table_.serverKeyPart(*entry)) ownPart.Replace(*server, "");
    }
    if (!isHookName(ownPart)) {
        wxLogWarning("Client hook \"%s\" refused: not a client hook name", name);
        return;
    }
    const wxString key = wxString(settingkeys::eventsGroup) + "/" + name;
    if (value == "REMOVE") {
        if (!config.deleteEntry(key)) wxLogWarning("Client hook %s could not be removed", key);
        return;
    }
    if (!isStorableValue(value)) {
        wxLogWarning("Client hook %s refused: its command has a line break", key);
        return;
    }
    config.writeString(key, value);
}

void LocalApplication::onDeviceRename(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "onDeviceRename")) return;
    const bool byAddress = config.readBool(settingkeys::qualifyNicknameByAddress, false);
    const bool bySerial = config.readBool(settingkeys::qualifyNicknameBySerial, true);
    ServerTable::Lock lock(table_);
    ConnectionState* entry = table_.findConnection(request.connectionId);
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
    if (asciiUpper(command.string).StartsWith("DRIVER,")) {
        const wxString rest = commandRest(command.string, "DRIVER,");
        if (rest.empty() || !ensureDriver()) return;
        bus::postString(EVT_DRIVER_COMMAND, rest);
        return;
    }
    const wxString rest = commandRest(command.string, "USER,");
    if (!rest.empty()) bus::postString(EVT_USER_COMMAND, rest);
}
