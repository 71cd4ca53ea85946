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
