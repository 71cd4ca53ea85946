// The client-state XML document of the local command GET CLIENT STATE.

#include <wx/string.h>

#include <optional>

#include <tinyxml2.h>

#include "events/LinkPayloads.h"
#include "events/StateXml.h"
#include "state/AutoUseRules.h"
#include "state/ConfigKeys.h"
#include "state/Reports.h"

namespace {

constexpr uint8_t hubInterfaceClass = 9;

// Which rule covers a device: the broadest one that is on, the three
// device-level rules most specific first. A rule is on only when stored as
// exactly "1"; the keys of a refused server text read as not set. `all`:
// the rule for every device, read once for the whole document.
const char* autoUseText(Settings& settings, bool all, const wxString& serverText, const DeviceEvent& device) {
    if (all) return "all";
    const AutoUseRules rules =
        readAutoUseRules(settings, serverText, device.idProduct, device.idVendor, device.address);
    if (rules.server) return "server";
    if (rules.devicePort) return "devicePort";
    if (rules.device) return "device";
    if (rules.port) return "port";
    return "not-set";
}

}  // namespace

wxString Reports::clientStateXml() {
    tinyxml2::XMLDocument doc;  // entities processed
    tinyxml2::XMLElement* root = doc.NewElement("state");
    doc.InsertEndChild(root);

    // One walk of the table, which holds at most ServerTable::maxDevices
    // devices: the document grows with what the table holds, and so does
    // the time it takes.
    const bool all = autoUseRuleOn(settings, configkeys::autoUseAll);
    ServerTable::Lock lock(table);
    for (const auto& [id, entry] : table.entries()) {
        const ConnectionEvent& info = entry->serverInfo;
        tinyxml2::XMLElement* server = doc.NewElement("server");
        root->InsertEndChild(server);

        tinyxml2::XMLElement* connection = info.newStateElement(doc);
        connection->SetAttribute("ip", xmlText(facts.getConnectionIpAsString(info.connectionId)).c_str());
        server->InsertEndChild(connection);

        const wxString serverText = table.qualifiedName(*entry);
        for (const DeviceEvent& device : entry->devices) {
            if (device.firstInterfaceClass == hubInterfaceClass) continue;
            tinyxml2::XMLElement* element = device.newStateElement(doc);
            const auto port = entry->comPortNames.find(device.address);
            if (port != entry->comPortNames.end()) element->SetAttribute("comPortName", xmlText(port->second).c_str());
            element->SetAttribute("autoUse", autoUseText(settings, all, serverText, device));
            server->InsertEndChild(element);
        }
    }

    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return wxString::FromUTF8(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}
