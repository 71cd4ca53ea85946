// What follows a server's answer to a use request: the messages of a failed
// bind, switching off the rule behind a failed automatic use, its retry, and
// the saved device passwords (sent for a device that asks for one, kept once
// a bind with them succeeds, forgotten when refused twice in a row). Main
// thread only, so its lists need no lock of their own.
#pragma once

#include <wx/event.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>

#include "base/Settings.h"
#include "events/CommandPayloads.h"
#include "events/Subscription.h"
#include "state/AutoUse.h"
#include "state/DeviceUseHost.h"
#include "state/PasswordStore.h"
#include "state/ServerTable.h"

class BindResults {
public:
    // The clock, in milliseconds, times the password attempts.
    using Clock = std::function<int64_t()>;
    static int64_t wallClockMs();
    BindResults(Settings& settings, DeviceUseHost& host, ServerTable& table, AutoUse& autoUse,
                Clock clockMs = wallClockMs);
    BindResults(const BindResults&) = delete;
    BindResults& operator=(const BindResults&) = delete;

    // Binds (or unbinds) the handlers below on the event bus.
    void bindHandlers(wxEvtHandler* bus, bool bind);

    // A bind that failed (any result but lent).
    void handleBindAckFailed(const BindAckEvent& ack) EXCLUDES(table);
    // A password to keep once a bind with it succeeds; an empty one forgets
    // the device's saved password, and an empty one for address 0 on
    // connection 0 forgets them all.
    void onPresavedPassword(wxThreadEvent& event) EXCLUDES(table);
    // These two look the device up in `held`, the table, which the caller
    // holds.
    // The saved password that may go to the device's server; empty when none.
    wxString findPresavedPassword(ServerTable& held, uint32_t address, uint16_t connectionId) REQUIRES(held);
    // Saves the pending password of a device whose bind just succeeded.
    void storeConfirmedPassword(ServerTable& held, uint32_t address, uint16_t connectionId) REQUIRES(held);
    // How a saved password's use reaches the device: the use by hand's own
    // call, made with the table not held.
    using UseCall = std::function<void(uint16_t connectionId, uint32_t address, const wxString& password)>;
    void useThrough(UseCall call) { useWithPassword = std::move(call); }
    // The connection closed: its pending passwords go.
    void connectionClosed(uint16_t connectionId);

    // A saved password refused again within this time is forgotten.
    static constexpr int64_t passwordRetryWindowMs = 2000;

    // ---- for diagnostics and tests: what waits, read only ----
    // Passwords sent and not yet confirmed, oldest first.
    const std::list<AddressConnIdStringPayload>& pendingPasswords() const { return pendingPasswordList; }
    // How many saved passwords were sent and are remembered as sent.
    size_t passwordAttemptCount() const { return passwordAttemptList.size(); }

private:
    void requestDevicePassword(uint32_t address, uint16_t connectionId, bool wrongPassword) EXCLUDES(table);
    // Logs that the device needs a password, or that the one given is
    // wrong, and the command that gives it.
    void logPasswordAsked(uint32_t address, uint16_t connectionId, bool wrong) EXCLUDES(table);
    // Ties a saved pair without a server to the one that just accepted it.
    void adoptSavedPassword(ServerTable& held, uint32_t address, uint16_t connectionId) REQUIRES(held);
    // Whom a password confirmed on this connection belongs to (`info` is
    // the table's: called with the table held).
    wxString serverIdentity(const ConnectionEvent& info);
    // The saved passwords as a readable list; nothing when they cannot be read.
    std::optional<passwords::List> readSavedPasswords();
    // Writes the list protected; false (and logged) when it cannot be.
    bool writeSavedPasswords(const passwords::List& list);

    Settings& settings;
    DeviceUseHost& host;
    ServerTable& table;
    AutoUse& autoUse;
    Clock clockMs;
    // Passwords sent to a server and not yet confirmed by a successful bind.
    std::list<AddressConnIdStringPayload> pendingPasswordList;
    // Saved passwords sent, per device, with when.
    std::list<PasswordAttempt> passwordAttemptList;
    UseCall useWithPassword;
    bus::Subscription subscription;
};
