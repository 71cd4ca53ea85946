#include "driver/KernelMonitor.h"

#include <chrono>

#include "app/WorkerThread.h"

namespace {
WorkerThread monitorThread;
}

void startKernelMonitor() { monitorThread.start(linuxMonitoringThreadRoutine); }

void stopKernelMonitor() { monitorThread.stopAndJoin(); }

// Device events are not watched yet: the thread only keeps its stop contract
// (polled every half second) so its owner's shutdown is already exercised.
void linuxMonitoringThreadRoutine(WorkerThread& self) {
    while (self.sleepFor(std::chrono::milliseconds(500))) {
    }
}
