// What follows a server's answer to a use request: messages, switching off
// the rule behind a failed automatic use, retries, and the saved device
// passwords.
#include "state/BindResults.h"
#include "base/LogText.h"
#include "base/SettingKeys.h"

#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "events/StatePayloads.h"
#include "resources/Catalogue.h"
#include "state/AutoUseRules.h"
#include "state/ConfigKeys.h"
#include "state/Reports.h"

namespace {

// Posts the text as an error-style box with an OK button on the bus's coalescable-message event;
// nothing is shown directly from here.
void showMessage(const wxString& text) {
    MessageBoxEvent box;
    box.text = text;
    box.style = errorOkStyle;
    bus::post(EVT_SHOW_COALESCABLE_MESSAGE, box);
}

// The key a saved password is stored under: the server's qualified name, a dot and the decimal
// address, so name "hub" with address 7 gives "hub.7".
wxString passwordKeyText(const wxString& serverName, uint32_t address) {
    return serverName + wxString::Format(".%u", address);
}

// Why the server refused an automatic use, as the switch-off says it.
const char* refusalText(BindResult result) {
    // Never sees BindResult::error from handleBindAckFailed, which returns before any switch-off
    // for that result; other results without a case get the generic text.
    switch (result) {
        case BindResult::passwordRequired: return "needs a password";
        case BindResult::wrongPassword: return "refused the password sent";
        case BindResult::alreadyInUse: return "is in use by another client";
        case BindResult::notAuthorized: return "may not be used by this client";
        default: return "was refused by the server";
    }
}

// The rules among `rules` that a switch-off ends (the one for all devices
// and the server's only with `broad`), for the log; empty when none was on.
wxString endedRulesText(const AutoUseRules& rules, bool broad) {
    // Joined with ", " in a fixed order: broad false with the all-devices and device rules on
    // gives "this device", broad true gives "all devices, this device".
    wxString text;
    const auto add = [&](bool on, const char* name) {
        if (!on) return;
        if (!text.empty()) text += ", ";
        text += name;
    };
    add(broad && rules.all, "all devices");
    add(broad && rules.server, "the server's devices");
    add(rules.devicePort, "this device on this port");
    add(rules.device, "this device");
    add(rules.port, "this port");
    return text;
}

}  // namespace

int64_t BindResults::wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

BindResults::BindResults(Settings& settings, DeviceUseHost& host, ServerTable& table, AutoUse& autoUse, Clock clockMs)
    : settings(settings), host(host), table(table), autoUse(autoUse), clockMs(std::move(clockMs)) {}

// Unbinding drops the whole subscription at once; binding adds the one handler, for the
// presaved-password event.
void BindResults::bindHandlers(wxEvtHandler* bus, bool bind) {
    if (!bind) return subscription.reset();
    subscription.add(bus, EVT_PRESAVE_DEVICE_PASSWORD, &BindResults::onPresavedPassword, this);
}

void BindResults::connectionClosed(uint16_t connectionId) {
    pendingPasswordList.remove_if([connectionId](const auto& p) { return p.connectionId == connectionId; });
}

void BindResults::handleBindAckFailed(const BindAckEvent& ack) {
    // Address 0 names no device, so no rule is looked up and only the generic error box shows,
    // with an empty note.
    if (ack.address == 0) {
        showMessage(wxString::Format(translate("ERROR_USING_DEVICE"), wxString()));
        return;
    }
    // Filled in while the table is held and used after the lock is released: requestDevicePassword
    // and logPasswordAsked take the table lock themselves, so the switch below must run without
    // it.
    wxString note;
    bool serverOrAllRule = false;
    wxString product;
    wxString serverHost;
    {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(ack.connectionId);
        const DeviceEvent* device = entry ? entry->findDevice(ack.address, ack.connectionId) : nullptr;
        if (device) {
            const ConnectionEvent& info = entry->serverInfo;
            const wxString serverText = table.qualifiedName(*entry);
            // Read once, before any is switched off, so the log line and the note describe the
            // rules that were on when the bind failed.
            const AutoUseRules rules =
                readAutoUseRules(settings, serverText, device->idProduct, device->idVendor, device->address);
            // The keys that switch the rules off.
            const auto keys = configkeys::autoUseKeys(serverText, device->idProduct, device->idVendor, device->address);
            const bool all = rules.all, server = rules.server, devicePort = rules.devicePort;
            const bool anyPort = rules.device, port = rules.port;
            // With no rule covering the device the use counts as one by hand: note stays empty and
            // only the switch below reacts.
            if (rules.any()) {
                // The use was automatic.
                if (ack.result == BindResult::error) {
                    // A missing setting reads as "2"; a value with no leading digits, or one
                    // giving 0, also yields 2 seconds.
                    const int delay = secondsSetting(settings, settingkeys::retryAutoUseDelaySec, "2", 2, true);
                    // A use that waits already is the retry.
                    if (!autoUse.useLater(ack.address, ack.connectionId, delay)) return;
                    wxLogMessage(
                        "Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                        "failed with an error (see server log)",
                        ack.address, info.serverName, info.host, static_cast<unsigned>(info.port));
                    return;
                }
                const bool passwordResult =
                    ack.result == BindResult::passwordRequired || ack.result == BindResult::wrongPassword;
                // A password refusal with a saved password on hand keeps the rules on, and the
                // switch below sends that password; any other refusal ends the rules.
                if (!passwordResult || findPresavedPassword(table, ack.address, ack.connectionId).empty()) {
                    std::vector<wxString> off;
                    // notAuthorized ends only the three device-level rules, leaving the
                    // all-devices and server rules on for the server's other devices; other
                    // results end those two as well. Without keys, only the all-devices rule can
                    // be written.
                    if (keys) off = {keys->devicePort, keys->device, keys->port};
                    if (ack.result != BindResult::notAuthorized) {
                        off.push_back(configkeys::autoUseAll);
                        if (keys) off.push_back(keys->server);
                    }
                    for (const wxString& key : off) settings.writeString(key, "0");
                    // The rule is off for good: say so, with the device and why.
                    const wxString ended = endedRulesText(rules, ack.result != BindResult::notAuthorized);
                    if (!ended.empty())
                        wxLogMessage("Auto-use of %s switched off: device \"%s\" (address %u) on server %s (%s:%u) %s",
                                     ended, device->product, ack.address, info.serverName, info.host,
                                     static_cast<unsigned>(info.port), refusalText(ack.result));
                    product = device->product;
                    serverHost = info.host;
                    serverOrAllRule = server || all;
                    // The most specific rule that was on picks the note: with the device-port and
                    // server rules both on, the device-port note; with only the all-devices rule,
                    // the general one.
                    note = translate(devicePort ? "AUTO_USE_OFF_FOR_DEVICE_PORT"
                                     : anyPort  ? "AUTO_USE_OFF_FOR_DEVICE"
                                     : port     ? "AUTO_USE_OFF_FOR_PORT"
                                     : server   ? "AUTO_USE_OFF_FOR_HUB"
                                                : "AUTO_USE_OFF");
                }
            }
        }
    }
    // Reached for every failure except an error under a rule, which returned above; note is
    // non-empty only when rules were switched off.
    switch (ack.result) {
        case BindResult::error: showMessage(wxString::Format(translate("ERROR_USING_DEVICE"), note)); break;
        case BindResult::notAuthorized:
            // A refusal under the server or all-devices rule, which stays on, is logged with host
            // and product instead of opening a box.
            if (serverOrAllRule)
                wxLogMessage(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), serverHost, product);
            else
                showMessage(translate("NOT_AUTHORIZED"));
            break;
        case BindResult::passwordRequired:
        case BindResult::wrongPassword:
            requestDevicePassword(ack.address, ack.connectionId, ack.result == BindResult::wrongPassword);
            break;
        default: break;
    }
}

// Asks the user when no saved password exists. Otherwise the saved one is sent unless already sent
// for this device under passwordRetryWindowMs ago: sent at 1000 ms and refused at 2500, 1500 is
// under 2000, so it is forgotten and the user asked; refused at 3500, it is sent again.
void BindResults::requestDevicePassword(uint32_t address, uint16_t connectionId, bool wrong) {
    wxString saved;
    {
        // Held only for the lookup, so the table is free again before posting and before
        // useWithPassword runs.
        ServerTable::Lock lock(table);
        saved = findPresavedPassword(table, address, connectionId);
    }
    RequestDevicePasswordPayload request;
    request.address = address;
    request.connectionId = connectionId;
    request.wrongPassword = wrong;
    if (saved.empty()) {
        logPasswordAsked(address, connectionId, wrong);
        bus::post(EVT_REQUEST_DEVICE_PASSWORD, request);
        return;
    }
    const int64_t now = clockMs();
    const auto attempt =
        std::find_if(passwordAttemptList.begin(), passwordAttemptList.end(),
                     [&](const PasswordAttempt& a) { return a.connectionId == connectionId && a.address == address; });
    if (attempt != passwordAttemptList.end()) {
        const bool justRefused = now - attempt->timeMs < passwordRetryWindowMs;
        // Erased in both cases, and a new attempt is pushed only after this, so the list holds at
        // most one attempt per device.
        passwordAttemptList.erase(attempt);
        if (justRefused) {
            // The saved password was refused twice in a row: ask instead.
            bus::post(EVT_PRESAVE_DEVICE_PASSWORD, addressString(address, connectionId, wxString()));
            logPasswordAsked(address, connectionId, wrong);
            bus::post(EVT_REQUEST_DEVICE_PASSWORD, request);
            return;
        }
    }
    passwordAttemptList.push_back(PasswordAttempt{connectionId, address, now});
    wxLogMessage("Sending presaved password for device %u on connection %u", address,
                 static_cast<unsigned>(connectionId));
    if (useWithPassword) useWithPassword(connectionId, address, saved);
}

void BindResults::logPasswordAsked(uint32_t address, uint16_t connectionId, bool wrong) {
    wxString name;
    wxString product;
    {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(connectionId);
        const DeviceEvent* device = entry ? entry->findDevice(address, connectionId) : nullptr;
        if (device) {
            name = deviceAddressText(table, *entry, *device);
            product = logtext::escapedControls(device->product);
        }
    }
    // For a device no longer in the table, the name is the connection id in the upper 32 bits plus
    // the address: connection 3 with address 7 gives 12884901895.
    if (name.empty()) name = wxString::Format("%llu", (static_cast<unsigned long long>(connectionId) << 32) + address);
    const wxString what = product.empty() ? "Device " + name : "Device " + name + " (" + product + ")";
    // Nobody answers a console's question: the log says what gives it.
    wxLogWarning("%s", what + (wrong ? ": the password given is wrong" : " needs a password") + "; give it with USE," +
                           name + ",<password>");
}

// A TLS peer fingerprint, when the host has one for the connection, gives "tls:" and the
// fingerprint; otherwise "server:", the host, "/" and the server serial.
wxString BindResults::serverIdentity(const ConnectionEvent& info) {
    const wxString fingerprint = host.peerCertificateFingerprint(info.connectionId);
    if (!fingerprint.empty()) return "tls:" + fingerprint;
    return "server:" + info.host + "/" + info.serverSerial;
}

std::optional<passwords::List> BindResults::readSavedPasswords() {
    wxString stored;
    // No stored setting counts as an empty list rather than unreadable; a stored value that
    // passwords::read refuses gives nothing, logged with the reason.
    if (!settings.readStringUnexpanded(settingkeys::presavedPasswords, stored)) return passwords::List();
    wxString why;
    std::optional<passwords::List> list = passwords::read(stored, host.passwordKeyFile(), why);
    if (!list) wxLogMessage("The saved device passwords cannot be read: %s", why);
    return list;
}

bool BindResults::writeSavedPasswords(const passwords::List& list) {
    wxString why;
    // Sealed with the host's key file; if sealing fails nothing is written and the stored value
    // stays as it was.
    const std::optional<wxString> sealed = passwords::protect(list, host.passwordKeyFile(), why);
    if (!sealed) {
        wxLogMessage("The device passwords cannot be saved: %s", why);
        return false;
    }
    return settings.writeString(settingkeys::presavedPasswords, *sealed);
}

// Empty when the connection is gone, has no qualified name or the list cannot be read; the stored
// list is read and unsealed on each call.
wxString BindResults::findPresavedPassword(ServerTable& held, uint32_t address, uint16_t connectionId) {
    const ConnectionState* entry = held.findConnection(connectionId);
    if (!entry) return wxString();
    const wxString name = held.qualifiedName(*entry);
    if (name.empty()) return wxString();
    const std::optional<passwords::List> list = readSavedPasswords();
    if (!list) return wxString();
    return passwords::find(*list, passwordKeyText(name, address), serverIdentity(entry->serverInfo));
}

void BindResults::storeConfirmedPassword(ServerTable& held, uint32_t address, uint16_t connectionId) {
    const auto pending = std::find_if(
        pendingPasswordList.begin(), pendingPasswordList.end(),
        [&](const AddressConnIdStringPayload& p) { return p.address == address && p.connectionId == connectionId; });
    // No pending password means the bind may have used a saved one, so adoptSavedPassword may tie
    // that pair to this server.
    if (pending == pendingPasswordList.end()) {
        adoptSavedPassword(held, address, connectionId);
        return;
    }
    const ConnectionState* entry = held.findConnection(connectionId);
    const wxString name = entry ? held.qualifiedName(*entry) : wxString();
    if (!name.empty()) {
        const wxString key = passwordKeyText(name, address);
        if (!passwords::storable(key, pending->string)) {
            wxLogMessage(
                "The password of device %u on connection %u is not saved: a saved password and its "
                "server name may not contain \",\"",
                address, static_cast<unsigned>(connectionId));
        } else {
            // An unreadable list is replaced: what it held cannot be used anyway.
            passwords::List list = readSavedPasswords().value_or(passwords::List());
            if (passwords::store(list, key, pending->string, serverIdentity(entry->serverInfo)))
                writeSavedPasswords(list);
        }
    }
    // The pending entry goes in every case past the first check, also when it was not storable or
    // the connection has no name.
    pendingPasswordList.erase(pending);
}

void BindResults::adoptSavedPassword(ServerTable& held, uint32_t address, uint16_t connectionId) {
    // Only right after a saved password was sent for this device.
    const bool sent =
        std::any_of(passwordAttemptList.begin(), passwordAttemptList.end(),
                    [&](const PasswordAttempt& a) { return a.connectionId == connectionId && a.address == address; });
    const ConnectionState* entry = held.findConnection(connectionId);
    if (!sent || !entry) return;
    const wxString name = held.qualifiedName(*entry);
    if (name.empty()) return;
    std::optional<passwords::List> list = readSavedPasswords();
    if (!list) return;
    const wxString key = passwordKeyText(name, address);
    // Only the first entry with the key counts; one that already has an identity is left unchanged
    // and nothing is written.
    for (passwords::Entry& e : *list) {
        if (e.key != key) continue;
        // A pair from a plain list was confirmed by nobody so far: from now
        // on it belongs to the server that just accepted it.
        if (e.identity.empty()) {
            e.identity = serverIdentity(entry->serverInfo);
            writeSavedPasswords(*list);
        }
        return;
    }
}

void BindResults::onPresavedPassword(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (!bus::extract(event, request, "onPresavedPassword")) return;
    const auto pending =
        std::find_if(pendingPasswordList.begin(), pendingPasswordList.end(), [&](const AddressConnIdStringPayload& p) {
            return p.address == request.address && p.connectionId == request.connectionId;
        });
    // A non-empty password replaces the device's pending one or is appended, so each device has at
    // most one pending password.
    if (!request.string.empty()) {
        // Kept once a bind with it succeeds.
        if (pending != pendingPasswordList.end())
            pending->string = request.string;
        else
            pendingPasswordList.push_back(request);
        return;
    }
    // An empty string for address 0 on connection 0 clears the stored setting outright, without
    // sealing, and every pending password.
    if (request.address == 0 && request.connectionId == 0) {
        settings.writeString(settingkeys::presavedPasswords, wxString());
        pendingPasswordList.clear();
        return;
    }
    // Any other empty request drops the device's pending password, then forgets its saved one; the
    // table is held because the qualified name is read from it.
    if (pending != pendingPasswordList.end()) pendingPasswordList.erase(pending);
    ServerTable::Lock lock(table);
    const ConnectionState* entry = table.findConnection(request.connectionId);
    const wxString name = entry ? table.qualifiedName(*entry) : wxString();
    if (name.empty()) return;
    std::optional<passwords::List> list = readSavedPasswords();
    // Nothing is written when the list cannot be read or forget returns false.
    if (list && passwords::forget(*list, passwordKeyText(name, request.address))) writeSavedPasswords(*list);
}
