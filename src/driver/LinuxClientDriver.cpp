#include "driver/LinuxClientDriver.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/VhciHost.h"
#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "os/Socket.h"

namespace {

constexpr const char* usbfsSnoopPath = "/sys/module/usbcore/parameters/usbfs_snoop";
wxString errnoText(int err) { return wxString::FromUTF8(std::strerror(err)); }

}  // namespace

LinuxClientDriver::LinuxClientDriver(DriverHost& host, wxEvtHandler* bus) : ClientDriver(host, bus) {}

LinuxClientDriver::~LinuxClientDriver() { stop(); }

bool LinuxClientDriver::start() {
    struct utsname names;
    if (::uname(&names) != 0) {
        const int err = errno;
        wxLogError("Error %d calling uname, %s", err, errnoText(err));
        return false;
    }
    parseKernelRelease(names.release, kernelMajor, kernelMinor);
    vhci = VhciHost(usesNewVhciLayout(kernelMajor, kernelMinor));
    if (txThread.start("kx-driver-tx", [this](WorkerThread&) { driverTxThreadRoutine(); })) return true;
    const int err = errno;
    wxLogError("Cannot start the driver's transmit thread, error %d, %s", err, errnoText(err));
    return false;
}

void LinuxClientDriver::pushServerMessage(MessageBuffer message, uint16_t connectionId) {
    // A packed result never gets here: the protocol handler unpacks it first.
    if (wire::usbAnswerKind(msgType(message.get())) != wire::UsbAnswer::result)
        return driverTxPush(std::move(message), connectionId);
    // One thread hand-over less per request. Each device's socket serializes
    // its writes, and the answers of one connection come from one thread, in
    // order.
    if (host.traceDriverMessages()) wxLogMessage("u->d:%02d %02d", msgType(message.get()), msgAddress(message.get()));
    replyStep(message.get(), connectionId);
}

uint32_t LinuxClientDriver::answerRoom(uint16_t connectionId, uint32_t address) {
    MutexLock lock(devicesLock);
    const auto it = devices.find(deviceKey(connectionId, address));
    if (it == devices.end()) return 0;
    return std::max(wire::statusAnswerLength, it->second->link().longestPendingAnswer());
}

bool LinuxClientDriver::requestOpen(uint16_t connectionId, uint32_t address, uint32_t requestId) {
    std::shared_ptr<KernelLink> link;
    {
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(connectionId, address));
        if (it == devices.end()) return false;
        link = it->second->usbip.sharedKernel();
    }
    return link->isPending(requestId);
}

void LinuxClientDriver::stop() {
    if (!txThread.running()) return;
    // The thread detaches every device at its end.
    driverTxPush(nullptr, 0);
    txThread.join();
}

size_t LinuxClientDriver::deviceRecordCount() {
    MutexLock lock(devicesLock);
    return devices.size();
}

bool LinuxClientDriver::deviceOnPort(uint32_t port, uint16_t& connectionId, uint32_t& address) {
    MutexLock lock(devicesLock);
    for (const auto& [key, record] : devices) {
        if (!record->inKernel || record->vhciPort != port) continue;
        connectionId = static_cast<uint16_t>(key >> 32);
        address = static_cast<uint32_t>(key);
        return true;
    }
    return false;
}

// ---- the transmit thread ----

void LinuxClientDriver::driverTxThreadRoutine() {
    for (;;) {
        DriverTxItem item = driverTxBlockingTake();
        const peerlog::Scope logScope(item.logSource);
        if (item.order) {
            switch (*item.order) {
                case DriverOrder::attach:
                    if (item.message) bindStep(item.message.get(), item.connectionId);
                    break;
                case DriverOrder::detach: detachDevice(item.connectionId, item.address); break;
                case DriverOrder::connectionClosed:
                    // A bind that was queued before the close attached a
                    // device that no bound-device entry names: detach it too.
                    detachRecords(item.connectionId, false);
                    forgetConnectionAddresses(item.connectionId);
                    break;
                case DriverOrder::streamEnded: releaseEndedStream(item.connectionId, item.address); break;
            }
            continue;
        }
        if (!item.message) break;
        replyStep(item.message.get(), item.connectionId);
    }
    // Whatever is still attached (a bind that raced the stop) goes too.
    detachRecords(0, true);
}

void LinuxClientDriver::postStopUsing(uint32_t address, uint16_t connectionId) {
    QualifiedAddressPayload request;
    request.address = address;
    request.connectionId = connectionId;
    bus::post(EVT_PERFORM_STOP_USING_DEVICE, request);
}

void LinuxClientDriver::bindStep(const uint8_t* message, uint16_t connectionId) {
    const uint32_t address = msgAddress(message);
    const uint32_t length = msgLength(message);
    if (length < urb::bindAnswer::minimumLength) {
        wxLogError("Bind answer for device %u holds %u bytes, too short to describe the device", address, length);
        attachFailed(address, connectionId, "the server's bind answer is too short to describe the device");
        return;
    }
    {
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(connectionId, address));
        if (it != devices.end() && !it->second->streamEnded) {
            wxLogMessage("Device %u is already attached to virtual port %u", address, it->second->vhciPort);
            attachOutcome(address, connectionId, wxString());
            return;
        }
    }
    const uint8_t deviceSpeed = wire::MessageView(message, length).get(urb::bindAnswer::deviceSpeed);
    if (deviceSpeed == 3 && !vhci.usesNewLayout()) {
        const char* name = reinterpret_cast<const char*>(message + urb::bindAnswer::deviceNameOffset);
        const wxString deviceName = wxString::FromUTF8(name, strnlen(name, length - urb::bindAnswer::deviceNameOffset));
        wxLogMessage(
            "\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel "
            "4.13 or later",
            deviceName);
        MessageBoxEvent box;
        box.text = wxString::Format(
            "\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before "
            "using.\nOR use Linux kernel 4.13 or later",
            deviceName);
        box.style = warningOkStyle;
        bus::post(EVT_SHOW_MESSAGE, box);
        attachFailed(address, connectionId, "a USB 3.0 device needs Linux kernel 4.13 or later");
        return;
    }
    wxString why;
    const int port = bindDevice(message, connectionId, why);
    if (port < 0) {
        attachFailed(address, connectionId, why.empty() ? wxString("the device cannot be attached") : why);
        return;
    }
    attachOutcome(address, connectionId, wxString());
}

void LinuxClientDriver::attachOutcome(uint32_t address, uint16_t connectionId, const wxString& failure) {
    bus::post(EVT_DEVICE_ATTACH_RESULT, addressString(address, connectionId, failure));
}

void LinuxClientDriver::attachFailed(uint32_t address, uint16_t connectionId, const wxString& why) {
    // The failure is told first: the server's answer to the release, and
    // the device announced free, must not overtake it.
    attachOutcome(address, connectionId, why);
    postStopUsing(address, connectionId);
}

// ---- vhci_hcd ----

int LinuxClientDriver::bindDevice(const uint8_t* message, uint16_t connectionId, wxString& why) {
    const uint32_t address = msgAddress(message);
    const unsigned speedCode =
        kernelSpeedCode(wire::MessageView(message, msgLength(message)).get(urb::bindAnswer::deviceSpeed));
    const int port = vhci.freePort(speedCode, why);
    if (port < 0) return port;

    // A connected pair per device: the kernel takes one end, the client keeps
    // the other, and no other process can reach either.
    os::SocketPair ends = os::socketPair();
    if (!ends.ok()) {
        const int err = ends.result.error;
        wxLogError("socket create failed, error %lu (%s)", static_cast<unsigned long>(err), errnoText(err));
        why = "no socket for the device: " + errnoText(err);
        return -1;
    }
    os::Fd kernelEnd = std::move(ends.first);
    os::Fd ownEnd = std::move(ends.second);
    auto fail = [&]() {
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        return -1;
    };

    const unsigned devid = compressAddress(address, connectionId);
    if (devid == 0) {
        why = "no local device address is free";
        return fail();  // the kernel could not route it
    }

    if (!vhci.attach(static_cast<uint32_t>(port), kernelEnd.get(), devid, speedCode, why)) return fail();

    // Without its receive thread the device is detached again: nobody would
    // answer the kernel.
    if (!adoptDevice(message, connectionId, ownEnd.release(), static_cast<uint8_t>(devid), static_cast<uint32_t>(port),
                     true, std::move(kernelEnd)))
        return fail();
    return port;
}

std::shared_ptr<KernelLink> LinuxClientDriver::adoptDevice(const uint8_t* message, uint16_t connectionId, int fd,
                                                           uint8_t devid, uint32_t port, bool inKernel,
                                                           os::Fd kernelEnd) {
    const uint32_t address = msgAddress(message);
    auto link = std::make_shared<KernelLink>(fd, connectionId, address, devid);
    auto record = std::make_unique<UsbDeviceRecord>(static_cast<UsbIpLinkHost&>(*this), link, message);
    record->vhciPort = port;
    record->inKernel = inKernel;
    record->kernelEnd = std::move(kernelEnd);
    std::memcpy(record->deviceDescriptor.data(), message + urb::bindAnswer::deviceDescriptorOffset,
                record->deviceDescriptor.size());
    // The record lives until it is retired, which joins this thread first.
    if (!record->usbip.start()) {
        const int err = errno;
        wxLogError("Cannot start the receive thread of device %u, error %d, %s", address, err, errnoText(err));
        retireRecord(std::move(record));  // detaches it and closes the socket
        return nullptr;
    }
    std::unique_ptr<UsbDeviceRecord> replaced;
    {
        MutexLock lock(devicesLock);
        std::unique_ptr<UsbDeviceRecord>& slot = devices[deviceKey(connectionId, address)];
        replaced = std::move(slot);
        slot = std::move(record);
    }
    if (replaced) retireRecord(std::move(replaced));
    return link;
}

void LinuxClientDriver::replyStep(const uint8_t* answer, uint16_t connectionId) {
    const uint32_t address = msgAddress(answer);
    std::shared_ptr<KernelLink> link;
    {
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(connectionId, address));
        if (it == devices.end()) return;  // not a device of this connection (any more)
        link = it->second->usbip.sharedKernel();
    }
    // The link outlives a detach that happens meanwhile: a reply to a socket
    // the kernel has let go of fails quietly.
    UsbIpLink::reply(answer, *link);
}

void LinuxClientDriver::retireRecord(std::unique_ptr<UsbDeviceRecord> record) {
    // Detach first: a socket closed under an attached device makes the
    // kernel drop it as failed instead. A stream the kernel ended has no
    // device left to detach.
    if (record->inKernel && !record->streamEnded)
        vhci.detach(record->vhciPort, record->link().devid, record->link().remoteAddress);
    // The kernel closes its end on a detach; a failed detach would leave the
    // receive thread reading forever.
    record->usbip.stop();
}

void LinuxClientDriver::detachDevice(uint16_t connectionId, uint32_t address) {
    std::unique_ptr<UsbDeviceRecord> record;
    {
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(connectionId, address));
        if (it != devices.end()) {
            record = std::move(it->second);
            devices.erase(it);
        }
    }
    if (record) retireRecord(std::move(record));
}

void LinuxClientDriver::detachRecords(uint16_t connectionId, bool all) {
    std::vector<std::pair<uint64_t, std::unique_ptr<UsbDeviceRecord>>> leaving;
    {
        MutexLock lock(devicesLock);
        for (auto it = devices.begin(); it != devices.end();) {
            if (all || static_cast<uint16_t>(it->first >> 32) == connectionId) {
                leaving.emplace_back(it->first, std::move(it->second));
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : leaving) retireRecord(std::move(entry.second));
}

// ---- streams the kernel ends ----

void LinuxClientDriver::usbipStreamEnded(UsbIpLink& link) {
    const KernelLink& kernel = link.kernel();
    {
        // Retired records are out of the table before their stream is shut
        // down: one still in it was ended by the kernel.
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(kernel.connectionId, kernel.remoteAddress));
        if (it == devices.end() || &it->second->usbip != &link) return;
        it->second->streamEnded = true;
    }
    order(DriverOrder::streamEnded, kernel.connectionId, kernel.remoteAddress);
}

void LinuxClientDriver::releaseEndedStream(uint16_t connectionId, uint32_t address) {
    std::unique_ptr<UsbDeviceRecord> record;
    {
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(connectionId, address));
        // A device attached again in the meantime has a stream of its own.
        if (it == devices.end() || !it->second->streamEnded) return;
        record = std::move(it->second);
        devices.erase(it);
    }
    wxLogWarning("The USB/IP stream of device %u on virtual port %u ended, the device is given back", address,
                 record->vhciPort);
    retireRecord(std::move(record));
    postStopUsing(address, connectionId);
}

// ---- debug mode ----

void LinuxClientDriver::setDebugLevel(wxThreadEvent& event) {
    SetDebugLevelPayload payload;
    if (!bus::extract(event, payload, "setDebugLevel")) return;
    const bool on = payload.level == 1;
    // The marker goes to the system log as data, never through a shell.
    syslog(LOG_NOTICE, "kxui debug %s %s, %d", on ? "on" : "off", payload.text.utf8_str().data(), payload.level);
    bool opened = false;
    const int err = writeControlFile(usbfsSnoopPath, on ? "Y" : "N", opened);
    if (err) std::fprintf(stderr, "Error %d setting driver debug level, %s\n", err, std::strerror(err));
}
