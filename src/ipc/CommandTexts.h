// Texts that the local command interpreter builds itself: HELP, the frame of
// LIST, DEVICE INFO, and the device address form the commands accept back.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

#include "ipc/CommandHost.h"

// The HELP reply; the examples name the client as `invocationName`.
wxString helpText(CommandHost& app, const wxString& invocationName);
// The same with the client's own invocation name (its first argument).
wxString helpText(CommandHost& app);

// The LIST reply: header, the device list body, the settings lines.
wxString listText(CommandHost& app, bool isService);

// The DEVICE INFO reply; empty when the table has no such device.
wxString deviceInfoText(CommandHost& app, uint32_t address, uint16_t connectionId);
