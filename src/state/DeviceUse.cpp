// Using and releasing server devices: the main-thread handlers every use and
// release passes through before it reaches a connection, and the client
// hooks that run around binds and unbinds.
#include "state/DeviceUse.h"

#include <wx/log.h>

#include "events/EventBus.h"
#include "events/CommandPayloads.h"
#include "events/LinkPayloads.h"
#include "base/ServerAddress.h"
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

void postStopUsing(uint32_t address, uint16_t connectionId) {
    bus::post(EVT_PERFORM_STOP_USING_DEVICE, qualifiedAddress(address, connectionId));
}

// Decimal digits only, and a value an int holds.
bool parsePort(const wxString& text, long& port) {
    if (text.empty() || text.length() > 9) return false;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        if (*it < '0' || *it > '9') return false;
    return text.ToLong(&port);
}

}  // namespace

wxString DeviceUse::qualifiedName(const ConnectionState& entry) const {
    const ConnectionEvent& info = entry.serverInfo;
    return qualifiedServerName(info.serverName, info.serverSerial, info.interfaceName);
}

std::optional<wxString> DeviceUse::serverKeyPart(const ConnectionState& entry) const {
    return configkeys::serverPart(qualifiedName(entry));
}

void DeviceUse::runClientHooks(configkeys::Hook hook, HookChain chain, const ConnectionState& entry,
                               const DeviceEvent& device) {
    const std::vector<wxString> keys =
        configkeys::hookKeys(hook, device.idVendor, device.idProduct, device.address, qualifiedName(entry));
    for (const wxString& key : keys) {
        wxString command;
        if (!application.configReadString(key, command)) continue;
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
        if (!takeWaitingUse(request.address, request.connectionId, event.GetInt())) return;  // given up
    } else {
        if (event.GetExtraLong() == serverUseRequestMark && !serverMayUse(request)) return;
        // This use goes now: one held back for the device is not needed.
        dropWaitingUse(request.address, request.connectionId);
    }
    if (!ensureDriver()) return;  // the failure has been reported where it happened
    MutexLock lock(tableMutex);
    ConnectionState* entry = findConnection(request.connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(request.address, request.connectionId) : nullptr;
    if (!device) return;
    runClientHooks(configkeys::Hook::beforeBind, HookChain::every, *entry, *device);
    bus::post(EVT_PERFORM_USE_DEVICE, request);
}

void DeviceUse::onStopUsingDevice(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "onStopUsingDevice")) return;
    // Released by hand: uses still to come for the device are given up.
    dropWaitingUse(request.address, request.connectionId);
    const auto same = [&](const QualifiedAddressPayload& p) {
        return p.address == request.address && p.connectionId == request.connectionId;
    };
    useWhenFreeList.remove_if(same);
    rebindAfterUnbindList.remove_if(same);
    MutexLock lock(tableMutex);
    ConnectionState* entry = findConnection(request.connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(request.address, request.connectionId) : nullptr;
    if (device && boundByThisClient(*device)) {
        // Released by hand: no rule may take the device straight back.
        std::vector<wxString> rules;
        if (const auto keys =
                configkeys::autoUseKeys(qualifiedName(*entry), device->idProduct, device->idVendor, device->address))
            rules = {keys->devicePort, keys->device, keys->port, keys->server};
        rules.push_back(configkeys::autoUseAll);
        for (const wxString& rule : rules) {
            wxString value;
            if (application.configReadString(rule, value) && value == "1") application.configWriteString(rule, "0");
        }
    } else if (!mayReleaseAnyDevice()) {
        return;
    }
    if (device) runClientHooks(configkeys::Hook::beforeUnbind, HookChain::first, *entry, *device);
    postStopUsing(request.address, request.connectionId);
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
    const bool anyDevice = mayReleaseAnyDevice();
    MutexLock lock(tableMutex);
    for (const auto& [id, entry] : connections) {
        const ConnectionEvent& server = entry->serverInfo;
        if (!selects(selector.string, server)) continue;
        for (const DeviceEvent& device : entry->devices) {
            if ((device.state & DeviceEvent::stateInUse) == 0) continue;
            if (!anyDevice && !boundByThisClient(device)) continue;
            postStopUsing(device.address, server.connectionId);
        }
    }
}

void DeviceUse::onStopUsingAllLocal(wxThreadEvent&) {
    MutexLock lock(tableMutex);
    for (const auto& [id, entry] : connections)
        for (const DeviceEvent& device : entry->devices)
            if ((device.state & DeviceEvent::statePresent) != 0 && boundByThisClient(device))
                postStopUsing(device.address, entry->serverInfo.connectionId);
}

void DeviceUse::handleUnbindAck(wxThreadEvent& event) {
    UnbindAckEvent ack;
    if (!bus::extract(event, ack, "handleUnbindAck")) return;
    MutexLock lock(tableMutex);
    ConnectionState* entry = findConnection(ack.connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(ack.address, ack.connectionId) : nullptr;
    if (!device) return;
    // 2: the server took the device from this client; it is used again once
    // it is free, when a rule covers it.
    if (ack.result == 2 && boundByThisClient(*device)) {
        wxLogMessage("You were just kicked off '%s'", device->product);
        rebindAfterUnbindList.push_back(qualifiedAddress(ack.address, ack.connectionId));
    }
    runClientHooks(configkeys::Hook::afterUnbind, HookChain::first, *entry, *device);
}

void DeviceUse::runAfterBindHooks(const BindAckEvent& ack) {
    if (ack.address == 0) return;
    MutexLock lock(tableMutex);
    ConnectionState* entry = findConnection(ack.connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(ack.address, ack.connectionId) : nullptr;
    if (device) runClientHooks(configkeys::Hook::afterBind, HookChain::first, *entry, *device);
    storeConfirmedPassword(ack.address, ack.connectionId);
}

bool DeviceUse::serverMayUse(const QualifiedAddressPayload& request) {
    bool covered = false;
    {
        MutexLock lock(tableMutex);
        ConnectionState* entry = findConnection(request.connectionId);
        const DeviceEvent* device = entry ? entry->findDevice(request.address, request.connectionId) : nullptr;
        if (device)
            covered = readAutoUseRules(application, qualifiedName(*entry), device->idProduct, device->idVendor,
                                       device->address)
                          .any();
    }
    const bool allowed = covered || application.configReadBool("/General/AllowServerUseRequests", false);
    wxLogMessage("Server on connection %u asks to use device %u: %s", static_cast<unsigned>(request.connectionId),
                 request.address,
                 covered ? "an auto-use rule covers it" : allowed ? "server requests are allowed" : "ignored");
    return allowed;
}
