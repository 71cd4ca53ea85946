/*
 * Watches kernel device events on a netlink socket in a worker thread. It keeps only add events
 * for nodes below a vhci_hcd controller, sorts each one into a video, serial or sound report, adds
 * the device's controller port from the controller's status file, and hands the report to
 * env.report. start blocks on a mutex and condition variable until the thread publishes its bind
 * result through setBound. The same condition variable carries the count of dropped foreign
 * datagrams for waitForForeignDatagrams. A single process-wide instance, made and torn down under
 * its own mutex, posts reports on the event bus.
 */
#include "driver/KernelMonitor.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "events/DriverPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "os/Fd.h"
#include "os/Local.h"
#include "os/Waker.h"

namespace kmon {

namespace {

// Only the head of an event (action@path) matters; longer datagrams are cut.
constexpr size_t datagramLimit = 512;
// Character devices of video4linux nodes.
constexpr unsigned videoMajor = 81;
// This is the poll limit used only when the thread has no valid waker, so a stop request is still
// noticed within half a second.
constexpr std::chrono::milliseconds waitStep{500};

// Empty pieces are kept, so indexes stay fixed; "add@/devices/platform/vhci_hcd.0/usb3" gives
// "add@", "devices", "platform", "vhci_hcd.0", "usb3".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The controller's directory name of an event path
// (add@/devices/platform/<controller>/...), or empty when the device is not
// below a vhci_hcd controller.
std::string vhciController(const std::vector<std::string>& parts) {
    // At least six parts are needed so that parts[5], the bus port such as "3-1" in
    // .../vhci_hcd.0/usb3/3-1/..., exists for vhciPortOfUevent.
    if (parts.size() < 6 || parts[1] != "devices" || parts[2] != "platform") return std::string();
    const std::string& controller = parts[3];
    // "vhci_hcd" is the single controller of old kernels, "vhci_hcd.N" one of
    // the numbered ones of newer kernels.
    if (controller == "vhci_hcd" || controller.rfind("vhci_hcd.", 0) == 0) return controller;
    return std::string();
}

// The node is the path's last component under /dev; for example, .../tty/ttyACM0 gives
// /dev/ttyACM0.
std::string nodePath(const std::string& text) { return "/dev/" + text.substr(text.rfind('/') + 1); }

bool isSoundCapture(const std::string& text) {
    // regex_match must cover the whole text, so the path has to end in "c" after "pcm", with a
    // single character as the card number.
    static const std::regex pattern(".*/sound/card./pcm.*c", std::regex::ECMAScript);
    return std::regex_match(text, pattern);
}

// The v4l2 text fields may fill their array with no terminator, so the length is bounded by the
// array size.
std::string fixedText(const __u8* bytes, size_t size) {
    const char* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, size));
}

}  // namespace

uint8_t vhciPortOfUevent(const std::string& text, const std::string& platform) {
    const std::vector<std::string> parts = split(text, '/');
    const std::string controller = vhciController(parts);
    if (controller.empty()) return 0;
    const std::string& busPort = parts[5];
    if (busPort.empty()) return 0;
    std::ifstream status(platform + "/" + controller + "/status");
    if (!status) return 0;
    std::string line;
    while (std::getline(status, line)) {
        const std::vector<std::string> columns = words(line);
        // The bus port is the line's last column; a substring would let 3-1
        // stand for 13-1.
        if (columns.size() < 2 || columns.back() != busPort) continue;
        // Numbered controllers lead each line with the hub ("hs", "ss") and
        // then the port; the old single controller starts with the port.
        const std::string& port = (columns[0] == "hs" || columns[0] == "ss") ? columns[1] : columns[0];
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(port.c_str(), &end, 10);
        // The port must be all digits and below 255, since adding 1 must still fit in a uint8_t
        // and 0 is kept for not found.
        if (errno || end == port.c_str() || *end || value >= 255) return 0;
        return static_cast<uint8_t>(value + 1);
    }
    return 0;
}

bool queryVideoNode(const std::string& node, std::string& card, std::string& bus) {
    // Opening nonblocking keeps the open from waiting on the device.
    os::Fd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode) || major(info.st_rdev) != videoMajor) return false;
    v4l2_fmtdesc format{};
    format.index = 0;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Asking for capture format 0 fails on nodes that offer no capture format, so those nodes are
    // not reported.
    if (ioctl(fd.get(), VIDIOC_ENUM_FMT, &format) != 0) return false;
    v4l2_capability capability{};
    if (ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) != 0) return false;
    card = fixedText(capability.card, sizeof capability.card);
    bus = fixedText(capability.bus_info, sizeof capability.bus_info);
    return true;
}

bool classifyUevent(const std::string& text, const Environment& env, Report& out) {
    // Only add events count; every other action is ignored.
    if (text.rfind("add@", 0) != 0) return false;
    if (vhciController(split(text, '/')).empty()) return false;
    // The tests run in order and the first match wins: video, then ttyACM, then the sound capture
    // pattern.
    if (contains(text, "video4linux")) {
        const std::string node = nodePath(text);
        std::string card, bus;
        const bool capture = env.queryVideo ? env.queryVideo(node, card, bus) : queryVideoNode(node, card, bus);
        if (!capture) return false;
        out.id = EVT_OS_VIDEO_DEVICE_ADDED;
        out.osDeviceName = node + " " + card + " " + bus;
    } else if (contains(text, "ttyACM")) {
        out.id = EVT_OS_SERIAL_PORT_ADDED;
        out.osDeviceName = nodePath(text);
    } else if (isSoundCapture(text)) {
        out.id = EVT_OS_SOUND_CAPTURE_ADDED;
        // A sound report carries the whole event text rather than a /dev node.
        out.osDeviceName = text;
    } else {
        return false;
    }
    // The report is still made when the port lookup fails, with vhciPort 0.
    out.vhciPort = vhciPortOfUevent(text, env.platformDir);
    return true;
}

KernelMonitor::KernelMonitor(Environment env) : env(std::move(env)) {}

// The bind state is reset so that a restart waits for the new thread's result, not the old one.
void KernelMonitor::start() {
    {
        MutexLock lock(mutex);
        settled = false;
        boundPort = 0;
    }
    if (!thread.start("kx-kernel-mon", [this](WorkerThread& self) { linuxMonitoringThreadRoutine(self); })) {
        const int err = errno;
        wxLogMessage("Cannot start the thread monitoring kernel events, error %d, %s", err, std::strerror(err));
        // No thread means nobody calls setBound, so start returns here instead of waiting forever.
        return;
    }
    MutexLock lock(mutex);
    while (!settled) changed.wait(mutex);
}

uint32_t KernelMonitor::portId() const {
    MutexLock lock(mutex);
    return boundPort;
}

bool KernelMonitor::waitForForeignDatagrams(size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex);
    while (foreign < count)
        if (!changed.waitUntil(mutex, deadline) && foreign < count) return false;
    return true;
}

void KernelMonitor::setBound(uint32_t port) {
    MutexLock lock(mutex);
    boundPort = port;
    settled = true;
    changed.notifyAll();
}

void KernelMonitor::countForeign() {
    MutexLock lock(mutex);
    ++foreign;
    changed.notifyAll();
}

void KernelMonitor::linuxMonitoringThreadRoutine(WorkerThread& self) {
    os::Opened opened = os::openUeventSocket();
    if (!opened.ok()) {
        const int err = opened.result.error;
        wxLogMessage("Error %d opening netlink socket for monitoring kernel events, %s", err, std::strerror(err));
        // Every early exit publishes a result, so start never waits forever.
        setBound(0);
        return;
    }
    const os::Fd sock = std::move(opened.fd);
    uint32_t portId = 0;
    const os::IoResult bound = os::bindUevents(sock.get(), ~0U, portId);
    if (!bound.ok()) {
        const int err = bound.error;
        wxLogMessage("Error %d binding netlink socket for monitoring kernel events, %s", err, std::strerror(err));
        setBound(0);
        return;
    }
    setBound(portId);

    char buffer[datagramLimit];
    while (!self.stopRequested()) {
        // The wait retries on signals itself; the waker ends it on a stop,
        // so it needs no time limit unless there is no waker.
        const os::WaitResult waited =
            os::waitFor(sock.get(), POLLIN, &self.waker(), self.waker().valid() ? os::forever : waitStep);
        if (waited == os::WaitResult::Failed) break;
        if (waited != os::WaitResult::Ready) continue;
        // Datagrams are read until a receive fails, then the loop goes back to the wait.
        while (!self.stopRequested()) {
            std::memset(buffer, 0, sizeof buffer);
            const os::Uevent event = os::receiveUevent(sock.get(), buffer, sizeof buffer);
            if (!event.result.ok()) break;
            // The credentials tell a kernel event from a datagram another
            // process sent straight to this socket.
            if (event.senderPort != 0 || (event.credentialsGiven && event.senderUid != 0)) {
                countForeign();
                continue;
            }
            const size_t size = event.result.done;
            // The text stops at the first NUL, so only the action@path head of the event is kept.
            const std::string text(buffer, strnlen(buffer, size));
            Report report;
            if (classifyUevent(text, env, report) && env.report) env.report(report);
        }
    }
}

}  // namespace kmon

namespace {

// The mutex covers the start and stop of the one process-wide monitor.
struct ProcessMonitor {
    Mutex mutex;
    std::unique_ptr<kmon::KernelMonitor> monitor GUARDED_BY(mutex);
};

ProcessMonitor& processMonitor() {
    static ProcessMonitor instance;
    return instance;
}

void postReport(const kmon::Report& report) {
    OsDeviceAddedPayload payload;
    payload.osDeviceName = wxString::FromUTF8(report.osDeviceName.c_str());
    payload.vhciPort = report.vhciPort;
    bus::post(report.id, payload);
}

}  // namespace

void startKernelMonitor() {
    ProcessMonitor& process = processMonitor();
    MutexLock lock(process.mutex);
    // A second start while one runs does nothing.
    if (process.monitor) return;
    kmon::Environment env;
    env.report = postReport;
    process.monitor = std::make_unique<kmon::KernelMonitor>(std::move(env));
    process.monitor->start();
}

void stopKernelMonitor() {
    std::unique_ptr<kmon::KernelMonitor> monitor;
    {
        ProcessMonitor& process = processMonitor();
        MutexLock lock(process.mutex);
        // The monitor is moved out under the lock, so its destructor, which stops and joins the
        // thread, runs after the lock is released.
        monitor = std::move(process.monitor);
    }
    // Joined outside the lock: the thread never takes it.
    monitor.reset();
}
