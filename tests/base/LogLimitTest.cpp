// Repeated records of one kind are coalesced: a few per window, the rest
// counted and reported once with the next record of that kind or at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/LogLimit.h"

namespace {

using namespace std::chrono_literals;

TEST(LogLimit, RepeatedRecordsOfAKindAreCountedNotWritten) {
    const LogLimit::Clock::time_point t0{};
    struct Step {
        uint32_t kind;
        std::chrono::milliseconds at;
        int records;         // offered at that time, one after the other
        int written;         // of them admitted
        uint64_t firstMore;  // the count reported with the first of them
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::pair<uint32_t, uint64_t>> unreported;  // at the end
    } cases[] = {
        {"a few pass whole", {{1, 0ms, 3, 3, 0}, {1, 900ms, 0, 0, 0}}, {}},
        {"the rest of a window is counted", {{1, 0ms, 10000, 3, 0}}, {{1, 9997}}},
        {"the next window reports the count once", {{1, 0ms, 5, 3, 0}, {1, 1000ms, 1, 1, 2}, {1, 1001ms, 1, 1, 0}}, {}},
        {"a window that passes quietly still reports", {{1, 0ms, 4, 3, 0}, {1, 5000ms, 1, 1, 1}}, {}},
        {"kinds are counted apart", {{1, 0ms, 5, 3, 0}, {2, 10ms, 4, 3, 0}, {2, 20ms, 1, 0, 0}}, {{1, 2}, {2, 2}}},
        {"within one window the bound holds however long", {{7, 0ms, 3, 3, 0}, {7, 999ms, 100, 0, 0}}, {{7, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogLimit limit(3, 1s);
        for (const Step& s : c.steps) {
            int written = 0;
            for (int i = 0; i < s.records; ++i) {
                uint64_t more = 99;
                written += limit.admit(s.kind, more, t0 + s.at);
                if (i == 0)
                    EXPECT_EQ(more, s.firstMore) << "kind " << s.kind << " at " << s.at.count();
                else
                    EXPECT_EQ(more, 0u);
            }
            EXPECT_EQ(written, s.written) << "kind " << s.kind << " at " << s.at.count();
        }
        EXPECT_EQ(limit.takeUnreported(), c.unreported);
        EXPECT_TRUE(limit.takeUnreported().empty()) << "reported once";
    }
}

}  // namespace
