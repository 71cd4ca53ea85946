/*
 * Translates between the USB/IP commands a kernel writes to one end of a socket pair and the
 * request and answer messages exchanged with a device's server. A receive thread reads each
 * command header and any parts after it, then builds a control, bulk/interrupt, isochronous,
 * clear-halt or unlink message. Each submitted request is recorded as pending in the shared
 * KernelLink before it is routed through the host. Server answers arrive through the static reply
 * on whichever thread brings them; the matching pending entry is taken, and the RET_SUBMIT header,
 * IN data and packet descriptors are written back as one unit. start must come before stop, and
 * stop shuts the socket down so the blocked read returns and the join can finish.
 */
#include "driver/UsbIpLink.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/DirectSend.h"
#include "wire/Fields.h"
#include "wire/UsbDescriptors.h"

namespace {

wxString errnoText(int err) { return wxString::FromUTF8(std::strerror(err)); }

// Widens the error number for the "%lu" slot that every error text in this file uses.
unsigned long errnoNumber(int err) { return static_cast<unsigned long>(err); }

// The bytes that follow a command's header: OUT data, then ISO descriptors.
uint64_t partsLength(const usbip::Header& header) {
    // Counts the bytes the kernel sends after a header, so a refused command can be read past. For
    // example, an OUT submit of 512 bytes with no packets gives 512, and an IN isochronous submit
    // with 8 packets gives 8 descriptors and no data. An unlink carries nothing. The 64-bit
    // product keeps a huge packet count from wrapping.
    if (header.command != usbip::CMD_SUBMIT) return 0;
    const uint64_t outLength = header.direction == usbip::directionOut ? header.transferBufferLength : 0;
    return outLength + uint64_t{header.numberOfPackets} * usbip::isoDescriptorSize;
}

// Joins the endpoint number with the direction bit, so endpoint 2 read IN gives 0x82 and the same
// endpoint OUT gives 0x02. This address indexes the endpoint-type cache and goes into server
// messages.
uint8_t endpointAddressOf(const usbip::Header& header) {
    return static_cast<uint8_t>((header.ep & 0x7f) | (header.direction == usbip::directionIn ? 0x80 : 0));
}

// Matches a standard request to the device with request code 9 and zero wIndex and wLength. The
// configuration value in bytes 2 and 3 is read later, once the server has accepted the request.
bool isSetConfiguration(const uint8_t (&setup)[8]) {
    return setup[0] == 0x00 && setup[1] == 9 && setup[4] == 0 && setup[5] == 0 && setup[6] == 0 && setup[7] == 0;
}

}  // namespace

// Copies a fixed-size window of configuration descriptors out of the bind answer, so endpoint
// types can be looked up after the bind answer's buffer is gone.
UsbIpLink::UsbIpLink(UsbIpLinkHost& host, std::shared_ptr<KernelLink> kernel, const uint8_t* bindAnswer)
    : host(host),
      kernelLink(std::move(kernel)),
      configDescriptors(
          bindAnswer + urb::bindAnswer::configDescriptorsOffset,
          bindAnswer + urb::bindAnswer::configDescriptorsOffset + urb::bindAnswer::configDescriptorsSize) {
    // Every endpoint starts unlearnt, so kindOf consults the descriptors on first use.
    endpointTypes.fill(endpointUnlearnt);
}

bool UsbIpLink::start() {
    return rxThread.start("kx-usbip-rx", [this](WorkerThread&) { usbipRxThreadRoutine(); });
}

// The shutdown must come first: it makes the receive thread's blocking read return. Without it,
// join could wait forever for a kernel that sends nothing.
void UsbIpLink::stop() {
    kernelLink->shutdown();
    rxThread.join();
}

// ---- requests from the kernel ----

void UsbIpLink::usbipRxThreadRoutine() {
    // This thread only moves requests: it may write them to the server itself.
    const DirectSendScope directSends;
    // Held messages never wait while this thread waits for the kernel.
    os::StreamReader commands(kernelLink->fd(), {&DirectSendScope::holding, &DirectSendScope::flush});
    // One pass handles one command. The loop ends only on a failed or short read, or when a
    // translation reports that the stream is out of step.
    for (;;) {
        uint8_t bytes[usbip::headerSize];
        const ssize_t n = commands.read(bytes, sizeof bytes);
        if (n < 0) {
            const int err = errno;
            wxLogError("Receive usbip header failed, error %lu (%s)", errnoNumber(err), errnoText(err));
            break;
        }
        // A short read means the stream ended. It is logged only when errno reports an error, so
        // an orderly end stays silent.
        if (static_cast<size_t>(n) < sizeof bytes) {
            const int err = errno;
            if (err) wxLogError("Received partial usbip header, error %lu (%s)", errnoNumber(err), errnoText(err));
            break;
        }
        const usbip::Header header = usbip::readHeader(bytes);
        // A message may wait for the next command's when that is here already.
        DirectSendScope::holdBack(commands.buffered() >= partsLength(header) + usbip::headerSize);
        if (header.command == usbip::CMD_SUBMIT) {
            // A false result means the stream can no longer be trusted to be in step, and the loop
            // ends.
            if (!translateCmdSubmitToKorvaldimex(header, commands)) break;
        } else if (header.command == usbip::CMD_UNLINK) {
            translateUnlinkSubmitToKorvaldimex(header);
        } else {
            // Only the header is consumed here. partsLength gives zero for anything but a submit,
            // so the loop reads the next header directly after it.
            wxLogError("Unknown usbip header.base.command %u ", header.command);
        }
    }
    // The answers still to come find nothing to reply to.
    DirectSendScope::flush();
    kernelLink->dropAllPending();
    // Whatever ended the loop, the kernel's side sees the stream end too,
    // instead of sending commands nobody reads.
    kernelLink->shutdown();
    // A device whose stream ended while attached is given back.
    host.usbipStreamEnded(*this);
}

// Reads one whole part of a command. errno is captured straight after the read, before logging can
// change it. Both texts take the error number and its description. Returns false on an error or a
// short read; callers then end the stream.
bool UsbIpLink::readPart(os::StreamReader& commands, uint8_t* into, size_t length, const char* failedText,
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

// Answers the kernel with a bare header: sequence number, devid, direction and endpoint are copied
// from the request, and no data follows. EBADF and EPIPE mean the kernel's side is already gone,
// so they give false without a log. The sent count tells a failed write apart from a partial one.
bool UsbIpLink::replyNow(KernelLink& link, const usbip::Header& header, uint32_t command, int32_t status,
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

void UsbIpLink::recordAndRoute(const usbip::Header& header, MessageBuffer message, const uint8_t* isoDescriptors) {
    // The entry is recorded before routing, so an answer coming back quickly on another thread
    // finds it.
    kernelLink->addPending(header, isoDescriptors);
    if (host.routeRequest(std::move(message), kernelLink->connectionId)) return;
    // Nowhere to go (the server is gone): the kernel hears it at once
    // instead of waiting for an answer that cannot come.
    PendingUrb taken;
    // takePending fails when an answer or an unlink already took the entry, and then nothing more
    // is written here.
    if (kernelLink->takePending(header.seqnum, taken)) replyStatus(*kernelLink, taken, urbStatus::noDevice);
}

// Looks up an endpoint's transfer kind once per endpoint address and caches it in the 256-entry
// table. The lookup uses the configuration current at that first use.
uint8_t UsbIpLink::kindOf(uint8_t endpointAddress) {
    uint8_t& cached = endpointTypes[endpointAddress];
    if (cached == endpointUnlearnt)
        cached = endpointKind(configDescriptors.data(), configDescriptors.size(),
                              kernelLink->currentConfiguration.load(), endpointAddress);
    return cached;
}

// Turns one CMD_SUBMIT into a server request. The command's parts are read from the same stream
// reader, so every path must consume exactly partsLength bytes or return false.
bool UsbIpLink::translateCmdSubmitToKorvaldimex(const usbip::Header& header, os::StreamReader& commands) {
    KernelLink& link = *kernelLink;
    const bool out = header.direction == usbip::directionOut;
    const uint32_t outLength = out ? header.transferBufferLength : 0;
    const uint32_t packets = header.numberOfPackets;

    // A refused command is answered after its parts (bounded by the sizes
    // checked below) are read past, so the stream stays in step.
    auto refuse = [&](int32_t status) {
        // If the skip itself fails, the stream is out of step and refusing ends it.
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
        // This check runs before any allocation or read, so the lengths used below are bounded by
        // maxTransferLength and maxIsoPackets.
        wxLogError(
            "Refused usbip submit %u for device %u: %u bytes in %u packets exceed what a request can "
            "carry, ending the device's stream",
            header.seqnum, header.devid, header.transferBufferLength, packets);
        replyNow(link, header, usbip::RET_SUBMIT, urbStatus::invalid,
                 "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
                 "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)");
        return false;
    }

    const uint8_t endpointAddress = endpointAddressOf(header);
    // Endpoint 0 is never looked up. Its default kind only serves the packet check below, so a
    // control submit that carries packets is refused.
    uint8_t kind = urb::pipeInterrupt;
    if (header.ep != 0) {
        kind = kindOf(endpointAddress);
        if (kind == urb::pipeUnknown) {
            wxLogInfo("Unknown endpoint type for device %u, ep %u", header.devid, header.ep);
            return refuse(urbStatus::unknownEndpoint);
        }
    }
    // Packet descriptors only belong to isochronous endpoints.
    if (packets != 0 && kind != urb::pipeIsochronous) return refuse(urbStatus::invalid);

    if (header.ep == 0) {
        // IN control requests and zero-length OUT ones have no data to read, so they may take the
        // local shortcuts. An OUT control request with data always goes to the server.
        if (!out || outLength == 0) return translateUsbIpCtrlRequestToKorvaldimex(header);
        MessageBuffer message =
            allocDataMessage(MSG_CONTROL_TRANSFER, urb::control::fixedPayload, outLength, link.remoteAddress);
        // A failed allocation is refused only after the OUT data has been skipped, keeping the
        // stream in step.
        if (!message) return refuse(urbStatus::invalid);
        if (!readPart(commands, message.get() + urb::control::dataOffset, outLength,
                      "Receive submit usbip out data failed, error %lu (%s)",
                      "Received partial usbip out data, error %lu (%s)"))
            return false;
        routeControl(header, std::move(message));
        return true;
    }

    if (kind == urb::pipeIsochronous) {
        // Bounded by the packet check above, so this product stays within the message limits.
        const uint32_t entries = packets * urb::iso::entrySize;
        MessageBuffer message =
            allocDataMessage(MSG_ISO_TRANSFER, urb::iso::fixedPayload + entries, outLength, link.remoteAddress);
        if (!message) return refuse(urbStatus::invalid);
        uint8_t* m = message.get();
        // The stream order is OUT data first, then the packet descriptors. Reading them in any
        // other order would misplace both.
        if (outLength && !readPart(commands, m + urb::iso::dataOffset(packets), outLength,
                                   "Receive submit usbip (iso out) data failed, error %lu (%s)",
                                   "Received partial usbip (iso out) data, error %lu (%s)"))
            return false;
        // The scratch buffer is reused from one command to the next, and its packet descriptors
        // are handed to recordAndRoute for the pending entry.
        isoScratch.resize(size_t{packets} * usbip::isoDescriptorSize);
        uint8_t* descriptors = isoScratch.data();
        if (packets && !readPart(commands, descriptors, size_t{packets} * usbip::isoDescriptorSize,
                                 "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                                 "Received partial usbip (iso packet setup) data, error %lu (%s)"))
            return false;
        wire::putLe32(m + wire::requestIdOffset, header.seqnum);
        wire::MessageWriter fields(message);
        fields.put(urb::iso::endpoint, endpointAddress);
        fields.put(urb::iso::flags, urb::transferFlags(header.transferFlags));
        fields.put(urb::iso::length, header.transferBufferLength);
        fields.put(urb::iso::startFrame, header.startFrame);
        fields.put(urb::iso::packetCount, packets);
        // Each entry carries the packet's length; its actual length and
        // status stay zero.
        const usbip::IsoDescriptorsView kernelPackets(descriptors, isoScratch.size());
        const urb::IsoEntriesWriter serverPackets(m + urb::iso::entriesOffset, entries);
        // The kernel's per-packet lengths become the server's entry lengths, in the same packet
        // order.
        for (uint32_t i = 0; i < packets; ++i)
            serverPackets[i].put(urb::iso::entry::length, kernelPackets[i].get(usbip::isoDescriptor::length));
        recordAndRoute(header, std::move(message), descriptors);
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
    // Once the OUT data is consumed, only a full next header has to be buffered for this message
    // to wait for it. For example, with 512 bytes already read, the check moves from 512 plus a
    // header down to one header.
    if (outLength) DirectSendScope::holdBack(commands.buffered() >= usbip::headerSize);
    // Bulk/interrupt and control requests carry a timeout; the isochronous message above gets
    // none.
    wire::putLe32(m + wire::timeoutOffset, urb::requestTimeoutMs);
    wire::putLe32(m + wire::requestIdOffset, header.seqnum);
    wire::MessageWriter fields(message);
    fields.put(urb::bulk::endpoint, endpointAddress);
    fields.put(urb::bulk::flags, urb::transferFlags(header.transferFlags));
    // Interrupt and bulk share one message type, and the cached kind tells them apart.
    fields.put(urb::bulk::pipeType, kind);
    fields.put(urb::bulk::length, header.transferBufferLength);
    recordAndRoute(header, std::move(message), nullptr);
    return true;
}

// Handles a control request with no OUT data. It always returns true unless the local SET_ADDRESS
// answer fails to write.
bool UsbIpLink::translateUsbIpCtrlRequestToKorvaldimex(const usbip::Header& header) {
    KernelLink& link = *kernelLink;
    const uint8_t* setup = header.setup;
    // The endpoint recipient (type 0x02) with feature 0 is ENDPOINT_HALT. wIndex in bytes 4 and 5
    // names the endpoint to clear.
    if (setup[0] == 0x02 && setup[1] == 1 && setup[2] == 0 && setup[3] == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
        MessageBuffer message = allocMessage(MSG_CLEAR_HALT, urb::clearHalt::fixedPayload, link.remoteAddress);
        // Allocation failure returns true with nothing recorded or written.
        if (!message) return true;
        wire::putLe32(message.get() + wire::requestIdOffset, header.seqnum);
        wire::MessageWriter(message).put(urb::clearHalt::endpoint, wire::le16(setup + 4));
        recordAndRoute(header, std::move(message), nullptr);
        return true;
    }
    // Answered here with status 0; no pending entry is made and nothing reaches the server.
    if (setup[0] == 0x00 && setup[1] == 5)  // SET_ADDRESS: the device keeps its address on its server
        return replyNow(link, header, usbip::RET_SUBMIT, 0, "Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                        "Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)");
    // Every other request goes to the server unchanged, with its setup packet and no data.
    MessageBuffer message = allocMessage(MSG_CONTROL_TRANSFER, urb::control::fixedPayload, link.remoteAddress);
    if (!message) return true;
    routeControl(header, std::move(message));
    return true;
}

// Shared by both control paths. The setup packet is copied whole, and the sequence number becomes
// the request id that the answer is matched by.
void UsbIpLink::routeControl(const usbip::Header& header, MessageBuffer message) {
    uint8_t* m = message.get();
    wire::putLe32(m + wire::timeoutOffset, urb::requestTimeoutMs);
    wire::putLe32(m + wire::requestIdOffset, header.seqnum);
    wire::MessageWriter fields(message);
    fields.put(urb::control::flags, urb::transferFlags(header.transferFlags));
    fields.put(urb::control::setup, header.setup);
    recordAndRoute(header, std::move(message), nullptr);
}

// For an unlink, the header's transfer-flags field holds the sequence number of the submit to
// cancel.
void UsbIpLink::translateUnlinkSubmitToKorvaldimex(const usbip::Header& header) {
    KernelLink& link = *kernelLink;
    const uint32_t cancelled = header.transferFlags;  // the unlink's seqnum field
    PendingUrb taken;
    int32_t status = 0;  // already answered: nothing left to cancel
    // The submit is still pending: it is removed now, so a late server answer finds nothing. The
    // server is told to cancel; if that message cannot be allocated, the kernel still gets its
    // RET_UNLINK.
    if (link.takePending(cancelled, taken)) {
        status = urbStatus::unlinked;
        if (MessageBuffer message = allocMessage(MSG_UNLINK_REQUEST, urb::unlink::fixedPayload, link.remoteAddress)) {
            wire::putLe32(message.get() + wire::requestIdOffset, cancelled);
            wire::MessageWriter(message).put(urb::unlink::endpoint, endpointAddressOf(taken.header));
            host.routeRequest(std::move(message), link.connectionId);
        }
    }
    // Already answered: a RET_SUBMIT being written for it goes first.
    if (!status) {
        // Held messages are flushed, and answers being written are waited for. The pairing with
        // answerDone in reply puts any RET_SUBMIT for the submit ahead of this RET_UNLINK.
        DirectSendScope::flush();
        link.waitForAnswers();
    }
    usbip::Header answered = header;
    // Direction and endpoint come from the cancelled submit, so the RET_UNLINK names the transfer
    // it ended.
    if (status) {
        answered.direction = taken.header.direction;
        answered.ep = taken.header.ep;
    }
    replyNow(link, answered, usbip::RET_UNLINK, status,
             "Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)",
             "Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)");
}

// ---- answers from the servers ----

void UsbIpLink::reply(const uint8_t* answer, KernelLink& link) {
    // Reused per thread, so the steady path allocates nothing here.
    thread_local PendingUrb pending;
    // takeForAnswer pairs with answerDone below, and waitForAnswers in the unlink path waits on
    // that pairing.
    if (!link.takeForAnswer(msgRequestId(answer), pending)) return;  // answered, cancelled, or never asked
    translateToUsbIp(answer, pending, link);
    link.answerDone();
}

void UsbIpLink::translateToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link) {
    const uint8_t type = msgType(answer);
    switch (type) {
        case MSG_CONTROL_TRANSFER_ACK:
        case MSG_BULK_INT_TRANSFER_ACK: translateBulkIntCtlAckToUsbIp(answer, pending, link); break;
        case MSG_CLEAR_HALT_ACK: translateClearHaltAckToUsbIp(answer, pending, link); break;
        case MSG_ISO_TRANSFER_ACK: translateIsoAckToUsbIp(answer, pending, link); break;
        default:
            wxLogError("Unexpected msg->type %u response to usbip request", type);
            // An answer of an unknown type still answers the kernel with a status, so its request
            // does not stay open.
            replyStatus(link, pending, urbStatus::badAnswer);
            break;
    }
}

void UsbIpLink::replyStatus(KernelLink& link, const PendingUrb& pending, int32_t status) {
    replyNow(link, pending.header, usbip::RET_SUBMIT, status, "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
             "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)");
}

// Answers a control or bulk/interrupt request. An answer too short for its fixed fields gets
// badAnswer instead of a read past its end.
void UsbIpLink::translateBulkIntCtlAckToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link) {
    const wire::MessageView view(answer, msgLength(answer));
    const uint32_t payloadLength = view.payloadLength();
    int32_t status = 0;
    uint32_t actualLength = 0;
    const uint8_t* data = nullptr;
    uint32_t carried = 0;
    if (msgType(answer) == MSG_CONTROL_TRANSFER_ACK) {
        if (payloadLength < urb::controlAck::fixedPayload) return replyStatus(link, pending, urbStatus::badAnswer);
        status = view.get(urb::controlAck::status);
        actualLength = view.get(urb::controlAck::actualLength);
        data = answer + urb::controlAck::dataOffset;
        carried = payloadLength - urb::controlAck::fixedPayload;
        // A successful SET_CONFIGURATION records the new configuration, and later endpoint lookups
        // in kindOf use it.
        if (status == 0 && isSetConfiguration(pending.header.setup))
            link.currentConfiguration.store(wire::le16(pending.header.setup + 2));
    } else {
        if (payloadLength < urb::bulkAck::fixedPayload) return replyStatus(link, pending, urbStatus::badAnswer);
        const int32_t result = view.get(urb::bulkAck::result);
        // One signed bulk result carries both outcomes. For example, -32 gives status -32 and
        // length 0, while 100 gives status 0 and length 100.
        status = result < 0 ? result : 0;
        actualLength = result > 0 ? static_cast<uint32_t>(result) : 0;
        data = answer + urb::bulkAck::dataOffset;
        carried = payloadLength - urb::bulkAck::fixedPayload;
    }
    const bool in = pending.header.direction == usbip::directionIn;
    // Never more than the kernel asked for, nor than the answer carries.
    actualLength = std::min(actualLength, pending.header.transferBufferLength);
    // For example, the kernel asked for 64 bytes and the server claims 100 but carries 80: the
    // length becomes 64. With only 40 carried, an IN answer gives 40.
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
    // Data follows the header only for an IN answer with data; OUT answers report just the length.
    const int err = link.writeUnit(parts, in && actualLength ? 2 : 1, sent);
    if (!err || err == EBADF || err == EPIPE) return;
    // The sent count places the failure: in the header, right after it, or partway through the IN
    // data.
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

// Answers a clear-halt request with the server's status, using this link's devid rather than the
// one in the kernel's request.
void UsbIpLink::translateClearHaltAckToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link) {
    const wire::MessageView view(answer, msgLength(answer));
    if (!view.holdsPayload(urb::clearHaltAck::fixedPayload)) return replyStatus(link, pending, urbStatus::badAnswer);
    usbip::Header header = pending.header;
    header.devid = link.devid;
    replyNow(link, header, usbip::RET_SUBMIT, view.get(urb::clearHaltAck::status),
             "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
             "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)");
}

void UsbIpLink::translateIsoAckToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link) {
    const uint32_t packets = pending.header.numberOfPackets;
    const wire::MessageView view(answer, msgLength(answer));
    const uint64_t payloadLength = view.payloadLength();
    // 64-bit sums keep a large packet count from wrapping past the check.
    const uint64_t entriesEnd = uint64_t{urb::isoAck::fixedPayload} + uint64_t{packets} * urb::iso::entrySize;
    // An answer too short for its entries, or a pending entry without enough descriptors, gets
    // badAnswer with no packets read.
    if (payloadLength < entriesEnd || pending.isoDescriptors.size() < size_t{packets} * usbip::isoDescriptorSize)
        return replyStatus(link, pending, urbStatus::badAnswer);
    const urb::IsoEntriesView serverPackets(answer + urb::isoAck::entriesOffset, size_t{packets} * urb::iso::entrySize);
    const usbip::IsoDescriptorsView kernelPackets(pending.isoDescriptors.data(), pending.isoDescriptors.size());
    const bool in = pending.header.direction == usbip::directionIn;
    int32_t status = view.get(urb::isoAck::status);
    // The kernel trusts these lengths: it spreads IN data out by them and
    // drops the device when the packets' sum is not the total. So each
    // packet fits its slot, the sum is the total, the total fits the
    // transfer and, for IN, the data the answer carries. OUT answers carry
    // no data.
    uint64_t total = 0;
    bool fits = true;
    // A negative server status skips the check and zeroes every length. A positive status is made
    // 0. For example, with slots of 192 and 192 and actual lengths of 100 and 200, the second
    // packet exceeds its slot and the answer becomes badAnswer.
    if (status >= 0) {
        status = 0;
        for (uint32_t i = 0; i < packets; ++i) {
            const uint32_t actual = serverPackets[i].get(urb::iso::entry::actualLength);
            const uint32_t slot = kernelPackets[i].get(usbip::isoDescriptor::length);
            fits = fits && actual <= slot;
            total += actual;
        }
    }
    // Cannot wrap, because the payload was checked to reach entriesEnd.
    const uint64_t carried = payloadLength - entriesEnd;
    bool zeroLengths = status < 0;
    if (!fits || total > pending.header.transferBufferLength || (in && total > carried)) {
        status = urbStatus::badAnswer;
        zeroLengths = true;
    }
    if (zeroLengths) total = 0;

    thread_local std::vector<uint8_t> descriptorBlock;
    descriptorBlock.resize(size_t{packets} * usbip::isoDescriptorSize);
    const usbip::IsoDescriptorsWriter replyPackets(descriptorBlock.data(), descriptorBlock.size());
    for (uint32_t i = 0; i < packets; ++i) {
        usbip::BlockWriter<usbip::isoDescriptor::size> d = replyPackets[i];
        const usbip::BlockView<usbip::isoDescriptor::size> kernel = kernelPackets[i];
        const usbip::BlockView<urb::iso::entry::size> server = serverPackets[i];
        // Offset and length as the kernel sent them.
        d.put(usbip::isoDescriptor::offset, kernel.get(usbip::isoDescriptor::offset));
        d.put(usbip::isoDescriptor::length, kernel.get(usbip::isoDescriptor::length));
        // The per-packet status is passed on even when the lengths are zeroed.
        d.put(usbip::isoDescriptor::actualLength, zeroLengths ? 0 : server.get(urb::iso::entry::actualLength));
        d.put(usbip::isoDescriptor::status, server.get(urb::iso::entry::status));
    }
    usbip::Reply reply;
    reply.seqnum = pending.header.seqnum;
    reply.devid = link.devid;
    reply.direction = pending.header.direction;
    reply.ep = pending.header.ep;
    reply.status = status;
    reply.actualLength = static_cast<uint32_t>(total);
    // The start frame and error count come from the server's answer, not from the request.
    reply.startFrame = view.get(urb::isoAck::startFrame);
    reply.numberOfPackets = packets;
    reply.errorCount = view.get(urb::isoAck::errorCount);
    uint8_t bytes[usbip::headerSize];
    usbip::writeReply(bytes, reply);
    const bool withData = in && total != 0;
    iovec parts[3] = {{bytes, sizeof bytes}, {nullptr, 0}, {nullptr, 0}};
    int count = 1;
    // The parts follow the reply layout: header, then IN data, then the packet descriptors.
    if (withData)
        parts[count++] = {const_cast<uint8_t*>(answer) + urb::isoAck::dataOffset(packets), static_cast<size_t>(total)};
    if (packets) parts[count++] = {descriptorBlock.data(), descriptorBlock.size()};
    size_t sent = 0;
    const int err = link.writeUnit(parts, count, sent);
    if (err && err != EBADF && err != EPIPE)
        wxLogError("Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)", errnoNumber(err), errnoText(err));
}
