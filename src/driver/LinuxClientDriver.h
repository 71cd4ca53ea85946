// The client driver on Linux: attaches lent devices to the kernel's USB/IP
// virtual host controller vhci_hcd and detaches them again, all from one
// transmit thread, so attaches, detaches and replies never overlap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "driver/ClientDriver.h"
#include "os/Fd.h"

// The client's end of the stream socket whose other end the kernel speaks
// USB/IP on for one attached device. Shared by reference count, so nothing
// ever writes to a descriptor number that was closed and reused.
struct KernelLink {
    explicit KernelLink(int fd) : fd(fd) {}
    os::Fd fd;
    // One write unit (a reply and its data) at a time.
    Mutex writeLock;
};

// One attached device.
struct UsbDeviceRecord {
    uint32_t vhciPort = 0;
    std::array<uint8_t, 18> deviceDescriptor{};
    // The configuration descriptor sets as the bind answer carried them.
    std::vector<uint8_t> configDescriptors;
    uint32_t currentConfiguration = 1;
    std::unordered_map<uint8_t, uint8_t> endpointTypes;
    std::shared_ptr<KernelLink> link;
};

// The bind answer's device part: speed, descriptors and the device's name.
namespace bindAnswer {
constexpr size_t statusOffset = 33;
constexpr size_t deviceSpeedOffset = 37;
constexpr size_t deviceDescriptorOffset = 38;
constexpr size_t configDescriptorsOffset = 56;
constexpr size_t configDescriptorsSize = 65535;
constexpr size_t deviceNameOffset = 65591;
// Shortest whole answer: the name's first byte must lie inside it.
constexpr size_t minimumLength = deviceNameOffset + 1;
}  // namespace bindAnswer

// The speed number the kernel takes: 1 low, 2 full, 3 high, 5 super.
unsigned kernelSpeedCode(uint8_t deviceSpeed);

// The first free port of the right kind in the text of one status file
// (after its header line); -1 when there is none. A last line the read cut
// short is not parsed.
int findFreeVhciPort(const char* text, size_t length, bool newLayout, unsigned speedCode);

// "port socket devid speed", the line the attach file takes.
std::string vhciAttachLine(uint32_t port, int socketFd, unsigned devid, unsigned speedCode);

class LinuxClientDriver : public ClientDriver {
public:
    LinuxClientDriver(DriverHost& host, wxEvtHandler* bus);
    ~LinuxClientDriver() override;

    bool start() override;
    // Detaches every attached device and ends the driver's threads.
    void stop() override;
    void setDebugLevel(wxThreadEvent& event) override;

    int usbip_vhci_get_free_port(unsigned speedCode);
    // Attaches the device of a bind answer; the port, or a negative value.
    int bindDevice(const uint8_t* message, uint16_t connectionId) EXCLUDES(devicesLock);
    void handleDeviceUnbindAckMsg(const uint8_t* message, uint16_t connectionId) EXCLUDES(devicesLock);

    bool newLayout() const { return usesNewLayout; }
    size_t deviceRecordCount() EXCLUDES(devicesLock);

private:
    void driverTxThreadRoutine();
    void bindStep(const uint8_t* message, uint16_t connectionId) EXCLUDES(devicesLock);
    // Writes the port to the detach file; the record's socket closes after.
    void detachFromKernel(const UsbDeviceRecord& record);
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
