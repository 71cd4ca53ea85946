/*
 * Reads what servers send. minimumNoticePayload gives the payload a received kind must carry
 * before its fields are read. noticeText and localeFixedText turn a server's text fields into
 * bounded strings, and noticeText hands local-encoding texts to localeFixedText. unpackIsoResult
 * rewrites a packed isochronous result in place, and it checks every count before it writes
 * anything to the message.
 */
#include "wire/ServerNotices.h"

#include <algorithm>
#include <cstring>

#include "wire/LocalText.h"

namespace wire {

// Kinds that share a layout share its minimum: the three text replies need one byte for the
// terminator, and the two status notices need the four-byte value.
uint32_t minimumNoticePayload(uint8_t type) {
    switch (type) {
        case MSG_SERVER_MESSAGE:
        case MSG_LIST_REVERSE_CLIENTS_ACK:
        case MSG_REPLY_79: return serverMessage::minimumPayload;
        case MSG_SERVER_ALERT: return serverAlert::minimumPayload;
        case MSG_SERVER_CONFIG_CHANGED: return serverConfig::minimumPayload;
        case MSG_PORT_POWER_CONTROL_ACK:
        case MSG_DEVICE_TIME_86: return statusNotice::minimumPayload;
        case MSG_DEVICE_TIME_82: return deviceTime82::minimumPayload;
        case MSG_AVAILABLE_GADGETS: return availableGadgets::minimumPayload;
        case MSG_ISO_TRANSFER_ACK_PACKED: return isoAckPacked::minimumPayload;
        default: return 0;  // opaque bytes, or nothing read but the header
    }
}

wxString localeFixedText(const uint8_t* field, size_t width) {
    const void* nul = std::memchr(field, 0, width);
    // The text ends at the first NUL inside the field, or fills all width bytes when there is
    // none.
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
    if (n == 0) return wxString();
    return localText(reinterpret_cast<const char*>(field), n);
}

wxString noticeText(const MessageView& view, size_t offset, bool locale, size_t limit) {
    const size_t n = view.tailLength(offset);
    if (n == 0) return wxString();
    const uint8_t* text = view.data() + offset;
    // Only the bytes that can be kept are looked at: a NUL within them, or
    // right after them, ends a text that needs no cut.
    const size_t looked = std::min(n, limit + 1);
    const void* nul = std::memchr(text, 0, looked);
    // Without a NUL among the searched bytes the length is the whole tail, even past the limit,
    // and it then only decides that a cut is needed. With limit 4096 and a 5000-byte tail lacking
    // a NUL, 4097 bytes are searched, length is 5000 and the text is cut.
    size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - text) : n;
    const bool cut = length > limit;
    // The prefix is taken before conversion, so at most limit bytes are ever converted, and it
    // ends on a character boundary.
    if (cut) length = utf8PrefixLength(reinterpret_cast<const char*>(text), length, limit);
    wxString out = locale ? localeFixedText(text, length) : fixedText(text, length);
    if (cut) out += textCutMark;
    return out;
}

bool unpackIsoResult(uint8_t* message, size_t length, wxString& why) {
    const MessageView view(message, length);
    if (!view.holdsPayload(isoAckPacked::minimumPayload)) {
        why = "shorter than its head";
        return false;
    }
    // A negative value means the transfer failed, and there is no data to unpack.
    const int32_t first = view.get(isoAckPacked::status);
    if (first < 0) {
        message[typeOffset] = MSG_ISO_TRANSFER_ACK;
        return true;
    }
    const uint64_t payload = view.payloadLength();
    const uint64_t dataLength = static_cast<uint32_t>(first);
    // The payload is at least 12 bytes here, so this subtraction cannot wrap.
    if (dataLength > payload - isoAckPacked::minimumPayload) {
        why = wxString::Format("counts %llu data bytes in a payload of %llu",
                               static_cast<unsigned long long>(dataLength), static_cast<unsigned long long>(payload));
        return false;
    }
    // After the 12-byte head the payload holds the entries and then the data. For example, payload
    // 78 with 30 data bytes leaves 36 entry bytes, which is three entries.
    const uint64_t entryBytes = payload - isoAckPacked::minimumPayload - dataLength;
    if (entryBytes % isoAckPacked::entrySize != 0) {
        why = wxString::Format("has %llu entry bytes, not whole entries", static_cast<unsigned long long>(entryBytes));
        return false;
    }
    const uint64_t packets = entryBytes / isoAckPacked::entrySize;
    const uint8_t* entries = message + isoAckPacked::entriesOffset;
    uint64_t actualTotal = 0;
    for (uint64_t i = 0; i < packets; ++i) {
        const uint8_t* entry = entries + i * isoAckPacked::entrySize;
        const uint64_t slot = le32(entry);
        const uint64_t actual = le32(entry + 4);
        if (actual > slot) {
            why = wxString::Format("packet %llu has %llu bytes in a slot of %llu", static_cast<unsigned long long>(i),
                                   static_cast<unsigned long long>(actual), static_cast<unsigned long long>(slot));
            return false;
        }
        actualTotal += actual;
    }
    // Each packet's actual length fits its slot, and together they fit the data, so every move
    // below stays inside the data.
    if (actualTotal > dataLength) {
        why =
            wxString::Format("packets hold %llu bytes, more than the %llu it carries",
                             static_cast<unsigned long long>(actualTotal), static_cast<unsigned long long>(dataLength));
        return false;
    }
    // The first packet starts the data; the others end flush with its end
    // (each after the ones before it). Laid back to back from the front, no
    // packet overwrites one not yet moved.
    uint8_t* data = message + isoAckPacked::entriesOffset + entryBytes;
    // The distance between where a packet lies and where it goes stays dataLength minus
    // actualTotal for every packet. With actual lengths 10, 5 and 7 in 30 data bytes, packets 1
    // and 2 lie at 18 and 23 and move to 10 and 15.
    uint64_t packedAt = packets ? dataLength - (actualTotal - le32(entries + 4)) : 0;
    uint64_t to = packets ? le32(entries + 4) : 0;
    for (uint64_t i = 1; i < packets; ++i) {
        const uint64_t actual = le32(entries + i * isoAckPacked::entrySize + 4);
        if (actual && to != packedAt) std::memmove(data + to, data + packedAt, static_cast<size_t>(actual));
        to += actual;
        packedAt += actual;
    }
    // The new payload drops the data's unused tail and keeps the 12 head bytes, the entries and
    // the actualTotal packed bytes.
    putLe32(message + payloadLengthOffset,
            static_cast<uint32_t>(isoAckPacked::minimumPayload + entryBytes + actualTotal));
    message[typeOffset] = MSG_ISO_TRANSFER_ACK;
    return true;
}

}  // namespace wire
