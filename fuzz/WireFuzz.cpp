// Feeds the input as one message buffer of exactly its size to every reader
// of the message layouts, whatever its header claims; then builds each
// client message from pieces of the input and checks that its reader gives
// the pieces back as the layout keeps them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSetup.h"
#include "WireReaders.h"

namespace {

using fuzzwire::check;

// Takes pieces off the front of the input.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    // A text of up to `limit` input bytes, read as the client reads a peer's
    // texts (invalid input gives an empty text).
    wxString text(size_t limit) {
        const size_t n = std::min<size_t>(byte() % (limit + 1), size - pos);
        const wxString s = peerText(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

std::vector<uint8_t> copyOf(const MessageBuffer& m) {
    return std::vector<uint8_t>(m.get(), m.get() + msgLength(m.get()));
}

// The text the field keeps: a prefix of what was given.
void checkPrefix(const wxString& kept, const wxString& given) { check(given.StartsWith(kept)); }

void roundTrips(Input& in) {
    const wxString clientId = in.text(80), hostName = in.text(80);
    const wire::ClientVersion version{in.byte(), in.byte(), in.byte()};
    if (MessageBuffer m = wire::buildLogin(clientId, hostName, version)) {
        const std::vector<uint8_t> b = copyOf(m);
        const wire::LoginView login(b.data(), b.size());
        check(bool(login));
        checkPrefix(login.clientId(), clientId);
        checkPrefix(login.hostName(), hostName);
        check(login.clientId().utf8_str().length() <= 63 && login.hostName().utf8_str().length() <= 63);
        check(login.version().major == version.major && login.version().revision == version.revision);
    }

    const uint8_t level = in.byte();
    const wxString debugText = in.text(40);
    if (MessageBuffer m = wire::buildSetDebugLevel(level, debugText)) {
        const std::vector<uint8_t> b = copyOf(m);
        const wire::DebugLevelView debug(b.data(), b.size());
        check(bool(debug) && debug.level() == level);
        checkPrefix(debug.text(), debugText);
        check(debug.text().utf8_str().length() <= 32);
    }

    const uint32_t address = in.u32();
    const int32_t status = static_cast<int32_t>(in.u32());
    for (auto build : {wire::buildBindAck, wire::buildUnbindAck}) {
        if (MessageBuffer m = build(address, status)) {
            const std::vector<uint8_t> b = copyOf(m);
            const wire::DeviceUseAckView ack(b.data(), b.size());
            check(bool(ack) && ack.address() == address && ack.status() == status);
        }
    }

    std::array<uint8_t, 16> digest{};
    for (auto& x : digest) x = in.byte();
    const wxString prefix = in.text(40);
    if (MessageBuffer m = wire::buildUseDeviceWithPassword(address, digest, prefix)) {
        const std::vector<uint8_t> b = copyOf(m);
        const wire::UseDeviceWithPasswordView request(b.data(), b.size());
        check(bool(request) && request.address() == address && request.prefix() == prefix);
        const std::string hex = request.digestHex();
        for (size_t i = 0; i < digest.size(); ++i)
            check(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16) == digest[i]);
    }

    std::array<uint8_t, 8> setup{};
    for (auto& x : setup) x = in.byte();
    uint8_t data[64];
    const uint32_t dataLength = in.byte() % (sizeof data + 1);
    for (uint32_t i = 0; i < dataLength; ++i) data[i] = in.byte();
    if (MessageBuffer m = wire::buildControlTransferAck(address, setup, status, data, dataLength)) {
        std::vector<uint8_t> b = copyOf(m);
        const wire::ControlTransferAckView ack(b.data(), b.size());
        check(bool(ack) && ack.setupPacket() == setup && ack.status() == status);
        check(ack.dataLength() == dataLength && std::memcmp(ack.data(), data, dataLength) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsetup::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read one byte past the buffer shows.
    std::vector<uint8_t> message(data, data + size);
    fuzzwire::readEveryLayout(message.data(), message.size());

    Input in(data, size);
    roundTrips(in);
    return 0;
}
