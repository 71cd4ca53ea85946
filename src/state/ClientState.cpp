// The client-state XML document of the local command GET CLIENT STATE.

#include <wx/string.h>

#include <optional>
#include <string>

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
// exactly "1"; the keys of a refused server text read as not set. The rules
// for every device and for every device of the server are read once for
// the whole document, and once per server: `broadest` holds the one of
// them that is on, if any.
const char* autoUseText(Settings& settings, const char* broadest, const wxString& serverText,
                        const DeviceEvent& device) {
    if (broadest) return broadest;
    const auto keys = configkeys::autoUseKeys(serverText, device.idProduct, device.idVendor, device.address);
    if (!keys) return "not-set";
    if (autoUseRuleOn(settings, keys->devicePort)) return "devicePort";
    if (autoUseRuleOn(settings, keys->device)) return "device";
    if (autoUseRuleOn(settings, keys->port)) return "port";
    return "not-set";
}

// Writes the document straight into the reply bytes: what the printer
// writes is already the UTF-8 the reply is sent as, so the document of a
// full table (megabytes) is made once and handed on without a conversion.
// The text is the caller's, so that it is returned without a copy.
class TextPrinter : public tinyxml2::XMLPrinter {
public:
    TextPrinter(std::string& text, size_t expected) : text(text) { text.reserve(expected); }

protected:
    void Write(const char* data, size_t size) override { text.append(data, size); }
    void Putc(char ch) override { text.push_back(ch); }
    void PrintSpace(int depth) override { text.append(static_cast<size_t>(depth) * 4, ' '); }

private:
    std::string& text;
};

}  // namespace

std::string Reports::clientStateXml() {
    // Written as it is walked, without a document tree in between: the
    // document grows with what the table holds (at most
    // ServerTable::maxDevices devices), and every local request and server
    // event waits on the main thread while it is written.
    const bool all = autoUseRuleOn(settings, configkeys::autoUseAll);
    ServerTable::Lock lock(table);
    // About a kilobyte per device.
    std::string text;
    TextPrinter out(text, table.deviceCount() * 1024 + 4096);  // entities processed
    out.OpenElement("state");

    for (const auto& [id, entry] : table.entries()) {
        const ConnectionEvent& info = entry->serverInfo;
        out.OpenElement("server");

        info.openStateElement(out);
        out.PushAttribute("ip", xmlText(facts.getConnectionIpAsString(info.connectionId)).c_str());
        out.CloseElement();

        const wxString serverText = table.qualifiedName(*entry);
        const char* broadest = nullptr;
        if (all) {
            broadest = "all";
        } else if (!entry->devices.empty()) {
            const std::optional<wxString> serverKey = configkeys::autoUseServerKey(serverText);
            if (serverKey && autoUseRuleOn(settings, *serverKey)) broadest = "server";
        }
        for (const DeviceEvent& device : entry->devices) {
            if (device.firstInterfaceClass == hubInterfaceClass) continue;
            device.openStateElement(out);
            const auto port = entry->comPortNames.find(device.address);
            if (port != entry->comPortNames.end()) out.PushAttribute("comPortName", xmlText(port->second).c_str());
            out.PushAttribute("autoUse", autoUseText(settings, broadest, serverText, device));
            out.CloseElement();
        }
        out.CloseElement();
    }
    out.CloseElement();
    return text;
}
