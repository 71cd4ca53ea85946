// Bounded, named access to the fields of a message body: the layouts of the
// single message kinds are tables of these fields.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include <wx/string.h>

#include "wire/Message.h"

namespace wire {

// Named places in a message body, as offsets from the message's first byte
// (the payload starts at headerSize). Multi-byte numbers are little-endian.
template <typename T>
struct Scalar {
    using value_type = T;
    static constexpr size_t width = sizeof(T);
    size_t offset;
    constexpr size_t end() const { return offset + width; }
};

// UTF-8 in a fixed field: up to the first NUL, or the whole field without one.
struct Text {
    size_t offset;
    size_t width;
    constexpr size_t end() const { return offset + width; }
};

// Bytes taken as they are (identifiers, addresses, keys).
template <size_t N>
struct Bytes {
    static constexpr size_t width = N;
    size_t offset;
    constexpr size_t end() const { return offset + N; }
};

// The payload length from which a message holds `field` whole.
template <typename Field>
constexpr uint32_t payloadThrough(const Field& field) {
    return static_cast<uint32_t>(field.end() - headerSize);
}

// Read access to one received message that never leaves it: nothing outside
// the first `length` bytes, and nothing past the payload its header
// announces, is read. A field the message does not hold whole reads as zero
// or empty.
class MessageView {
public:
    MessageView() = default;
    // Invalid (empty) when `length` bytes hold no whole header or less
    // payload than the header announces; bytes past the payload are ignored.
    MessageView(const uint8_t* message, size_t length) {
        if (!message || length < headerSize) return;
        const uint64_t announced = uint64_t{headerSize} + le32(message + payloadLengthOffset);
        if (announced > length) return;
        bytes = message;
        size_ = static_cast<size_t>(announced);
    }

    bool valid() const { return bytes != nullptr; }
    const uint8_t* data() const { return bytes; }
    size_t size() const { return size_; }
    uint32_t payloadLength() const { return valid() ? static_cast<uint32_t>(size_ - headerSize) : 0; }

    uint8_t type() const { return valid() ? bytes[typeOffset] : 0; }
    uint32_t requestId() const { return valid() ? le32(bytes + requestIdOffset) : 0; }
    uint64_t callbackContext() const { return valid() ? le64(bytes + callbackContextOffset) : 0; }
    uint32_t address() const { return valid() ? le32(bytes + addressOffset) : 0; }

    template <typename Field>
    bool holds(const Field& field) const {
        return field.end() <= size_;
    }
    bool holdsPayload(uint32_t payload) const { return valid() && payloadLength() >= payload; }

    template <typename T>
    T get(Scalar<T> field) const {
        if (!holds(field)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{bytes[field.offset + i]} << (8 * i);
        return static_cast<T>(v);
    }
    wxString get(const Text& field) const;
    template <size_t N>
    std::array<uint8_t, N> get(Bytes<N> field) const {
        std::array<uint8_t, N> out{};
        if (holds(field)) std::memcpy(out.data(), bytes + field.offset, N);
        return out;
    }
    // The bytes from `offset` to the payload's end (none when it lies past it).
    size_t tailLength(size_t offset) const { return offset < size_ ? size_ - offset : 0; }

private:
    const uint8_t* bytes = nullptr;
    size_t size_ = 0;
};

// Write access to a message being built, within its `length` bytes; a field
// the message does not hold whole is left unwritten.
class MessageWriter {
public:
    MessageWriter(uint8_t* message, size_t length) : bytes(message), size_(message ? length : 0) {}
    // A message from allocMessage: its whole length.
    explicit MessageWriter(const MessageBuffer& message)
        : MessageWriter(message.get(), message ? msgLength(message.get()) : 0) {}

    template <typename Field>
    bool holds(const Field& field) const {
        return field.end() <= size_;
    }

    template <typename T>
    void put(Scalar<T> field, typename Scalar<T>::value_type value) {
        if (!holds(field)) return;
        const uint64_t v = static_cast<uint64_t>(value);
        for (size_t i = 0; i < sizeof(T); ++i) bytes[field.offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // At most width-1 bytes, never half a character, the rest NUL.
    void put(const Text& field, const wxString& text);
    // Up to the whole width, never half a character; NUL-padded when shorter.
    void putFilling(const Text& field, const wxString& text);
    template <size_t N>
    void put(Bytes<N> field, const std::array<uint8_t, N>& value) {
        if (holds(field)) std::memcpy(bytes + field.offset, value.data(), N);
    }
    template <size_t N>
    void put(Bytes<N> field, const uint8_t (&value)[N]) {
        if (holds(field)) std::memcpy(bytes + field.offset, value, N);
    }

    uint8_t* data() const { return bytes; }
    size_t size() const { return size_; }

private:
    uint8_t* bytes;
    size_t size_;
};

}  // namespace wire
