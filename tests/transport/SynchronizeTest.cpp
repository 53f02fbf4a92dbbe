#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/WaitUntil.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>

using namespace ostrel;
using ostrel::testing::WaitUntil;

namespace {

// The test runner's thread is the one that ran static initialisation.
TEST(Synchronize, TheTestThreadIsTheMainThread) {
    EXPECT_TRUE(IsMainThread());
    bool other = true;
    std::thread([&] { other = IsMainThread(); }).join();
    EXPECT_FALSE(other);
}

TEST(Synchronize, OnTheMainThreadRunsAtOnce) {
    int ran = 0;
    Synchronize([&] { ++ran; });
    EXPECT_EQ(1, ran);
    EXPECT_FALSE(CheckSynchronize());
}

TEST(Synchronize, WorkerWaitsUntilTheMainThreadRunsTheCall) {
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        Synchronize([&] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    // Nothing runs the call until the main thread checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    EXPECT_TRUE(WaitUntil([] { return CheckSynchronize(); }));
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
}

TEST(Synchronize, ExceptionTravelsBackToTheCaller) {
    std::string caught;
    std::thread worker([&] {
        try {
            Synchronize([] { throw EKQStompError("listener failed"); });
        } catch (const EKQStompError& e) {
            caught = e.what();
        }
    });
    EXPECT_TRUE(WaitUntil([] { return CheckSynchronize(); }));
    worker.join();
    EXPECT_EQ("listener failed", caught);
}

TEST(Synchronize, CallsFromOneThreadRunInOrder) {
    std::vector<int> order;
    constexpr int kCalls = 200;
    std::thread worker([&] {
        for (int i = 0; i < kCalls; ++i) Synchronize([&order, i] { order.push_back(i); });
    });
    EXPECT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return order.size() == kCalls;
    }));
    worker.join();
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(i, order[i]);
}

TEST(Synchronize, WakeHookMarksAGuiProgramAndIsCalledPerQueuedCall) {
    EXPECT_FALSE(IsGuiProgram());
    std::atomic<int> wakes{0};
    SetWakeMainThreadHook([&] { ++wakes; });
    EXPECT_TRUE(IsGuiProgram());
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        Synchronize([] {});
        Synchronize([] {});
        finished = true;
    });
    EXPECT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return finished.load();
    }));
    worker.join();
    EXPECT_EQ(2, wakes);
    SetWakeMainThreadHook(nullptr);
    EXPECT_FALSE(IsGuiProgram());
}

TEST(Synchronize, CheckSynchronizeOffTheMainThreadIsRefused) {
    bool refused = false;
    std::thread([&] {
        try {
            CheckSynchronize();
        } catch (const Exception&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused);
}

// The main thread waiting for a worker keeps serving the worker's calls.
TEST(Synchronize, WaitingOnTheMainThreadServesPendingCalls) {
    std::atomic<bool> finished{false};
    int served = 0;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) Synchronize([&] { ++served; });
        finished = true;
        NotifyMainThreadWaiters();
    });
    WaitServingMainThread([&] { return finished.load(); });
    worker.join();
    EXPECT_EQ(3, served);
}

TEST(Synchronize, MainThreadCanBeReassigned) {
    const auto original = std::this_thread::get_id();
    std::thread other([] {
        SetMainThread();
        EXPECT_TRUE(IsMainThread());
    });
    other.join();
    EXPECT_FALSE(IsMainThread());
    SetMainThread(original);
    EXPECT_TRUE(IsMainThread());
}

}  // namespace
