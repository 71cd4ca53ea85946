#include "driver/KernelMonitor.h"

void startKernelMonitor() {}

void stopKernelMonitor() {}
