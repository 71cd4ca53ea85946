// Using and releasing server devices: the main-thread handlers every use and
// release passes through before it reaches a connection, the client hooks
// that run around binds and unbinds, and the table's upkeep from connection
// and device events.
#include "state/DeviceUse.h"
#include "base/SettingKeys.h"

#include <wx/log.h>

#include <algorithm>

#include "base/ServerAddress.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "os/Process.h"
#include "state/AutoUseRules.h"

namespace {

// The text in the locale's encoding, as the shell expects; UTF-8 when it has
// no form there (the C locale has none beyond ASCII).
std::string localBytes(const wxString& text) {
    if (text.empty()) return std::string();
    const wxCharBuffer local = text.mb_str(wxConvLibc);
    if (local.data() && local.length() > 0) return std::string(local.data(), local.length());
    return text.utf8_string();
}

// Decimal digits only, and a value an int holds.
bool parsePort(const wxString& text, long& port) {
    if (text.empty() || text.length() > 9) return false;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        if (*it < '0' || *it > '9') return false;
    return text.ToLong(&port);
}

}  // namespace

DeviceUse::DeviceUse(Settings& settings, DeviceUseHost& host, ServerTable& table, AutoUse& autoUse,
                     BindResults& bindResults, UseRecords& records)
    : settings(settings), host(host), table(table), autoUse(autoUse), bindResults(bindResults), records(records) {
    // A rule's use and a saved password's replay go as a use by hand does.
    autoUse.useThrough([this](uint16_t connectionId, uint32_t address) { use(connectionId, address, {}); });
    bindResults.useThrough([this](uint16_t connectionId, uint32_t address, const wxString& password) {
        use(connectionId, address, {}, &password);
    });
}

void DeviceUse::bindHandlers(wxEvtHandler* bus, bool bind) {
    using Handler = void (DeviceUse::*)(wxThreadEvent&);
    static const struct {
        int id;
        Handler handler;
    } handlers[] = {
        {EVT_USE_DEVICE, &DeviceUse::onUseDevice},
        {EVT_CONNECTION_STATE, &DeviceUse::onConnectionState},
        {EVT_DEVICE_EVENT, &DeviceUse::onDeviceEvent},
        {EVT_BIND_ACK, &DeviceUse::handleBindAck},
        {EVT_UNBIND_ACK, &DeviceUse::handleUnbindAck},
        {EVT_STOP_USING_DEVICE, &DeviceUse::onStopUsingDevice},
        {EVT_STOP_USING_ALL, &DeviceUse::onStopUsingAll},
        {EVT_STOP_USING_ALL_LOCAL, &DeviceUse::onStopUsingAllLocal},
        {EVT_OS_SERIAL_PORT_BOUND, &DeviceUse::onOsDeviceBound},
    };
    if (!bind) return subscription.reset();
    for (const auto& h : handlers) subscription.add(bus, h.id, h.handler, this);
}

void DeviceUse::runClientHooks(configkeys::Hook hook, HookChain chain, const ConnectionState& entry,
                               const DeviceEvent& device) {
    const std::vector<wxString> keys =
        configkeys::hookKeys(hook, device.idVendor, device.idProduct, device.address, table.qualifiedName(entry));
    for (const wxString& key : keys) {
        wxString command;
        if (!settings.readString(key, command)) continue;
        executeClientHook(key, command);
        if (chain == HookChain::first) return;
    }
}

void DeviceUse::executeClientHook(const wxString& key, const wxString& command) {
    // In the locale's encoding, as the shell expects, or as UTF-8 where the
    // locale has no form for it: never an empty command in its place.
    const int status = os::runShellCommand(localBytes(command).c_str());
    // Key and command are texts of their own, never part of the format.
    wxLogMessage("%s", "Executed " + key + " \"" + command + "\" returned " + wxString::Format("%d", status));
}

void DeviceUse::onUseDevice(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "onUseDevice")) return;
    if (event.GetExtraLong() == delayedUseMark) {
        if (!autoUse.takeWaitingUse(request.address, request.connectionId, event.GetInt())) return;  // given up
    } else {
        if (event.GetExtraLong() == serverUseRequestMark && !serverMayUse(request)) return;
    }
    use(request.connectionId, request.address, {});
}

void DeviceUse::use(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply, const wxString* password) {
    // This use goes now: one held back for the device is not needed.
    autoUse.dropWaitingUse(address, connectionId);
    // The failure has been reported where it happened.
    if (!host.ensureDriver()) return UseRecords::fail(reply, "the driver cannot be started");
    // Held already: the records answer at once, and no hook runs for a bind
    // that does not happen.
    if (records.holds(connectionId, address)) return records.use(connectionId, address, std::move(reply), password);
    {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(connectionId);
        if (!entry) return UseRecords::fail(reply, "no such connection");
        const DeviceEvent* device = entry->findDevice(address, connectionId);
        if (!device) return UseRecords::fail(reply, "no such device");
        // A use with a password follows a use that ran them already.
        if (!password) runClientHooks(configkeys::Hook::beforeBind, HookChain::every, *entry, *device);
    }
    records.use(connectionId, address, std::move(reply), password);
}

void DeviceUse::onStopUsingDevice(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (bus::extract(event, request, "onStopUsingDevice")) stop(request.connectionId, request.address, {});
}

void DeviceUse::stop(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply) {
    // Released by hand: uses still to come for the device are given up.
    autoUse.releasedByHand(address, connectionId);
    ServerTable::Lock lock(table);
    ConnectionState* entry = table.findConnection(connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(address, connectionId) : nullptr;
    // A use still asked for is this client's to end as well.
    const UseRecords::Record* record = records.find(connectionId, address);
    const bool ours = record && record->stage != UseRecords::Stage::released;
    if (device && (boundByThisClient(*device) || ours)) {
        // Released by hand: no rule may take the device straight back.
        std::vector<wxString> rules;
        if (const auto keys = configkeys::autoUseKeys(table.qualifiedName(*entry), device->idProduct, device->idVendor,
                                                      device->address))
            rules = {keys->devicePort, keys->device, keys->port, keys->server};
        rules.push_back(configkeys::autoUseAll);
        for (const wxString& rule : rules) {
            wxString value;
            if (settings.readString(rule, value) && value == "1") settings.writeString(rule, "0");
        }
    } else if (!ours && !host.mayReleaseAnyDevice()) {
        return UseRecords::fail(reply, wxString::Format("this client does not use device %u on connection %u", address,
                                                        static_cast<unsigned>(connectionId)));
    }
    if (device) runClientHooks(configkeys::Hook::beforeUnbind, HookChain::first, *entry, *device);
    records.stop(connectionId, address, std::move(reply));
}

bool DeviceUse::selects(const wxString& selector, const ConnectionEvent& server) {
    if (selector.empty()) return true;
    // Whole first, so that hosts with colons of their own (IPv6) match.
    if (selector == server.host) return true;
    if (isTetherlyAddress(selector)) {
        std::array<uint8_t, 16> id{};
        std::array<uint8_t, 4> pin{};
        return decodeTetherlyAddress(selector, id, pin) && id == server.tetherlyId && pin == server.tetherlyPin;
    }
    const int colon = selector.Find(':', true);
    if (colon == wxNOT_FOUND) return false;
    long port = 0;
    if (!parsePort(selector.Mid(colon + 1), port) || port != server.port) return false;
    wxString host = selector.Left(colon);
    if (host == server.host) return true;
    // "[v6-address]:port" names the same host as the bare address.
    return host.length() > 2 && host.StartsWith("[") && host.EndsWith("]") &&
           host.Mid(1, host.length() - 2) == server.host;
}

void DeviceUse::onStopUsingAll(wxThreadEvent& event) {
    StringPayload selector;
    if (!bus::extract(event, selector, "onStopUsingAll")) return;
    const bool anyDevice = host.mayReleaseAnyDevice();
    ServerTable::Lock lock(table);
    for (const auto& [id, entry] : table.entries()) {
        const ConnectionEvent& server = entry->serverInfo;
        if (!selects(selector.string, server)) continue;
        for (const DeviceEvent& device : entry->devices) {
            if ((device.state & DeviceEvent::stateInUse) == 0) continue;
            if (!anyDevice && !boundByThisClient(device)) continue;
            records.stop(server.connectionId, device.address);
        }
    }
}

void DeviceUse::onStopUsingAllLocal(wxThreadEvent&) {
    ServerTable::Lock lock(table);
    for (const auto& [id, entry] : table.entries())
        for (const DeviceEvent& device : entry->devices)
            if ((device.state & DeviceEvent::statePresent) != 0 &&
                (boundByThisClient(device) || records.holds(entry->serverInfo.connectionId, device.address)))
                records.stop(entry->serverInfo.connectionId, device.address);
}

void DeviceUse::handleUnbindAck(wxThreadEvent& event) {
    UnbindAckEvent ack;
    if (!bus::extract(event, ack, "handleUnbindAck")) return;
    ServerTable::Lock lock(table);
    ConnectionState* entry = table.findConnection(ack.connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(ack.address, ack.connectionId) : nullptr;
    if (!device) return;
    // Used again once it is free, when a rule covers it.
    if (ack.result == UnbindResult::takenAway && boundByThisClient(*device)) {
        wxLogMessage("You were just kicked off '%s'", device->product);
        autoUse.kickedOff(ack.address, ack.connectionId);
    }
    runClientHooks(configkeys::Hook::afterUnbind, HookChain::first, *entry, *device);
}

void DeviceUse::handleBindAck(wxThreadEvent& event) {
    event.Skip();
    BindAckEvent ack;
    if (!bus::extract(event, ack, "handleBindAck")) return;
    if (ack.result == BindResult::lent)
        runAfterBindHooks(ack);
    else
        bindResults.handleBindAckFailed(ack);
}

void DeviceUse::runAfterBindHooks(const BindAckEvent& ack) {
    if (ack.address == 0) return;
    ServerTable::Lock lock(table);
    ConnectionState* entry = table.findConnection(ack.connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(ack.address, ack.connectionId) : nullptr;
    if (device) runClientHooks(configkeys::Hook::afterBind, HookChain::first, *entry, *device);
    bindResults.storeConfirmedPassword(table, ack.address, ack.connectionId);
}

bool DeviceUse::serverMayUse(const QualifiedAddressPayload& request) {
    bool covered = false;
    {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(request.connectionId);
        const DeviceEvent* device = entry ? entry->findDevice(request.address, request.connectionId) : nullptr;
        if (device)
            covered = readAutoUseRules(settings, table.qualifiedName(*entry), device->idProduct, device->idVendor,
                                       device->address)
                          .any();
    }
    const bool allowed = covered || settings.readBool(settingkeys::allowServerUseRequests, false);
    wxLogMessage("Server on connection %u asks to use device %u: %s", static_cast<unsigned>(request.connectionId),
                 request.address,
                 covered   ? "an auto-use rule covers it"
                 : allowed ? "server requests are allowed"
                           : "ignored");
    return allowed;
}

// ---- keeping the table current ----

void DeviceUse::onConnectionState(wxThreadEvent& event) {
    event.Skip();  // the connection manager and the client driver see it too
    ConnectionEvent update;
    if (!bus::extract(event, update, "onConnectionState")) return;
    ServerTable::Lock lock(table);
    if (table.applyConnectionState(update)) return;
    // Closed: nothing of the connection waits any more.
    autoUse.connectionClosed(update.connectionId);
    bindResults.connectionClosed(update.connectionId);
}

void DeviceUse::onDeviceEvent(wxThreadEvent& event) {
    event.Skip();  // the protocol handlers and the pending waits see it too
    DeviceEvent device;
    if (!bus::extract(event, device, "onDeviceEvent")) return;
    // The use takes the table itself.
    if (updateTable(device)) use(device.connectionId, device.address, {});
}

bool DeviceUse::updateTable(const DeviceEvent& device) {
    ServerTable::Lock lock(table);
    ConnectionState* entry = table.findConnection(device.connectionId);
    if (!entry) return false;  // announcements of unknown connections are dropped

    auto known = std::find_if(entry->devices.begin(), entry->devices.end(), [&](const DeviceEvent& d) {
        return d.address == device.address && d.connectionId == device.connectionId;
    });
    if (known != entry->devices.end()) {
        if (device.state != 0) {
            *known = device;
        } else {
            entry->devices.erase(known);
            entry->comPortNames.erase(device.address);
            autoUse.dropWaitingUse(device.address, device.connectionId);
        }
    } else {
        if (device.state == 0) return false;
        if (!table.admitDevice(*entry, device.connectionId)) return false;
        entry->devices.push_front(device);
    }
    if ((device.state & DeviceEvent::statePresent) == 0) return false;
    if (device.state & DeviceEvent::stateInUse) {
        // Another client's device has none of this machine's serial ports.
        if (!boundByThisClient(device)) entry->comPortNames.erase(device.address);
        autoUse.deviceInUse(device.address, device.connectionId);
        return false;
    }
    entry->comPortNames.erase(device.address);
    return autoUse.autoUseDecision(table, *entry, device);
}
