// Reports written from the server and device table for the local commands:
// the device list of LIST, the text of SERVER INFO and the client-state XML
// document of GET CLIENT STATE. Each takes the table for as long as it reads.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/ClientFacts.h"
#include "base/Settings.h"
#include "state/ServerTable.h"

class Reports {
public:
    // `settings` and `facts` about the connections for the reports.
    Reports(Settings& settings, ClientFacts& facts, ServerTable& table);
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    wxString deviceListText() EXCLUDES(table);
    wxString serverInfoText(const wxString& serverName) EXCLUDES(table);
    // The client-state XML document: every server with its connection and
    // its devices (hubs left out), each device with the auto-use rule that
    // covers it. In UTF-8, as the reply is sent.
    std::string clientStateXml() EXCLUDES(table);

private:
    Settings& settings;
    ClientFacts& facts;
    ServerTable& table;
};

// Address text of `device` of `entry`: "host.address" when the server's host
// name names this entry alone and survives the trip through a command, else
// the numeric form, so that a command given this text finds the same device.
wxString deviceAddressText(const ServerTable& table, const ConnectionState& entry, const DeviceEvent& device)
    REQUIRES(table);

// Numeric text of the address of the client that uses a device: IPv4 when
// its four bytes are not all zero, else IPv6; empty when unconvertible.
wxString boundClientAddressText(const std::array<uint8_t, 4>& ip4, const std::array<uint8_t, 16>& ip6);
