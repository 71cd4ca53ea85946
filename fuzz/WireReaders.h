// Every reader of the message layouts over one message, whatever its type,
// with the bounds each promises checked. Shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "events/LinkPayloads.h"
#include "link/DeviceInfo.h"
#include "wire/ControlTransfer.h"
#include "wire/DeviceRecord.h"
#include "wire/DeviceUse.h"
#include "wire/Session.h"
#include "wire/UsbDescriptors.h"

namespace fuzzwire {

inline void check(bool condition) {
    if (!condition) std::abort();
}

// A text read from a field of `width` bytes has at most that many characters.
inline void checkText(const wxString& text, size_t width) { check(text.length() <= width); }

inline void readEveryLayout(uint8_t* m, size_t length) {
    const wire::MessageView view(m, length);
    if (view.valid()) check(view.size() == wire::headerSize + size_t{view.payloadLength()} && view.size() <= length);

    const wire::LoginView login(m, length);
    checkText(login.clientId(), wire::login::clientId.width);
    checkText(login.hostName(), wire::login::hostName.width);
    login.version();

    const wire::LoginAckView ack(m, length);
    check(!ack || ack.hasProtocolVersion());
    ack.protocolVersion();
    checkText(ack.serverName(), wire::loginAck::serverName.width);
    checkText(ack.serverSerial(), wire::loginAck::serverSerial.width);
    ack.uuid();
    ack.serverMajor();
    ack.serverMinor();
    ack.serverRevision();
    check(ack.hasRemoteAdmin() || !ack.remoteAdmin());
    checkText(ack.hostname(), wire::loginAck::hostname.width);
    checkText(ack.interfaceName(), wire::loginAck::interfaceName.width);
    check(ack.hasTetherly() || (!ack.tetherlyAvailable() && !ack.tetherlyEnabled()));
    ack.tetherlyId();
    ack.tetherlyPin();
    ack.tetherlyAuthorized();
    check(ack.hasUaspSupported() || !ack.uaspSupported());
    // Blocks come in order: a later one is never there without the earlier.
    check(!ack.hasUaspSupported() || ack.hasTetherlyAuthorization());
    check(!ack.hasTetherlyAuthorization() || ack.hasTetherly());
    check(!ack.hasTetherly() || ack.hasInterfaceName());
    check(!ack.hasInterfaceName() || ack.hasHostname());
    check(!ack.hasHostname() || ack.hasRemoteAdmin());
    check(!ack.hasRemoteAdmin() || bool(ack));

    const wire::ServerPingReplyView pingReply(m, length);
    pingReply.time();
    const wire::DebugLevelView debug(m, length);
    debug.level();
    checkText(debug.text(), wire::debugLevel::text.width);

    const wire::DeviceRecordView record(m, length);
    DeviceEvent device;
    check(readDeviceInfo(m, length, device) == bool(record));
    check(device.state <= 3);
    checkText(device.vendor, wire::deviceRecord::vendor.width);
    checkText(device.boundTime, wire::deviceRecord::boundTime.width);
    check(!record.hasBoundTime() || record.hasHubAndContainer());
    check(!record.hasClientId() || bool(record));

    wire::ControlTransferAckView transfer(m, length);
    if (transfer) {
        // The data lies inside the message: the descriptor walk may change it.
        check(transfer.data() + transfer.dataLength() <= m + view.size());
        rewriteUaspInterfaces(transfer.data(), transfer.dataLength());
    } else {
        check(transfer.data() == nullptr && transfer.dataLength() == 0);
    }
    transfer.setupPacket();
    transfer.status();

    const wire::UseDeviceWithPasswordView password(m, length);
    check(password.digestHex().size() == (password ? 32u : 0u));
    password.prefix();

    const wire::DeviceUseAckView useAck(m, length);
    useAck.status();
    useAck.address();
}

}  // namespace fuzzwire
