#include "driver/LinuxClientDriver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "driver/VhciHost.h"

namespace {

// A sysfs attribute is at most one page; the controller splits its status
// over several files so that each fits.
constexpr size_t statusReadLimit = 4096;
constexpr const char* usbfsSnoopPath = "/sys/module/usbcore/parameters/usbfs_snoop";
// The transmit thread's order to release a device whose stream the kernel
// ended; nothing else on this platform makes this type.
constexpr uint8_t streamEndedOrder = MSG_DRIVER_6;

wxString errnoText(int err) { return wxString::FromUTF8(std::strerror(err)); }

// Writes `text` to a sysfs control file in one write; 0 or the errno.
int writeControlFile(const std::string& path, const std::string& text, bool& opened) {
    opened = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    opened = true;
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int err = written > 0 ? 0 : (errno ? errno : EIO);
    ::close(fd);
    return err;
}

// The words of one line, split at blanks.
size_t splitWords(const char* begin, const char* end, std::string* words, size_t max) {
    size_t count = 0;
    const char* p = begin;
    while (p < end && count < max) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t') ++p;
        if (p > start) words[count++] = std::string(start, p);
    }
    return count;
}

// Reads one status file (at most a page); the bytes read, 0 with errno set
// when it cannot be opened or read.
size_t readStatusFile(const std::string& path, char (&text)[statusReadLimit], bool& opened) {
    opened = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    opened = true;
    size_t filled = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text + filled, sizeof text - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
        if (filled == sizeof text) break;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return filled;
}

std::string statusFilePath(const std::string& first, int index) {
    return index == 0 ? first : first + "." + std::to_string(index);
}

bool decimalValue(const std::string& word, long& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(word.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && value >= 0;
}

}  // namespace

unsigned kernelSpeedCode(uint8_t deviceSpeed) { return deviceSpeed <= 2 ? deviceSpeed + 1u : 5u; }

int findFreeVhciPort(const char* text, size_t length, bool newLayout, unsigned speedCode) {
    const char* end = text + length;
    const char* line = static_cast<const char*>(std::memchr(text, '\n', length));
    if (!line) return -1;  // the header line alone, or nothing
    ++line;
    const char* wantedHub = speedCode == 5 ? "ss" : "hs";
    while (line < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lineEnd) break;  // cut short by the read: not a whole line
        std::string words[3];
        const size_t wanted = newLayout ? 3 : 2;
        if (splitWords(line, lineEnd, words, wanted) == wanted) {
            const std::string& port = newLayout ? words[1] : words[0];
            const std::string& status = newLayout ? words[2] : words[1];
            long portValue = 0, statusValue = 0;
            if ((!newLayout || words[0] == wantedHub) && decimalValue(status, statusValue) && statusValue == 4 &&
                decimalValue(port, portValue) && portValue <= INT32_MAX)
                return static_cast<int>(portValue);
        }
        line = lineEnd + 1;
    }
    return -1;
}

VhciPortHolder vhciPortHolder(const char* text, size_t length, bool newLayout, uint32_t port, unsigned devid) {
    const char* end = text + length;
    const char* line = static_cast<const char*>(std::memchr(text, '\n', length));
    if (!line) return VhciPortHolder::unlisted;
    ++line;
    // "[hub] port status speed devid sockfd busid"; the device's id is shown
    // only once the kernel uses it (status 6).
    constexpr long statusUsed = 6;
    const size_t first = newLayout ? 1 : 0;
    while (line < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lineEnd) break;
        std::string words[5];
        const size_t count = splitWords(line, lineEnd, words, first + 4);
        long portValue = 0;
        if (count >= first + 2 && decimalValue(words[first], portValue) && portValue == static_cast<long>(port)) {
            long status = 0;
            if (count < first + 4 || !decimalValue(words[first + 1], status) || status != statusUsed)
                return VhciPortHolder::other;
            char* parsedEnd = nullptr;
            errno = 0;
            const unsigned long shown = std::strtoul(words[first + 3].c_str(), &parsedEnd, 16);
            const bool same = errno == 0 && parsedEnd && *parsedEnd == '\0' && shown == devid;
            return same ? VhciPortHolder::device : VhciPortHolder::other;
        }
        line = lineEnd + 1;
    }
    return VhciPortHolder::unlisted;
}

std::string vhciAttachLine(uint32_t port, int socketFd, unsigned devid, unsigned speedCode) {
    char line[64];
    std::snprintf(line, sizeof line, "%u %d %u %u", port, socketFd, devid, speedCode);
    return line;
}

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
    usesNewLayout = usesNewVhciLayout(kernelMajor, kernelMinor);
    if (txThread.start([this](WorkerThread&) { driverTxThreadRoutine(); })) return true;
    const int err = errno;
    wxLogError("Cannot start the driver's transmit thread, error %d, %s", err, errnoText(err));
    return false;
}

void LinuxClientDriver::pushServerMessage(MessageBuffer message, uint16_t connectionId) {
    switch (msgType(message.get())) {
        case MSG_CONTROL_TRANSFER_ACK:
        case MSG_BULK_INT_TRANSFER_ACK:
        case MSG_CLEAR_HALT_ACK:
        case MSG_ISO_TRANSFER_ACK:
            // One thread hand-over less per request. Each device's socket
            // serializes its writes, and the answers of one connection come
            // from one thread, in order.
            if (host.traceDriverMessages())
                wxLogMessage("u->d:%02d %02d", msgType(message.get()), msgAddress(message.get()));
            replyStep(message.get(), connectionId);
            return;
        default:
            driverTxPush(std::move(message), connectionId);
    }
}

void LinuxClientDriver::stop() {
    if (!txThread.running()) return;
    queueDetachAllAndEnd();
    txThread.join();
}

size_t LinuxClientDriver::deviceRecordCount() {
    MutexLock lock(devicesLock);
    return devices.size();
}

// ---- the transmit thread ----

void LinuxClientDriver::driverTxThreadRoutine() {
    for (;;) {
        DriverTxItem item = driverTxBlockingTake();
        if (!item.message) break;
        const uint8_t* message = item.message.get();
        switch (msgType(message)) {
            case MSG_DRIVER_38: {
                const uint16_t connectionId = static_cast<uint16_t>(msgAddress(message));
                // A bind that was queued before the close attached a device
                // that no bound-device entry names: detach it too.
                detachRecords(connectionId, false);
                forgetConnectionAddresses(connectionId);
                break;
            }
            case MSG_BIND_ACK:
                bindStep(message, item.connectionId);
                break;
            case MSG_UNBIND_ACK:
                handleDeviceUnbindAckMsg(message, item.connectionId);
                break;
            case streamEndedOrder:
                releaseEndedStream(item.connectionId, msgAddress(message));
                break;
            case MSG_DRIVER_5:
                detachRecords(0, true);
                return;
            default:
                replyStep(message, item.connectionId);
                break;
        }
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
        postStopUsing(address, connectionId);
        attachOutcome(address, connectionId, "the server's bind answer is too short to describe the device");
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
    const uint8_t deviceSpeed = message[urb::bindAnswer::deviceSpeedOffset];
    if (deviceSpeed == 3 && !usesNewLayout) {
        const char* name = reinterpret_cast<const char*>(message + urb::bindAnswer::deviceNameOffset);
        const wxString deviceName = wxString::FromUTF8(
            name, strnlen(name, length - urb::bindAnswer::deviceNameOffset));
        wxLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel "
                     "4.13 or later",
                     deviceName);
        postStopUsing(address, connectionId);
        MessageBoxEvent box;
        box.text = wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before "
                                    "using.\nOR use Linux kernel 4.13 or later",
                                    deviceName);
        box.style = warningOkStyle;
        bus::post(EVT_SHOW_MESSAGE, box);
        attachOutcome(address, connectionId, "a USB 3.0 device needs Linux kernel 4.13 or later");
        return;
    }
    wxString why;
    const int port = bindDevice(message, connectionId, why);
    if (port < 0) {
        postStopUsing(address, connectionId);
        attachOutcome(address, connectionId, why.empty() ? wxString("the device cannot be attached") : why);
        return;
    }
    recordBoundDevice(connectionId, address, static_cast<uint32_t>(port));
    attachOutcome(address, connectionId, wxString());
}

void LinuxClientDriver::attachOutcome(uint32_t address, uint16_t connectionId, const wxString& failure) {
    bus::post(EVT_DEVICE_ATTACH_RESULT, addressString(address, connectionId, failure));
}

// ---- vhci_hcd ----

int LinuxClientDriver::usbip_vhci_get_free_port(unsigned speedCode, wxString& why) {
    const VhciFiles files = vhciFiles(usesNewLayout);
    char text[statusReadLimit];
    for (int index = 0;; ++index) {
        bool opened = false;
        errno = 0;
        const size_t filled = readStatusFile(statusFilePath(files.status, index), text, opened);
        const int err = errno;
        if (!opened) {
            if (!usesNewLayout) {
                wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?",
                           static_cast<unsigned long>(err));
                why = "the vhci_hcd status cannot be read";
            } else if (err == ENOENT) {
                wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
                why = "no free vhci_hcd port";
            } else {
                wxLogMessage("Error %lu reading vhci_hcd status", static_cast<unsigned long>(err));
                why = "the vhci_hcd status cannot be read";
            }
            return -1;
        }
        if (filled == 0) {
            if (usesNewLayout)
                wxLogError("Error %lu determining free virtual port", static_cast<unsigned long>(err));
            else
                wxLogError("Error %lu reading free virtual port", static_cast<unsigned long>(err));
            why = "the vhci_hcd status cannot be read";
            return -1;
        }
        const int port = findFreeVhciPort(text, filled, usesNewLayout, speedCode);
        if (port >= 0) return port;
        if (!usesNewLayout) {
            why = "no free vhci_hcd port";
            return port;
        }
    }
}

int LinuxClientDriver::bindDevice(const uint8_t* message, uint16_t connectionId, wxString& why) {
    const uint32_t address = msgAddress(message);
    const unsigned speedCode = kernelSpeedCode(message[urb::bindAnswer::deviceSpeedOffset]);
    const int port = usbip_vhci_get_free_port(speedCode, why);
    if (port < 0) return port;

    // A connected pair per device: the kernel takes one end, the client keeps
    // the other, and no other process can reach either.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        const int err = errno;
        wxLogError("socket create failed, error %lu (%s)", static_cast<unsigned long>(err), errnoText(err));
        why = "no socket for the device: " + errnoText(err);
        return -1;
    }
    os::Fd kernelEnd(ends[0]);
    os::Fd ownEnd(ends[1]);
    auto fail = [&]() {
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", address, port);
        return -1;
    };

    const unsigned devid = compressAddress(address, connectionId);
    if (devid == 0) {
        why = "no local device address is free";
        return fail();  // the kernel could not route it
    }

    const std::string line = vhciAttachLine(static_cast<uint32_t>(port), kernelEnd.get(), devid, speedCode);
    bool opened = false;
    const int err = writeControlFile(vhciFiles(usesNewLayout).attach, line, opened);
    if (err) {
        if (!opened)
            wxLogError("Open error %lu while attaching device to the virtual host controller",
                       static_cast<unsigned long>(err));
        else
            wxLogError("Write error %lu while attaching device to the virtual host controller",
                       static_cast<unsigned long>(err));
        why = "vhci_hcd refused the attach: " + errnoText(err);
        return fail();
    }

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
    auto record = std::make_unique<UsbDeviceRecord>();
    record->vhciPort = port;
    record->inKernel = inKernel;
    record->kernelEnd = std::move(kernelEnd);
    std::memcpy(record->deviceDescriptor.data(), message + urb::bindAnswer::deviceDescriptorOffset,
                record->deviceDescriptor.size());
    record->configDescriptors.assign(message + urb::bindAnswer::configDescriptorsOffset,
                                     message + urb::bindAnswer::configDescriptorsOffset + urb::bindAnswer::configDescriptorsSize);
    record->link = link;
    // The record lives until it is retired, which joins this thread first.
    UsbDeviceRecord& started = *record;
    if (!started.rxThread.start([this, &started](WorkerThread&) { usbipRxThreadRoutine(started); })) {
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

void LinuxClientDriver::retireRecord(std::unique_ptr<UsbDeviceRecord> record) {
    // Detach first: a socket closed under an attached device makes the
    // kernel drop it as failed instead. A stream the kernel ended has no
    // device left to detach.
    if (record->inKernel && !record->streamEnded) detachFromKernel(*record);
    // The kernel closes its end on a detach; a failed detach would leave the
    // receive thread reading forever.
    record->link->shutdown();
    record->rxThread.join();
}

VhciPortHolder LinuxClientDriver::portHolder(const UsbDeviceRecord& record) {
    const std::string first = vhciFiles(usesNewLayout).status;
    char text[statusReadLimit];
    // The old layout has one file; the new one as many as it needs.
    for (int index = 0; usesNewLayout || index == 0; ++index) {
        bool opened = false;
        const size_t filled = readStatusFile(statusFilePath(first, index), text, opened);
        if (!opened || filled == 0) break;
        const VhciPortHolder holder =
            vhciPortHolder(text, filled, usesNewLayout, record.vhciPort, record.link->devid);
        if (holder != VhciPortHolder::unlisted) return holder;
    }
    return VhciPortHolder::unlisted;
}

void LinuxClientDriver::detachFromKernel(const UsbDeviceRecord& record) {
    // The port may have been freed and given to another device since: only
    // a port whose status line still names this device is detached. Without
    // the write, the shut-down socket makes the kernel let go of it anyway.
    if (portHolder(record) != VhciPortHolder::device) {
        wxLogMessage("Virtual port %u no longer holds device %u, it is not detached", record.vhciPort,
                     record.link->remoteAddress);
        return;
    }
    bool opened = false;
    const int err = writeControlFile(vhciFiles(usesNewLayout).detach, std::to_string(record.vhciPort), opened);
    if (!err) return;
    if (!opened)
        wxLogError("Open error %lu when detaching device from virtual host controller",
                   static_cast<unsigned long>(err));
    else
        wxLogError("Write error %lu when detaching device from virtual host controller",
                   static_cast<unsigned long>(err));
    wxLogError("Failed to detach device from vhci_hcd");
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(const uint8_t* message, uint16_t connectionId) {
    const uint32_t address = msgAddress(message);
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
    forgetBoundDevice(connectionId, address);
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
    for (auto& entry : leaving) {
        retireRecord(std::move(entry.second));
        forgetBoundDevice(static_cast<uint16_t>(entry.first >> 32), static_cast<uint32_t>(entry.first));
    }
}

// ---- streams the kernel ends ----

void LinuxClientDriver::usbipStreamEnded(UsbDeviceRecord& record) {
    {
        // Retired records are out of the table before their stream is shut
        // down: one still in it was ended by the kernel.
        MutexLock lock(devicesLock);
        const auto it = devices.find(deviceKey(record.link->connectionId, record.link->remoteAddress));
        if (it == devices.end() || it->second.get() != &record) return;
        record.streamEnded = true;
    }
    driverTxPush(driverOrder(streamEndedOrder, record.link->remoteAddress), record.link->connectionId);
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
    wxLogWarning("The USB/IP stream of device %u on virtual port %u ended, the device is given back",
                 address, record->vhciPort);
    retireRecord(std::move(record));
    forgetBoundDevice(connectionId, address);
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
