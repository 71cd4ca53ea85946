// Human-readable reports written from the server and device table for the
// local commands LIST and SERVER INFO.
#include <wx/strconv.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/LocalTime.h"
#include "base/LogText.h"
#include "base/ServerAddress.h"
#include "events/LinkPayloads.h"
#include "os/Net.h"
#include "state/AutoUseRules.h"
#include "state/ConfigKeys.h"
#include "state/Reports.h"

namespace {

// An empty clientId means the device is free, so nothing is shown. This client's own use comes
// first, then hideClientInfo hides who the user is; otherwise the client id, with control
// characters escaped, is shown with its address.
wxString inUseText(const DeviceEvent& device) {
    if (device.clientId.empty()) return wxString();
    if (boundByThisClient(device)) return "(In-use by you)";
    if (device.hideClientInfo) return "(In-use by someone)";
    return "(In-use by:" + logtext::escapedControls(device.clientId) + " at " +
           boundClientAddressText(device.boundConnectionIp, device.boundConnectionIp6) + ")";
}

}  // namespace

// Keeps references only: settings, facts and table must outlive the Reports.
Reports::Reports(Settings& settings, ClientFacts& facts, ServerTable& table)
    : settings(settings), facts(facts), table(table) {}

// Holds the table lock for the whole walk, so each server line and its device lines come from one
// state. A "*" after a server marks an auto-use rule for the whole server; a name that gives no
// key gets none. The host name is shown when known, else the host.
wxString Reports::deviceListText() {
    ServerTable::Lock lock(table);
    wxString text;
    for (const auto& [id, entry] : table.entries()) {
        const ConnectionEvent& info = entry->serverInfo;
        const wxString serverText = table.qualifiedServerName(info.serverName, info.serverSerial, info.interfaceName);
        const std::optional<wxString> serverKey = configkeys::autoUseServerKey(serverText);
        const bool serverRule = serverKey && autoUseRuleOn(settings, *serverKey);
        text += logtext::escapedControls(info.serverName) + " (" +
                logtext::escapedControls(info.hostname.empty() ? info.host : info.hostname) +
                wxString::Format(":%d) ", static_cast<int>(info.port)) + (serverRule ? "*" : "") + "\n";

        for (const DeviceEvent& device : entry->devices) {
            if (device.firstInterfaceClass == 9) continue;  // hubs are not offered for use
            // All five rules are read in this order, none skipped (those of
            // a server whose name makes no key are off).
            const bool marked =
                readAutoUseRules(settings, serverText, device.idProduct, device.idVendor, device.address).any();

            // The port list comes as onOsDeviceBound stores it, e.g. "(COM3,COM4) " for a device
            // with two serial functions. The nickname is shown in place of the product name when
            // set.
            wxString portPrefix;
            const auto serialPort = entry->comPortNames.find(device.address);
            if (serialPort != entry->comPortNames.end()) portPrefix = "(" + serialPort->second + ") ";

            text += wxString("  ") + (marked ? "*" : " ") + "--> " + portPrefix +
                    logtext::escapedControls(device.nickname.empty() ? device.product : device.nickname) + " (" +
                    deviceAddressText(table, *entry, device) + ") " + inUseText(device) + "\n";
        }
    }
    return text;
}

// Takes the first entry, in the table's order, whose server name matches exactly; the empty text
// means no such server.
wxString Reports::serverInfoText(const wxString& serverName) {
    ServerTable::Lock lock(table);
    const ConnectionState* found = nullptr;
    for (const auto& [id, entry] : table.entries()) {
        if (entry->serverInfo.serverName == serverName) {
            found = entry.get();
            break;
        }
    }
    if (!found) return wxString();
    const ConnectionEvent& info = found->serverInfo;

    wxString text = "NAME: " + logtext::escapedControls(info.serverName) + "\n";
    text += wxString::Format("VERSION: %d.%d.%d\n", static_cast<int>(info.serverMajor),
                             static_cast<int>(info.serverMinor), static_cast<int>(info.serverRevision));
    // 1 and 4 are named; any other state is shown as logged in.
    const char* state = info.state == 1 ? "Connected" : info.state == 4 ? "Connecting" : "Logged in";
    text += wxString("STATE: ") + state + (info.error ? " (error)" : "") + "\n";
    // Both look the connection up under the connection manager's lock,
    // which nests inside the table's.
    text += "ADDRESS: " + logtext::escapedControls(info.host);
    if (info.secure) text += " (" + logtext::escapedControls(facts.getTlsPeerInfoString(info.connectionId)) + ")";
    text += " (" + facts.getConnectionIpAsString(info.connectionId) + ")\n";
    text += wxString::Format("PORT: %d\n", static_cast<int>(info.port));
    text += "CONNECTED FOR: ";
    // Before the connection is up (connectedTime 0) both this line and the serial number stay
    // blank; otherwise the seconds since then are shown.
    if (info.connectedTime != 0)
        text += wxString::Format("%lld sec", static_cast<long long>(localTimeSeconds() - info.connectedTime));
    text += "\n";
    text += wxString::Format("CONNECTION ID: %u\n", static_cast<unsigned>(info.connectionId));
    text += "INTERFACE: " + logtext::escapedControls(info.interfaceName) + "\n";
    text +=
        "SERIAL NUMBER: " + (info.connectedTime != 0 ? logtext::escapedControls(info.serverSerial) : wxString()) + "\n";
    // Three cases: not available, available but not enabled, or enabled, shown as the ID and PIN
    // in base58 joined by "-".
    if (!info.tetherlyAvailable) {
        text += "TETHERLY: not available\n";
    } else if (info.tetherlyEnabled) {
        text += "TETHERLY: " + base58Text(info.tetherlyId.data(), info.tetherlyId.size()) + "-" +
                base58Text(info.tetherlyPin.data(), info.tetherlyPin.size()) + "\n";
    } else {
        text += "TETHERLY: not enabled\n";
    }
    return text;
}

// Example: a unique host name "lab" and address 7 give "lab.7". When the name is not usable,
// connection 3 and address 7 give 3<<32 + 7 = 12884901895.
wxString deviceAddressText(const ServerTable& table, const ConnectionState& entry, const DeviceEvent& device) {
    const wxString& host = entry.serverInfo.hostname;
    // The parser picks the first entry with this host name and splits the
    // argument list at commas; the text goes out in the narrow encoding. A
    // name with a control character could not be shown as it is, and its
    // escaped form would name no entry.
    bool usable = !host.empty() && host.Find(',') == wxNOT_FOUND && logtext::escapedControls(host) == host;
    // A second entry with the same host name would make the name point to the first one, so the
    // numeric form is used.
    if (usable) {
        for (const auto& [id, other] : table.entries()) {
            if (other.get() != &entry && other->serverInfo.hostname == host) {
                usable = false;
                break;
            }
        }
    }
    if (usable) {
        // A name that does not convert, or converts to more than 255 bytes, falls back to the
        // numeric form.
        const wxCharBuffer narrow = host.mb_str(wxConvLibc);
        usable = narrow.length() > 0 && narrow.length() <= 255;
    }
    if (usable) return host + wxString::Format(".%u", device.address);
    const unsigned long long qualified = (static_cast<unsigned long long>(device.connectionId) << 32) + device.address;
    return wxString::Format("%llu", qualified);
}

wxString boundClientAddressText(const std::array<uint8_t, 4>& ip4, const std::array<uint8_t, 16>& ip6) {
    // Any non-zero byte selects IPv4; all zeros means the IPv6 bytes are formatted instead.
    const bool hasIp4 = std::any_of(ip4.begin(), ip4.end(), [](uint8_t b) { return b != 0; });
    const std::string text = hasIp4 ? os::addressText(ip4.data(), 4) : os::addressText(ip6.data(), 16);
    return wxString::FromAscii(text.c_str());
}
