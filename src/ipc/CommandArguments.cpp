// Checks of the local commands' arguments.
#include "ipc/CommandArguments.h"

#include <wx/tokenzr.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/AsciiText.h"
#include "base/LogText.h"
#include "base/ServerAddress.h"
#include "state/DeviceUse.h"

namespace cmdargs {

namespace {

// What a quoted text shows at most, in UTF-8 bytes before escaping.
constexpr size_t quotedBytes = 120;

wxString trimmed(const wxString& text) {
    wxString t = text;
    t.Trim(true).Trim(false);
    return t;
}

bool isDigit(wxUniChar c) { return c >= '0' && c <= '9'; }

bool isAsciiAlnum(wxUniChar c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits only (no sign, no blanks), from 1 to `max`.
std::optional<long> countingNumber(const wxString& text, long max) {
    // At most nine digits, so the value stays below 1,000,000,000 and strtol cannot overflow a
    // long. Empty or non-digit text leaves the value at 0, which the range test refuses along with
    // 0 itself. Leading zeros pass, so "080" gives 80, while "65536" with max 65535 is refused.
    bool digits = !text.empty() && text.length() <= 9;
    for (wxUniChar c : text) digits = digits && isDigit(c);
    const long value = digits ? std::strtol(text.utf8_str().data(), nullptr, 10) : 0;
    if (value < 1 || value > max) return std::nullopt;
    return value;
}

bool hasControls(const wxString& text) {
    for (wxUniChar c : text)
        if (logtext::needsEscape(c.GetValue())) return true;
    return false;
}

wxString refusedNumber(const char* what, const wxString& text, long min, long max) {
    return wxString::Format("ERROR: %s %s is not a whole number from %ld to %ld", what, quoted(text), min, max);
}

// The argument counts of the commands that take a fixed number; the reports
// (LIST, HELP, VERSION and the like) and the commands that take the rest of
// the line are not here: they ignore what they do not read.
struct ArgumentCount {
    const char* word;
    // Counts the arguments after the command word, so USE takes the word and up to two more
    // fields.
    size_t most;
};

// Looked up by exact comparison, so callers pass the upper-case multiword form as written here.
const ArgumentCount argumentCounts[] = {
    {"USE", 2},
    {"EXIT", 0},
    {"STOP USING", 1},
    {"STOP USING ALL", 1},
    {"STOP USING ALL LOCAL", 0},
    {"DEVICE RENAME", 2},
    {"DEVICE INFO", 1},
    {"SHOW", 0},
    {"AUTOFIND", 0},
    {"CLEAR LOG", 0},
    {"REVERSE", 0},
    {"REVERSE ON", 0},
    {"REVERSE OFF", 0},
    {"SSLREVERSE", 0},
    {"SSLREVERSE ON", 0},
    {"SSLREVERSE OFF", 0},
    {"AUTO USE ALL", 0},
    {"AUTO USE HUB", 1},
    {"AUTO USE PORT", 1},
    {"AUTO USE DEVICE", 1},
    {"AUTO USE DEVICE PORT", 1},
    {"AUTO USE CLEAR ALL", 0},
    {"MANUAL HUB ADD", 1},
    {"MANUAL HUB REMOVE", 1},
    {"MANUAL HUB REMOVE ALL", 0},
    {"ADD REVERSE", 2},
    {"REMOVE REVERSE", 2},
    {"LIST REVERSE", 1},
    {"CUSTOM EVENT", 2},
    {"SERVER INFO", 1},
    {"SERVER RENAME", 2},
    {"CONFIG_WRITE_BOOL", 2},
    {"CONFIG_WRITE_INT", 3},
    {"CONFIG_READ_LONG", 2},
    {"CONFIG_READ_INT", 2},
    {"CONFIG_READ_BOOL", 2},
    {"GET_CONNECTION_IP_AS_STRING", 1},
    {"GET_SSL_PEER_INFO_STRING", 1},
    {"DELETE_CONFIG_ON_EXIT", 0},
};

// A Tetherly address as the manual hub list keeps it must decode.
bool decodesAsTetherly(const wxString& text) {
    // The decoded identifier and PIN are dropped; only whether decoding succeeds matters.
    std::array<uint8_t, 16> id{};
    std::array<uint8_t, 4> pin{};
    return decodeTetherlyAddress(text, id, pin);
}

// Whether the stored list has `hub`: a Tetherly address exactly, a server
// address as "host:port" in any letter case (the list keeps it lower-cased).
bool listHas(const wxString& list, const HubAddress& hub) {
    // wxTOKEN_RET_EMPTY_ALL keeps empty items, such as those from ",," or a trailing comma. They
    // never match, because a checked entry is never empty.
    wxStringTokenizer items(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (items.HasMoreTokens()) {
        const wxString item = items.GetNextToken();
        // Tetherly addresses compare case-sensitively, as base58 tells letters apart by case.
        // Server entries ignore case, so "Hub:7575" finds a stored "hub:7575".
        if (hub.tetherly ? item == hub.entry : item.IsSameAs(hub.entry, false)) return true;
    }
    return false;
}

// Each usage text is a complete reply, returned as it is when an argument is missing.
const char* const hubUsage = "ERROR: Specify <address>[:port] | <Tetherly address>";
const char* const serverNameUsage = "ERROR: Specify <server name>";
const char* const serialUsage = "ERROR: Specify <server serial>";
const char* const reverseUsage = "ERROR: Specify <server serial>,<client[:port]>";
const char* const renameUsage = "ERROR: Specify <hubaddress:port>,<new name>";
const char* const customEventUsage = "ERROR: Specify <address>,<event>";

}  // namespace

wxString quoted(const wxString& text) {
    wxString out = "\"";
    // The cut is made on the raw text first. Then the quote and the backslash get a "\" in front,
    // and every character passes through logtext's escaping, so a"b gives "a\"b".
    for (wxUniChar c : logtext::cutEscaped(text, quotedBytes)) {
        if (c == '"' || c == '\\') out += '\\';
        logtext::appendEscaped(out, c.GetValue());
    }
    return out + "\"";
}

Checked<int> port(const wxString& text) {
    // No trimming here: in "host: 80" the text after the colon is " 80", which is refused.
    const std::optional<long> value = countingNumber(text, 65535);
    if (!value) return Checked<int>::refused("ERROR: port " + quoted(text) + " is not a number from 1 to 65535");
    return static_cast<int>(*value);
}

Checked<long> wholeNumber(const wxString& text, const char* what, long min, long max) {
    const wxString t = trimmed(text);
    size_t first = 0;
    // One leading sign is allowed, but a digit must follow it, so "-" or "+" alone is refused.
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) first = 1;
    bool digits = t.length() > first;
    for (size_t i = first; i < t.length(); ++i) digits = digits && isDigit(t[i]);
    if (!digits) return Checked<long>::refused(refusedNumber(what, text, min, max));
    // strtol clamps an overflow to LONG_MIN or LONG_MAX and only sets ERANGE, so errno is cleared
    // first. With the full long range as bounds, "-99999999999999999999" would otherwise pass as
    // LONG_MIN.
    errno = 0;
    const long value = std::strtol(t.utf8_str().data(), nullptr, 10);
    if (errno == ERANGE || value < min || value > max)
        return Checked<long>::refused(refusedNumber(what, text, min, max));
    return value;
}

Checked<bool> truth(const wxString& text, const char* what) {
    // Exact and case-sensitive, with no blanks allowed: "true" and " 1" are refused.
    if (text == "TRUE" || text == "1") return true;
    if (text == "FALSE" || text == "0") return false;
    return Checked<bool>::refused(wxString("ERROR: ") + what + " " + quoted(text) + " is not TRUE, FALSE, 1 or 0");
}

bool isHostText(const wxString& host) {
    wxString inner = host;
    // "[]" and "[x" are refused. The brackets are stripped before the character test, so they are
    // allowed only around the whole text. Only the characters are checked, not their order.
    if (host.StartsWith("[")) {
        if (!host.EndsWith("]") || host.length() < 3) return false;
        inner = host.Mid(1, host.length() - 2);
    }
    if (inner.empty()) return false;
    for (wxUniChar c : inner)
        if (!isAsciiAlnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '%') return false;
    return true;
}

Checked<HostPort> hostPort(const wxString& text, int defaultPort) {
    const wxString t = trimmed(text);
    HostPort out;
    out.host = t;
    out.port = defaultPort;
    wxString portText;
    bool hasPort = false;
    // "[::1]" ends with "]", so the host stays "[::1]" with the default port. "[::1]:8080" gives
    // host "[::1]" and port text "8080", and "[::1]x" is refused. Without any "]", the whole text
    // stays the host and isHostText refuses it.
    if (t.StartsWith("[")) {
        // "[address]" or "[address]:port".
        const int close = t.Find(']');
        if (close != wxNOT_FOUND && static_cast<size_t>(close) + 1 < t.length()) {
            if (t[static_cast<size_t>(close) + 1] != ':')
                return Checked<HostPort>::refused("ERROR: address " + quoted(t) + " has text after its \"]\"");
            out.host = t.Left(static_cast<size_t>(close) + 1);
            portText = t.Mid(static_cast<size_t>(close) + 2);
            hasPort = true;
        }
    } else if (t.Freq(':') == 1) {
        const int colon = t.Find(':');
        out.host = t.Left(static_cast<size_t>(colon));
        portText = t.Mid(static_cast<size_t>(colon) + 1);
        hasPort = true;
    }
    if (out.host.empty()) return Checked<HostPort>::refused("ERROR: address " + quoted(t) + " has no host");
    if (!isHostText(out.host))
        return Checked<HostPort>::refused("ERROR: host " + quoted(out.host) + " is not a host name or address");
    if (hasPort) {
        const Checked<int> p = port(portText);
        if (!p) return Checked<HostPort>::refused(p.reply());
        out.port = *p;
    }
    return out;
}

Checked<HubAddress> hubAddress(const wxString& argument) {
    const wxString text = trimmed(argument);
    if (text.empty()) return Checked<HubAddress>::refused(hubUsage);
    HubAddress hub;
    // The shape decides the branch: text of Tetherly shape that fails to decode is refused, not
    // retried as a server address.
    if (isTetherlyAddress(text)) {
        if (!decodesAsTetherly(text))
            return Checked<HubAddress>::refused("ERROR: " + quoted(text) +
                                                " is not a Tetherly address (<identifier>-<PIN> in base58)");
        hub.tetherly = true;
        hub.entry = text;
        return hub;
    }
    const Checked<HostPort> server = hostPort(text, defaultServerPort);
    if (!server) return Checked<HubAddress>::refused(server.reply());
    hub.server = *server;
    // The list form always carries the port, with the default filled in, and is lower-cased. So
    // "HUB.LOCAL" and "hub.local:" plus the default port give the same entry.
    hub.entry = wxString::Format("%s:%d", server->host, server->port).Lower();
    return hub;
}

Refusal extraArguments(const char* word, size_t fields) {
    // fields counts the command word, so three fields for STOP USING are two arguments and give
    // "takes at most 1 argument, not 2". Zero fields count as no arguments.
    const size_t given = fields > 0 ? fields - 1 : 0;
    for (const ArgumentCount& count : argumentCounts) {
        if (std::strcmp(count.word, word) != 0) continue;
        if (given <= count.most) return {};
        if (count.most == 0) return wxString::Format("ERROR: %s takes no arguments", word);
        return wxString::Format("ERROR: %s takes at most %zu argument%s, not %zu (a comma starts the next one)", word,
                                count.most, count.most == 1 ? "" : "s", given);
    }
    // A word missing from the table is never refused for extra arguments.
    return {};
}

Refusal unknownDevice(CommandHost& app, uint32_t address, uint16_t connectionId, const wxString& text) {
    if (app.findDevice(address, connectionId)) return {};
    return "FAILED: no device " + quoted(text);
}

Refusal serverName(CommandHost& app, const wxString& argument) {
    const wxString name = trimmed(argument);
    if (name.empty()) return wxString(serverNameUsage);
    // The name is trimmed, then compared exactly and case-sensitively with each server's name.
    if (app.anyServer([&](const ConnectionEvent& server) { return server.serverName == name; })) return {};
    return "FAILED: no server " + quoted(name);
}

Refusal stopUsingAll(CommandHost& app, const wxString& selector) {
    if (selector.empty()) return {};  // every server
    if (app.anyServer([&](const ConnectionEvent& server) { return DeviceUse::selects(selector, server); })) return {};
    return "FAILED: no server " + quoted(selector);
}

Refusal manualHubAdd(const wxString& argument) { return hubAddress(argument).refusal(); }

Refusal manualHubRemove(const wxString& argument, const wxString& storedList) {
    const Checked<HubAddress> hub = hubAddress(argument);
    // An address that does not parse is refused with hubAddress's own reply before the list is
    // read. The lookup uses the normalised entry.
    if (!hub) return hub.reply();
    if (listHas(storedList, *hub)) return {};
    return "FAILED: no manual hub " + quoted(hub->entry);
}

Refusal reverseClient(CommandHost& app, const wxString& serial, const wxString& client) {
    if (serial.empty() || client.empty()) return wxString(reverseUsage);
    // As the command sends it: split at the last colon.
    const int colon = client.Find(':', true);
    const bool bracketed = client.StartsWith("[");
    // An unbracketed client with several colons would be split inside its address, so it is
    // refused.
    if (colon != wxNOT_FOUND && !bracketed && client.Freq(':') > 1)
        return "ERROR: client " + quoted(client) + " is an IPv6 address without brackets: write [address]:port";
    // With brackets, a last colon before "]" means no port follows. So "[::1]" alone is refused: a
    // bracketed client always needs a port, while "host" with no colon needs none.
    if (colon != wxNOT_FOUND && bracketed && colon < client.Find(']'))
        return "ERROR: client " + quoted(client) + " needs a port after its \"]:\"";
    const wxString host = colon == wxNOT_FOUND ? client : client.Left(static_cast<size_t>(colon));
    if (host.empty()) return "ERROR: client " + quoted(client) + " has no host";
    if (!isHostText(host)) return "ERROR: host " + quoted(host) + " is not a host name or address";
    if (colon != wxNOT_FOUND) {
        const Checked<int> p = port(client.Mid(static_cast<size_t>(colon) + 1));
        if (!p) return p.reply();
    }
    // Only a well-formed client leads to the serial lookup.
    return listReverse(app, serial);
}

Refusal listReverse(CommandHost& app, const wxString& serial) {
    if (serial.empty()) return wxString(serialUsage);
    if (app.anyServer([&](const ConnectionEvent& server) { return server.serverSerial == serial; })) return {};
    return "FAILED: no server with serial " + quoted(serial);
}

Refusal serverRename(CommandHost& app, const wxString& target, const wxString& newName) {
    const int colon = target.Find(':', true);
    // A colon is required and the new name must not be blank; splitting at the last colon lets
    // "[::1]:80" give host "[::1]".
    if (target.empty() || colon == wxNOT_FOUND || trimmed(newName).empty()) return wxString(renameUsage);
    const wxString host = target.Left(static_cast<size_t>(colon));
    if (host.empty()) return "ERROR: address " + quoted(target) + " has no host";
    const Checked<int> p = port(target.Mid(static_cast<size_t>(colon) + 1));
    if (!p) return p.reply();
    // The port is checked before the name, so a bad port is reported even when the name also has
    // control characters.
    if (hasControls(newName)) return "ERROR: new name " + quoted(newName) + " has control characters";
    // As the connection matches it: the port of its transport, and the host
    // name from the login when there is one (or the peer's numeric address),
    // else the host text it was made to.
    const bool found = app.anyServer([&](const ConnectionEvent& server) {
        // Port first, then host texts compared exactly and case-sensitively: "Server.local" does
        // not match a login host name "server.local".
        if (server.port != *p) return false;
        if (server.hostname.empty()) return host == server.host;
        return host == server.hostname || host == app.facts().getConnectionIpAsString(server.connectionId);
    });
    if (found) return {};
    return "FAILED: no server " + quoted(target);
}

Refusal customEvent(const wxString& event) {
    if (event.empty()) return wxString(customEventUsage);
    // Not trimmed, so a text of blanks passes.
    return {};
}

Refusal customCommand(const wxString& rest) {
    // As the application takes them: the word in any letter case, the
    // driver's text as it is, the user command exactly.
    const wxString upper = asciiUpper(rest);
    // The prefix is matched on an upper-cased copy, so "driver,x" passes, while "DRIVER," with
    // nothing after it is refused.
    if (upper.StartsWith("DRIVER,") && rest.length() > std::strlen("DRIVER,")) return {};
    if (upper.StartsWith("USER,")) {
        const wxString command = rest.Mid(std::strlen("USER,"));
        // The user command is compared on the original text: "user,traceMsgs=on" passes, but
        // "USER,TRACEMSGS=ON" does not.
        if (command == "traceMsgs=on" || command == "traceMsgs=off") return {};
    }
    return "ERROR: custom command " + quoted(rest) +
           " is none of DRIVER,<text>, USER,traceMsgs=on and USER,traceMsgs=off";
}

Refusal configWriteBool(const wxString& value) { return truth(value, "value").refusal(); }

Refusal configWriteInt(const wxString& value, const wxString& flush, bool flushGiven) {
    // The value is checked first and its refusal returned; the flush argument is checked only when
    // present, by truth's rules.
    if (const Refusal number = wholeNumber(value, "value", INT_MIN, INT_MAX).refusal()) return number;
    if (flushGiven) return truth(flush, "flush").refusal();
    return {};
}

Refusal configReadNumber(const wxString& fallback, bool given) {
    if (!given) return {};
    // With the full long range as bounds, only the ERANGE test in wholeNumber can refuse an
    // overflowing default.
    return wholeNumber(fallback, "default", LONG_MIN, LONG_MAX).refusal();
}

Refusal configReadBool(const wxString& fallback, bool given) {
    if (!given) return {};
    return truth(fallback, "default").refusal();
}

Refusal connectionQuery(CommandHost& app, const wxString& argument) {
    // No trimming, and 0 is refused: " 5" and "0" give the ERROR reply, while "5" for a connection
    // the table lacks gives FAILED.
    const std::optional<long> id = countingNumber(argument, 65535);
    if (!id) return "ERROR: connection id " + quoted(argument) + " is not a number from 1 to 65535";
    if (app.anyServer([&](const ConnectionEvent& server) { return server.connectionId == *id; })) return {};
    return wxString::Format("FAILED: no connection %ld", *id);
}

}  // namespace cmdargs
