/*
 * Reads the time-out stretch factor once and applies it both to single durations and to a polling
 * wait that checks a condition until a stretched deadline.
 */
#include "support/TimeScale.h"

#include <cstdlib>
#include <thread>

#ifndef KX_TEST_TIME_SCALE
#define KX_TEST_TIME_SCALE 1
#endif

namespace kxtest {

double timeScale() {
    // The lambda runs only on the first call, so later changes to the environment are not seen.
    static const double factor = [] {
        if (const char* text = std::getenv("KX_TEST_TIME_SCALE")) {
            char* end = nullptr;
            const double value = std::strtod(text, &end);
            // Only text that parses completely as a number from 1 to 100 is used. For example,
            // "2.5" gives 2.5, while "3x" or "0.5" falls back to the build's value.
            if (end != text && *end == '\0' && value >= 1 && value <= 100) return value;
        }
        return static_cast<double>(KX_TEST_TIME_SCALE);
    }();
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    // The product is truncated toward zero, so 333 ms at a scale of 1.5 gives 499 ms.
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * timeScale()));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kxtest
