// The kernel device-event monitor, started by the console controller's
// constructor and stopped by its destructor.
//
// STAND-IN: device events are not watched yet, so no thread runs; start and
// stop keep the calls the console controller makes, and stop may be called
// any number of times.
#pragma once

void startKernelMonitor();
void stopKernelMonitor();
