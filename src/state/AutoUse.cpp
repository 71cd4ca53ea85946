// Auto-use rules: which devices the client takes by itself when they are
// announced free, the switches that turn rules on and off, and the timer
// that holds back uses that are due later.
#include "state/AutoUse.h"
#include "base/SettingKeys.h"

#include <wx/log.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "state/AutoUseRules.h"
#include "state/ConfigKeys.h"

namespace {

// Delays beyond a day are taken as a day: the wait stays a sane number.
constexpr int maxDelaySeconds = 24 * 60 * 60;

// Removes only the first matching entry, so a device listed twice needs two takes. Returns whether
// an entry was there.
template <class List>
bool takeFirst(List& list, uint32_t address, uint16_t connectionId) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) {
        return item.address == address && item.connectionId == connectionId;
    });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

template <class List>
void purgeConnection(List& list, uint16_t connectionId) {
    list.remove_if([connectionId](const auto& item) { return item.connectionId == connectionId; });
}

// The connection goes in the upper 32 bits and the address in the lower: address 5 on connection 3
// gives 0x0000000300000005. addressOf and connectionOf split it back.
uint64_t useKey(uint32_t address, uint16_t connectionId) {
    return (static_cast<uint64_t>(connectionId) << 32) | address;
}
uint32_t addressOf(uint64_t key) { return static_cast<uint32_t>(key); }
unsigned connectionOf(uint64_t key) { return static_cast<unsigned>(key >> 32); }

// The held-back use numbered `number` is due: DeviceUse takes it if it is
// still the device's.
void queueDueUse(uint32_t address, uint16_t connectionId, int number) {
    // The number travels with the event so that takeWaitingUse can tell it from the event of a
    // later slot for the same device.
    auto* ev = new wxThreadEvent(wxEVT_THREAD, EVT_USE_DEVICE);
    ev->SetPayload(qualifiedAddress(address, connectionId));
    ev->SetExtraLong(delayedUseMark);
    ev->SetInt(number);
    bus::queue(ev);
}

}  // namespace

// Reads leading decimal digits only and caps the value at each step, so it cannot overflow: "12s"
// gives 12 and "90000" gives 86400. "", "-5" or "x" give the fallback, and "0" gives it only when
// zeroIsFallback is set.
int secondsSetting(Settings& settings, const char* key, const char* def, int fallback, bool zeroIsFallback) {
    const wxString text = settings.readString(key, def);
    long value = 0;
    size_t digits = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end() && *it >= '0' && *it <= '9'; ++it, ++digits)
        value = std::min<long>(value * 10 + (static_cast<long>((*it).GetValue()) - '0'), maxDelaySeconds);
    if (digits == 0 || (value == 0 && zeroIsFallback)) return fallback;
    return static_cast<int>(value);
}

AutoUse::AutoUse(Settings& settings, ServerTable& table) : settings(settings), table(table) {}

void AutoUse::bindHandlers(wxEvtHandler* bus, bool bind) {
    using Handler = void (AutoUse::*)(wxThreadEvent&);
    static const struct {
        int id;
        Handler handler;
    } handlers[] = {
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &AutoUse::onToggleAutoUseDevicePort},
        {EVT_TOGGLE_AUTO_USE_DEVICE, &AutoUse::onToggleAutoUseDevice},
        {EVT_TOGGLE_AUTO_USE_PORT, &AutoUse::onToggleAutoUsePort},
        {EVT_TOGGLE_AUTO_USE_HUB, &AutoUse::onToggleAutoUseHub},
        {EVT_TOGGLE_AUTO_USE_ALL, &AutoUse::onToggleAutoUseAll},
        {EVT_AUTO_USE_DEVICE_PORT, &AutoUse::onAutoUseDevicePortByAddress},
        {EVT_AUTO_USE_PORT, &AutoUse::onAutoUsePortByAddress},
        {EVT_AUTO_USE_HUB, &AutoUse::onAutoUseHubByName},
        {EVT_AUTO_USE_DEVICE, &AutoUse::onAutoUseDeviceByAddress},
        {EVT_BIND_QUEUED, &AutoUse::onBindQueued},
        {EVT_CLEAR_AUTO_USE, &AutoUse::onClearAutoUse},
    };
    // Resetting the subscription unbinds every handler of the table at once.
    if (!bind) return subscription.reset();
    for (const auto& h : handlers) subscription.add(bus, h.id, h.handler, this);
}

bool AutoUse::useLater(uint32_t address, uint16_t connectionId, int seconds) {
    // Every trigger (a retry, the delay setting, the pause after a kick)
    // shares one slot per device: chains of uses cannot pile up.
    if (!waitingUses.emplace(useKey(address, connectionId), ++lastWaitNumber).second) return false;
    // startDelayedUse reads the number from the slot just made.
    startDelayedUse(address, connectionId, seconds);
    return true;
}

bool AutoUse::useWaits(uint32_t address, uint16_t connectionId) const {
    return waitingUses.count(useKey(address, connectionId)) != 0;
}

int AutoUse::waitingUseNumber(uint32_t address, uint16_t connectionId) const {
    const auto it = waitingUses.find(useKey(address, connectionId));
    return it == waitingUses.end() ? 0 : it->second;
}

void AutoUse::dropWaitingUse(uint32_t address, uint16_t connectionId) {
    waitingUses.erase(useKey(address, connectionId));
}

// A number that differs from the slot's means the slot was dropped and remade, or was already
// taken, for example by a use portFreed queued. This event is then stale.
bool AutoUse::takeWaitingUse(uint32_t address, uint16_t connectionId, int number) {
    const auto it = waitingUses.find(useKey(address, connectionId));
    if (it == waitingUses.end() || it->second != number) return false;
    waitingUses.erase(it);
    // Whatever switched the rule off (a toggle, a failed use, a release by
    // hand, an edit of the file), the use it started is not wanted now.
    ServerTable::Lock lock(table);
    if (!covered(address, connectionId)) {
        wxLogMessage("The delayed use of device %u on connection %u is given up: no auto-use rule covers it any more",
                     address, static_cast<unsigned>(connectionId));
        endFailures(useKey(address, connectionId), "is no longer covered by an auto-use rule");
        return false;
    }
    // Without recorded failures the use goes ahead.
    if (!attachFailures.count(useKey(address, connectionId))) return true;
    // A retry after failed attaches was held back for a device announced
    // free; taken meanwhile, it is tried again once it is free again.
    ConnectionState* entry = table.findConnection(connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(address, connectionId) : nullptr;
    // The slot is already erased here, so a device that is in use or gone is not retried by this
    // use.
    return device && (device->state & DeviceEvent::stateInUse) == 0;
}

// False when the connection or device is not in the table. Otherwise the rules are read from
// settings for the qualified server name, product, vendor and address. The callers in this file
// hold the table lock.
bool AutoUse::covered(uint32_t address, uint16_t connectionId) {
    ConnectionState* entry = table.findConnection(connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(address, connectionId) : nullptr;
    if (!device) return false;
    return readAutoUseRules(settings, table.qualifiedName(*entry), device->idProduct, device->idVendor, address).any();
}

// Runs after a rule is switched off or cleared. Uncovered failure keys are collected first because
// endFailures erases from attachFailures, which would break the loop over it.
void AutoUse::dropUncoveredUses() {
    if (waitingUses.empty() && attachFailures.empty()) return;
    ServerTable::Lock lock(table);
    std::vector<uint64_t> uncovered;
    for (const auto& [key, count] : attachFailures)
        if (!covered(addressOf(key), static_cast<uint16_t>(connectionOf(key)))) uncovered.push_back(key);
    for (const uint64_t key : uncovered) endFailures(key, "is no longer covered by an auto-use rule");
    for (auto it = waitingUses.begin(); it != waitingUses.end();) {
        const auto address = static_cast<uint32_t>(it->first);
        const auto connectionId = static_cast<uint16_t>(it->first >> 32);
        if (covered(address, connectionId)) {
            ++it;
            continue;
        }
        wxLogMessage("The delayed use of device %u on connection %u is given up: no auto-use rule covers it any more",
                     address, static_cast<unsigned>(connectionId));
        it = waitingUses.erase(it);
    }
}

void AutoUse::startDelayedUse(uint32_t address, uint16_t connectionId, int seconds) {
    // A sink, when set, replaces the timer entirely and gets no slot number.
    if (delayedUseSink) {
        delayedUseSink(address, connectionId, seconds);
        return;
    }
    const auto waiting = waitingUses.find(useKey(address, connectionId));
    const int number = waiting == waitingUses.end() ? 0 : waiting->second;
    // A negative delay is taken as 0 seconds.
    const bool started =
        delayedUses.postAfter(std::chrono::seconds(std::max(seconds, 0)),
                              [address, connectionId, number] { queueDueUse(address, connectionId, number); });
    if (started) return;
    // A slot whose use never comes would keep every later use of the device
    // waiting for it.
    if (waiting != waitingUses.end()) waitingUses.erase(waiting);
    // Once the client is stopping, uses are no longer due.
    if (!delayedUses.stopped())
        wxLogError("A delayed use of device %u on connection %u cannot be started", address,
                   static_cast<unsigned>(connectionId));
}

// The delay is the larger of the delay setting (0 allowed) and the attach pause. With a 5 s
// setting and an 8 s pause, the use waits 8 s. With no delay and no useNow, nothing happens.
void AutoUse::useNowOrLater(uint32_t address, uint16_t connectionId) {
    if (useWaits(address, connectionId)) return;  // that one uses it
    const int delay = std::max(secondsSetting(settings, settingkeys::autoUseDelaySec, "0", 0, false),
                               attachPause(address, connectionId));
    if (delay != 0)
        useLater(address, connectionId, delay);
    else if (useNow)
        useNow(connectionId, address);
}

void AutoUse::useFreeDevices(const std::function<bool(const ConnectionEvent&)>& pick) {
    // Used once the table is let go: the use takes it again.
    std::vector<std::pair<uint32_t, uint16_t>> free;
    {
        ServerTable::Lock lock(table);
        for (const auto& [id, entry] : table.entries()) {
            // pick chooses connections by their server info. Only the devices not marked in use
            // are collected.
            if (!pick(entry->serverInfo)) continue;
            for (const DeviceEvent& device : entry->devices)
                if ((device.state & DeviceEvent::stateInUse) == 0)
                    free.emplace_back(device.address, device.connectionId);
        }
    }
    for (const auto& [address, connectionId] : free) useNowOrLater(address, connectionId);
}

// True tells the caller to use the device now, under the table it already holds. Otherwise a use
// is either held back here or not wanted. For a covered device the delay comes from the setting,
// then from a pending rebind after a kick, then from the attach pause, whichever is largest.
bool AutoUse::autoUseDecision(const ServerTable& held, ConnectionState& entry, const DeviceEvent& device) {
    const AutoUseRules rules =
        readAutoUseRules(settings, held.qualifiedName(entry), device.idProduct, device.idVendor, device.address);
    // A use that waits already is the one this announcement would start.
    const bool waits = useWaits(device.address, device.connectionId);
    if (rules.any()) {
        if (waits) return false;
        int delay = secondsSetting(settings, settingkeys::autoUseDelaySec, "0", 0, false);
        // The rebind entry is consumed only when the delay setting is 0. With a delay set, the
        // entry stays listed for a later announcement.
        if (delay == 0 && takeFirst(rebindAfterUnbindList, device.address, device.connectionId))
            delay = rebindDelaySeconds;
        // A device whose attach just failed would fail again at once: the
        // server would lend it and take it back over and over.
        delay = std::max(delay, attachPause(device.address, device.connectionId));
        if (delay == 0) return true;
        useLater(device.address, device.connectionId, delay);
        return false;
    }
    // A use the server queued while the device was busy.
    return takeFirst(useWhenFreeList, device.address, device.connectionId) && !waits;
}

// Someone else took the device, so a request the server queued for it is dropped.
void AutoUse::deviceInUse(uint32_t address, uint16_t connectionId) {
    takeFirst(useWhenFreeList, address, connectionId);
}

void AutoUse::kickedOff(uint32_t address, uint16_t connectionId) {
    // The next free announcement of this device then waits rebindDelaySeconds.
    rebindAfterUnbindList.push_back(qualifiedAddress(address, connectionId));
}

// The rule itself is left as it is. Only the pending work for the device ends: its slot, its
// failure count and its entries in both lists.
void AutoUse::releasedByHand(uint32_t address, uint16_t connectionId) {
    dropWaitingUse(address, connectionId);
    endFailures(useKey(address, connectionId), "is released by hand");
    const auto same = [&](const QualifiedAddressPayload& p) {
        return p.address == address && p.connectionId == connectionId;
    };
    useWhenFreeList.remove_if(same);
    rebindAfterUnbindList.remove_if(same);
}

void AutoUse::connectionClosed(uint16_t connectionId) {
    for (auto it = waitingUses.begin(); it != waitingUses.end();)
        it = static_cast<uint16_t>(it->first >> 32) == connectionId ? waitingUses.erase(it) : std::next(it);
    std::vector<uint64_t> closed;
    for (const auto& [key, count] : attachFailures)
        if (connectionOf(key) == connectionId) closed.push_back(key);
    for (const uint64_t key : closed) endFailures(key, "is given up with its connection");
    purgeConnection(useWhenFreeList, connectionId);
    purgeConnection(rebindAfterUnbindList, connectionId);
}

void AutoUse::attachFailed(uint32_t address, uint16_t connectionId, const wxString& why) {
    {
        // A use by hand that failed is not tried again by itself.
        ServerTable::Lock lock(table);
        if (!covered(address, connectionId)) return;
        // Pruning removes only devices no longer in the table, so the map can still grow past
        // maxDevices while all of them stay listed.
        if (attachFailures.size() >= ServerTable::maxDevices) {
            // Devices gone from the table make room.
            for (auto it = attachFailures.begin(); it != attachFailures.end();) {
                const auto id = static_cast<uint16_t>(connectionOf(it->first));
                ConnectionState* entry = table.findConnection(id);
                const bool listed = entry && entry->findDevice(addressOf(it->first), id) != nullptr;
                it = listed ? std::next(it) : attachFailures.erase(it);
            }
        }
    }
    // A device not yet recorded starts at 0 here, so its first failure counts 1. The count stops
    // at UINT_MAX instead of wrapping.
    unsigned& count = attachFailures[useKey(address, connectionId)];
    if (count < UINT_MAX) ++count;
    if (count == 1)
        wxLogWarning(
            "Connection %u: device %u cannot be attached (%s); its auto-use rule takes it again after a pause "
            "that grows to %d s, or when a port frees (further failures are counted, not logged)",
            static_cast<unsigned>(connectionId), address, why, longestAttachPauseSeconds);
}

void AutoUse::attached(uint32_t address, uint16_t connectionId) {
    endFailures(useKey(address, connectionId), "is attached");
}

// Drops the failure record of the key, if any. A summary is logged only when more than the first,
// already logged failure happened.
void AutoUse::endFailures(uint64_t key, const char* how) {
    const auto it = attachFailures.find(key);
    if (it == attachFailures.end()) return;
    // The first failure was logged; the count tells the rest.
    if (it->second > 1)
        wxLogMessage("Connection %u: device %u %s after %u failed attaches", connectionOf(key), addressOf(key), how,
                     it->second);
    attachFailures.erase(it);
}

// A freed port may let a failed attach succeed, so each held-back retry is made due at once with
// its slot's number. Failed devices without a slot wait for their next announcement.
void AutoUse::portFreed() {
    for (const auto& [key, count] : attachFailures) {
        const auto waiting = waitingUses.find(key);
        // Due now; the timer's event finds its number taken.
        if (waiting != waitingUses.end())
            queueDueUse(addressOf(key), static_cast<uint16_t>(connectionOf(key)), waiting->second);
    }
}

// The pause starts at firstAttachPauseSeconds and doubles with each failure after the first. Three
// failures give four times the first pause unless longestAttachPauseSeconds is smaller. The loop
// stops at the cap, so huge counts cannot overflow.
int AutoUse::attachPause(uint32_t address, uint16_t connectionId) const {
    const auto it = attachFailures.find(useKey(address, connectionId));
    if (it == attachFailures.end()) return 0;
    int pause = firstAttachPauseSeconds;
    for (unsigned n = 1; n < it->second && pause < longestAttachPauseSeconds; ++n) pause *= 2;
    return std::min(pause, longestAttachPauseSeconds);
}

unsigned AutoUse::failedAttaches(uint32_t address, uint16_t connectionId) const {
    const auto it = attachFailures.find(useKey(address, connectionId));
    return it == attachFailures.end() ? 0 : it->second;
}

void AutoUse::onBindQueued(wxThreadEvent& event) {
    QualifiedAddressPayload queued;
    // The server queued a use of a busy device; autoUseDecision takes the entry when the device is
    // announced free.
    if (bus::extract(event, queued, "onBindQueued")) useWhenFreeList.push_back(queued);
}

// "1" becomes "0", and anything else (absent, "0" or other text) becomes "1". The new value is
// written and returned.
wxString AutoUse::toggleConfigFlag(const wxString& key) {
    wxString value;
    const wxString next = settings.readString(key, value) && value == "1" ? "0" : "1";
    settings.writeString(key, next);
    return next;
}

void AutoUse::onToggleAutoUseAll(wxThreadEvent&) {
    // Switching off drops the uses no rule covers any more; switching on uses every free device on
    // every connection.
    if (toggleConfigFlag(configkeys::autoUseAll) != "1") {
        dropUncoveredUses();
        return;
    }
    useFreeDevices([](const ConnectionEvent&) { return true; });
}

void AutoUse::onToggleAutoUseHub(wxThreadEvent& event) {
    ToggleAutoUsePayload request;
    if (!bus::extract(event, request, "onToggleAutoUseHub")) return;
    const auto key = configkeys::autoUseServerKey(
        table.qualifiedServerName(request.serverName, request.serverSerial, request.serverInterfaceName));
    // Nothing happens when the server name makes no key, or when the key is already held by
    // another server's rule.
    if (!key || autoUseKeyTaken(settings, *key)) return;
    if (toggleConfigFlag(*key) != "1") {
        dropUncoveredUses();
        return;
    }
    useFreeDevices([&](const ConnectionEvent& info) {
        // Connections match by name or by serial, as the table qualifies servers, and also by
        // interface when it qualifies by interface.
        return (table.qualifiesByName() ? info.serverName == request.serverName
                                        : info.serverSerial == request.serverSerial) &&
               (!table.qualifiesByInterface() || info.interfaceName == request.serverInterfaceName);
    });
}

void AutoUse::toggleDeviceLevel(wxThreadEvent& event, Level level, const char* source) {
    ToggleAutoUsePayload request;
    if (!bus::extract(event, request, source)) return;
    const auto keys = configkeys::autoUseKeys(
        table.qualifiedServerName(request.serverName, request.serverSerial, request.serverInterfaceName),
        request.idProduct, request.idVendor, request.address);
    if (!keys) return;  // a server name that makes no key
    const wxString& own = level == Level::devicePort ? keys->devicePort
                          : level == Level::device   ? keys->device
                                                     : keys->port;
    // Another server's rule in the file under another spelling is left as it is.
    if (autoUseKeyTaken(settings, own)) return;
    // A use starts only when the rule was just turned on and the request reports the device free.
    if (toggleConfigFlag(own) == "1" && (request.state & DeviceEvent::stateInUse) == 0)
        useNowOrLater(request.address, request.connectionId);
    // The three levels exclude each other. Turning one on or off writes "0" to the other two,
    // except keys held by another server's rule.
    for (const wxString* other : {&keys->devicePort, &keys->device, &keys->port})
        if (other != &own && !autoUseKeyTaken(settings, *other)) settings.writeString(*other, "0");
    // Runs whether the rule went on or off, because clearing the other levels may leave some uses
    // uncovered.
    dropUncoveredUses();
}

void AutoUse::onToggleAutoUseDevicePort(wxThreadEvent& event) {
    toggleDeviceLevel(event, Level::devicePort, "onToggleAutoUseDevicePort");
}

void AutoUse::onToggleAutoUseDevice(wxThreadEvent& event) {
    toggleDeviceLevel(event, Level::device, "onToggleAutoUseDevice");
}

void AutoUse::onToggleAutoUsePort(wxThreadEvent& event) {
    toggleDeviceLevel(event, Level::port, "onToggleAutoUsePort");
}

// Builds the same payload a toggle from the device list carries, from the table's current record.
// A device not in the table posts nothing.
void AutoUse::postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId) {
    ServerTable::Lock lock(table);
    ConnectionState* entry = table.findConnection(connectionId);
    const DeviceEvent* device = entry ? entry->findDevice(address, connectionId) : nullptr;
    if (!device) return;
    ToggleAutoUsePayload p;
    p.serverSerial = device->serverSerial;
    p.serverName = entry->serverInfo.serverName;
    p.serverInterfaceName = entry->serverInfo.interfaceName;
    p.idProduct = device->idProduct;
    p.idVendor = device->idVendor;
    p.address = address;
    p.connectionId = connectionId;
    p.state = device->state;
    bus::post(eventId, p);
}

void AutoUse::onAutoUseDevicePortByAddress(wxThreadEvent& event) {
    QualifiedAddressPayload p;
    if (bus::extract(event, p, "onAutoUseDevicePortByAddress"))
        postToggleAutoUse(p.address, p.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void AutoUse::onAutoUseDeviceByAddress(wxThreadEvent& event) {
    QualifiedAddressPayload p;
    if (bus::extract(event, p, "onAutoUseDeviceByAddress"))
        postToggleAutoUse(p.address, p.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE);
}

void AutoUse::onAutoUsePortByAddress(wxThreadEvent& event) {
    QualifiedAddressPayload p;
    if (bus::extract(event, p, "onAutoUsePortByAddress"))
        postToggleAutoUse(p.address, p.connectionId, EVT_TOGGLE_AUTO_USE_PORT);
}

void AutoUse::onAutoUseHubByName(wxThreadEvent& event) {
    const wxString name = event.GetString();
    ServerTable::Lock lock(table);
    for (const auto& [id, entry] : table.entries()) {
        const ConnectionEvent& info = entry->serverInfo;
        // Only the first connection whose server name matches is toggled, even when several share
        // the name.
        if (info.serverName != name) continue;
        ToggleAutoUsePayload p;
        p.serverSerial = info.serverSerial;
        p.serverName = info.serverName;
        p.serverInterfaceName = info.interfaceName;
        bus::post(EVT_TOGGLE_AUTO_USE_HUB, p);
        return;
    }
}

void AutoUse::onClearAutoUse(wxThreadEvent& event) {
    ClearAutoUsePayload request;
    if (!bus::extract(event, request, "onClearAutoUse")) return;
    // Only the pattern "*" is acted on: it deletes the whole auto-use group, and then every
    // waiting use and failure record no rule covers is dropped.
    if (request.pattern != "*") return;
    settings.deleteGroup(settingkeys::autoShareGroup);
    dropUncoveredUses();
}
