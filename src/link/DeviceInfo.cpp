#include "link/DeviceInfo.h"

#include <cstring>

#include "wire/Message.h"

namespace {

template <size_t N>
void bytes(std::array<uint8_t, N>& out, const uint8_t* in) {
    std::memcpy(out.data(), in, N);
}

}  // namespace

bool readDeviceInfo(const uint8_t* m, DeviceEvent& d) {
    const uint32_t length = msgPayloadLength(m);
    if (length < deviceInfoBasePayload) return false;
    d.idVendor = wire::le16(m + 33);
    d.idProduct = wire::le16(m + 35);
    d.vendor = fixedText(m + 37, 64);
    d.product = fixedText(m + 101, 64);
    d.address = wire::le32(m + 165);
    d.state = m[169] & 0x03;
    bytes(d.boundConnectionUUID, m + 170);
    bytes(d.boundConnectionIp, m + 186);
    d.nickname = fixedText(m + 190, 64);
    d.numConfigurations = m[254];
    d.numInterfacesInFirstConfiguration = m[255];
    d.firstInterfaceClass = m[256];
    d.firstInterfaceSubClass = m[257];
    d.firstInterfaceProtocol = m[258];
    // Further blocks, each when the record reaches its end.
    if (length > 289) d.clientId = fixedText(m + 259, 64);
    if (length > 305) bytes(d.boundConnectionIp6, m + 323);
    if (length > 433) d.deviceSerial = fixedText(m + 339, 128);
    if (length > 497) d.boundClientHostname = fixedText(m + 467, 64);
    if (length > 498) d.hideClientInfo = m[531] != 0;
    if (length > 538) {
        d.parentHubPort = m[532];
        d.parentHubAddress = wire::le32(m + 533);
        bytes(d.parentHubContainerID, m + 537);
        d.parentHubContainerIDPrefix = m[553];
        bytes(d.containerID, m + 554);
        d.containerIDPrefix = m[570];
        d.numPorts = m[571];
    }
    if (length > 570) d.boundTime = fixedText(m + 572, 32);
    return true;
}
