// What the application shows and passes on: message boxes, log records, the
// debug levels of the driver and the servers, a port's power.
//
// Plain records: the default constructor gives empty texts and zero numbers;
// copies are member-wise. Each class names itself through payloadClassName(),
// which bus::extract uses in its mismatch report.
#pragma once

#include <cstdint>

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

class MessageBoxEvent : public wxObject {
public:
    static const char* payloadClassName() { return "MessageBoxEvent"; }

    wxString text;      // already translated
    int32_t style = 0;  // message-box style bits: OK plus one icon (below)
};

// The values of MessageBoxEvent::style: the OK button (0x4) with a warning
// (0x100), error (0x200) or information (0x800) icon.
constexpr int32_t warningOkStyle = 0x104;
constexpr int32_t errorOkStyle = 0x204;
constexpr int32_t infoOkStyle = 0x804;

class LogItemEvent : public wxObject {
public:
    static const char* payloadClassName() { return "LogItemEvent"; }

    uint32_t level = 0;  // the framework's log level
    wxString msg;
    wxLogRecordInfo info;
};

class SetDebugLevelPayload : public wxObject {
public:
    static const char* payloadClassName() { return "SetDebugLevelPayload"; }

    uint8_t level = 0;  // 0 = off, 1 = on
    wxString text;      // the debug marker text
};

class PortPowerControlPayload : public wxObject {
public:
    static const char* payloadClassName() { return "PortPowerControlPayload"; }

    uint32_t address = 0;  // the port's device address
    uint16_t connectionId = 0;
    uint8_t action = 0;  // 1 = power on, 0 = power off
};
