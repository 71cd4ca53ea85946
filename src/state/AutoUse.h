// Auto-use: the rules that let the client take devices by itself when they
// are announced free, the switches that turn them on and off, the uses held
// back for later (one per device at most), the uses a server queued until
// the device is free, and the devices this client was pushed off. Main
// thread only, so its lists need no lock of their own.
#pragma once

#include <wx/event.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "base/DelayedPoster.h"
#include "base/Settings.h"
#include "events/CommandPayloads.h"
#include "events/Subscription.h"
#include "state/ServerTable.h"

class AutoUse {
public:
    AutoUse(Settings& settings, ServerTable& table);
    AutoUse(const AutoUse&) = delete;
    AutoUse& operator=(const AutoUse&) = delete;

    // Binds (or unbinds) the handlers below on the event bus.
    void bindHandlers(wxEvtHandler* bus, bool bind);

    // ---- switching rules ----
    void onToggleAutoUseAll(wxThreadEvent& event) EXCLUDES(table);
    void onToggleAutoUseHub(wxThreadEvent& event) EXCLUDES(table);
    void onToggleAutoUseDevicePort(wxThreadEvent& event);
    void onToggleAutoUseDevice(wxThreadEvent& event);
    void onToggleAutoUsePort(wxThreadEvent& event);
    void onAutoUseDevicePortByAddress(wxThreadEvent& event) EXCLUDES(table);
    void onAutoUseDeviceByAddress(wxThreadEvent& event) EXCLUDES(table);
    void onAutoUsePortByAddress(wxThreadEvent& event) EXCLUDES(table);
    void onAutoUseHubByName(wxThreadEvent& event) EXCLUDES(table);
    void onClearAutoUse(wxThreadEvent& event);
    // The server queued a use because the device is busy: it is used once
    // the device is announced free.
    void onBindQueued(wxThreadEvent& event);
    // Missing or any value but "1" becomes "1", "1" becomes "0"; the new value.
    wxString toggleConfigFlag(const wxString& key);
    // Posts `eventId` with the toggle payload of a device in the table.
    void postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId) EXCLUDES(table);

    // ---- what the table's upkeep and the use handlers tell it ----
    // Decides whether a device that just turned up free is used at once:
    // true when the caller is to use it once it lets go of `held`, the
    // table, which it holds.
    bool autoUseDecision(const ServerTable& held, ConnectionState& entry, const DeviceEvent& device) REQUIRES(held);
    // How a rule's use reaches the device now: the use by hand's own call,
    // with its checks and hooks, made with the table not held.
    using UseCall = std::function<void(uint16_t connectionId, uint32_t address)>;
    void useThrough(UseCall call) { useNow = std::move(call); }
    // The device is announced in use: one use queued for it is given up.
    void deviceInUse(uint32_t address, uint16_t connectionId);
    // The server took the device from this client: it is taken again once
    // it is free, when a rule covers it.
    void kickedOff(uint32_t address, uint16_t connectionId);
    // Released by hand: what was still to come for the device is given up.
    void releasedByHand(uint32_t address, uint16_t connectionId);
    // The connection closed: nothing of it waits any more.
    void connectionClosed(uint16_t connectionId);

    // ---- attaches that fail under a rule ----
    // The driver could not attach the device, whatever the cause. When a
    // rule covers it, the rule takes it again only after a pause that grows
    // with each failure in a row, or when a port frees; the first failure is
    // logged, the others are counted. The run outlasts the device's going
    // and coming back: a server cannot restart it that way.
    void attachFailed(uint32_t address, uint16_t connectionId, const wxString& why) EXCLUDES(table);
    // The device is attached: its failures in a row end.
    void attached(uint32_t address, uint16_t connectionId);
    // A device of this client was detached: the devices whose attaches
    // failed and whose next use waits try again now.
    void portFreed();
    // The pause before the next automatic use of the device: 0 when its
    // last attach did not fail.
    int attachPause(uint32_t address, uint16_t connectionId) const;
    // Failed attaches of the device in a row.
    unsigned failedAttaches(uint32_t address, uint16_t connectionId) const;

    // ---- held-back uses ----
    // Holds a use of the device back `seconds`: at most one waits per
    // device, so while one waits this starts nothing (false).
    bool useLater(uint32_t address, uint16_t connectionId, int seconds);
    // Whether a held-back use of the device waits.
    bool useWaits(uint32_t address, uint16_t connectionId) const;
    // Gives up the held-back use of the device, if one waits.
    void dropWaitingUse(uint32_t address, uint16_t connectionId);
    // The held-back use numbered `number` is due: false when it was given
    // up (or replaced) meanwhile, or when no rule covers the device any more.
    bool takeWaitingUse(uint32_t address, uint16_t connectionId, int number) EXCLUDES(table);
    // Drops the uses still waiting and refuses new ones: for shutdown.
    void stopDelayedUses() { delayedUses.stop(); }
    // Where held-back uses go instead of the timer (tests note them there);
    // unset: the timer.
    using DelayedUseSink = std::function<void(uint32_t address, uint16_t connectionId, int seconds)>;
    void divertDelayedUses(DelayedUseSink sink) { delayedUseSink = std::move(sink); }

    // ---- for diagnostics and tests: what waits, read only ----
    // The uses the server queued, oldest first.
    const std::list<QualifiedAddressPayload>& queuedUses() const { return useWhenFreeList; }
    // The devices this client was pushed off, oldest first.
    const std::list<QualifiedAddressPayload>& kickedOffDevices() const { return rebindAfterUnbindList; }
    // How many held-back uses wait.
    size_t waitingUseCount() const { return waitingUses.size(); }
    // The number the device's held-back use carries; 0 when none waits.
    int waitingUseNumber(uint32_t address, uint16_t connectionId) const;

private:
    // Posts the device's waiting use after `seconds` (at once for 0 or less).
    void startDelayedUse(uint32_t address, uint16_t connectionId, int seconds);
    // Whether a rule covers the device; false when the table no longer has it.
    bool covered(uint32_t address, uint16_t connectionId) REQUIRES(table);
    // A rule went off or was cleared: held-back uses that no rule covers any
    // more are given up (every one of them was started by a rule).
    void dropUncoveredUses() EXCLUDES(table);
    // Uses the device at once, or later when "/General/AutoUseDelaySec" or
    // the pause after failed attaches says so.
    void useNowOrLater(uint32_t address, uint16_t connectionId) EXCLUDES(table);
    // Each free device of the servers `pick` selects, as useNowOrLater does.
    void useFreeDevices(const std::function<bool(const ConnectionEvent&)>& pick) EXCLUDES(table);
    // Ends the device's run of failed attaches, with its count when there
    // was more than the one logged.
    void endFailures(uint64_t key, const char* how);
    // One of the three device-level rules: switched on its own, the other
    // two of the device are switched off, so one rule of these decides.
    enum class Level { devicePort, device, port };
    void toggleDeviceLevel(wxThreadEvent& event, Level level, const char* source);

    Settings& settings;
    ServerTable& table;
    // Uses the server queued while the device was busy.
    std::list<QualifiedAddressPayload> useWhenFreeList;
    // Devices this client was pushed off.
    std::list<QualifiedAddressPayload> rebindAfterUnbindList;
    // The held-back use of each device that has one, by (connection,
    // address), with the number its event carries.
    std::map<uint64_t, int> waitingUses;
    int lastWaitNumber = 0;
    // Failed attaches in a row, by (connection, address), of the devices a
    // rule covers; as many as the table holds devices at most, since those
    // of devices gone from it make room.
    std::map<uint64_t, unsigned> attachFailures;
    DelayedPoster delayedUses;
    DelayedUseSink delayedUseSink;
    UseCall useNow;
    bus::Subscription subscription;
};

// A setting of whole seconds: its leading digits (a day at most); `fallback`
// when there are none (or they give 0 and `zeroIsFallback`).
int secondsSetting(Settings& settings, const char* key, const char* def, int fallback, bool zeroIsFallback);

// Grace before a device this client was pushed off is taken again.
constexpr int rebindDelaySeconds = 3;
// The pause before a device whose attach failed is taken again: it doubles
// with each failure in a row, up to the longest.
constexpr int firstAttachPauseSeconds = 2;
constexpr int longestAttachPauseSeconds = 64;
