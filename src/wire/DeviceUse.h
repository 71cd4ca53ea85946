// Using a server's device and giving it back: the requests (with and
// without a password) and the server's answers to a bind and an unbind.
// Each names its device by the header's address.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <wx/string.h>

#include "wire/Fields.h"

namespace wire {

// MSG_USE_DEVICE and MSG_STOP_USING_DEVICE carry no payload.
MessageBuffer buildUseDevice(uint32_t address);
MessageBuffer buildStopUsingDevice(uint32_t address);

// MSG_USE_DEVICE_WITH_PASSWORD: the password's MD5 digest as lowercase hex
// digits, then an optional prefix text; neither is NUL-terminated.
namespace useDeviceWithPassword {
constexpr Bytes<32> digestHex{33};
constexpr size_t prefixOffset = 65;
constexpr uint32_t basePayload = payloadThrough(digestHex);
}  // namespace useDeviceWithPassword

MessageBuffer buildUseDeviceWithPassword(uint32_t address, const std::array<uint8_t, 16>& md5Digest,
                                         const wxString& prefix);

class UseDeviceWithPasswordView {
public:
    UseDeviceWithPasswordView(const uint8_t* message, size_t length) : view(message, length) {}
    explicit operator bool() const { return view.holdsPayload(useDeviceWithPassword::basePayload); }
    uint32_t address() const { return view.address(); }
    // The 32 hex digits as sent; empty when the message is too short.
    std::string digestHex() const;
    // The UTF-8 text after the digest, up to the payload's end.
    wxString prefix() const;

private:
    MessageView view;
};

// MSG_BIND_ACK and MSG_UNBIND_ACK. A bind answer's further payload describes
// the device to the client driver; it is not part of this layout.
namespace deviceUseAck {
constexpr Scalar<int32_t> status{33};
constexpr uint32_t payload = payloadThrough(status);
}  // namespace deviceUseAck

MessageBuffer buildBindAck(uint32_t address, int32_t status);
MessageBuffer buildUnbindAck(uint32_t address, int32_t status);

class DeviceUseAckView {
public:
    DeviceUseAckView(const uint8_t* message, size_t length) : view(message, length) {}
    explicit operator bool() const { return view.holdsPayload(deviceUseAck::payload); }
    uint32_t address() const { return view.address(); }
    int32_t status() const { return view.get(deviceUseAck::status); }

private:
    MessageView view;
};

}  // namespace wire
