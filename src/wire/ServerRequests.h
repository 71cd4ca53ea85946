// The application's requests to a server besides using and releasing
// devices: renaming, nicknames, ignore rules, port power, reverse clients,
// the rendezvous switch, opaque requests and the numbered device and server
// requests. Every builder returns null when the message cannot be made (no
// memory, or more than one frame holds).
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "wire/Fields.h"

namespace wire {

// MSG_RENAME_SERVER: the name's UTF-8 bytes, no terminator.
MessageBuffer buildRenameServer(const wxString& name);

// MSG_SET_DEVICE_NICKNAME; header address 0, the device's address in the
// payload.
namespace setDeviceNickname {
constexpr Scalar<uint16_t> idVendor{33};
constexpr Scalar<uint16_t> idProduct{35};
constexpr Scalar<uint32_t> address{37};
constexpr Text nickname{41, 64};
constexpr Text deviceSerial{105, 128};
constexpr uint32_t payload = payloadThrough(deviceSerial);
}  // namespace setDeviceNickname

MessageBuffer buildSetDeviceNickname(uint32_t address, uint16_t idVendor, uint16_t idProduct, const wxString& nickname,
                                     const wxString& deviceSerial);

// A UTF-8 text and one NUL (MSG_ADDRESS_STRING_REQUEST,
// MSG_STRING_REQUEST_80, the reverse-client requests); header address 0.
MessageBuffer buildTextRequest(uint8_t type, const wxString& text);

// MSG_ADD_REVERSE_CLIENT or MSG_REMOVE_REVERSE_CLIENT: "host:port".
MessageBuffer buildReverseClient(bool add, const wxString& host, uint32_t port);

// MSG_PORT_POWER_CONTROL: the action widened to 32 bits.
namespace portPowerControl {
constexpr Scalar<uint32_t> action{33};
constexpr uint32_t payload = payloadThrough(action);
}  // namespace portPowerControl

MessageBuffer buildPortPowerControl(uint32_t address, uint8_t action);

// MSG_IGNORE_DEVICE; the serial only when the rule names it.
namespace ignoreDevice {
constexpr Scalar<uint16_t> idVendor{33};
constexpr Scalar<uint16_t> idProduct{35};
constexpr Scalar<uint8_t> qualifyBySerial{37};
constexpr Text deviceSerial{38, 128};
constexpr uint32_t payload = payloadThrough(deviceSerial);
}  // namespace ignoreDevice

MessageBuffer buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                                const wxString& deviceSerial);

// MSG_SET_TETHERLY: 1 or 0.
namespace setTetherly {
constexpr Scalar<uint8_t> on{33};
constexpr uint32_t payload = payloadThrough(on);
}  // namespace setTetherly

MessageBuffer buildSetTetherly(bool on);

// Bytes prepared elsewhere, as they are (MSG_REMOTE_EXEC_REQUEST,
// MSG_ENCRYPTED_REQUEST).
MessageBuffer buildOpaqueRequest(uint8_t type, const uint8_t* data, uint32_t length);

// MSG_SEND_TO_GADGET from the client: the connection the gadget is for.
namespace sendToGadget {
constexpr Scalar<uint16_t> targetConnectionId{33};
constexpr uint32_t payload = payloadThrough(targetConnectionId);
}  // namespace sendToGadget

MessageBuffer buildSendToGadget(uint32_t address, uint16_t targetConnectionId);

}  // namespace wire
