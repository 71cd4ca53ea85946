// Texts that the local command interpreter builds itself: HELP, the frame of
// LIST, DEVICE INFO, and the device address form the commands accept back.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

#include "app/LocalApplication.h"

// The HELP reply; the examples name the client as `invocationName`.
wxString helpText(LocalApplication& app, const wxString& invocationName);
// The same with the client's own invocation name (its first argument).
wxString helpText(LocalApplication& app);

// The LIST reply: header, the device list body, the settings lines.
wxString listText(LocalApplication& app, bool isService) EXCLUDES(app.tableMutex);

// The DEVICE INFO reply; empty when the table has no such device.
wxString deviceInfoText(LocalApplication& app, uint32_t address, uint16_t connectionId) EXCLUDES(app.tableMutex);

// Address text of `device` of `entry`: "host.address" when the server's host
// name names this entry alone and survives the trip through a command, else
// the numeric form, so that a command given this text finds the same device.
wxString deviceAddressText(LocalApplication& app, const ConnectionState& entry, const DeviceEvent& device)
    REQUIRES(app.tableMutex);

// Numeric text of the address of the client that uses a device: IPv4 when
// its four bytes are not all zero, else IPv6; empty when unconvertible.
wxString boundClientAddressText(const std::array<uint8_t, 4>& ip4, const std::array<uint8_t, 16>& ip6);
