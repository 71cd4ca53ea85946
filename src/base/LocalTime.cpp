#include "base/LocalTime.h"

#include <ctime>

#include "base/Mutex.h"

int64_t localTimeSeconds() {
    static Mutex timeZoneLock;
    const time_t now = time(nullptr);
    struct tm local;
    MutexLock lock(timeZoneLock);
    localtime_r(&now, &local);
    return static_cast<int64_t>(now) + local.tm_gmtoff;
}
