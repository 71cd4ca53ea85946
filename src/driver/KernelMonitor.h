// The kernel device-event monitor thread. One per process: started by the
// console controller's constructor and stopped by its destructor.
#pragma once

class WorkerThread;

void startKernelMonitor();
void stopKernelMonitor();
void linuxMonitoringThreadRoutine(WorkerThread& self);
