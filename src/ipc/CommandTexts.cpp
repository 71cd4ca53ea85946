// Texts that the local command interpreter builds itself.
#include "ipc/CommandTexts.h"
#include "base/SettingKeys.h"

#include <wx/app.h>
#include <wx/strconv.h>

#include <algorithm>
#include <optional>

#include "base/LogText.h"
#include "base/Product.h"
#include "events/LinkPayloads.h"
#include "state/ConfigKeys.h"
#include "state/ConnectionState.h"
#include "state/Reports.h"

namespace {

// The four switchable settings HELP and LIST report.
struct Switches {
    bool autoFind;
    bool autoUseAll;
    bool reverseLookup;
    bool sslReverseLookup;
};

// Reads the stored values afresh on each call, so every HELP or LIST reply reflects the settings
// at that moment. The host's autoFindDefault() is passed as the default for auto-find, while both
// lookup switches are given false.
Switches readSwitches(CommandHost& app) {
    Switches s;
    Settings& config = app.settings();
    s.autoFind = config.readBool(settingkeys::autoFind, app.autoFindDefault());
    // As the device marks read it: on only when stored as "1".
    s.autoUseAll = config.readString(configkeys::autoUseAll, wxString()) == "1";
    s.reverseLookup = config.readBool(settingkeys::reverseLookup, false);
    s.sslReverseLookup = config.readBool(settingkeys::sslReverseLookup, false);
    return s;
}

// Shared by HELP and LIST, so both spell a setting as "on" or "off".
const char* onOff(bool on) { return on ? "on" : "off"; }

// Which setting a HELP description names the next action of.
enum class Toggle { None, AutoUseAll, AutoFind, Reverse, SslReverse };

// One HELP item: the description, then the command on an indented line below it. quoted wraps the
// command in double quotes. A toggle other than None makes describe fill the description's %s.
struct HelpEntry {
    const char* description;
    const char* command;
    bool quoted;
    Toggle toggle;
};

// Printed in this order. Only entries with a toggle are passed through Format, so a %s in an entry
// whose toggle is None would print literally. GET CLIENT STATE is the one command shown without
// quotes.
const HelpEntry helpEntries[] = {
    {"List devices", "LIST", true, Toggle::None},
    {"Get the detailed full client state as an XML Document", "GET CLIENT STATE", false, Toggle::None},
    {"Use a device", "USE,<address>[,password]", true, Toggle::None},
    {"Stop using a device", "STOP USING,<address>", true, Toggle::None},
    {"Stop using all devices on all clients", "STOP USING ALL[,<address>[:port] | <Tetherly address>]", true,
     Toggle::None},
    {"Stop using all devices just for this client", "STOP USING ALL LOCAL", true, Toggle::None},
    {"Device Information", "DEVICE INFO,<address>", true, Toggle::None},
    {"Server Information", "SERVER INFO,<server name>", true, Toggle::None},
    {"Set device nickname", "DEVICE RENAME,<address>,<nickname>", true, Toggle::None},
    {"Rename server", "SERVER RENAME,<hubaddress:port>,<new name>", true, Toggle::None},
    {"Turn auto-use all devices %s", "AUTO USE ALL", true, Toggle::AutoUseAll},
    {"Turn Auto-use all devices on this hub on/off", "AUTO USE HUB,<server name>", true, Toggle::None},
    {"Turn Auto-use any device on this port on/off", "AUTO USE PORT,<address>", true, Toggle::None},
    {"Turn Auto-use this device on any port on/off", "AUTO USE DEVICE,<address>", true, Toggle::None},
    {"Turn Auto-use this device on this port on/off", "AUTO USE DEVICE PORT,<address>", true, Toggle::None},
    {"Clear all auto-use settings", "AUTO USE CLEAR ALL", true, Toggle::None},
    {"Specify server to connect to", "MANUAL HUB ADD,<address>[:port] | <Tetherly address>", true, Toggle::None},
    {"Remove a manually specified hub", "MANUAL HUB REMOVE,<address>[:port] | <Tetherly address>", true, Toggle::None},
    {"Remove all manually specified hubs", "MANUAL HUB REMOVE ALL", true, Toggle::None},
    {"Add a reverse client to the server", "ADD REVERSE,<server serial>,<client address[:port]>", true, Toggle::None},
    {"Remove a reverse client from the server", "REMOVE REVERSE,<server serial>,<client address[:port]>", true,
     Toggle::None},
    {"List all reverse clients", "LIST REVERSE,<server serial>", true, Toggle::None},
    {"List manually specified hubs", "MANUAL HUB LIST", true, Toggle::None},
    {"Get path of the client log", "GET LOG PATH", true, Toggle::None},
    {"Clear client log", "CLEAR LOG", true, Toggle::None},
    {"Set a custom device event", "CUSTOM EVENT,<address>,<event>", true, Toggle::None},
    {"Turn auto-find %s", "AUTOFIND", true, Toggle::AutoFind},
    {"Turn reverse lookup %s", "REVERSE", true, Toggle::Reverse},
    {"Turn reverse SSL lookup %s", "SSLREVERSE", true, Toggle::SslReverse},
    {"Shutdown the client", "EXIT", true, Toggle::None},
    {"Help", "HELP", true, Toggle::None},
};

// The action a toggle command would take now: the opposite of the setting.
wxString describe(const HelpEntry& entry, const Switches& s) {
    // The word filled in is the negation of the current value. With auto-find on, "Turn auto-find
    // %s" becomes "Turn auto-find off", the action that sending AUTOFIND would take.
    switch (entry.toggle) {
        case Toggle::AutoUseAll: return wxString::Format(entry.description, onOff(!s.autoUseAll));
        case Toggle::AutoFind: return wxString::Format(entry.description, onOff(!s.autoFind));
        case Toggle::Reverse: return wxString::Format(entry.description, onOff(!s.reverseLookup));
        case Toggle::SslReverse: return wxString::Format(entry.description, onOff(!s.sslReverseLookup));
        case Toggle::None: break;
    }
    return entry.description;
}

}  // namespace

// The settings are read once before the loop, so every toggle line comes from the same snapshot.
// Each entry adds "description:\n    command\n". For example, the LIST entry yields "List
// devices:" followed by an indented "LIST" in quotes.
wxString helpText(CommandHost& app, const wxString& invocationName) {
    const Switches settings = readSwitches(app);
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     product::title, product::version);
    for (const HelpEntry& entry : helpEntries) {
        const wxString command = entry.quoted ? "\"" + wxString(entry.command) + "\"" : wxString(entry.command);
        text += describe(entry, settings) + ":\n    " + command + "\n";
    }
    // invocationName is inserted as given. When it is empty, the example commands begin with "
    // -t".
    text += "\nE.g: To get a list of devices, " + invocationName + " -t \"LIST\"";
    text += "\nE.g: Use a device, " + invocationName + " -t \"USE,QNAP.114\"";
    return text;
}

wxString helpText(CommandHost& app) {
    // With no application object, or no arguments, the name is left empty instead of reading
    // argv[0].
    const wxString name = wxTheApp && wxTheApp->argc > 0 ? wxString(wxTheApp->argv[0]) : wxString();
    return helpText(app, name);
}

// Gives the header and legend, then the host's device list body, then the four settings as their
// current values (HELP shows the opposite action instead). Last comes the service line, where
// isService picks "is" or "not", as in "<title> not running as a service".
wxString listText(CommandHost& app, bool isService) {
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", product::title);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    text += app.deviceListText();
    // The settings are read after the device list text is built.
    const Switches settings = readSwitches(app);
    text += wxString::Format("\nAuto-Find currently %s\n", onOff(settings.autoFind));
    text += wxString::Format("Auto-Use All currently %s\n", onOff(settings.autoUseAll));
    text += wxString::Format("Reverse Lookup currently %s\n", onOff(settings.reverseLookup));
    text += wxString::Format("Reverse SSL Lookup currently %s\n", onOff(settings.sslReverseLookup));
    text += wxString::Format("%s %s running as a service", product::title, isService ? "is" : "not");
    return text;
}

// The device is looked up by both address and connectionId. With no match the reply is an empty
// string.
wxString deviceInfoText(CommandHost& app, uint32_t address, uint16_t connectionId) {
    const std::optional<CommandHost::DeviceFacts> facts = app.findDevice(address, connectionId);
    if (!facts) return wxString();
    // The pointer refers into facts, which lives until the function returns, so it stays valid for
    // every use below.
    const DeviceEvent* device = &facts->record;

    wxString text = "ADDRESS: " + facts->addressText + "\n";
    // Texts the server chose are shown escaped: they may hold terminal controls.
    text += "VENDOR: " + logtext::escapedControls(device->vendor) + "\n";
    // IDs are printed in hex, zero-padded to four digits; a vendor id of 1921 prints as 0x0781.
    text += wxString::Format("VENDOR ID: 0x%04x\n", device->idVendor);
    text += "PRODUCT: " + logtext::escapedControls(device->product) + "\n";
    text += wxString::Format("PRODUCT ID: 0x%04x\n", device->idProduct);
    // Serial and nickname lines appear only when the value is non-empty; vendor and product always
    // print, even when empty.
    if (!device->deviceSerial.empty()) text += "SERIAL: " + logtext::escapedControls(device->deviceSerial) + "\n";
    if (!device->nickname.empty()) text += "NICKNAME: " + logtext::escapedControls(device->nickname) + "\n";
    // The order of the checks decides the answer. An empty clientId means unbound. A binding by
    // this client shows YOU even when hideClientInfo is set. Only another client's binding can be
    // hidden as SOMEONE. Otherwise the reply shows its id and address, plus the hostname when one
    // is known.
    text += "IN USE BY: ";
    if (device->clientId.empty()) {
        text += "NO ONE\n";
    } else if (boundByThisClient(*device)) {
        text += "YOU\n";
    } else if (device->hideClientInfo) {
        text += "SOMEONE\n";
    } else {
        // The address text is built from both the IPv4 and the IPv6 field of the binding.
        text += logtext::escapedControls(device->clientId) + " AT " +
                boundClientAddressText(device->boundConnectionIp, device->boundConnectionIp6);
        if (!device->boundClientHostname.empty())
            text += " (" + logtext::escapedControls(device->boundClientHostname) + ")";
        text += "\n";
    }
    return text;
}
