// Durations read from the configuration reach clocks and deadline sums: a
// huge value would overflow them, so each is clamped to a sane range first.
#pragma once

#include <algorithm>

// A day: the longest period or time-out any setting may ask for.
constexpr long maxConfiguredSeconds = 86400;

inline long clampConfiguredSeconds(long seconds, long minimum = 0) {
    return std::clamp(seconds, minimum, maxConfiguredSeconds);
}
