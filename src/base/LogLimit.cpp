#include "base/LogLimit.h"

bool LogLimit::admit(uint32_t kind, uint64_t& more, Clock::time_point now) {
    MutexLock lock(mutex);
    more = 0;
    auto found = kinds.find(kind);
    if (found == kinds.end()) found = kinds.emplace(kind, Kind{now, 0, 0}).first;
    Kind& k = found->second;
    if (now - k.windowStart >= window) {
        k.windowStart = now;
        k.written = 0;
        more = k.leftOut;
        k.leftOut = 0;
    }
    if (k.written < perWindow) {
        ++k.written;
        return true;
    }
    ++k.leftOut;
    return false;
}

std::vector<std::pair<uint32_t, uint64_t>> LogLimit::takeUnreported() {
    MutexLock lock(mutex);
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (auto& [kind, k] : kinds) {
        if (k.leftOut == 0) continue;
        out.emplace_back(kind, k.leftOut);
        k.leftOut = 0;
    }
    return out;
}
