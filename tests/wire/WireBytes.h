// Messages written byte by byte for the layout tests, without the layouts
// under test: the expected bytes come from the protocol's tables, so an
// offset wrong in both the layout and its test cannot pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire/Message.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

inline void putLe(Bytes& b, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// A zero-filled message: type at 0, address at 25..28, payload length at
// 29..32, the payload from 33.
class Msg {
public:
    Msg(uint8_t type, uint32_t payloadLength, uint32_t address = 0) : bytes(33 + size_t{payloadLength}, 0) {
        bytes[0] = type;
        putLe(bytes, 25, address, 4);
        putLe(bytes, 29, payloadLength, 4);
    }
    Msg& le(size_t at, uint64_t value, size_t width) {
        putLe(bytes, at, value, width);
        return *this;
    }
    Msg& raw(size_t at, std::initializer_list<uint8_t> values) {
        std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }
    Msg& raw(size_t at, const Bytes& values) {
        std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }
    // Text bytes as they are, no terminator added.
    Msg& str(size_t at, const std::string& text) {
        if (at + text.size() > bytes.size()) throw std::out_of_range("text past the message");
        if (!text.empty()) std::memcpy(bytes.data() + at, text.data(), text.size());
        return *this;
    }
    operator Bytes() const { return bytes; }

private:
    Bytes bytes;
};

// first, first+1, ... (N bytes)
inline Bytes run(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

template <size_t N>
std::array<uint8_t, N> array(const Bytes& b) {
    std::array<uint8_t, N> a{};
    std::copy_n(b.begin(), N, a.begin());
    return a;
}

inline Bytes bytesOf(const MessageBuffer& m) {
    if (!m) return Bytes();
    return Bytes(m.get(), m.get() + msgLength(m.get()));
}

// The message cut to `payloadLength`, with its header saying so.
inline Bytes withPayload(const Bytes& message, uint32_t payloadLength) {
    Bytes m(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(33 + size_t{payloadLength}));
    putLe(m, 29, payloadLength, 4);
    return m;
}

// Which blocks of a device record (MSG_DEVICE_INFO) a payload of each length
// carries: every block's end, and one byte short of it.
struct RecordBlocks {
    uint32_t payloadLength;
    bool base, clientId, ip6, serial, hostname, hide, hub, boundTime;
};
inline std::vector<RecordBlocks> recordBlockCases() {
    return {
        {225, false, false, false, false, false, false, false, false},
        {226, true, false, false, false, false, false, false, false},
        {289, true, false, false, false, false, false, false, false},
        {290, true, true, false, false, false, false, false, false},
        {305, true, true, false, false, false, false, false, false},
        {306, true, true, true, false, false, false, false, false},
        {433, true, true, true, false, false, false, false, false},
        {434, true, true, true, true, false, false, false, false},
        {497, true, true, true, true, false, false, false, false},
        {498, true, true, true, true, true, false, false, false},
        {499, true, true, true, true, true, true, false, false},
        {538, true, true, true, true, true, true, false, false},
        {539, true, true, true, true, true, true, true, false},
        {570, true, true, true, true, true, true, true, false},
        {571, true, true, true, true, true, true, true, true},
    };
}

// `accepts` (given a buffer it may change) must take the whole message, and
// refuse every shorter buffer (the header then announces more than there
// is) and every message whose header announces less than `minimumPayload`.
// Each buffer is allocated to its exact length, so that a read past it shows
// under the address sanitizer.
template <typename Accepts>
void expectTruncationsRefused(const Bytes& message, uint32_t minimumPayload, Accepts accepts) {
    {
        Bytes whole = message;
        ASSERT_TRUE(accepts(whole)) << "the whole message";
    }
    for (size_t n = 0; n < message.size(); ++n) {
        Bytes cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n));
        cut.shrink_to_fit();
        EXPECT_FALSE(accepts(cut)) << "first " << n << " of " << message.size() << " bytes";
    }
    for (uint32_t payload = 0; payload <= minimumPayload; ++payload) {
        Bytes m = withPayload(message, payload);
        m.shrink_to_fit();
        EXPECT_EQ(accepts(m), payload == minimumPayload) << "payload length " << payload;
    }
}

}  // namespace wiretest
