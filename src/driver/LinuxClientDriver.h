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
#include "driver/UsbIpLink.h"
#include "driver/VhciHost.h"

// One attached device.
struct UsbDeviceRecord {
    UsbDeviceRecord(UsbIpLinkHost& host, std::shared_ptr<KernelLink> kernel, const uint8_t* bindAnswer)
        : usbip(host, std::move(kernel), bindAnswer) {}

    uint32_t vhciPort = 0;
    // Attached through vhci_hcd (a detach is written when it goes).
    bool inKernel = false;
    std::array<uint8_t, 18> deviceDescriptor{};
    // The kernel's end of the socket pair, kept while the device is attached:
    // its number, which the kernel shows in its status line, stays this
    // device's. The kernel ends the stream by shutting the socket down.
    os::Fd kernelEnd;
    // Set by the receive thread when the stream ended while the device was
    // still attached (the kernel let go of it).
    std::atomic<bool> streamEnded{false};
    // The device's data path; its receive thread is joined before the rest
    // of the record goes.
    UsbIpLink usbip;

    KernelLink& link() const { return usbip.kernel(); }
};

class LinuxClientDriver : public ClientDriver, private UsbIpLinkHost {
public:
    LinuxClientDriver(DriverHost& host, wxEvtHandler* bus);
    ~LinuxClientDriver() override;

    bool start() override;
    // Transfer results go back to the kernel from the thread that brings
    // them; everything else is queued for the transmit thread.
    void pushServerMessage(MessageBuffer message, uint16_t connectionId) override;
    // From the device attached for the connection at that address and the
    // requests its kernel has open.
    uint32_t answerRoom(uint16_t connectionId, uint32_t address) override EXCLUDES(devicesLock);
    bool requestOpen(uint16_t connectionId, uint32_t address, uint32_t requestId) override EXCLUDES(devicesLock);
    // Detaches every attached device and ends the driver's threads.
    void stop() override;
    void setDebugLevel(wxThreadEvent& event) override;

    // Attaches the device of a bind answer; the port, or a negative value
    // with the reason in `why`.
    int bindDevice(const uint8_t* message, uint16_t connectionId, wxString& why) EXCLUDES(devicesLock);
    // Detaches the device, when it is attached.
    void detachDevice(uint16_t connectionId, uint32_t address) EXCLUDES(devicesLock);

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

    bool newLayout() const { return vhci.usesNewLayout(); }
    size_t deviceRecordCount() EXCLUDES(devicesLock);
    size_t attachedDeviceCount() override EXCLUDES(devicesLock) { return deviceRecordCount(); }
    bool deviceOnPort(uint32_t port, uint16_t& connectionId, uint32_t& address) override EXCLUDES(devicesLock);

private:
    void driverTxThreadRoutine();
    // UsbIpLinkHost
    bool routeRequest(MessageBuffer message, uint16_t connectionId) override {
        return handleDriverRxMsg(std::move(message), connectionId);
    }
    // A device still attached is released.
    void usbipStreamEnded(UsbIpLink& link) override EXCLUDES(devicesLock);
    // A server's answer to a USB/IP request: the reply goes to its device.
    void replyStep(const uint8_t* answer, uint16_t connectionId) EXCLUDES(devicesLock);

    void bindStep(const uint8_t* message, uint16_t connectionId) EXCLUDES(devicesLock);
    // Tells whoever waits for the use how the attach went: an empty
    // `failure` is success.
    void attachOutcome(uint32_t address, uint16_t connectionId, const wxString& failure);
    // The attach failed for `why`: told, then the device is given back.
    void attachFailed(uint32_t address, uint16_t connectionId, const wxString& why);
    // Transmit thread: releases the device whose stream the kernel ended.
    void releaseEndedStream(uint16_t connectionId, uint32_t address) EXCLUDES(devicesLock);
    // Detaches the device and ends its receive thread.
    void retireRecord(std::unique_ptr<UsbDeviceRecord> record);
    // Detaches every device of `connectionId` (every device when `all`).
    void detachRecords(uint16_t connectionId, bool all) EXCLUDES(devicesLock);
    void postStopUsing(uint32_t address, uint16_t connectionId);

    int kernelMajor = 0;
    int kernelMinor = 0;
    VhciHost vhci;
    Mutex devicesLock;
    std::unordered_map<uint64_t, std::unique_ptr<UsbDeviceRecord>> devices GUARDED_BY(devicesLock);
    WorkerThread txThread;
};
