// The process's random generator: seeded, never repeating itself, and safe
// to draw from on several threads at once (the library's generator has no
// lock of its own).
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/RandomSource.h"

namespace {

using Block = std::array<uint8_t, 16>;

TEST(RandomSource, SeedsAndDrawsFreshBytesThroughBothEntries) {
    RandomSource random;
    EXPECT_EQ(random.seedError(), 0);
    Block a{}, b{};
    ASSERT_TRUE(random.fill(a.data(), a.size()));
    // The library's callback form, as TLS and key generation call it.
    ASSERT_EQ(RandomSource::draw(&random, b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Block{});

    Block kernel{};
    ASSERT_TRUE(kernelRandom(kernel.data(), kernel.size()));
    EXPECT_NE(kernel, Block{});
}

TEST(RandomSource, ThreadsDrawingAtOnceNeverGetTheSameBytes) {
    RandomSource random;
    constexpr int threads = 4, draws = 250;
    Mutex lock;
    std::set<Block> seen;
    bool allFilled = true;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            std::vector<Block> mine(draws);
            bool filled = true;
            for (Block& block : mine) filled = random.fill(block.data(), block.size()) && filled;
            MutexLock guard(lock);
            allFilled = allFilled && filled;
            seen.insert(mine.begin(), mine.end());
        });
    for (std::thread& worker : workers) worker.join();
    MutexLock guard(lock);
    EXPECT_TRUE(allFilled);
    EXPECT_EQ(seen.size(), size_t{threads * draws});
}

}  // namespace
