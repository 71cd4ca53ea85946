#pragma once

#include <cstdint>

// Seconds since 1970 in local time (UTC plus the local offset), as the
// framework's wxGetLocalTime counts them, but safe to call from any thread:
// the C library's time-zone set-up is not.
int64_t localTimeSeconds();
