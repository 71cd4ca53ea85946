// The application's server and device table with the device-use handlers
// and reports that work on it. LocalApplication derives from it, so these
// stay members of the application object while living below it.
#pragma once

#include <wx/event.h>

#include <array>
#include <list>
#include <memory>
#include <unordered_map>

#include "base/Application.h"
#include "base/Mutex.h"
#include "state/ConfigKeys.h"
#include "state/ConnectionState.h"

class DeviceUse {
public:
    // `application`: configuration and connection facts for the reports.
    explicit DeviceUse(Application& application) : application(application) {}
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

    // ---- using and releasing devices ----
    void onUseDevice(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onStopUsingDevice(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onStopUsingAll(wxThreadEvent& event) EXCLUDES(tableMutex);
    void onStopUsingAllLocal(wxThreadEvent& event) EXCLUDES(tableMutex);
    void handleUnbindAck(wxThreadEvent& event) EXCLUDES(tableMutex);
    void handleBindAck(wxThreadEvent& event) EXCLUDES(tableMutex);
    void runAfterBindHooks(const BindAckEvent& ack) EXCLUDES(tableMutex);
    // A serial port the kernel made for a used device: remembered for the
    // reports until the device is free or gone.
    void onOsDeviceBound(wxThreadEvent& event) EXCLUDES(tableMutex);
    // Runs a client hook's command line through the shell, waits for it and
    // logs what it returned.
    void executeClientHook(const wxString& key, const wxString& command);

    // Creates the client driver when there is none yet; true when one
    // exists afterwards.
    virtual bool ensureDriver() = 0;
    // Administrator mode or a daemon: devices that this client does not hold
    // may be released too.
    virtual bool mayReleaseAnyDevice() const = 0;

    // ---- reports for local commands ----
    wxString deviceListText() EXCLUDES(tableMutex);
    wxString serverInfoText(const wxString& serverName) EXCLUDES(tableMutex);
    // The client-state XML document; empty until the client-state report exists.
    wxString clientStateXml() { return wxString(); }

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

protected:
    // Decides whether a device that just turned up free is used at once.
    void autoUseDecision(ConnectionState& entry, const DeviceEvent& device) REQUIRES(tableMutex);

private:
    // The qualified name of an entry's server.
    wxString qualifiedName(const ConnectionState& entry) const;
    // Runs the hooks of `hook` for `device` whose keys exist, most specific
    // first: every one of them, or only the first.
    enum class HookChain { every, first };
    void runClientHooks(configkeys::Hook hook, HookChain chain, const ConnectionState& entry,
                        const DeviceEvent& device) REQUIRES(tableMutex);
    // Whether a selector text of STOP USING ALL names this entry's server.
    static bool selects(const wxString& selector, const ConnectionEvent& server);

    Application& application;
};

// Address text of `device` of `entry`: "host.address" when the server's host
// name names this entry alone and survives the trip through a command, else
// the numeric form, so that a command given this text finds the same device.
wxString deviceAddressText(DeviceUse& table, const ConnectionState& entry, const DeviceEvent& device)
    REQUIRES(table.tableMutex);

// Numeric text of the address of the client that uses a device: IPv4 when
// its four bytes are not all zero, else IPv6; empty when unconvertible.
wxString boundClientAddressText(const std::array<uint8_t, 4>& ip4, const std::array<uint8_t, 16>& ip6);
