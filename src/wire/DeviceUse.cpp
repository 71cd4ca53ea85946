/*
 * Builds and reads the messages for using a server's device: payload-free requests come straight
 * from allocMessage, the password request is sized for digest plus prefix and filled through a
 * MessageWriter, and both acknowledgements share buildAck.
 */
#include "wire/DeviceUse.h"

#include <cstring>

namespace wire {

namespace {

// The status is the whole payload; on a failed allocation the null is returned unwritten.
MessageBuffer buildAck(uint8_t type, uint32_t address, int32_t status) {
    MessageBuffer m = allocMessage(type, deviceUseAck::payload, address);
    if (m) MessageWriter(m).put(deviceUseAck::status, status);
    return m;
}

}  // namespace

MessageBuffer buildUseDevice(uint32_t address) { return allocMessage(MSG_USE_DEVICE, 0, address); }

MessageBuffer buildStopUsingDevice(uint32_t address) { return allocMessage(MSG_STOP_USING_DEVICE, 0, address); }

MessageBuffer buildUseDeviceWithPassword(uint32_t address, const std::array<uint8_t, 16>& md5Digest,
                                         const wxString& prefix) {
    const wxScopedCharBuffer utf8 = prefix.utf8_str();
    // A null conversion buffer counts as an empty prefix.
    const size_t prefixLength = utf8.data() ? utf8.length() : 0;
    // Compared before adding, so the uint32 payload sum cannot wrap; too long a prefix gives null.
    if (prefixLength > maxFrameSize - headerSize - useDeviceWithPassword::basePayload) return nullptr;
    MessageBuffer m = allocMessage(MSG_USE_DEVICE_WITH_PASSWORD,
                                   useDeviceWithPassword::basePayload + static_cast<uint32_t>(prefixLength), address);
    if (!m) return m;
    static const char digits[] = "0123456789abcdef";
    std::array<uint8_t, useDeviceWithPassword::digestHex.width> hex{};
    // Two lowercase digits per digest byte, high nibble first: 0xA7 becomes 'a' then '7', and 16
    // bytes fill all 32 places.
    for (size_t i = 0; i < md5Digest.size(); ++i) {
        hex[2 * i] = static_cast<uint8_t>(digits[md5Digest[i] >> 4]);
        hex[2 * i + 1] = static_cast<uint8_t>(digits[md5Digest[i] & 0x0F]);
    }
    MessageWriter(m).put(useDeviceWithPassword::digestHex, hex);
    if (prefixLength) std::memcpy(m.get() + useDeviceWithPassword::prefixOffset, utf8.data(), prefixLength);
    return m;
}

std::string UseDeviceWithPasswordView::digestHex() const {
    if (!*this) return std::string();
    const std::array<uint8_t, 32> hex = view.get(useDeviceWithPassword::digestHex);
    return std::string(hex.begin(), hex.end());
}

wxString UseDeviceWithPasswordView::prefix() const {
    const size_t n = view.tailLength(useDeviceWithPassword::prefixOffset);
    // Empty when invalid or nothing follows the digest; prefix bytes that are not valid UTF-8 also
    // give empty through peerText.
    if (!*this || n == 0) return wxString();
    return peerText(reinterpret_cast<const char*>(view.data() + useDeviceWithPassword::prefixOffset), n);
}

MessageBuffer buildBindAck(uint32_t address, int32_t status) { return buildAck(MSG_BIND_ACK, address, status); }

MessageBuffer buildUnbindAck(uint32_t address, int32_t status) { return buildAck(MSG_UNBIND_ACK, address, status); }

}  // namespace wire
