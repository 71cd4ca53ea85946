// The arguments of the local commands, checked before a command stores or
// sends anything. A check gives the values the command goes on with, or the
// whole reply that refuses the request: "ERROR: ..." when an argument is
// malformed (the control client exits with 2), "FAILED: ..." when it is well
// formed but names nothing the client has (exit 1). Either text says what was
// wrong; what the user or a server chose is shown quoted, with its control
// characters escaped, since a reply goes to a terminal.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "ipc/CommandHost.h"

// The reply that refuses a request; unset when the request may go on.
using Refusal = std::optional<wxString>;

// A value read from an argument, or the reply that refuses the request.
template <class T>
class Checked {
public:
    Checked(T value) : value_(std::move(value)) {}  // NOLINT: a value reads as accepted
    static Checked refused(wxString reply) {
        Checked c;
        c.reply_ = std::move(reply);
        return c;
    }

    explicit operator bool() const { return value_.has_value(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    // The refusing reply; empty when there is a value.
    const wxString& reply() const { return reply_; }
    // The same as a Refusal: unset when there is a value.
    Refusal refusal() const { return value_ ? Refusal() : Refusal(reply_); }

private:
    Checked() = default;
    std::optional<T> value_;
    wxString reply_;
};

namespace cmdargs {

// ---- pieces of arguments ----

// `text` between double quotes, for a reply: control characters, "\" and the
// double quote escaped; a text longer than a line is cut with logtext's mark.
wxString quoted(const wxString& text);

// A port: decimal digits only, from 1 to 65535.
Checked<int> port(const wxString& text);

// A whole number from `min` to `max`: blanks around it, an optional sign,
// then decimal digits. `what` names the argument in the refusal.
Checked<long> wholeNumber(const wxString& text, const char* what, long min, long max);

// Exactly "TRUE" or "1" (true), "FALSE" or "0" (false). `what` names the
// argument in the refusal.
Checked<bool> truth(const wxString& text, const char* what);

// A host name, an IPv4 address, or an IPv6 address with or without its
// brackets (an interface name after "%" allowed): letters, digits and
// ".-_:%", brackets only around the whole.
bool isHostText(const wxString& host);

// A server or client address "host", "host:port", "[IPv6]", "[IPv6]:port"
// or a bare IPv6 address (two colons or more, no port), the port defaulting
// to `defaultPort`. Blanks around it are dropped.
struct HostPort {
    wxString host;
    int port = 0;
};
Checked<HostPort> hostPort(const wxString& text, int defaultPort);

// A manual hub: a Tetherly address (by its shape; it must decode) or a
// server address with the default server port.
struct HubAddress {
    bool tetherly = false;
    HostPort server;  // when not tetherly
    wxString entry;   // as the manual hub list keeps it
};
Checked<HubAddress> hubAddress(const wxString& argument);

// ---- the commands ----

// A request of `fields` fields (the command word counted) for the command
// `word`: refused when it has more arguments than the command takes.
// Reports ignore arguments they do not take.
Refusal extraArguments(const char* word, size_t fields);

// A device address that parsed, `text` as typed: refused when the table has
// no such device.
Refusal unknownDevice(CommandHost& app, uint32_t address, uint16_t connectionId, const wxString& text);

// AUTO USE HUB and SERVER INFO: argument 1 names a server by its name.
Refusal serverName(CommandHost& app, const wxString& argument);

// STOP USING ALL: argument 1, when given, selects a server by its host,
// host and port, or Tetherly address.
Refusal stopUsingAll(CommandHost& app, const wxString& selector);

// MANUAL HUB ADD and MANUAL HUB REMOVE (given the list as stored: the entry
// must be in it).
Refusal manualHubAdd(const wxString& argument);
Refusal manualHubRemove(const wxString& argument, const wxString& storedList);

// ADD REVERSE and REMOVE REVERSE: a connected server's serial and a client
// address; LIST REVERSE: the serial alone.
Refusal reverseClient(CommandHost& app, const wxString& serial, const wxString& client);
Refusal listReverse(CommandHost& app, const wxString& serial);

// SERVER RENAME: "host:port" of a connected server and its new name.
Refusal serverRename(CommandHost& app, const wxString& target, const wxString& newName);

// DEVICE RENAME needs nothing beyond its address; CUSTOM EVENT needs an
// event text.
Refusal customEvent(const wxString& event);

// CUSTOM COMMAND: the rest of the line must be a command someone takes
// ("DRIVER,<text>", "USER,traceMsgs=on", "USER,traceMsgs=off").
Refusal customCommand(const wxString& rest);

// The configuration commands' values; `given` says whether the optional
// argument is there at all.
Refusal configWriteBool(const wxString& value);
Refusal configWriteInt(const wxString& value, const wxString& flush, bool flushGiven);
Refusal configReadNumber(const wxString& fallback, bool given);
Refusal configReadBool(const wxString& fallback, bool given);

// GET_CONNECTION_IP_AS_STRING and GET_SSL_PEER_INFO_STRING: the id of a
// connection the table has.
Refusal connectionQuery(CommandHost& app, const wxString& argument);

}  // namespace cmdargs
