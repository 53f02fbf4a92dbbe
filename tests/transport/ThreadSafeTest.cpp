#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/transport/KQThreadSafe.h>

using namespace ostrel;

TEST(ThreadSafeIntegerSequence, StartsAtZeroAndCountsUp) {
    TKQThreadSafeIntegerSequence sequence;
    EXPECT_EQ(0, sequence.NextValue());
    EXPECT_EQ(1, sequence.NextValue());
    EXPECT_EQ(2, sequence.NextValue());
}

TEST(ThreadSafeIntegerSequence, RaisesInsteadOfWrapping) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    TKQThreadSafeIntegerSequence sequence(max - 1);
    EXPECT_EQ(max - 1, sequence.NextValue());
    EXPECT_THROW(sequence.NextValue(), EIntOverflow);
    EXPECT_THROW(sequence.NextValue(), EIntOverflow);
}

TEST(ThreadSafeIntegerSequence, HandsOutEveryValueOnceAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    TKQThreadSafeIntegerSequence sequence;
    std::vector<std::vector<int64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) taken[t].push_back(sequence.NextValue());
        });
    for (auto& thread : threads) thread.join();
    std::vector<int64_t> all;
    for (const auto& values : taken) {
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));  // each thread sees them rise
        all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    for (int64_t i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(i, all[static_cast<size_t>(i)]);
    EXPECT_EQ(kThreads * kEach, sequence.NextValue());
}

TEST(ThreadSafe, TheLockIsReentrantAndHeldUntilTheLastUnlock) {
    TKQThreadSafe guarded;
    guarded.Lock();
    guarded.Lock();  // the same thread again: must not deadlock
    std::atomic<bool> taken{false};
    std::thread other([&] {
        std::lock_guard<TKQThreadSafe> lock(guarded);
        taken = true;
    });
    guarded.Unlock();
    // Still held once: the other thread must not get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    guarded.Unlock();
    other.join();
    EXPECT_TRUE(taken.load());
}
