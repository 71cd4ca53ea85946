// One attached device's USB/IP data path: its receive thread turns the
// kernel's commands into server messages, and the servers' answers become
// the kernel's replies on whichever thread brings them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/WorkerThread.h"
#include "driver/KernelLink.h"
#include "os/StreamReader.h"
#include "wire/Message.h"
#include "wire/UsbIp.h"

// Statuses the kernel gets for requests that cannot reach a device.
namespace urbStatus {
constexpr int32_t noDevice = -19;         // ENODEV: no record, or its server is gone
constexpr int32_t unknownEndpoint = -32;  // EPIPE: the descriptors name no such endpoint
constexpr int32_t invalid = -22;          // EINVAL: lengths beyond what can be carried
constexpr int32_t badAnswer = -71;        // EPROTO: an answer of the wrong kind or too short
constexpr int32_t unlinked = -104;        // ECONNRESET: cancelled by the kernel
}  // namespace urbStatus

// Bounds on what one command may ask for.
constexpr uint32_t maxIsoPackets = 1024;
constexpr uint32_t maxTransferLength = wire::maxFrameSize - wire::headerSize - 64 - 12 * maxIsoPackets;

class UsbIpLink;

// What a device's data path needs of the driver that holds it.
class UsbIpLinkHost {
public:
    // Routes a request to the device's server (any thread). False when it
    // could not be delivered (no handler, or its connection is gone).
    virtual bool routeRequest(MessageBuffer message, uint16_t connectionId) = 0;
    // The receive thread's last step, whoever ended the stream.
    virtual void usbipStreamEnded(UsbIpLink& link) = 0;

protected:
    ~UsbIpLinkHost() = default;
};

class UsbIpLink {
public:
    // `bindAnswer`: a whole bind answer, whose configuration descriptors
    // tell the endpoints' kinds.
    UsbIpLink(UsbIpLinkHost& host, std::shared_ptr<KernelLink> kernel, const uint8_t* bindAnswer);
    ~UsbIpLink() { stop(); }
    UsbIpLink(const UsbIpLink&) = delete;
    UsbIpLink& operator=(const UsbIpLink&) = delete;

    // Starts the receive thread; false (errno set) when it cannot be.
    bool start();
    // Ends the receive thread: the kernel's side may never close, so the
    // stream is shut down first.
    void stop();

    KernelLink& kernel() const { return *kernelLink; }
    const std::shared_ptr<KernelLink>& sharedKernel() const { return kernelLink; }

    // A server's answer for this device's kernel: the reply to the request
    // it answers, if that still waits. Any thread; the socket keeps each
    // reply whole.
    static void reply(const uint8_t* answer, KernelLink& link);

private:
    void usbipRxThreadRoutine();
    // One CMD_SUBMIT whose header was read; false ends the receive thread.
    bool translateCmdSubmitToKorvaldimex(const usbip::Header& header, os::StreamReader& commands);
    bool translateUsbIpCtrlRequestToKorvaldimex(const usbip::Header& header);
    void translateUnlinkSubmitToKorvaldimex(const usbip::Header& header);
    // Records the request, then routes its message; a request that cannot be
    // routed is answered with an error at once.
    void recordAndRoute(const usbip::Header& header, MessageBuffer message, const uint8_t* isoDescriptors);
    // Fills in the control transfer's time-out, request id, flags and setup
    // packet from the command, then records and routes it.
    void routeControl(const usbip::Header& header, MessageBuffer message);
    // The transfer kind of an endpoint other than 0, learnt on first use.
    uint8_t kindOf(uint8_t endpointAddress);

    // Answers a command at once (RET_SUBMIT or RET_UNLINK); false when the
    // socket took it not whole.
    static bool replyNow(KernelLink& link, const usbip::Header& header, uint32_t command, int32_t status,
                         const char* failedText, const char* partialText);
    // Reads `length` bytes the kernel sent along; false (logged) when the
    // stream ended or failed first.
    static bool readPart(os::StreamReader& commands, uint8_t* into, size_t length, const char* failedText,
                         const char* partialText);
    static void translateToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    static void translateBulkIntCtlAckToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    static void translateClearHaltAckToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    static void translateIsoAckToUsbIp(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    // A RET_SUBMIT with only a status (no data): refusals and failed answers.
    static void replyStatus(KernelLink& link, const PendingUrb& pending, int32_t status);

    static constexpr uint8_t endpointUnlearnt = 0xff;

    UsbIpLinkHost& host;
    const std::shared_ptr<KernelLink> kernelLink;
    // The configuration descriptor sets as the bind answer carried them.
    std::vector<uint8_t> configDescriptors;
    // Transfer kind per endpoint address (`endpointUnlearnt` until first
    // use); receive thread only.
    std::array<uint8_t, 256> endpointTypes;
    // The ISO packet descriptors of the command being read; receive thread only.
    std::vector<uint8_t> isoScratch;
    // Reads the kernel's commands; ends when the socket closes or is shut down.
    WorkerThread rxThread;
};
