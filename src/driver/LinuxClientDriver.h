// The client driver on Linux: attaches lent devices to the kernel's USB/IP
// virtual host controller vhci_hcd and detaches them again, all from one
// transmit thread, so attaches, detaches and replies never overlap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "driver/ClientDriver.h"
#include "driver/KernelLink.h"
#include "os/StreamReader.h"

// One attached device.
struct UsbDeviceRecord {
    uint32_t vhciPort = 0;
    // Attached through vhci_hcd (a detach is written when it goes).
    bool inKernel = false;
    std::array<uint8_t, 18> deviceDescriptor{};
    // The configuration descriptor sets as the bind answer carried them.
    std::vector<uint8_t> configDescriptors;
    // Transfer kind per endpoint address, learnt from the descriptors on
    // first use (`endpointUnknown` until then); receive thread only.
    std::array<uint8_t, 256> endpointTypes;
    std::shared_ptr<KernelLink> link;
    // The ISO packet descriptors of the command being read; receive thread only.
    std::vector<uint8_t> isoScratch;
    // Reads the kernel's commands; ends when the socket closes or is shut down.
    WorkerThread rxThread;
    // The kernel's end of the socket pair, kept while the device is attached:
    // its number, which the kernel shows in its status line, stays this
    // device's. The kernel ends the stream by shutting the socket down.
    os::Fd kernelEnd;
    // Set by the receive thread when the stream ended while the device was
    // still attached (the kernel let go of it).
    std::atomic<bool> streamEnded{false};

    UsbDeviceRecord() { endpointTypes.fill(endpointUnlearnt); }
    static constexpr uint8_t endpointUnlearnt = 0xff;
};

// The speed number the kernel takes: 1 low, 2 full, 3 high, 5 super.
unsigned kernelSpeedCode(uint8_t deviceSpeed);

// The first free port of the right kind in the text of one status file
// (after its header line); -1 when there is none. A last line the read cut
// short is not parsed.
int findFreeVhciPort(const char* text, size_t length, bool newLayout, unsigned speedCode);

// "port socket devid speed", the line the attach file takes.
std::string vhciAttachLine(uint32_t port, int socketFd, unsigned devid, unsigned speedCode);

// What one status file's text says of `port`: in use by the device the
// client attached as `devid`, in use or being attached otherwise (or free),
// or not listed in this text. A last line the read cut short is not parsed.
enum class VhciPortHolder { device, other, unlisted };
VhciPortHolder vhciPortHolder(const char* text, size_t length, bool newLayout, uint32_t port, unsigned devid);

// The transfer kind of endpoint `endpointAddress` in the configuration whose
// value is `configuration`: urb::pipeIsochronous, pipeInterrupt (also for
// control endpoints), pipeBulk, or pipeUnknown. Never reads past `length`.
uint8_t endpointKind(const uint8_t* descriptors, size_t length, uint32_t configuration, uint8_t endpointAddress);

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

class LinuxClientDriver : public ClientDriver {
public:
    LinuxClientDriver(DriverHost& host, wxEvtHandler* bus);
    ~LinuxClientDriver() override;

    bool start() override;
    // Answers to USB/IP requests go back to the kernel from the thread that
    // brings them; everything else is queued for the transmit thread.
    void pushServerMessage(MessageBuffer message, uint16_t connectionId) override;
    // Detaches every attached device and ends the driver's threads.
    void stop() override;
    void setDebugLevel(wxThreadEvent& event) override;

    // The first free port for the speed, or -1 with the reason in `why`.
    int usbip_vhci_get_free_port(unsigned speedCode, wxString& why);
    // Attaches the device of a bind answer; the port, or a negative value
    // with the reason in `why`.
    int bindDevice(const uint8_t* message, uint16_t connectionId, wxString& why) EXCLUDES(devicesLock);
    void handleDeviceUnbindAckMsg(const uint8_t* message, uint16_t connectionId) EXCLUDES(devicesLock);

    // Takes over one end of a socket on which a kernel speaks USB/IP for the
    // device of `bindAnswer` (a whole bind answer) and starts its receive
    // thread. `inKernel`: attached through vhci_hcd at `port`.
    // `kernelEnd`: the kernel's end, kept until the device is retired. Null
    // when the thread could not be started: the device is retired at once
    // (detached where the kernel already shows it in use; the closed stream
    // makes the kernel let go of it otherwise).
    std::shared_ptr<KernelLink> adoptDevice(const uint8_t* bindAnswer, uint16_t connectionId, int fd, uint8_t devid,
                                            uint32_t port, bool inKernel, os::Fd kernelEnd = os::Fd())
        EXCLUDES(devicesLock);

    bool newLayout() const { return usesNewLayout; }
    size_t deviceRecordCount() EXCLUDES(devicesLock);

private:
    void driverTxThreadRoutine();
    // ---- USB/IP: requests from the kernel, replies to it ----
    void usbipRxThreadRoutine(UsbDeviceRecord& record);
    // One CMD_SUBMIT whose header was read; false ends the receive thread.
    bool translateCmdSubmitToKorvaldimex(UsbDeviceRecord& record, const usbip::Header& header,
                                         os::StreamReader& commands);
    bool translateUSBIPCtrlRequestToKorvaldimex(KernelLink& link, const usbip::Header& header);
    void translateUnlinkSubmitToKorvaldimex(KernelLink& link, const usbip::Header& header);
    // Records the request, then routes its message; a request that cannot be
    // routed is answered with an error at once.
    void recordAndRoute(KernelLink& link, const usbip::Header& header, MessageBuffer message,
                        const uint8_t* isoDescriptors);
    // Answers a command at once (RET_SUBMIT or RET_UNLINK); false when the
    // socket took it not whole.
    bool replyNow(KernelLink& link, const usbip::Header& header, uint32_t command, int32_t status,
                  const char* failedText, const char* partialText);
    // Reads `length` bytes the kernel sent along; false (logged) when the
    // stream ended or failed first.
    bool readPart(os::StreamReader& commands, uint8_t* into, size_t length, const char* failedText,
                  const char* partialText);
    void replyStep(const uint8_t* answer, uint16_t connectionId);
    void translateToUSBIP(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    void translateBulkIntCtlAckToUSBIP(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    void translateClearHaltAckToUSBIP(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    void translateIsoAckToUSBIP(const uint8_t* answer, const PendingUrb& pending, KernelLink& link);
    // A RET_SUBMIT with only a status (no data): refusals and failed answers.
    void replyStatus(KernelLink& link, const PendingUrb& pending, int32_t status);

    void bindStep(const uint8_t* message, uint16_t connectionId) EXCLUDES(devicesLock);
    // Tells whoever waits for the use how the attach went: an empty
    // `failure` is success.
    void attachOutcome(uint32_t address, uint16_t connectionId, const wxString& failure);
    // Writes the port to the detach file, when the kernel's status line of
    // that port still names this device.
    void detachFromKernel(const UsbDeviceRecord& record);
    // What the status files say of the record's port.
    VhciPortHolder portHolder(const UsbDeviceRecord& record);
    // The receive thread's end: a device still attached is released.
    void usbipStreamEnded(UsbDeviceRecord& record) EXCLUDES(devicesLock);
    // Transmit thread: releases the device whose stream the kernel ended.
    void releaseEndedStream(uint16_t connectionId, uint32_t address) EXCLUDES(devicesLock);
    // Detaches the device and ends its receive thread.
    void retireRecord(std::unique_ptr<UsbDeviceRecord> record);
    // Detaches every device of `connectionId` (every device when `all`).
    void detachRecords(uint16_t connectionId, bool all) EXCLUDES(devicesLock);
    void postStopUsing(uint32_t address, uint16_t connectionId);

    int kernelMajor = 0;
    int kernelMinor = 0;
    bool usesNewLayout = false;
    Mutex devicesLock;
    std::unordered_map<uint64_t, std::unique_ptr<UsbDeviceRecord>> devices GUARDED_BY(devicesLock);
    WorkerThread txThread;
};
