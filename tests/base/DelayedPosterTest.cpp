// The timer thread behind delayed uses, retries and the power cycle's
// second step: what is due is posted in time order, and stopping drops the
// rest at once and refuses later posts.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/DelayedPoster.h"
#include "base/Mutex.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;

TEST(DelayedPosterTest, DuePostsRunInOrderAndStopDropsTheRest) {
    Mutex lock;
    std::vector<int> posted;
    const auto record = [&](int n) {
        return [&, n] {
            MutexLock guard(lock);
            posted.push_back(n);
        };
    };
    const auto count = [&] {
        MutexLock guard(lock);
        return posted.size();
    };

    DelayedPoster poster;
    ASSERT_TRUE(poster.postAfter(1h, record(3)));
    ASSERT_TRUE(poster.postAfter(20ms, record(2)));
    ASSERT_TRUE(poster.postAfter(0ms, record(1)));
    ASSERT_TRUE(kxtest::waitUntil([&] { return count() == 2; }, 20s));
    EXPECT_EQ(poster.waiting(), 1u);

    // Stopping does not wait for the hour, and nothing is posted later.
    EXPECT_FALSE(poster.stopped());
    poster.stop();
    EXPECT_TRUE(poster.stopped());
    EXPECT_EQ(poster.waiting(), 0u);
    EXPECT_FALSE(poster.postAfter(0ms, record(4)));
    MutexLock guard(lock);
    EXPECT_EQ(posted, (std::vector<int>{1, 2}));
}
