// The USB/IP side of the Linux driver: each attached device's receive thread
// turns the kernel's commands into server messages, and the transmit thread
// turns the servers' answers into the kernel's replies.
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/LinuxClientDriver.h"
#include "link/DirectSend.h"

namespace {

wxString errnoText(int err) { return wxString::FromUTF8(std::strerror(err)); }

unsigned long errnoNumber(int err) { return static_cast<unsigned long>(err); }

// The bytes that follow a command's header: OUT data, then ISO descriptors.
uint64_t partsLength(const usbip::Header& header) {
    if (header.command != usbip::CMD_SUBMIT) return 0;
    const uint64_t outLength = header.direction == usbip::directionOut ? header.transferBufferLength : 0;
    return outLength + uint64_t{header.numberOfPackets} * usbip::isoDescriptorSize;
}

uint8_t endpointAddressOf(const usbip::Header& header) {
    return static_cast<uint8_t>((header.ep & 0x7f) | (header.direction == usbip::directionIn ? 0x80 : 0));
}

bool isSetConfiguration(const uint8_t (&setup)[8]) {
    return setup[0] == 0x00 && setup[1] == 9 && setup[4] == 0 && setup[5] == 0 && setup[6] == 0 && setup[7] == 0;
}

}  // namespace

uint8_t endpointKind(const uint8_t* descriptors, size_t length, uint32_t configuration, uint8_t endpointAddress) {
    // Configurations follow each other, each wTotalLength long.
    size_t config = 0;
    while (config + 9 <= length) {
        const size_t total = wire::le16(descriptors + config + 2);
        if (total == 0) return urb::pipeUnknown;
        if (descriptors[config + 5] == configuration) break;
        config += total;
    }
    if (config + 9 > length) return urb::pipeUnknown;
    const size_t configEnd = std::min(length, config + wire::le16(descriptors + config + 2));
    for (size_t at = config + 9; at + 4 <= configEnd;) {
        const uint8_t descriptorLength = descriptors[at];
        if (descriptorLength == 0) break;
        if (descriptors[at + 1] == 5 && descriptors[at + 2] == endpointAddress) {
            switch (descriptors[at + 3] & 3) {
                case 1: return urb::pipeIsochronous;
                case 2: return urb::pipeBulk;
                default: return urb::pipeInterrupt;  // interrupt, and control endpoints besides 0
            }
        }
        at += descriptorLength;
    }
    return urb::pipeUnknown;
}

// ---- requests from the kernel ----

void LinuxClientDriver::usbipRxThreadRoutine(UsbDeviceRecord& record) {
    KernelLink& link = *record.link;
    // This thread only moves requests: it may write them to the server itself.
    const DirectSendScope directSends;
    // Held messages never wait while this thread waits for the kernel.
    os::StreamReader commands(link.fd(), {&DirectSendScope::holding, &DirectSendScope::flush});
    for (;;) {
        uint8_t bytes[usbip::headerSize];
        const ssize_t n = commands.read(bytes, sizeof bytes);
        if (n < 0) {
            const int err = errno;
            wxLogError("Receive usbip header failed, error %lu (%s)", errnoNumber(err), errnoText(err));
            break;
        }
        if (static_cast<size_t>(n) < sizeof bytes) {
            const int err = errno;
            if (err) wxLogError("Received partial usbip header, error %lu (%s)", errnoNumber(err), errnoText(err));
            break;
        }
        const usbip::Header header = usbip::readHeader(bytes);
        // A message may wait for the next command's when that is here already.
        DirectSendScope::holdBack(commands.buffered() >= partsLength(header) + usbip::headerSize);
        if (header.command == usbip::CMD_SUBMIT) {
            if (!translateCmdSubmitToKorvaldimex(record, header, commands)) break;
        } else if (header.command == usbip::CMD_UNLINK) {
            translateUnlinkSubmitToKorvaldimex(link, header);
        } else {
            wxLogError("Unknown usbip header.base.command %u ", header.command);
        }
    }
    // The answers still to come find nothing to reply to.
    DirectSendScope::flush();
    link.dropAllPending();
    // Whatever ended the loop, the kernel's side sees the stream end too,
    // instead of sending commands nobody reads.
    link.shutdown();
    // A device whose stream ended while attached is given back.
    usbipStreamEnded(record);
}

bool LinuxClientDriver::readPart(os::StreamReader& commands, uint8_t* into, size_t length, const char* failedText,
                                 const char* partialText) {
    const ssize_t n = commands.read(into, length);
    const int err = errno;
    if (n < 0) {
        wxLogError(failedText, errnoNumber(err), errnoText(err));
        return false;
    }
    if (static_cast<size_t>(n) < length) {
        wxLogError(partialText, errnoNumber(err), errnoText(err));
        return false;
    }
    return true;
}

bool LinuxClientDriver::replyNow(KernelLink& link, const usbip::Header& header, uint32_t command, int32_t status,
                                 const char* failedText, const char* partialText) {
    usbip::Reply reply;
    reply.command = command;
    reply.seqnum = header.seqnum;
    reply.devid = header.devid;
    reply.direction = header.direction;
    reply.ep = header.ep;
    reply.status = status;
    uint8_t bytes[usbip::headerSize];
    usbip::writeReply(bytes, reply);
    iovec part{bytes, sizeof bytes};
    size_t sent = 0;
    const int err = link.writeUnit(&part, 1, sent);
    if (!err) return true;
    if (err == EBADF || err == EPIPE) return false;
    if (sent == 0)
        wxLogError(failedText, errnoNumber(err), errnoText(err));
    else
        wxLogError(partialText, errnoNumber(err), errnoText(err));
    return false;
}

void LinuxClientDriver::recordAndRoute(KernelLink& link, const usbip::Header& header, MessageBuffer message,
                                       const uint8_t* isoDescriptors) {
    link.addPending(header, isoDescriptors);
    if (handleDriverRxMsg(std::move(message), link.connectionId)) return;
    // Nowhere to go (the server is gone): the kernel hears it at once
    // instead of waiting for an answer that cannot come.
    PendingUrb taken;
    if (link.takePending(header.seqnum, taken)) replyStatus(link, taken, urbStatus::noDevice);
}

bool LinuxClientDriver::translateCmdSubmitToKorvaldimex(UsbDeviceRecord& record, const usbip::Header& header,
                                                        os::StreamReader& commands) {
    KernelLink& link = *record.link;
    const bool out = header.direction == usbip::directionOut;
    const uint32_t outLength = out ? header.transferBufferLength : 0;
    const uint32_t packets = header.numberOfPackets;

    // A refused command is answered after its parts (bounded by the sizes
    // checked below) are read past, so the stream stays in step.
    auto refuse = [&](int32_t status) {
        if (!commands.skip(partsLength(header))) return false;
        replyNow(link, header, usbip::RET_SUBMIT, status, "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
                 "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)");
        return true;
    };
    // Nothing beyond what one message can carry is ever allocated, nor read
    // past (a packet count alone can claim 64 GiB of descriptors). Such a
    // command leaves a stream that cannot be trusted to be in step: it is
    // answered and the stream ended, so the kernel lets the device go.
    if (header.transferBufferLength > maxTransferLength || packets > maxIsoPackets) {
        wxLogError("Refused usbip submit %u for device %u: %u bytes in %u packets exceed what a request can "
                   "carry, ending the device's stream",
                   header.seqnum, header.devid, header.transferBufferLength, packets);
        replyNow(link, header, usbip::RET_SUBMIT, urbStatus::invalid,
                 "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
                 "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)");
        return false;
    }

    const uint8_t endpointAddress = endpointAddressOf(header);
    uint8_t kind = urb::pipeInterrupt;
    if (header.ep != 0) {
        uint8_t& cached = record.endpointTypes[endpointAddress];
        if (cached == UsbDeviceRecord::endpointUnlearnt)
            cached = endpointKind(record.configDescriptors.data(), record.configDescriptors.size(),
                                  link.currentConfiguration.load(), endpointAddress);
        kind = cached;
        if (kind == urb::pipeUnknown) {
            wxLogInfo("Unknown endpoint type for device %u, ep %u", header.devid, header.ep);
            return refuse(urbStatus::unknownEndpoint);
        }
    }
    // Packet descriptors only belong to isochronous endpoints.
    if (packets != 0 && kind != urb::pipeIsochronous) return refuse(urbStatus::invalid);

    if (header.ep == 0) {
        if (!out || outLength == 0) return translateUSBIPCtrlRequestToKorvaldimex(link, header);
        MessageBuffer message =
            allocDataMessage(MSG_CONTROL_TRANSFER, urb::control::fixedPayload, outLength, link.remoteAddress);
        if (!message) return refuse(urbStatus::invalid);
        if (!readPart(commands, message.get() + urb::control::dataOffset, outLength,
                      "Receive submit usbip out data failed, error %lu (%s)",
                      "Received partial usbip out data, error %lu (%s)"))
            return false;
        uint8_t* m = message.get();
        wire::putLe32(m + wire::timeoutOffset, urb::requestTimeoutMs);
        wire::putLe32(m + wire::requestIdOffset, header.seqnum);
        m[urb::control::flagsOffset] = urb::transferFlags(header.transferFlags);
        std::memcpy(m + urb::control::setupOffset, header.setup, sizeof header.setup);
        recordAndRoute(link, header, std::move(message), nullptr);
        return true;
    }

    if (kind == urb::pipeIsochronous) {
        const uint32_t entries = packets * urb::iso::entrySize;
        MessageBuffer message =
            allocDataMessage(MSG_ISO_TRANSFER, urb::iso::fixedPayload + entries, outLength, link.remoteAddress);
        if (!message) return refuse(urbStatus::invalid);
        uint8_t* m = message.get();
        if (outLength && !readPart(commands, m + urb::iso::entriesOffset + entries, outLength,
                                   "Receive submit usbip (iso out) data failed, error %lu (%s)",
                                   "Received partial usbip (iso out) data, error %lu (%s)"))
            return false;
        record.isoScratch.resize(size_t{packets} * usbip::isoDescriptorSize);
        uint8_t* descriptors = record.isoScratch.data();
        if (packets && !readPart(commands, descriptors, size_t{packets} * usbip::isoDescriptorSize,
                                 "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                                 "Received partial usbip (iso packet setup) data, error %lu (%s)"))
            return false;
        wire::putLe32(m + wire::requestIdOffset, header.seqnum);
        wire::putLe32(m + urb::iso::endpointOffset, endpointAddress);
        m[urb::iso::flagsOffset] = urb::transferFlags(header.transferFlags);
        wire::putLe32(m + urb::iso::lengthOffset, header.transferBufferLength);
        wire::putLe32(m + urb::iso::startFrameOffset, header.startFrame);
        wire::putLe32(m + urb::iso::packetCountOffset, packets);
        for (uint32_t i = 0; i < packets; ++i)
            wire::putLe32(m + urb::iso::entriesOffset + i * urb::iso::entrySize,
                          usbip::be32(descriptors + i * usbip::isoDescriptorSize + usbip::isoLengthOffset));
        recordAndRoute(link, header, std::move(message), descriptors);
        return true;
    }

    MessageBuffer message =
        allocDataMessage(MSG_BULK_INT_TRANSFER, urb::bulk::fixedPayload, outLength, link.remoteAddress);
    if (!message) return refuse(urbStatus::invalid);
    uint8_t* m = message.get();
    if (outLength && !readPart(commands, m + urb::bulk::dataOffset, outLength,
                               "Receive submit usbip out data failed, error %lu (%s)",
                               "Received partial usbip out data, error %lu (%s)"))
        return false;
    if (outLength) DirectSendScope::holdBack(commands.buffered() >= usbip::headerSize);
    wire::putLe32(m + wire::timeoutOffset, urb::requestTimeoutMs);
    wire::putLe32(m + wire::requestIdOffset, header.seqnum);
    wire::putLe32(m + urb::bulk::endpointOffset, endpointAddress);
    m[urb::bulk::flagsOffset] = urb::transferFlags(header.transferFlags);
    wire::putLe32(m + urb::bulk::pipeTypeOffset, kind);
    wire::putLe32(m + urb::bulk::lengthOffset, header.transferBufferLength);
    recordAndRoute(link, header, std::move(message), nullptr);
    return true;
}

bool LinuxClientDriver::translateUSBIPCtrlRequestToKorvaldimex(KernelLink& link, const usbip::Header& header) {
    const uint8_t* setup = header.setup;
    if (setup[0] == 0x02 && setup[1] == 1 && setup[2] == 0 && setup[3] == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
        MessageBuffer message = allocMessage(MSG_CLEAR_HALT, urb::clearHalt::fixedPayload, link.remoteAddress);
        if (!message) return true;
        wire::putLe32(message.get() + wire::requestIdOffset, header.seqnum);
        wire::putLe32(message.get() + urb::clearHalt::endpointOffset, wire::le16(setup + 4));
        recordAndRoute(link, header, std::move(message), nullptr);
        return true;
    }
    if (setup[0] == 0x00 && setup[1] == 5)  // SET_ADDRESS: the device keeps its address on its server
        return replyNow(link, header, usbip::RET_SUBMIT, 0,
                        "Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                        "Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)");
    MessageBuffer message = allocMessage(MSG_CONTROL_TRANSFER, urb::control::fixedPayload, link.remoteAddress);
    if (!message) return true;
    uint8_t* m = message.get();
    wire::putLe32(m + wire::timeoutOffset, urb::requestTimeoutMs);
    wire::putLe32(m + wire::requestIdOffset, header.seqnum);
    m[urb::control::flagsOffset] = urb::transferFlags(header.transferFlags);
    std::memcpy(m + urb::control::setupOffset, setup, 8);
    recordAndRoute(link, header, std::move(message), nullptr);
    return true;
}

void LinuxClientDriver::translateUnlinkSubmitToKorvaldimex(KernelLink& link, const usbip::Header& header) {
    const uint32_t cancelled = header.transferFlags;  // the unlink's seqnum field
    PendingUrb taken;
    int32_t status = 0;  // already answered: nothing left to cancel
    if (link.takePending(cancelled, taken)) {
        status = urbStatus::unlinked;
        if (MessageBuffer message = allocMessage(MSG_UNLINK_REQUEST, urb::unlink::fixedPayload, link.remoteAddress)) {
            wire::putLe32(message.get() + wire::requestIdOffset, cancelled);
            wire::putLe32(message.get() + urb::unlink::endpointOffset, endpointAddressOf(taken.header));
            handleDriverRxMsg(std::move(message), link.connectionId);
        }
    }
    // Already answered: a RET_SUBMIT being written for it goes first.
    if (!status) {
        DirectSendScope::flush();
        link.waitForAnswers();
    }
    usbip::Header answered = header;
    if (status) {
        answered.direction = taken.header.direction;
        answered.ep = taken.header.ep;
    }
    replyNow(link, answered, usbip::RET_UNLINK, status, "Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)",
             "Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)");
}

// ---- answers from the servers ----

void LinuxClientDriver::replyStep(const uint8_t* answer, uint16_t connectionId) {
    const uint32_t address = msgAddress(answer);
    std::shared_ptr<KernelLink> link;
    {
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(connectionId, address));
        if (it == devices.end()) return;  // not a device of this connection (any more)
        link = it->second->link;
    }
    // The link outlives a detach that happens meanwhile: a reply to a socket
    // the kernel has let go of fails quietly. Reused per thread, so the
    // steady path allocates nothing here.
    thread_local PendingUrb pending;
    if (!link->takeForAnswer(msgRequestId(answer), pending)) return;  // answered, cancelled, or never asked
    translateToUSBIP(answer, pending, *link);
    link->answerDone();
}

void LinuxClientDriver::translateToUSBIP(const uint8_t* answer, const PendingUrb& pending, KernelLink& link) {
    const uint8_t type = msgType(answer);
    switch (type) {
        case MSG_CONTROL_TRANSFER_ACK:
        case MSG_BULK_INT_TRANSFER_ACK:
            translateBulkIntCtlAckToUSBIP(answer, pending, link);
            break;
        case MSG_CLEAR_HALT_ACK:
            translateClearHaltAckToUSBIP(answer, pending, link);
            break;
        case MSG_ISO_TRANSFER_ACK:
            translateIsoAckToUSBIP(answer, pending, link);
            break;
        default:
            wxLogError("Unexpected msg->type %u response to usbip request", type);
            replyStatus(link, pending, urbStatus::badAnswer);
            break;
    }
}

void LinuxClientDriver::replyStatus(KernelLink& link, const PendingUrb& pending, int32_t status) {
    replyNow(link, pending.header, usbip::RET_SUBMIT, status, "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
             "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)");
}

void LinuxClientDriver::translateBulkIntCtlAckToUSBIP(const uint8_t* answer, const PendingUrb& pending,
                                                      KernelLink& link) {
    const uint32_t payloadLength = msgPayloadLength(answer);
    int32_t status = 0;
    uint32_t actualLength = 0;
    const uint8_t* data = nullptr;
    uint32_t carried = 0;
    if (msgType(answer) == MSG_CONTROL_TRANSFER_ACK) {
        if (payloadLength < urb::controlAck::fixedPayload) return replyStatus(link, pending, urbStatus::badAnswer);
        status = static_cast<int32_t>(wire::le32(answer + urb::controlAck::statusOffset));
        actualLength = wire::le32(answer + urb::controlAck::actualLengthOffset);
        data = answer + urb::controlAck::dataOffset;
        carried = payloadLength - urb::controlAck::fixedPayload;
        if (status == 0 && isSetConfiguration(pending.header.setup))
            link.currentConfiguration.store(wire::le16(pending.header.setup + 2));
    } else {
        if (payloadLength < urb::bulkAck::fixedPayload) return replyStatus(link, pending, urbStatus::badAnswer);
        const int32_t result = static_cast<int32_t>(wire::le32(answer + urb::bulkAck::resultOffset));
        status = result < 0 ? result : 0;
        actualLength = result > 0 ? static_cast<uint32_t>(result) : 0;
        data = answer + urb::bulkAck::dataOffset;
        carried = payloadLength - urb::bulkAck::fixedPayload;
    }
    const bool in = pending.header.direction == usbip::directionIn;
    // Never more than the kernel asked for, nor than the answer carries.
    actualLength = std::min(actualLength, pending.header.transferBufferLength);
    if (in) actualLength = std::min(actualLength, carried);

    usbip::Reply reply;
    reply.seqnum = pending.header.seqnum;
    reply.devid = link.devid;
    reply.direction = pending.header.direction;
    reply.ep = pending.header.ep;
    reply.status = status;
    reply.actualLength = actualLength;
    uint8_t bytes[usbip::headerSize];
    usbip::writeReply(bytes, reply);
    iovec parts[2] = {{bytes, sizeof bytes}, {const_cast<uint8_t*>(data), in ? actualLength : 0}};
    size_t sent = 0;
    const int err = link.writeUnit(parts, in && actualLength ? 2 : 1, sent);
    if (!err || err == EBADF || err == EPIPE) return;
    if (sent < sizeof bytes) {
        if (sent == 0)
            wxLogError("Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", errnoNumber(err), errnoText(err));
        else
            wxLogError("Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)", errnoNumber(err), errnoText(err));
    } else if (sent == sizeof bytes) {
        wxLogError("Failed to send retSubmit IN data, error %lu (%s)", errnoNumber(err), errnoText(err));
    } else {
        wxLogError("Failed to send entire retSubmit IN data, error %lu (%s)", errnoNumber(err), errnoText(err));
    }
}

void LinuxClientDriver::translateClearHaltAckToUSBIP(const uint8_t* answer, const PendingUrb& pending,
                                                     KernelLink& link) {
    if (msgPayloadLength(answer) < urb::clearHaltAck::fixedPayload)
        return replyStatus(link, pending, urbStatus::badAnswer);
    usbip::Header header = pending.header;
    header.devid = link.devid;
    replyNow(link, header, usbip::RET_SUBMIT, static_cast<int32_t>(wire::le32(answer + urb::clearHaltAck::statusOffset)),
             "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
             "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)");
}

void LinuxClientDriver::translateIsoAckToUSBIP(const uint8_t* answer, const PendingUrb& pending, KernelLink& link) {
    const uint32_t packets = pending.header.numberOfPackets;
    const uint64_t payloadLength = msgPayloadLength(answer);
    const uint64_t entriesEnd = uint64_t{urb::isoAck::fixedPayload} + uint64_t{packets} * urb::iso::entrySize;
    if (payloadLength < entriesEnd || pending.isoDescriptors.size() < size_t{packets} * usbip::isoDescriptorSize)
        return replyStatus(link, pending, urbStatus::badAnswer);
    const uint8_t* entries = answer + urb::isoAck::entriesOffset;
    const bool in = pending.header.direction == usbip::directionIn;
    int32_t status = static_cast<int32_t>(wire::le32(answer + urb::isoAck::statusOffset));
    // The kernel trusts these lengths: it spreads IN data out by them and
    // drops the device when the packets' sum is not the total. So each
    // packet fits its slot, the sum is the total, the total fits the
    // transfer and, for IN, the data the answer carries. OUT answers carry
    // no data.
    uint64_t total = 0;
    bool fits = true;
    if (status >= 0) {
        status = 0;
        for (uint32_t i = 0; i < packets; ++i) {
            const uint32_t actual = wire::le32(entries + i * urb::iso::entrySize + 4);
            const uint32_t slot =
                usbip::be32(pending.isoDescriptors.data() + i * usbip::isoDescriptorSize + usbip::isoLengthOffset);
            fits = fits && actual <= slot;
            total += actual;
        }
    }
    const uint64_t carried = payloadLength - entriesEnd;
    bool zeroLengths = status < 0;
    if (!fits || total > pending.header.transferBufferLength || (in && total > carried)) {
        status = urbStatus::badAnswer;
        zeroLengths = true;
    }
    if (zeroLengths) total = 0;

    thread_local std::vector<uint8_t> descriptorBlock;
    descriptorBlock.resize(size_t{packets} * usbip::isoDescriptorSize);
    for (uint32_t i = 0; i < packets; ++i) {
        uint8_t* d = descriptorBlock.data() + i * usbip::isoDescriptorSize;
        const uint8_t* kernel = pending.isoDescriptors.data() + i * usbip::isoDescriptorSize;
        const uint8_t* entry = entries + i * urb::iso::entrySize;
        std::memcpy(d, kernel, 8);  // offset and length as the kernel sent them
        usbip::putBe32(d + usbip::isoActualLengthOffset, zeroLengths ? 0 : wire::le32(entry + 4));
        usbip::putBe32(d + usbip::isoStatusOffset, wire::le32(entry + 8));
    }
    usbip::Reply reply;
    reply.seqnum = pending.header.seqnum;
    reply.devid = link.devid;
    reply.direction = pending.header.direction;
    reply.ep = pending.header.ep;
    reply.status = status;
    reply.actualLength = static_cast<uint32_t>(total);
    reply.startFrame = wire::le32(answer + urb::isoAck::startFrameOffset);
    reply.numberOfPackets = packets;
    reply.errorCount = wire::le32(answer + urb::isoAck::errorCountOffset);
    uint8_t bytes[usbip::headerSize];
    usbip::writeReply(bytes, reply);
    const bool withData = in && total != 0;
    iovec parts[3] = {{bytes, sizeof bytes}, {nullptr, 0}, {nullptr, 0}};
    int count = 1;
    if (withData) parts[count++] = {const_cast<uint8_t*>(entries) + size_t{packets} * urb::iso::entrySize,
                                    static_cast<size_t>(total)};
    if (packets) parts[count++] = {descriptorBlock.data(), descriptorBlock.size()};
    size_t sent = 0;
    const int err = link.writeUnit(parts, count, sent);
    if (err && err != EBADF && err != EPIPE)
        wxLogError("Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)", errnoNumber(err), errnoText(err));
}
