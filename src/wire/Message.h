// Server-protocol messages: a 33-byte header and a payload in one block from
// the C allocator, with exactly one owner at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <wx/string.h>

// Message types. One numbering for both directions; the local types travel
// only between the protocol handler and the client driver.
enum MessageType : uint8_t {
    MSG_LOGIN = 0,
    MSG_LOGIN_ACK = 1,
    MSG_DRIVER_LOGIN_ACK = 4,
    MSG_DRIVER_5 = 5,
    MSG_DRIVER_6 = 6,
    MSG_UNBIND_ACK = 7,
    MSG_PROTOCOL_READY = 9,
    MSG_PING = 10,
    MSG_PING_REPLY = 11,
    MSG_SERVER_PING = 12,
    MSG_CONTROL_TRANSFER = 13,
    MSG_CONTROL_TRANSFER_ACK = 14,
    MSG_SERVER_PING_REPLY = 15,
    MSG_DEVICE_INFO = 16,
    MSG_BULK_INT_TRANSFER = 18,
    MSG_BULK_INT_TRANSFER_ACK = 19,
    MSG_DRV_REQUEST_20 = 20,
    MSG_DRV_REPLY_21 = 21,
    MSG_DRV_REQUEST_22 = 22,
    MSG_DRV_REPLY_23 = 23,
    MSG_SERVER_MESSAGE = 24,
    MSG_USE_DEVICE = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_ACK = 27,
    MSG_DRV_REQUEST_28 = 28,
    MSG_DRV_REPLY_29 = 29,
    MSG_UNLINK_REQUEST = 30,
    MSG_UNLINK_ACK = 31,
    MSG_DRV_REPLY_32 = 32,
    MSG_DRV_REQUEST_33 = 33,
    MSG_DRV_REPLY_34 = 34,
    MSG_STOP_USING_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_ACK = 37,
    MSG_DRIVER_38 = 38,
    MSG_BIND_ACK = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGED = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_SERVER_ALERT = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_ADDRESS_STRING_REQUEST = 47,
    MSG_PORT_POWER_CONTROL = 48,
    MSG_PORT_POWER_CONTROL_ACK = 49,
    MSG_DRV_REQUEST_50 = 50,
    MSG_DRV_REQUEST_51 = 51,
    MSG_DRIVER_53 = 53,
    MSG_START_SERVER_ADMIN = 54,
    MSG_START_SERVER_ADMIN_ACK = 55,
    MSG_REMOTE_EXEC_REQUEST = 56,
    MSG_REMOTE_EXEC_RESPONSE = 57,
    MSG_DRV_REQUEST_59 = 59,
    MSG_CALLBACK = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_USE_DEVICE_WITH_PASSWORD = 66,
    MSG_REQUEST_USE_DEVICE = 67,
    MSG_ENCRYPTED_REQUEST = 69,
    MSG_DRV_REQUEST_70 = 70,
    MSG_DRV_REPLY_71 = 71,
    MSG_DRV_REQUEST_72 = 72,
    MSG_DRV_REPLY_73 = 73,
    MSG_DRV_REQUEST_74 = 74,
    MSG_SET_TETHERLY = 75,
    MSG_ISO_TRANSFER_ACK_PACKED = 76,
    MSG_ISO_TRANSFER_V2 = 77,
    MSG_REQUEST_78 = 78,
    MSG_REPLY_79 = 79,
    MSG_STRING_REQUEST_80 = 80,
    MSG_DEVICE_REQUEST_81 = 81,
    MSG_DEVICE_TIME_82 = 82,
    MSG_DEVICE_REQUEST_83 = 83,
    MSG_DEVICE_REQUEST_84 = 84,
    MSG_DEVICE_REQUEST_85 = 85,
    MSG_DEVICE_TIME_86 = 86,
    MSG_REQUEST_87 = 87,
    MSG_REQUEST_88 = 88,
    MSG_LIST_GADGETS = 89,
    MSG_AVAILABLE_GADGETS = 90,
    MSG_SEND_TO_GADGET = 91,
};

namespace wire {

constexpr uint32_t headerSize = 33;
constexpr uint32_t frameHeaderSize = 8;
// Largest frame body and message, both directions.
constexpr uint32_t maxFrameSize = 52428800;

// Header offsets.
constexpr size_t typeOffset = 0;
constexpr size_t timeoutOffset = 1;
constexpr size_t requestIdOffset = 5;
constexpr size_t callbackContextOffset = 17;
constexpr size_t addressOffset = 25;
constexpr size_t payloadLengthOffset = 29;

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }
inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Frame header offsets. The body that follows is `compressedSize` bytes of
// LZ4 block, or, when that is 0, the `uncompressedSize` bytes of the message.
constexpr size_t compressedSizeOffset = 0;
constexpr size_t uncompressedSizeOffset = 4;

struct FrameHeader {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;  // the message's length: header and payload
};

inline FrameHeader readFrameHeader(const uint8_t (&frame)[frameHeaderSize]) {
    return {le32(frame + compressedSizeOffset), le32(frame + uncompressedSizeOffset)};
}
inline void writeFrameHeader(uint8_t (&frame)[frameHeaderSize], const FrameHeader& header) {
    putLe32(frame + compressedSizeOffset, header.compressedSize);
    putLe32(frame + uncompressedSizeOffset, header.uncompressedSize);
}

}  // namespace wire

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// One message block; the pointer is its single owner.
using MessageBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

inline uint8_t msgType(const uint8_t* m) { return m[wire::typeOffset]; }
inline uint32_t msgAddress(const uint8_t* m) { return wire::le32(m + wire::addressOffset); }
inline uint32_t msgPayloadLength(const uint8_t* m) { return wire::le32(m + wire::payloadLengthOffset); }
inline uint32_t msgRequestId(const uint8_t* m) { return wire::le32(m + wire::requestIdOffset); }
inline uint64_t msgCallbackContext(const uint8_t* m) { return wire::le64(m + wire::callbackContextOffset); }
inline uint32_t msgLength(const uint8_t* m) { return wire::headerSize + msgPayloadLength(m); }

namespace wire {
// What a message of `length` bytes really costs while it waits in a queue:
// its block as the C allocator hands it out (a size word in front, rounded
// up to 16-byte granules, never under 32 bytes) and the queue's slot for its
// pointer. Counting the length alone lets a flood of small messages take
// twice the memory the bound names.
constexpr size_t queuedCost(size_t length) {
    const size_t block = (length + sizeof(size_t) + 15) & ~size_t{15};
    return (block < 32 ? 32 : block) + sizeof(MessageBuffer);
}

// The longest message of a type that a server may send: a frame whose
// declared size is over it is refused before its body is decoded. The
// answers to USB requests may fill a whole frame; every other type holds a
// layout of a few hundred bytes, a text or a small record list.
uint32_t maxReceivedLength(uint8_t type);
}  // namespace wire

// What a queued message weighs: what it costs in memory (an end marker
// nothing).
struct MessageWeight {
    size_t operator()(const MessageBuffer& m) const { return m ? wire::queuedCost(msgLength(m.get())) : 0; }
};

// A zero-filled message of the given type and payload length; null when the
// allocation failed.
MessageBuffer allocMessage(uint8_t type, uint32_t payloadLength, uint32_t address = 0);
// allocMessage for a message whose payload ends in `dataLength` bytes the
// caller fills at once (read straight into it): only the header and the
// `fixedPayload` bytes before the data are zeroed.
MessageBuffer allocDataMessage(uint8_t type, uint32_t fixedPayload, uint32_t dataLength, uint32_t address);

// Length of the longest prefix of at most `limit` bytes that does not split a
// UTF-8 character.
size_t utf8PrefixLength(const char* utf8, size_t length, size_t limit);

// Writes `text` as UTF-8 into a fixed field of `width` bytes: at most
// width-1 bytes, never splitting a character, NUL-terminated.
void putFixedText(uint8_t* field, size_t width, const wxString& text);
// The same with the UTF-8 cut at `limit` (at most `width`) bytes; the rest of
// the field is zero, so a field filled to its width has no terminator.
void putText(uint8_t* field, size_t width, size_t limit, const wxString& text);

// The text of `length` bytes of UTF-8 from a peer. Invalid UTF-8, and
// sequences that decode beyond U+10FFFF or to a surrogate (the framework's
// decoder lets them through, and then cannot encode the text again), give an
// empty text.
wxString peerText(const char* utf8, size_t length);

// The text of a fixed field: UTF-8 up to the first NUL or the field's end.
wxString fixedText(const uint8_t* field, size_t width);
