// The kernel device-event monitor: listens to the kernel's device events,
// picks the serial, video and sound nodes that appear below a vhci_hcd
// controller and posts one event per node with the controller port of the
// device it belongs to, so the client driver can name the used device.
//
// The console controller starts it when it is made and stops it when it
// goes; the process-wide instance is reached through startKernelMonitor and
// stopKernelMonitor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/Mutex.h"
#include "base/WorkerThread.h"

namespace kmon {

constexpr const char* platformDir = "/sys/devices/platform";

// One node the monitor reports: the event id and its payload fields.
struct Report {
    int id = 0;
    std::string osDeviceName;
    uint16_t vhciPort = 0;
};

// How the monitor reaches the world; tests replace each part.
struct Environment {
    // Where the controllers' directories are.
    std::string platformDir = kmon::platformDir;
    // Receives every report (the process-wide monitor posts it on the bus).
    std::function<void(const Report&)> report;
    // Asks a video node for its card name and bus information; false when
    // the node is not a capture device. Empty: the real node is queried.
    std::function<bool(const std::string& node, std::string& card, std::string& bus)> queryVideo;
};

// The vhci_hcd port (plus 1) of the device named in an event text, looked up
// in its controller's status file below `platform`; 0 when it cannot be found.
uint8_t vhciPortOfUevent(const std::string& text, const std::string& platform = platformDir);

// Decides what one event text stands for. Returns true and fills `out` when
// it names a node to report.
bool classifyUevent(const std::string& text, const Environment& env, Report& out);

// Opens a video node read-only and asks for capture format 0 and the
// capabilities; false unless it is a video4linux character device that can
// capture.
bool queryVideoNode(const std::string& node, std::string& card, std::string& bus);

class KernelMonitor {
public:
    explicit KernelMonitor(Environment env);
    ~KernelMonitor() { stop(); }
    KernelMonitor(const KernelMonitor&) = delete;
    KernelMonitor& operator=(const KernelMonitor&) = delete;

    // Starts the thread; it opens and binds the socket itself and ends at
    // once when it cannot. Returns after the socket is bound or given up.
    void start() EXCLUDES(mutex);
    // Stops and joins the thread; any number of times.
    void stop() { thread.stopAndJoin(); }

    // The port id the kernel gave the socket; 0 when it is not bound.
    uint32_t portId() const EXCLUDES(mutex);

    // Waits until at least `count` datagrams the kernel did not send were
    // dropped; false when `timeout` passed first.
    bool waitForForeignDatagrams(size_t count, std::chrono::milliseconds timeout) const EXCLUDES(mutex);

    // The thread body.
    void linuxMonitoringThreadRoutine(WorkerThread& self) EXCLUDES(mutex);

private:
    void setBound(uint32_t port) EXCLUDES(mutex);
    void countForeign() EXCLUDES(mutex);

    const Environment env;
    mutable Mutex mutex;
    mutable CondVar changed;
    bool settled GUARDED_BY(mutex) = false;
    uint32_t boundPort GUARDED_BY(mutex) = 0;
    size_t foreign GUARDED_BY(mutex) = 0;
    WorkerThread thread;
};

}  // namespace kmon

void startKernelMonitor();
void stopKernelMonitor();
