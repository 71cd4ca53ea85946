/*
 * Builds the client's requests to a server. Texts and opaque bytes go through buildBytes, which
 * makes them the whole payload and refuses any payload larger than a frame. Fixed-layout requests
 * allocate their set payload and fill named fields with MessageWriter. Requests meant for one
 * device put its address in the header through allocMessage's third argument.
 */
#include "wire/ServerRequests.h"

#include <cstring>

namespace wire {

namespace {

// This is the largest payload one frame holds once the header is taken off.
constexpr uint32_t maxPayload = maxFrameSize - headerSize;

// `bytes` (of `length`) as the whole payload, plus `terminators` NULs.
MessageBuffer buildBytes(uint8_t type, const void* bytes, size_t length, uint32_t terminators) {
    // The terminators are subtracted from the limit rather than added to the length, so the sum
    // cannot overflow uint32_t. With one terminator, a text of exactly maxPayload bytes is
    // refused.
    if (length > maxPayload - terminators) return nullptr;
    MessageBuffer m = allocMessage(type, static_cast<uint32_t>(length) + terminators);
    // Only the given bytes are copied, so the terminator bytes after them are not written here.
    if (m && length) std::memcpy(m.get() + headerSize, bytes, length);
    return m;
}

MessageBuffer buildUtf8(uint8_t type, const wxString& text, uint32_t terminators) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // A null conversion buffer is sent as an empty text.
    return buildBytes(type, utf8.data(), utf8.data() ? utf8.length() : 0, terminators);
}

}  // namespace

MessageBuffer buildRenameServer(const wxString& name) { return buildUtf8(MSG_RENAME_SERVER, name, 0); }

MessageBuffer buildSetDeviceNickname(uint32_t address, uint16_t idVendor, uint16_t idProduct, const wxString& nickname,
                                     const wxString& deviceSerial) {
    MessageBuffer m = allocMessage(MSG_SET_DEVICE_NICKNAME, setDeviceNickname::payload);
    if (!m) return m;
    MessageWriter w(m);
    w.put(setDeviceNickname::idVendor, idVendor);
    w.put(setDeviceNickname::idProduct, idProduct);
    w.put(setDeviceNickname::address, address);
    w.put(setDeviceNickname::nickname, nickname);
    // An empty serial leaves the serial field as allocated instead of writing it.
    if (!deviceSerial.empty()) w.put(setDeviceNickname::deviceSerial, deviceSerial);
    return m;
}

MessageBuffer buildTextRequest(uint8_t type, const wxString& text) { return buildUtf8(type, text, 1); }

MessageBuffer buildReverseClient(bool add, const wxString& host, uint32_t port) {
    // The port is printed as a decimal number after a colon, so port 3240 ends the text in
    // ":3240".
    return buildTextRequest(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT,
                            wxString::Format("%s:%d", host, static_cast<int>(port)));
}

MessageBuffer buildPortPowerControl(uint32_t address, uint8_t action) {
    MessageBuffer m = allocMessage(MSG_PORT_POWER_CONTROL, portPowerControl::payload, address);
    if (m) MessageWriter(m).put(portPowerControl::action, action);
    return m;
}

MessageBuffer buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                                const wxString& deviceSerial) {
    MessageBuffer m = allocMessage(MSG_IGNORE_DEVICE, ignoreDevice::payload);
    if (!m) return m;
    MessageWriter w(m);
    w.put(ignoreDevice::idVendor, idVendor);
    w.put(ignoreDevice::idProduct, idProduct);
    // Without a serial qualifier, neither the flag byte nor the serial field is written.
    if (qualifyBySerial) {
        w.put(ignoreDevice::qualifyBySerial, 1);
        w.put(ignoreDevice::deviceSerial, deviceSerial);
    }
    return m;
}

MessageBuffer buildSetTetherly(bool on) {
    MessageBuffer m = allocMessage(MSG_SET_TETHERLY, setTetherly::payload);
    if (m) MessageWriter(m).put(setTetherly::on, on ? 1 : 0);
    return m;
}

MessageBuffer buildOpaqueRequest(uint8_t type, const uint8_t* data, uint32_t length) {
    return buildBytes(type, data, length, 0);
}

MessageBuffer buildSendToGadget(uint32_t address, uint16_t targetConnectionId) {
    MessageBuffer m = allocMessage(MSG_SEND_TO_GADGET, sendToGadget::payload, address);
    if (m) MessageWriter(m).put(sendToGadget::targetConnectionId, targetConnectionId);
    return m;
}

}  // namespace wire
