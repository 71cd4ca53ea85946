#include "wire/Message.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/UsbIp.h"

MessageBuffer allocMessage(uint8_t type, uint32_t payloadLength, uint32_t address) {
    MessageBuffer m(static_cast<uint8_t*>(std::calloc(1, wire::headerSize + size_t{payloadLength})));
    if (!m) return m;
    m.get()[wire::typeOffset] = type;
    wire::putLe32(m.get() + wire::addressOffset, address);
    wire::putLe32(m.get() + wire::payloadLengthOffset, payloadLength);
    return m;
}

MessageBuffer allocDataMessage(uint8_t type, uint32_t fixedPayload, uint32_t dataLength, uint32_t address) {
    const size_t zeroed = wire::headerSize + size_t{fixedPayload};
    MessageBuffer m(static_cast<uint8_t*>(std::malloc(zeroed + dataLength)));
    if (!m) return m;
    std::memset(m.get(), 0, zeroed);
    m.get()[wire::typeOffset] = type;
    wire::putLe32(m.get() + wire::addressOffset, address);
    wire::putLe32(m.get() + wire::payloadLengthOffset, fixedPayload + dataLength);
    return m;
}

namespace wire {

namespace {
// Notices with a fixed layout (login acknowledgement, settings record,
// statuses, pings): well above their few hundred bytes.
constexpr uint32_t fixedNoticeLength = 4096;
// A text, a device record, or a type this client does not read.
constexpr uint32_t textLength = 64 * 1024;
// Opaque answers copied whole into an event, and the gadget list.
constexpr uint32_t listLength = 1024 * 1024;
// The bind answer's device part: status, speed, the device descriptor and
// 65535 bytes of configuration descriptors, then the device's name.
constexpr uint32_t bindAnswerLength = 65591 + textLength;
}  // namespace

UsbAnswer usbAnswerKind(uint8_t type) {
    switch (type) {
        case MSG_CONTROL_TRANSFER_ACK:
        case MSG_BULK_INT_TRANSFER_ACK:
        case MSG_CLEAR_HALT_ACK:
        case MSG_ISO_TRANSFER_ACK: return UsbAnswer::result;
        case MSG_ISO_TRANSFER_ACK_PACKED: return UsbAnswer::packedResult;
        case MSG_DRV_REPLY_21:
        case MSG_DRV_REPLY_23:
        case MSG_DRV_REPLY_29:
        case MSG_UNLINK_ACK:
        case MSG_DRV_REPLY_32:
        case MSG_DRV_REPLY_34:
        case MSG_DRV_REPLY_71:
        case MSG_DRV_REPLY_73: return UsbAnswer::queued;
        default: return UsbAnswer::none;
    }
}

uint32_t maxReceivedLength(uint8_t type) {
    if (answersUsbRequest(type)) return maxFrameSize;
    switch (type) {
        case MSG_BIND_ACK: return bindAnswerLength;
        case MSG_START_SERVER_ADMIN_ACK:
        case MSG_REMOTE_EXEC_RESPONSE:
        case MSG_AVAILABLE_GADGETS:
        case MSG_LIST_REVERSE_CLIENTS_ACK:  // one address a line, cut where read
            return listLength;
        case MSG_LOGIN_ACK:
        case MSG_UNBIND_ACK:
        case MSG_PING_REPLY:
        case MSG_SERVER_PING:
        case MSG_SERVER_CONFIG_CHANGED:
        case MSG_PORT_POWER_CONTROL_ACK:
        case MSG_CALLBACK:
        case MSG_REQUEST_USE_DEVICE:
        case MSG_DEVICE_TIME_82:
        case MSG_DEVICE_TIME_86:
        case MSG_SEND_TO_GADGET: return fixedNoticeLength;
        default:  // texts, device records, and types nothing reads
            return textLength;
    }
}

}  // namespace wire

size_t utf8PrefixLength(const char* s, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t n = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

void putText(uint8_t* field, size_t width, size_t limit, const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t n = utf8.data() ? utf8PrefixLength(utf8.data(), utf8.length(), limit) : 0;
    if (n) std::memcpy(field, utf8.data(), n);
    std::memset(field + n, 0, width - n);
}

void putFixedText(uint8_t* field, size_t width, const wxString& text) {
    if (width == 0) return;
    putText(field, width, width - 1, text);
}

wxString peerText(const char* utf8, size_t length) {
    wxString text = wxString::FromUTF8(utf8, length);
    for (const wxUniChar c : text) {
        const wxUniChar::value_type v = c.GetValue();
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return wxString();
    }
    return text;
}

wxString fixedText(const uint8_t* field, size_t width) {
    const void* nul = std::memchr(field, 0, width);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
    return peerText(reinterpret_cast<const char*>(field), n);
}
