// The local command interpreter: runs on the main thread, turns one request
// line into a command word and its arguments, carries the command out (mostly
// by posting an event for the subsystem that owns the action) and hands the
// reply back to the waiting transport thread.
#include <tinyxml2.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/AsciiText.h"
#include "base/LogText.h"
#include "base/Product.h"
#include "base/ServerAddress.h"
#include "base/SettingKeys.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "ipc/CommandArguments.h"
#include "ipc/CommandHost.h"
#include "ipc/CommandTexts.h"
#include "ipc/IpcServer.h"

namespace {

const char* const okReply = "OK";
const char* const invalidAddressReply = "ERROR: Invalid address";
// STOP USING and DEVICE INFO answer in lower case; control scripts compare
// the exact text.
const char* const invalidAddressLowerReply = "ERROR: invalid address";
const char* const xmlLoadFailedReply = "ERROR:XML load failed";
const char* const invalidConfigKeyReply = "ERROR: Invalid configuration key";
const char* const invalidConfigValueReply = "ERROR: Invalid configuration value";

// Port of a reverse client when the command names none.
constexpr uint32_t defaultReverseClientPort = 7573;

wxString trimmed(const wxString& text) {
    wxString t = text;
    t.Trim(true).Trim(false);
    return t;
}

// The text after the n-th "," (1-based); empty when there are fewer.
wxString afterComma(const wxString& text, int n) {
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        pos = text.find(',', pos);
        if (pos == wxString::npos) return wxString();
        ++pos;
    }
    return text.Mid(pos);
}

// An unsigned decimal number that is the whole text (digits only: no sign,
// no blanks) and not above `max`.
bool parseDecimal(const wxString& text, uint64_t max, uint64_t& value) {
    if (text.empty()) return false;
    for (wxUniChar c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.utf8_str().data(), nullptr, 10);
    if (errno == ERANGE || parsed > max) return false;
    value = parsed;
    return true;
}

// The leading decimal number of the text as C's atoi reads it (leading white
// space, optional sign, digits; 0 when none), saturated instead of undefined
// on overflow.
long leadingLong(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return utf8.data() ? std::strtol(utf8.data(), nullptr, 10) : 0;
}

int leadingInt(const wxString& text) {
    const long value = leadingLong(text);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool isTrueText(const wxString& text) { return text == "TRUE" || text == "1"; }

const char* boolReply(bool value) { return value ? "TRUE" : "FALSE"; }

// The ids scripts may post. Left out: lifecycle steps, hand-overs that carry
// pointers or sockets, the synchronous requests, and the inner steps of a
// device's use (the server's answers, the driver's attach result, a wait
// given up), which only the use records may take: a forged one would end a
// waiting USE with nothing attached.
// clang-format off
const int postableIds[] = {
    EVT_PORT_POWER_CONTROL, EVT_SET_SERVER_CUSTOM_EVENT, EVT_EDIT_CLIENT_HOOK, EVT_DEBUG_FINISHED,
    EVT_START_DEBUG_MODE, EVT_SET_DRIVER_DEBUG_LEVEL, EVT_SET_SERVER_DEBUG_LEVEL, EVT_SET_STATUS_TEXT,
    EVT_APPLY_AUTOFIND, EVT_REFRESH_LOOKUPS, EVT_CONNECTION_STATE, EVT_DEVICE_EVENT, EVT_PERFORM_USE_DEVICE,
    EVT_PERFORM_STOP_USING_DEVICE, EVT_RENAME_SERVER, EVT_LOOKUP_STATE_CONTROL, EVT_ADD_MANUAL_HUB,
    EVT_REMOVE_MANUAL_HUB, EVT_ADD_TETHERLY_HUB, EVT_REMOVE_TETHERLY_HUB, EVT_SET_DEVICE_NICKNAME, EVT_DEVICE_RENAME,
    EVT_SHOW_COALESCABLE_MESSAGE, EVT_SHOW_MESSAGE, EVT_APP_EXIT_REQUEST, EVT_SHOW, EVT_SERVER_CONFIG_CHANGED,
    EVT_LOG_ITEM, EVT_CLEAR_LOG, EVT_LOG_CLEARED, EVT_TOGGLE_AUTOFIND, EVT_TOGGLE_AUTO_USE_ALL,
    EVT_TOGGLE_AUTO_USE_HUB, EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE, EVT_TOGGLE_AUTO_USE_PORT,
    EVT_AUTO_USE_DEVICE_PORT, EVT_AUTO_USE_DEVICE, EVT_AUTO_USE_HUB, EVT_AUTO_USE_PORT, EVT_USE_DEVICE,
    EVT_STOP_USING_DEVICE, EVT_TOGGLE_REVERSE_LOOKUP, EVT_TOGGLE_SSL_REVERSE_LOOKUP, EVT_DISCONNECT_ALL,
    EVT_CUSTOM_COMMAND, EVT_DRIVER_COMMAND, EVT_START_SERVER_ADMIN, EVT_SERVER_ADMIN_STARTED, EVT_REMOTE_EXEC_REQUEST,
    EVT_REMOTE_EXEC_RESPONSE, EVT_SEND_ENCRYPTED_REQUEST, EVT_IGNORE_DEVICE, EVT_SEND_IGNORE_DEVICE,
    EVT_ADD_REVERSE_CLIENT, EVT_REMOVE_REVERSE_CLIENT, EVT_LIST_REVERSE_CLIENTS, EVT_LIST_REVERSE_CLIENTS_ACK,
    EVT_USER_COMMAND, EVT_REQUEST_DEVICE_PASSWORD, EVT_USE_DEVICE_WITH_PASSWORD, EVT_PRESAVE_DEVICE_PASSWORD,
    EVT_CUSTOM_DEVICE_EVENT, EVT_RENAME_SERVER_BY_HOST_PORT, EVT_CLEAR_AUTO_USE, EVT_STOP_USING_ALL,
    EVT_STOP_USING_ALL_LOCAL, EVT_POWER_CYCLE_PORT, EVT_INSTALL_SERVICE_EXIT, EVT_TOGGLE_TETHERLY,
    EVT_RERUN_MANUAL_LOOKUP, EVT_SERVER_BARE_REQUEST, EVT_SERVER_TEXT_REPLY, EVT_SERVER_TEXT_REQUEST,
    EVT_OS_SERIAL_PORT_ADDED, EVT_OS_SERIAL_PORT_BOUND, EVT_SERVER_DEVICE_REQUEST, EVT_SERVER_DEVICE_TIME_64,
    EVT_BLOCK_NEW_CONNECTIONS, EVT_ALLOW_NEW_CONNECTIONS, EVT_CLAIM_PORT, EVT_RELEASE_PORT, EVT_OS_VIDEO_DEVICE_ADDED,
    EVT_OS_VIDEO_DEVICE_BOUND, EVT_OS_DEVICE_ADDED_114, EVT_OS_DEVICE_BOUND_115, EVT_OS_DEVICE_ADDED_117,
    EVT_OS_DEVICE_BOUND_118, EVT_PORT_POWER_CONTROL_ACK, EVT_OS_DEVICE_ADDED_128, EVT_OS_DEVICE_BOUND_129,
    EVT_OS_SOUND_CAPTURE_ADDED, EVT_OS_SOUND_CAPTURE_BOUND, EVT_APP_PING, EVT_APP_PONG, EVT_SERVER_ADDRESS_REQUEST,
    EVT_SERVER_DEVICE_TIME_32, EVT_AUTOPROBE_OFF, EVT_AUTOPROBE_ON, EVT_ABORT_AUTOFIND_QUERY,
    EVT_GET_AVAILABLE_GADGETS, EVT_AVAILABLE_GADGETS, EVT_SEND_TO_GADGET, EVT_NO_OP_155,
};
// clang-format on

bool postableFromOutside(int id) {
    return std::find(std::begin(postableIds), std::end(postableIds), id) != std::end(postableIds);
}

constexpr const char* clientStateWord = "GET CLIENT STATE";

// One request, split as the command syntax prescribes.
struct Request {
    wxString received;  // as received, untrimmed
    wxString text;      // trimmed at both ends
    wxString command;   // first field, trimmed, upper case
    wxString args[3];   // second to fourth field as received; missing ones empty
    size_t fields = 0;  // number of fields the tokenizer returned
};

Request splitRequest(const wxString& received) {
    Request r;
    r.received = received;
    r.text = trimmed(received);
    // Default mode for a non-blank delimiter: empty fields between commas
    // count, trailing commas yield nothing.
    wxStringTokenizer tokens(r.text, ",");
    while (tokens.HasMoreTokens()) {
        const wxString field = tokens.GetNextToken();
        if (r.fields == 0)
            r.command = asciiUpper(trimmed(field));
        else if (r.fields <= 3)
            r.args[r.fields - 1] = field;
        ++r.fields;
    }
    return r;
}

struct Context {
    IpcServer& server;
    CommandHost& app;
    SyncClass& sync;
    const Request& request;

    const wxString& arg1() const { return request.args[0]; }
    const wxString& arg2() const { return request.args[1]; }
    const wxString& arg3() const { return request.args[2]; }
};

StringPayload stringPayload(const wxString& text) {
    StringPayload p;
    p.string = text;
    return p;
}

HostPortPayload hostPort(const wxString& host, int port) {
    HostPortPayload p;
    p.host = host;
    p.port = port;
    return p;
}

// ---- device commands ----

wxString useDevice(Context& c) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.arg1(), address, connectionId)) return invalidAddressReply;
    UseWait wait{std::make_shared<Reply<UseOutcome>>(), address, connectionId};
    c.app.useDevice(address, connectionId, c.arg2(), ReplyTo<UseOutcome>(wait.outcome));
    c.sync.attachUse(std::move(wait));
    return okReply;
}

wxString stopUsingDevice(Context& c) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.arg1(), address, connectionId)) return invalidAddressLowerReply;
    if (const Refusal refusal = cmdargs::unknownDevice(c.app, address, connectionId, c.arg1())) return *refusal;
    UseWait wait{std::make_shared<Reply<UseOutcome>>(), address, connectionId, true};
    c.app.stopUsingDevice(address, connectionId, ReplyTo<UseOutcome>(wait.outcome));
    c.sync.attachUse(std::move(wait));
    return okReply;
}

wxString deviceRename(Context& c) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.arg1(), address, connectionId)) return invalidAddressReply;
    if (const Refusal refusal = cmdargs::unknownDevice(c.app, address, connectionId, c.arg1())) return *refusal;
    bus::post(EVT_DEVICE_RENAME, addressString(address, connectionId, c.arg2()));
    return okReply;
}

wxString deviceInfo(Context& c) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.arg1(), address, connectionId)) return invalidAddressLowerReply;
    if (const Refusal refusal = cmdargs::unknownDevice(c.app, address, connectionId, c.arg1())) return *refusal;
    return deviceInfoText(c.app, address, connectionId);
}

wxString postQualifiedAddress(Context& c, int eventId) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.arg1(), address, connectionId)) return invalidAddressReply;
    if (const Refusal refusal = cmdargs::unknownDevice(c.app, address, connectionId, c.arg1())) return *refusal;
    bus::post(eventId, qualifiedAddress(address, connectionId));
    return okReply;
}

wxString customEvent(Context& c) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!c.server.parseAddress(c.arg1(), address, connectionId)) return invalidAddressReply;
    if (const Refusal refusal = cmdargs::customEvent(c.arg2())) return *refusal;
    if (const Refusal refusal = cmdargs::unknownDevice(c.app, address, connectionId, c.arg1())) return *refusal;
    bus::post(EVT_CUSTOM_DEVICE_EVENT, addressString(address, connectionId, c.arg2()));
    return okReply;
}

// ---- lookup switches ----

// suffix: empty (toggle), "ON" or "OFF"; posts the toggle only when it
// changes the setting.
wxString toggleSetting(Context& c, const wxString& suffix, const char* key, int toggleEvent) {
    if (!suffix.empty()) {
        const bool on = c.app.settings().readBool(key, false);
        if (!((suffix == "OFF" && on) || (suffix == "ON" && !on))) return okReply;
    }
    bus::post(toggleEvent);
    return okReply;
}

// "ON" while the setting is on asks the listener to start: one whose thread
// ended for good (it marks itself stopped) opens its port again, a running
// one stays as it is.
wxString listenerSwitch(Context& c, const wxString& suffix, const char* key, int toggleEvent, const char* lookup) {
    if (suffix == "ON" && c.app.settings().readBool(key, false)) {
        LookupStateControlEvent start;
        start.name = lookup;
        start.action = 0;
        bus::post(EVT_LOOKUP_STATE_CONTROL, start);
        return okReply;
    }
    return toggleSetting(c, suffix, key, toggleEvent);
}

wxString reverseLookupCommand(Context& c, const wxString& suffix) {
    return listenerSwitch(c, suffix, settingkeys::reverseLookup, EVT_TOGGLE_REVERSE_LOOKUP, "Reverse");
}

wxString sslReverseLookupCommand(Context& c, const wxString& suffix) {
    return listenerSwitch(c, suffix, settingkeys::sslReverseLookup, EVT_TOGGLE_SSL_REVERSE_LOOKUP, "SSLReverse");
}

// ---- servers ----

void postHubChange(const wxString& argument, int tetherlyEvent, int manualEvent) {
    const wxString text = trimmed(argument);
    if (isTetherlyAddress(text)) {
        bus::post(tetherlyEvent, stringPayload(text));
        return;
    }
    wxString host;
    int port = 0;
    splitHostPort(text, host, port);
    bus::post(manualEvent, hostPort(host, port));
}

wxString manualHubAdd(Context& c) {
    if (const Refusal refusal = cmdargs::manualHubAdd(c.arg1())) return *refusal;
    postHubChange(c.arg1(), EVT_ADD_TETHERLY_HUB, EVT_ADD_MANUAL_HUB);
    return okReply;
}

wxString manualHubRemove(Context& c) {
    const wxString stored = c.app.settings().readString(settingkeys::manualHubs, wxString());
    if (const Refusal refusal = cmdargs::manualHubRemove(c.arg1(), stored)) return *refusal;
    postHubChange(c.arg1(), EVT_REMOVE_TETHERLY_HUB, EVT_REMOVE_MANUAL_HUB);
    return okReply;
}

wxString manualHubRemoveAll(Context& c) {
    wxStringTokenizer entries(c.app.settings().readString(settingkeys::manualHubs, wxString()), ",");
    while (entries.HasMoreTokens()) {
        const wxString entry = entries.GetNextToken();
        if (isTetherlyAddress(entry)) {
            bus::post(EVT_REMOVE_TETHERLY_HUB, stringPayload(entry));
            continue;
        }
        // Stored entries are "host:port"; the host may be a bracketed IPv6.
        const int colon = entry.Find(':', true);
        if (colon == wxNOT_FOUND)
            bus::post(EVT_REMOVE_MANUAL_HUB, hostPort(wxString(), leadingInt(entry)));
        else
            bus::post(EVT_REMOVE_MANUAL_HUB, hostPort(entry.Left(colon), leadingInt(entry.Mid(colon + 1))));
    }
    return okReply;
}

wxString manualHubList(Context& c) {
    wxString list;
    wxStringTokenizer entries(c.app.settings().readString(settingkeys::manualHubs, wxString()), ",");
    while (entries.HasMoreTokens()) list << entries.GetNextToken() << "\n";
    return list;
}

wxString reverseClientCommand(Context& c, bool add) {
    const wxString& serial = c.arg1();
    const wxString& client = c.arg2();
    if (const Refusal refusal = cmdargs::reverseClient(c.app, serial, client)) return *refusal;
    ReversePayload p;
    p.serverSerial = serial;
    const int colon = client.Find(':', true);
    if (colon == wxNOT_FOUND) {
        p.clientHost = client;
        p.clientPort = defaultReverseClientPort;
    } else {
        p.clientHost = client.Left(colon);
        // A port that is not a number reads as 0, as atoi would.
        p.clientPort = static_cast<uint32_t>(leadingInt(client.Mid(colon + 1)));
    }
    bus::post(add ? EVT_ADD_REVERSE_CLIENT : EVT_REMOVE_REVERSE_CLIENT, p);
    return okReply;
}

wxString listReverseClients(Context& c) {
    if (const Refusal refusal = cmdargs::listReverse(c.app, c.arg1())) return *refusal;
    UseLink* link = c.app.serverLink();
    if (!link || !link->listReverseClients(c.arg1()))
        return "FAILED: no connected server has the serial \"" + logtext::escapedControls(c.arg1()) + "\"";
    c.sync.attach(c.server.addListWait(c.arg1()));
    // The list the server sends replaces this.
    return wxString();
}

wxString serverInfo(Context& c) {
    if (const Refusal refusal = cmdargs::serverName(c.app, c.arg1())) return *refusal;
    return c.app.serverInfoText(trimmed(c.arg1()));
}

wxString serverRename(Context& c) {
    const wxString& target = c.arg1();
    if (const Refusal refusal = cmdargs::serverRename(c.app, target, c.arg2())) return *refusal;
    RenameServerByHostnamePortEvent p;
    const int colon = target.Find(':', true);
    if (colon == wxNOT_FOUND) {
        p.port = static_cast<uint32_t>(leadingInt(target));
    } else {
        p.host = target.Left(colon);
        p.port = static_cast<uint32_t>(leadingInt(target.Mid(colon + 1)));
    }
    p.newName = c.arg2();
    bus::post(EVT_RENAME_SERVER_BY_HOST_PORT, p);
    return okReply;
}

// ---- free-form commands ----

wxString customCommand(Context& c) {
    if (const Refusal refusal = cmdargs::customCommand(afterComma(c.request.received, 1))) return *refusal;
    bus::post(EVT_CUSTOM_COMMAND, stringPayload(afterComma(c.request.received, 1)));
    return okReply;
}

template <class T>
void setXmlPayload(wxThreadEvent& event, const wxString& xml) {
    T payload;
    payload.fromXml(xml);  // a partly filled payload is still posted
    event.SetPayload(payload);
}

struct XmlPayloadClass {
    const char* element;
    void (*set)(wxThreadEvent&, const wxString&);
};

const XmlPayloadClass xmlPayloadClasses[] = {
    {"QualifiedAddressPayload", &setXmlPayload<QualifiedAddressPayload>},
    {"StringPayload", &setXmlPayload<StringPayload>},
    {"IgnoreDevicePayload", &setXmlPayload<IgnoreDevicePayload>},
    {"AddressConnIdStringPayload", &setXmlPayload<AddressConnIdStringPayload>},
    {"SetDeviceNicknamePayload", &setXmlPayload<SetDeviceNicknamePayload>},
    {"ToggleAutoUsePayload", &setXmlPayload<ToggleAutoUsePayload>},
    {"RenameServerPayload", &setXmlPayload<RenameServerPayload>},
    {"HostPortPayload", &setXmlPayload<HostPortPayload>},
    {"ReversePayload", &setXmlPayload<ReversePayload>},
};

wxString postXmlEvent(const wxString& xml) {
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    if (!utf8.data()) return xmlLoadFailedReply;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS) return xmlLoadFailedReply;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) return xmlLoadFailedReply;

    const char* idText = root->Attribute("eventId");
    const int id = idText ? leadingInt(wxString::FromUTF8(idText)) : 0;
    if (!postableFromOutside(id)) return wxString::Format("ERROR: Event %d cannot be posted from outside", id);

    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    const wxString element = wxString::FromUTF8(root->Name());
    for (const XmlPayloadClass& cls : xmlPayloadClasses) {
        if (element == cls.element) {
            cls.set(*event, xml);
            break;
        }
    }
    bus::queue(event);
    return okReply;
}

// ---- configuration ----

// The configuration file is line-based: a line break in a key or value would
// start entries or groups of the caller's choosing, and a NUL would cut the
// text where the file is written.
bool storableText(const wxString& text) {
    for (wxUniChar c : text)
        if (c == '\r' || c == '\n' || c == wxUniChar(0)) return false;
    return true;
}

// A key must name an entry: not empty and not ending in a group separator.
bool storableKey(const wxString& key) { return !key.empty() && !key.EndsWith("/") && storableText(key); }

// "FAILED: " and why the settings cannot be written now; empty when they can.
wxString unwritableSettingsReply(Context& c) {
    const wxString why = c.app.settings().cannotWrite();
    return why.empty() ? wxString() : "FAILED: " + why;
}

// The reply to a write that was tried: why it failed, if it did.
wxString settingsWriteReply(Context& c, bool written) {
    if (written) return okReply;
    const wxString why = c.app.settings().lastWriteFailure();
    return "FAILED: " + (why.empty() ? wxString("cannot write settings") : why);
}

wxString configWriteString(Context& c) {
    if (!storableKey(c.arg1())) return invalidConfigKeyReply;
    const wxString value = trimmed(afterComma(c.request.text, 2));
    if (!storableText(value)) return invalidConfigValueReply;
    const wxString refused = unwritableSettingsReply(c);
    if (!refused.empty()) return refused;
    return settingsWriteReply(c, c.app.settings().writeString(c.arg1(), value));
}

wxString configWriteBool(Context& c) {
    if (!storableKey(c.arg1())) return invalidConfigKeyReply;
    if (const Refusal refusal = cmdargs::configWriteBool(c.arg2())) return *refusal;
    const wxString refused = unwritableSettingsReply(c);
    if (!refused.empty()) return refused;
    return settingsWriteReply(c, c.app.settings().writeBool(c.arg1(), isTrueText(c.arg2())));
}

// Also without its flush: a value that can never reach the file is refused
// as one that cannot now.
wxString configWriteInt(Context& c) {
    if (!storableKey(c.arg1())) return invalidConfigKeyReply;
    if (const Refusal refusal = cmdargs::configWriteInt(c.arg2(), c.arg3(), c.request.fields >= 4)) return *refusal;
    const wxString refused = unwritableSettingsReply(c);
    if (!refused.empty()) return refused;
    return settingsWriteReply(c, c.app.settings().writeInt(c.arg1(), leadingInt(c.arg2()), isTrueText(c.arg3())));
}

// The other commands whose work stores settings (the store is written by
// the handler of the event they post): refused before anything is done
// while the settings cannot be written.
const char* const commandsStoringSettings[] = {
    "AUTOFIND",           "REVERSE",        "REVERSE ON",        "REVERSE OFF",
    "SSLREVERSE",         "SSLREVERSE ON",  "SSLREVERSE OFF",    "AUTO USE ALL",
    "AUTO USE HUB",       "AUTO USE PORT",  "AUTO USE DEVICE",   "AUTO USE DEVICE PORT",
    "AUTO USE CLEAR ALL", "MANUAL HUB ADD", "MANUAL HUB REMOVE", "MANUAL HUB REMOVE ALL",
};

bool storesSettings(const wxString& command) {
    for (const char* word : commandsStoringSettings)
        if (command == word) return true;
    return false;
}

wxString configReadString(Context& c) {
    if (!storableKey(c.arg1())) return invalidConfigKeyReply;
    // A default is given only when there is a third field.
    const wxString def = c.request.fields >= 3 ? trimmed(afterComma(c.request.text, 2)) : wxString();
    return c.app.settings().readString(c.arg1(), def);
}

wxString configReadInt(Context& c) {
    if (!storableKey(c.arg1())) return invalidConfigKeyReply;
    if (const Refusal refusal = cmdargs::configReadNumber(c.arg2(), c.request.fields >= 3)) return *refusal;
    const long value = c.app.settings().readLong(c.arg1(), leadingLong(c.arg2()));
    return wxString::Format("%ld", value);
}

wxString configReadBool(Context& c) {
    if (!storableKey(c.arg1())) return invalidConfigKeyReply;
    if (const Refusal refusal = cmdargs::configReadBool(c.arg2(), c.request.fields >= 3)) return *refusal;
    const bool def = c.arg2() == "1" || c.arg2() == "TRUE";
    return boolReply(c.app.settings().readBool(c.arg1(), def));
}

wxString connectionIpText(Context& c) {
    if (const Refusal refusal = cmdargs::connectionQuery(c.app, c.arg1())) return *refusal;
    return c.app.facts().getConnectionIpAsString(static_cast<uint16_t>(leadingLong(c.arg1())));
}

wxString sslPeerInfoText(Context& c) {
    if (const Refusal refusal = cmdargs::connectionQuery(c.app, c.arg1())) return *refusal;
    // The certificate's texts are the peer's: shown escaped.
    return logtext::escapedControls(c.app.facts().getTlsPeerInfoString(static_cast<uint16_t>(leadingLong(c.arg1()))));
}

// ---- the command table, compared in this order ----

struct Command {
    const char* word;
    wxString (*run)(Context&);
    // Instead of run, for a reply made in UTF-8 (a long one).
    std::string (*runBytes)(Context&) = nullptr;
};

const Command commands[] = {
    {"USE", &useDevice},
    {"EXIT",
     [](Context&) -> wxString {
         AppExitRequestPayload p;
         p.confirm = false;
         bus::post(EVT_APP_EXIT_REQUEST, p);
         return okReply;
     }},
    {"STOP USING", &stopUsingDevice},
    {"STOP USING ALL",
     [](Context& c) -> wxString {
         if (const Refusal refusal = cmdargs::stopUsingAll(c.app, c.arg1())) return *refusal;
         bus::post(EVT_STOP_USING_ALL, stringPayload(c.arg1()));
         return okReply;
     }},
    {"STOP USING ALL LOCAL",
     [](Context&) -> wxString {
         bus::post(EVT_STOP_USING_ALL_LOCAL);
         return okReply;
     }},
    {"DEVICE RENAME", &deviceRename},
    {"DEVICE INFO", &deviceInfo},
    {"LIST", [](Context& c) -> wxString { return listText(c.app, c.server.isService); }},
    {clientStateWord, nullptr, [](Context& c) { return c.app.clientStateXml(); }},
    {"HELP", [](Context& c) -> wxString { return helpText(c.app); }},
    {"IS SERVICE", [](Context& c) -> wxString { return boolReply(c.server.isService); }},
    {"SHOW",
     [](Context&) -> wxString {
         bus::post(EVT_SHOW);
         return okReply;
     }},
    {"AUTOFIND",
     [](Context&) -> wxString {
         bus::post(EVT_TOGGLE_AUTOFIND);
         return okReply;
     }},
    {"CLEAR LOG",
     [](Context&) -> wxString {
         bus::post(EVT_CLEAR_LOG);
         return okReply;
     }},
    {"REVERSE", [](Context& c) { return reverseLookupCommand(c, wxString()); }},
    {"REVERSE ON", [](Context& c) { return reverseLookupCommand(c, "ON"); }},
    {"REVERSE OFF", [](Context& c) { return reverseLookupCommand(c, "OFF"); }},
    {"SSLREVERSE", [](Context& c) { return sslReverseLookupCommand(c, wxString()); }},
    {"SSLREVERSE ON", [](Context& c) { return sslReverseLookupCommand(c, "ON"); }},
    {"SSLREVERSE OFF", [](Context& c) { return sslReverseLookupCommand(c, "OFF"); }},
    {"GET LOG PATH", [](Context& c) -> wxString { return c.app.facts().getLogPath(); }},
    {"CUSTOM COMMAND", &customCommand},
    {"AUTO USE ALL",
     [](Context&) -> wxString {
         bus::post(EVT_TOGGLE_AUTO_USE_ALL);
         return okReply;
     }},
    {"AUTO USE HUB",
     [](Context& c) -> wxString {
         if (const Refusal refusal = cmdargs::serverName(c.app, c.arg1())) return *refusal;
         bus::postString(EVT_AUTO_USE_HUB, trimmed(c.arg1()));
         return okReply;
     }},
    {"AUTO USE PORT", [](Context& c) { return postQualifiedAddress(c, EVT_AUTO_USE_PORT); }},
    {"AUTO USE DEVICE", [](Context& c) { return postQualifiedAddress(c, EVT_AUTO_USE_DEVICE); }},
    {"AUTO USE DEVICE PORT", [](Context& c) { return postQualifiedAddress(c, EVT_AUTO_USE_DEVICE_PORT); }},
    {"AUTO USE CLEAR ALL",
     [](Context&) -> wxString {
         ClearAutoUsePayload p;
         p.pattern = "*";
         bus::post(EVT_CLEAR_AUTO_USE, p);
         return okReply;
     }},
    {"MANUAL HUB ADD", &manualHubAdd},
    {"MANUAL HUB REMOVE", &manualHubRemove},
    {"MANUAL HUB REMOVE ALL", &manualHubRemoveAll},
    {"MANUAL HUB LIST", &manualHubList},
    {"ADD REVERSE", [](Context& c) { return reverseClientCommand(c, true); }},
    {"REMOVE REVERSE", [](Context& c) { return reverseClientCommand(c, false); }},
    {"LIST REVERSE", &listReverseClients},
    {"CUSTOM EVENT", &customEvent},
    {"SERVER INFO", &serverInfo},
    {"SERVER RENAME", &serverRename},
    {"VERSION", [](Context&) -> wxString { return product::version; }},
    {"CONFIG_WRITE_STRING", &configWriteString},
    {"CONFIG_WRITE_BOOL", &configWriteBool},
    {"CONFIG_WRITE_INT", &configWriteInt},
    {"CONFIG_READ_STRING", &configReadString},
    {"CONFIG_READ_LONG", &configReadInt},
    {"CONFIG_READ_INT", &configReadInt},
    {"CONFIG_READ_BOOL", &configReadBool},
    {"EVT", [](Context& c) { return postXmlEvent(trimmed(afterComma(c.request.text, 1))); }},
    {"GET_CONNECTION_IP_AS_STRING", &connectionIpText},
    {"GET_SSL_PEER_INFO_STRING", &sslPeerInfoText},
    {"DELETE_CONFIG_ON_EXIT",
     [](Context& c) -> wxString {
         c.app.deleteConfigAtExit();
         return okReply;
     }},
    // No argument of this client's command line is one a command asks about.
    {"HAS CMDLINE ARG", [](Context&) -> wxString { return boolReply(false); }},
};

}  // namespace

void IpcServer::onIpcRequest(wxThreadEvent& event) {
    IpcRequestPayload payload;
    // A wrong payload is reported by extract; nobody can be answered.
    if (!bus::extract(event, payload, __func__)) return;
    if (!payload.reply) {
        bus::reportAssertion(__FILE__, __LINE__, __func__, "sync", "local command request without a waiter");
        return;
    }
    if (closing && !isExitRequest(payload.request)) {
        // SIGTERM or EXIT came after it: the client is going.
        IpcAnswer refused;
        refused.reply = std::make_shared<const std::string>(stoppingReply);
        payload.reply.answer(std::move(refused));
        return;
    }
    if (splitRequest(payload.request).command == clientStateWord) {
        // A client state of a full table is megabytes and takes a while to
        // write: one begun after a request was posted answers it as well as
        // a new one would, so callers that ask meanwhile share one document.
        stateCallers.push_back(std::move(payload.reply));
        if (stateCallers.size() == 1)
            app.eventTarget()->CallAfter([this, alive = std::weak_ptr<bool>(alive)] {
                if (alive.lock()) answerClientStates();
            });
        return;
    }
    SyncClass sync;
    ReplyBytes reply = std::make_shared<const std::string>(replyBytes(payload.request, sync));
    payload.reply.answer(IpcAnswer{std::move(reply), sync.attached(), sync.attachedUse()});
}

void IpcServer::answerClientStates() {
    std::vector<ReplyTo<IpcAnswer>> callers;
    callers.swap(stateCallers);
    // SIGTERM or EXIT came after them: the client is going.
    const ReplyBytes reply = std::make_shared<const std::string>(closing || stopRequested ? std::string(stoppingReply)
                                                                                          : app.clientStateXml());
    for (ReplyTo<IpcAnswer>& caller : callers) caller.answer(IpcAnswer{reply, {}, {}});
}

// Only an EXIT the interpreter carries out: one with arguments is refused
// and closes nothing.
bool IpcServer::isExitRequest(const wxString& request) {
    const Request r = splitRequest(request);
    return r.command == "EXIT" && !cmdargs::extraArguments("EXIT", r.fields);
}

wxString IpcServer::executeCommand(const wxString& request, SyncClass& sync) {
    return wxString::FromUTF8(replyBytes(request, sync));
}

std::string IpcServer::replyBytes(const wxString& request, SyncClass& sync) {
    const Request r = splitRequest(request);
    Context context{*this, app, sync, r};
    for (const Command& command : commands) {
        if (r.command != command.word) continue;
        if (const Refusal refusal = cmdargs::extraArguments(command.word, r.fields)) return refusal->utf8_string();
        if (storesSettings(r.command)) {
            const wxString refused = unwritableSettingsReply(context);
            if (!refused.empty()) return refused.utf8_string();
        }
        return command.runBytes ? command.runBytes(context) : command.run(context).utf8_string();
    }
    return (wxString("ERROR: Unknown IPC request \"") + request + "\"").utf8_string();
}

// "number": low 32 bits the address, bits 32-47 the connection id.
// "host.address": split at the last "."; the connection is the one whose
// server host name equals host exactly. Should several share that name, the
// lowest connection id wins, so the same text always names the same device.
bool IpcServer::parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) {
    const int dot = text.Find('.', true);
    uint64_t value = 0;
    if (dot == wxNOT_FOUND) {
        if (!parseDecimal(text, UINT64_MAX, value)) return false;
        address = static_cast<uint32_t>(value);
        connectionId = static_cast<uint16_t>(value >> 32);
        return true;
    }
    if (!parseDecimal(text.Mid(dot + 1), UINT32_MAX, value)) return false;
    const wxString host = text.Left(dot);
    const std::optional<uint16_t> id = app.connectionNamed(host);
    if (!id) return false;
    address = static_cast<uint32_t>(value);
    connectionId = *id;
    return true;
}
