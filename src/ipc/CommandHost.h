// The application as the local command interpreter sees it: what the commands
// read, ask for and report, and nothing else. LocalApplication is one; the
// interface lets the commands live below the application object, the way the
// client driver sees it only through DriverHost.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/ClientFacts.h"
#include "base/Settings.h"
#include "events/DeviceUseResult.h"
#include "events/LinkPayloads.h"
#include "events/Reply.h"
#include "events/UseLink.h"

class CommandHost {
public:
    // The settings, and facts about the client and its connections.
    virtual Settings& settings() = 0;
    virtual ClientFacts& facts() = 0;
    // Where requests and their events are queued.
    virtual wxEvtHandler* eventTarget() const = 0;
    // Creates the client driver when there is none yet; true when one
    // exists afterwards.
    virtual bool ensureDriver() = 0;
    // Uses the device (with `password` when it is not empty); `reply` is
    // answered with how the use ends, at once when it cannot go.
    virtual void useDevice(uint32_t address, uint16_t connectionId, const wxString& password,
                           ReplyTo<UseOutcome> reply) = 0;
    // Releases the device; `reply` is answered with how the release ends,
    // at once when it cannot go.
    virtual void stopUsingDevice(uint32_t address, uint16_t connectionId, ReplyTo<UseOutcome> reply) = 0;
    // The requests to the servers, called on their connections; null while
    // there are none (before the start and after the shutdown).
    virtual UseLink* serverLink() = 0;

    // ---- run flags ----
    // Whether the client runs as a service.
    virtual bool isService() const = 0;
    // The default of "/General/AutoFind" in this run.
    virtual bool autoFindDefault() const = 0;
    // Deletes the configuration when the client exits.
    virtual void deleteConfigAtExit() = 0;

    // ---- the server and device table ----
    // The reports of LIST, SERVER INFO and GET CLIENT STATE.
    virtual wxString deviceListText() = 0;
    virtual wxString serverInfoText(const wxString& serverName) = 0;
    // In UTF-8: the document of a full table is megabytes.
    virtual std::string clientStateXml() = 0;
    // A device as the table holds it, with the address text the commands
    // accept back; unset when the table has no such device.
    struct DeviceFacts {
        DeviceEvent record;
        wxString addressText;
    };
    virtual std::optional<DeviceFacts> findDevice(uint32_t address, uint16_t connectionId) = 0;
    // The connection whose server host name is exactly `hostname` (the
    // lowest id when several share it); unset when none has it.
    virtual std::optional<uint16_t> connectionNamed(const wxString& hostname) = 0;
    // Whether the record of some server in the table passes `test`, which
    // runs with the table held: it may ask facts() about a connection, and
    // must neither post nor take the table.
    virtual bool anyServer(const std::function<bool(const ConnectionEvent&)>& test) = 0;

protected:
    ~CommandHost() = default;
};
