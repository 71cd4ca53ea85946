// MSG_DEVICE_INFO, server to client: the record of one device on the server.
// A base record, then further blocks, each of which the server sends only
// with every block before it. The header's address is not the device's: the
// device address travels in the record.
#pragma once

#include <array>
#include <cstdint>

#include <wx/string.h>

#include "wire/Fields.h"

namespace wire {

namespace deviceRecord {
// Offset 33 (headerSize) is the payload's first byte, so the record starts with the payload.
constexpr Scalar<uint16_t> idVendor{33};
constexpr Scalar<uint16_t> idProduct{35};
constexpr Text vendor{37, 64};
constexpr Text product{101, 64};
constexpr Scalar<uint32_t> address{165};
constexpr Scalar<uint8_t> stateFlags{169};  // bit 0 present, bit 1 in use; further bits are not the state
constexpr Bytes<16> boundConnectionUuid{170};
constexpr Bytes<4> boundConnectionIp{186};
constexpr Text nickname{190, 64};
constexpr Scalar<uint8_t> numConfigurations{254};
constexpr Scalar<uint8_t> numInterfacesInFirstConfiguration{255};
constexpr Scalar<uint8_t> firstInterfaceClass{256};
constexpr Scalar<uint8_t> firstInterfaceSubClass{257};
constexpr Scalar<uint8_t> firstInterfaceProtocol{258};
// Ends at 259, so the base record needs a payload of at least 259 - 33 = 226 bytes; operator bool
// tests exactly that.
constexpr uint32_t basePayload = payloadThrough(firstInterfaceProtocol);

// Each further field's has* test compares its own end with the announced length, so a payload of
// 290 (323 - 33) holds clientId but not boundConnectionIp6.
constexpr Text clientId{259, 64};
constexpr Bytes<16> boundConnectionIp6{323};
constexpr Text deviceSerial{339, 128};
constexpr Text boundClientHostname{467, 64};
constexpr Scalar<uint8_t> hideClientInfo{531};
// The parent hub and container block.
constexpr Scalar<uint8_t> parentHubPort{532};
constexpr Scalar<uint32_t> parentHubAddress{533};
constexpr Bytes<16> parentHubContainerId{537};
constexpr Scalar<uint8_t> parentHubContainerIdPrefix{553};
constexpr Bytes<16> containerId{554};
constexpr Scalar<uint8_t> containerIdPrefix{570};
constexpr Scalar<uint8_t> numPorts{571};
constexpr Text boundTime{572, 32};
// boundTime ends at 604, giving 571; a payload that long holds every block read here.
constexpr uint32_t fullPayload = payloadThrough(boundTime);

// Keeps bits 0 and 1: a raw byte of 0x07 reads as state 3.
constexpr uint8_t stateMask = 0x03;
}  // namespace deviceRecord

class DeviceRecordView {
public:
    // A message shorter than its header or its announced payload leaves the view invalid; every
    // reader then gives zero or empty.
    DeviceRecordView(const uint8_t* message, size_t length) : view(message, length) {}

    uint32_t payloadLength() const { return view.payloadLength(); }
    // Whether the base record is there: every reader below needs it.
    explicit operator bool() const { return view.holdsPayload(deviceRecord::basePayload); }

    // Each reader checks only its own field, not the base record, so without a true operator bool
    // a zero may mean a short message.
    uint16_t idVendor() const { return view.get(deviceRecord::idVendor); }
    uint16_t idProduct() const { return view.get(deviceRecord::idProduct); }
    // Up to the first NUL or all 64 bytes; bytes that are not valid UTF-8 give an empty text.
    wxString vendor() const { return view.get(deviceRecord::vendor); }
    wxString product() const { return view.get(deviceRecord::product); }
    // This class has no header-address reader, so address() here is always the record's field at
    // offset 165.
    uint32_t address() const { return view.get(deviceRecord::address); }
    // The present and in-use bits only.
    uint8_t state() const { return view.get(deviceRecord::stateFlags) & deviceRecord::stateMask; }
    std::array<uint8_t, 16> boundConnectionUuid() const { return view.get(deviceRecord::boundConnectionUuid); }
    std::array<uint8_t, 4> boundConnectionIp() const { return view.get(deviceRecord::boundConnectionIp); }
    wxString nickname() const { return view.get(deviceRecord::nickname); }
    uint8_t numConfigurations() const { return view.get(deviceRecord::numConfigurations); }
    uint8_t numInterfacesInFirstConfiguration() const {
        return view.get(deviceRecord::numInterfacesInFirstConfiguration);
    }
    uint8_t firstInterfaceClass() const { return view.get(deviceRecord::firstInterfaceClass); }
    uint8_t firstInterfaceSubClass() const { return view.get(deviceRecord::firstInterfaceSubClass); }
    uint8_t firstInterfaceProtocol() const { return view.get(deviceRecord::firstInterfaceProtocol); }

    // Further blocks, each there when the payload reaches its end; the
    // fields of an absent block read as empty.
    bool hasClientId() const { return view.holds(deviceRecord::clientId); }
    wxString clientId() const { return view.get(deviceRecord::clientId); }
    bool hasBoundConnectionIp6() const { return view.holds(deviceRecord::boundConnectionIp6); }
    std::array<uint8_t, 16> boundConnectionIp6() const { return view.get(deviceRecord::boundConnectionIp6); }
    bool hasDeviceSerial() const { return view.holds(deviceRecord::deviceSerial); }
    wxString deviceSerial() const { return view.get(deviceRecord::deviceSerial); }
    bool hasBoundClientHostname() const { return view.holds(deviceRecord::boundClientHostname); }
    wxString boundClientHostname() const { return view.get(deviceRecord::boundClientHostname); }
    bool hasHideClientInfo() const { return view.holds(deviceRecord::hideClientInfo); }
    // An absent block reads as zero, so this is then false, which cannot be told from a sent 0
    // without hasHideClientInfo.
    bool hideClientInfo() const { return view.get(deviceRecord::hideClientInfo) != 0; }
    // Tests numPorts, the block's last field: a payload of at least 539 (572 - 33) bytes holds the
    // whole block from offset 532 on.
    bool hasHubAndContainer() const { return view.holds(deviceRecord::numPorts); }
    uint8_t parentHubPort() const { return inHubBlock(deviceRecord::parentHubPort); }
    uint32_t parentHubAddress() const { return inHubBlock(deviceRecord::parentHubAddress); }
    std::array<uint8_t, 16> parentHubContainerId() const { return inHubBlock(deviceRecord::parentHubContainerId); }
    uint8_t parentHubContainerIdPrefix() const { return inHubBlock(deviceRecord::parentHubContainerIdPrefix); }
    std::array<uint8_t, 16> containerId() const { return inHubBlock(deviceRecord::containerId); }
    uint8_t containerIdPrefix() const { return inHubBlock(deviceRecord::containerIdPrefix); }
    // Needs no inHubBlock gate, since holding numPorts is the very test hasHubAndContainer makes.
    uint8_t numPorts() const { return view.get(deviceRecord::numPorts); }
    bool hasBoundTime() const { return view.holds(deviceRecord::boundTime); }
    wxString boundTime() const { return view.get(deviceRecord::boundTime); }

private:
    // Gates a hub-block field on the whole block, not just its own bytes: with a payload of 510,
    // parentHubPort (ending at 533) would be held, yet this returns 0.
    template <typename T>
    T inHubBlock(Scalar<T> field) const {
        return hasHubAndContainer() ? view.get(field) : T{};
    }
    template <size_t N>
    std::array<uint8_t, N> inHubBlock(Bytes<N> field) const {
        return hasHubAndContainer() ? view.get(field) : std::array<uint8_t, N>{};
    }

    // Holds only a pointer into the caller's message and its checked length; the message must
    // outlive this view.
    MessageView view;
};

}  // namespace wire
