// The application's server and device table with the device-use handlers
// and reports that work on it. LocalApplication derives from it, so these
// stay members of the application object while living below it.
#pragma once

#include <wx/event.h>

#include <array>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>

#include "events/CommandPayloads.h"
#include "events/LinkPayloads.h"
#include "base/Application.h"
#include "base/Mutex.h"
#include "state/ConfigKeys.h"
#include "state/ConnectionState.h"
#include "base/DelayedPoster.h"
#include "state/PasswordStore.h"

class DeviceUse {
public:
    // `application`: configuration and connection facts for the reports.
    explicit DeviceUse(Application& application);
    virtual ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;

    // ---- server and device table ----
    void onConnectionState(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onDeviceEvent(wxThreadEvent& event) EXCLUDES(tableMutex);
    wxString findDeviceSerial(uint16_t connectionId, uint32_t address, uint16_t& idVendor, uint16_t& idProduct,
                              bool& found) EXCLUDES(tableMutex);
    void findDeviceParentHub(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                             std::array<uint8_t, 16>& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                             uint8_t& parentHubPort, bool& found) EXCLUDES(tableMutex);
    wxString qualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName) const;
    ConnectionState* findConnection(uint16_t connectionId) REQUIRES(tableMutex);
    // An entry's server as its hook keys name it; unset when its text makes
    // no key.
    std::optional<wxString> serverKeyPart(const ConnectionState& entry) const;

    // ---- using and releasing devices ----
    void onUseDevice(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onStopUsingDevice(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onStopUsingAll(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onStopUsingAllLocal(wxThreadEvent& event) EXCLUDES(tableMutex);
    void handleUnbindAck(wxThreadEvent& event) EXCLUDES(tableMutex);
    void handleBindAck(wxThreadEvent& event) EXCLUDES(tableMutex);
    void runAfterBindHooks(const BindAckEvent& ack) EXCLUDES(tableMutex);
    // A server's own request to use one of its devices: honoured only when a
    // local auto-use rule covers the device or the setting
    // "/General/AllowServerUseRequests" allows it; logged either way.
    bool serverMayUse(const QualifiedAddressPayload& request) EXCLUDES(tableMutex);
    // A serial port the kernel made for a used device: remembered for the
    // reports until the device is free or gone.
    void onOsDeviceBound(wxThreadEvent& event) EXCLUDES(tableMutex);
    // Runs a client hook's command line through the shell, waits for it and
    // logs what it returned.
    void executeClientHook(const wxString& key, const wxString& command);

    // ---- auto-use rules ----
    void onToggleAutoUseAll(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onToggleAutoUseHub(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onToggleAutoUseDevicePort(wxThreadEvent& event);
    void onToggleAutoUseDevice(wxThreadEvent& event);
    void onToggleAutoUsePort(wxThreadEvent& event);
    void onAutoUseDevicePortByAddress(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onAutoUseDeviceByAddress(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onAutoUsePortByAddress(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onAutoUseHubByName(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onClearAutoUse(wxThreadEvent& event);
    // Missing or any value but "1" becomes "1", "1" becomes "0"; the new value.
    wxString toggleConfigFlag(const wxString& key);
    // Posts `eventId` with the toggle payload of a device in the table.
    void postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId) EXCLUDES(tableMutex);
    // Holds a use of the device back `seconds`: at most one waits per
    // device, so while one waits this starts nothing (false).
    bool useLater(uint32_t address, uint16_t connectionId, int seconds);
    // Whether a held-back use of the device waits.
    bool useWaits(uint32_t address, uint16_t connectionId) const;
    // Gives up the held-back use of the device, if one waits.
    void dropWaitingUse(uint32_t address, uint16_t connectionId);
    // The held-back use numbered `number` is due: false when it was given
    // up (or replaced) meanwhile.
    bool takeWaitingUse(uint32_t address, uint16_t connectionId, int number);
    // Posts the device's waiting use after `seconds` (at once for 0 or less).
    virtual void startDelayedUse(uint32_t address, uint16_t connectionId, int seconds);
    // Drops the uses still waiting and refuses new ones: for shutdown.
    void stopDelayedUses() { delayedUses.stop(); }

    // ---- bind results and device passwords ----
    void handleBindAckFailed(const BindAckEvent& ack) EXCLUDES(tableMutex);
    void onBindQueued(wxThreadEvent& event);
    void onPresavedPassword(wxThreadEvent& event) EXCLUDES(tableMutex);
    wxString findPresavedPassword(uint32_t address, uint16_t connectionId) REQUIRES(tableMutex);
    // Where the key of the saved passwords is kept; empty when nowhere.
    virtual wxString passwordKeyFile() const { return wxString(); }
    // The SHA-256 of the connection's TLS peer certificate as hex; empty
    // without TLS or connection.
    virtual wxString peerCertificateFingerprint(uint16_t connectionId) {
        (void)connectionId;
        return wxString();
    }

    // Creates the client driver when there is none yet; true when one
    // exists afterwards.
    virtual bool ensureDriver() = 0;
    // Administrator mode or a daemon: devices that this client does not hold
    // may be released too.
    virtual bool mayReleaseAnyDevice() const = 0;

    // ---- reports for local commands ----
    wxString deviceListText() EXCLUDES(tableMutex);
    wxString serverInfoText(const wxString& serverName) EXCLUDES(tableMutex);
    // The client-state XML document: every server with its connection and
    // its devices (hubs left out), each device with the auto-use rule that
    // covers it.
    wxString clientStateXml() EXCLUDES(tableMutex);

    bool qualifyByName = false;
    bool qualifyByInterface = false;

    // Servers and devices; taken before the connection manager's lock and
    // before the configuration lock. Client hooks run while it is held.
    Mutex tableMutex;
    std::unordered_map<uint16_t, std::unique_ptr<ConnectionState>> connections GUARDED_BY(tableMutex);
    // Work lists of the device-use handlers; main thread only.
    std::list<AddressConnIdStringPayload> pendingPasswordList;
    std::list<QualifiedAddressPayload> useWhenFreeList;
    std::list<QualifiedAddressPayload> rebindAfterUnbindList;
    std::list<PasswordAttempt> passwordAttemptList;
    // The held-back use of each device that has one, by (connection,
    // address), with the number its event carries; main thread only.
    std::map<uint64_t, int> waitingUses;
    // Grace before a device this client was pushed off is taken again.
    static constexpr int rebindDelaySeconds = 3;
    // A saved password refused again within this time is forgotten.
    static constexpr int64_t passwordRetryWindowMs = 2000;

protected:
    // Decides whether a device that just turned up free is used at once.
    void autoUseDecision(ConnectionState& entry, const DeviceEvent& device) REQUIRES(tableMutex);

private:
    // The qualified name of an entry's server.
    wxString qualifiedName(const ConnectionState& entry) const;
    // A setting of whole seconds: its leading digits; `fallback` when there
    // are none (or they give 0 and `zeroIsFallback`).
    int secondsSetting(const char* key, const char* def, int fallback, bool zeroIsFallback);
    // Posts a use at once, or later when "/General/AutoUseDelaySec" says so.
    void useNowOrLater(uint32_t address, uint16_t connectionId);
    // Whom a password confirmed on this connection belongs to.
    wxString serverIdentity(const ConnectionEvent& info) REQUIRES(tableMutex);
    // The saved passwords as a readable list; nothing when they cannot be read.
    std::optional<passwords::List> readSavedPasswords();
    // Writes the list protected; false (and logged) when it cannot be.
    bool writeSavedPasswords(const passwords::List& list);
    void requestDevicePassword(uint32_t address, uint16_t connectionId, bool wrongPassword) EXCLUDES(tableMutex);
    // Saves the pending password of a device whose bind just succeeded.
    void storeConfirmedPassword(uint32_t address, uint16_t connectionId) REQUIRES(tableMutex);
    // Ties a saved pair without a server to the one that just accepted it.
    void adoptSavedPassword(uint32_t address, uint16_t connectionId) REQUIRES(tableMutex);
    // Runs the hooks of `hook` for `device` whose keys exist, most specific
    // first: every one of them, or only the first.
    enum class HookChain { every, first };
    void runClientHooks(configkeys::Hook hook, HookChain chain, const ConnectionState& entry,
                        const DeviceEvent& device) REQUIRES(tableMutex);
    // Whether a selector text of STOP USING ALL names this entry's server.
    static bool selects(const wxString& selector, const ConnectionEvent& server);

    Application& application;
    DelayedPoster delayedUses;
    int lastWaitNumber = 0;
};

// Address text of `device` of `entry`: "host.address" when the server's host
// name names this entry alone and survives the trip through a command, else
// the numeric form, so that a command given this text finds the same device.
wxString deviceAddressText(DeviceUse& table, const ConnectionState& entry, const DeviceEvent& device)
    REQUIRES(table.tableMutex);

// Numeric text of the address of the client that uses a device: IPv4 when
// its four bytes are not all zero, else IPv6; empty when unconvertible.
wxString boundClientAddressText(const std::array<uint8_t, 4>& ip4, const std::array<uint8_t, 16>& ip6);
