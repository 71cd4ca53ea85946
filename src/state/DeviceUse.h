// Device use: the main-thread handlers every use and release passes through
// before it reaches a connection, the client hooks that run around binds and
// unbinds, and the upkeep of the server and device table from connection and
// device events, which hands free devices to auto-use.
#pragma once

#include <wx/event.h>

#include <cstdint>

#include "base/Settings.h"
#include "events/CommandPayloads.h"
#include "events/LinkPayloads.h"
#include "events/Subscription.h"
#include "state/AutoUse.h"
#include "state/BindResults.h"
#include "state/ConfigKeys.h"
#include "state/DeviceUseHost.h"
#include "state/ServerTable.h"
#include "state/UseRecords.h"

class DeviceUse {
public:
    DeviceUse(Settings& settings, DeviceUseHost& host, ServerTable& table, AutoUse& autoUse, BindResults& bindResults,
              UseRecords& records);
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;

    // Binds (or unbinds) the handlers below on the event bus.
    void bindHandlers(wxEvtHandler* bus, bool bind);

    // ---- keeping the table current ----
    void onConnectionState(wxThreadEvent& event) EXCLUDES(table);
    void onDeviceEvent(wxThreadEvent& event) EXCLUDES(table);
    // A serial port the kernel made for a used device: remembered for the
    // reports until the device is free or gone.
    void onOsDeviceBound(wxThreadEvent& event) EXCLUDES(table);

    // ---- using and releasing devices ----
    void onUseDevice(wxThreadEvent& event) EXCLUDES(table);
    // Uses the device, unless the driver cannot start or the table does not
    // know it: `reply`, when set, learns how the use ends (see
    // UseRecords::use), at once when it does not go. A use with a password
    // runs no before-bind hooks: the use before it ran them.
    void use(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply, const wxString* password = nullptr)
        EXCLUDES(table);
    void onStopUsingDevice(wxThreadEvent& event) EXCLUDES(table);
    // Releases the device, when this client uses it or may release any:
    // `reply`, when set, learns how the release ends (see UseRecords::stop),
    // at once when it does not go.
    void stop(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply) EXCLUDES(table);
    void onStopUsingAll(wxThreadEvent& event) EXCLUDES(table);
    // Whether a selector text of STOP USING ALL names this entry's server
    // (the empty text names every server).
    static bool selects(const wxString& selector, const ConnectionEvent& server);
    void onStopUsingAllLocal(wxThreadEvent& event) EXCLUDES(table);
    void handleUnbindAck(wxThreadEvent& event) EXCLUDES(table);
    void handleBindAck(wxThreadEvent& event) EXCLUDES(table);
    void runAfterBindHooks(const BindAckEvent& ack) EXCLUDES(table);
    // A server's own request to use one of its devices: honoured only when a
    // local auto-use rule covers the device or the setting
    // "/General/AllowServerUseRequests" allows it; logged either way.
    bool serverMayUse(const QualifiedAddressPayload& request) EXCLUDES(table);
    // Runs a client hook's command line through the shell, waits for it and
    // logs what it returned.
    void executeClientHook(const wxString& key, const wxString& command);

private:
    // Takes a device announcement into the table; true when a rule or a use
    // the server queued wants the device used now.
    bool updateTable(const DeviceEvent& device) EXCLUDES(table);
    // Runs the hooks of `hook` for `device` whose keys exist, most specific
    // first: every one of them, or only the first.
    enum class HookChain { every, first };
    void runClientHooks(configkeys::Hook hook, HookChain chain, const ConnectionState& entry, const DeviceEvent& device)
        REQUIRES(table);
    // Whether this client's record says it holds the device.
    bool holds(uint16_t connectionId, uint32_t address) const;

    Settings& settings;
    DeviceUseHost& host;
    ServerTable& table;
    AutoUse& autoUse;
    BindResults& bindResults;
    // Which devices this client asks for or holds.
    UseRecords& records;
    bus::Subscription subscription;
};
