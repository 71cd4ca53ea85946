// What servers send on their own or in answer to the requests of
// ServerRequests.h: the layouts the protocol handler reads, the shortest
// payload each kind needs, and the packed isochronous result.
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "wire/Fields.h"

namespace wire {

// The shortest payload a received message of `type` must carry before any
// of its fields is read; 0 for kinds that read no field.
uint32_t minimumNoticePayload(uint8_t type);

// How much of a server's text is kept, in bytes as sent: a server decides
// what it sends, and its texts travel through events into the log. A longer
// text is cut, before any conversion, at a UTF-8 character boundary, and
// ends in textCutMark.
constexpr size_t maxNoticeTextBytes = 4096;
// A reverse-client list is a reply to a local command, one address a line:
// room for a few thousand.
constexpr size_t maxListTextBytes = 65536;
constexpr const char* textCutMark = "[cut]";

// A NUL-terminated text from `offset` to its NUL or the message's end,
// whichever comes first, cut as above past `limit` bytes; empty when the
// offset lies past the end. `locale`: a text "in the local encoding"
// (`localText`: UTF-8 when it is, else the C library's character encoding,
// else escaped), else UTF-8.
wxString noticeText(const MessageView& view, size_t offset, bool locale = false, size_t limit = maxNoticeTextBytes);

// The same for a fixed field of `width` bytes in the local encoding.
wxString localeFixedText(const uint8_t* field, size_t width);

namespace serverMessage {  // MSG_SERVER_MESSAGE, MSG_LIST_REVERSE_CLIENTS_ACK, MSG_REPLY_79
constexpr size_t textOffset = 33;
constexpr uint32_t minimumPayload = 1;  // at least the terminator
}  // namespace serverMessage

namespace serverAlert {  // MSG_SERVER_ALERT; bytes 33..64 are not read
constexpr size_t textOffset = 65;
constexpr uint32_t minimumPayload = 33;
}  // namespace serverAlert

namespace serverConfig {  // MSG_SERVER_CONFIG_CHANGED
constexpr Text serverName{33, 128};
constexpr Text serverSerial{161, 37};  // the locale's encoding
constexpr Scalar<uint8_t> serverMajor{198};
constexpr Scalar<uint8_t> serverMinor{199};
constexpr Scalar<uint8_t> serverRevision{200};
constexpr Scalar<uint8_t> remoteAdmin{201};
constexpr Scalar<uint8_t> tetherlyAvailable{202};
constexpr Scalar<uint8_t> tetherlyEnabled{203};
constexpr Bytes<16> tetherlyId{204};
constexpr Bytes<4> tetherlyPin{220};
constexpr Scalar<uint8_t> tetherlyAuthorized{224};
constexpr uint32_t minimumPayload = payloadThrough(remoteAdmin);
// Older servers end the record before these.
constexpr uint32_t withTetherly = payloadThrough(tetherlyId);
constexpr uint32_t withPin = payloadThrough(tetherlyAuthorized);
}  // namespace serverConfig

namespace statusNotice {  // MSG_PORT_POWER_CONTROL_ACK, MSG_DEVICE_TIME_86
constexpr Scalar<int32_t> value{33};
constexpr uint32_t minimumPayload = payloadThrough(value);
}  // namespace statusNotice

namespace deviceTime82 {
constexpr Scalar<uint32_t> low{33};
constexpr Scalar<uint32_t> high{37};
constexpr uint32_t minimumPayload = payloadThrough(high);
}  // namespace deviceTime82

namespace availableGadgets {
constexpr Scalar<uint32_t> count{33};
constexpr size_t recordsOffset = 37;
constexpr uint32_t recordSize = 130;
constexpr uint32_t minimumPayload = payloadThrough(count);
}  // namespace availableGadgets

namespace isoAckPacked {               // MSG_ISO_TRANSFER_ACK_PACKED; the head of MSG_ISO_TRANSFER_ACK
constexpr Scalar<int32_t> status{33};  // negative: a status; else the packed data's length
constexpr size_t entriesOffset = 45;
constexpr size_t entrySize = 12;  // length, actual length, status
constexpr uint32_t minimumPayload = 12;
}  // namespace isoAckPacked

// Turns a packed isochronous result into the MSG_ISO_TRANSFER_ACK the client
// driver takes: the packets' data back to back after the entries, each
// packet its actual length, in packet order (the form in which the kernel
// takes isochronous data and spreads it out by its packet descriptors). A
// failed result only changes its type. False, with `why` set and the message
// untouched, when the counts, lengths and offsets do not fit the message.
bool unpackIsoResult(uint8_t* message, size_t length, wxString& why);

}  // namespace wire
