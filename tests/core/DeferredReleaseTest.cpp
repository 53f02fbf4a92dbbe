// Deferred releases: run later on a worker thread, in order; at process exit
// a release still handed over must not touch a worker that has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <ostrel/core/DeferredRelease.h>

using namespace ostrel;

TEST(DeferredRelease, RunsInOrderOnAnotherThreadAndCanBeAwaited) {
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i)
        DeferRelease([&, i] {
            std::lock_guard lock(mutex);
            ran.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    WaitForDeferredReleases();
    std::lock_guard lock(mutex);
    ASSERT_EQ(50u, ran.size());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(i, ran[static_cast<size_t>(i)]);
    for (const auto& id : threads) EXPECT_NE(std::this_thread::get_id(), id);
}

// A receive thread may still hand its owner's release over while the process
// exits; exit runs what was queued, and the worker goes on with later ones.
TEST(DeferredReleaseDeathTest, ExitWhileAnotherThreadHandsReleasesOver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> started{false};
            std::thread([&started] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (std::chrono::steady_clock::now() < until) {
                    DeferRelease([] {});
                    started = true;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }).detach();
            while (!started) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
