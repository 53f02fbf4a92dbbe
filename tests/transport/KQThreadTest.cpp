#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/WaitUntil.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/transport/KQThread.h>

using namespace ostrel;
using ostrel::testing::WaitUntil;

namespace {

// Records its life cycle; each step sleeps a little so a running thread
// does not spin.
class RecordingThread : public TKQThread {
public:
    ~RecordingThread() override { TerminateAndWaitFor(); }

    std::atomic<int> before{0}, after{0}, runs{0}, handled{0};
    std::atomic<bool> throwInRun{false};
    bool keepGoingOnError = false;
    std::function<void()> step;

    using TKQThread::SetReturnValue;

protected:
    void BeforeRun() override { ++before; }
    void AfterRun() override { ++after; }
    void Run() override {
        ++runs;
        if (step) step();
        if (throwInRun) throw EKQStompError("step failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool HandleRunException(std::exception_ptr) override {
        ++handled;
        return keepGoingOnError;
    }
};

TEST(KQThread, NewThreadIsParkedUntilStart) {
    RecordingThread t;
    EXPECT_TRUE(t.IsStopped());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, t.before);
    EXPECT_EQ(0, t.runs);
    t.Start();
    EXPECT_FALSE(t.IsStopped());
    EXPECT_TRUE(WaitUntil([&] { return t.runs > 0; }));
    EXPECT_EQ(1, t.before);
}

TEST(KQThread, StopParksAfterTheStepAndStartResumes) {
    RecordingThread t;
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return t.runs > 0; }));
    t.Stop();
    EXPECT_TRUE(t.IsStopped());
    ASSERT_TRUE(WaitUntil([&] { return t.after == 1; }));
    const int parkedAt = t.runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(parkedAt, t.runs);
    EXPECT_EQ(1, t.before);

    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return t.runs > parkedAt; }));
    EXPECT_EQ(2, t.before);
    EXPECT_EQ(1, t.after);
    EXPECT_FALSE(t.IsFinished());
}

TEST(KQThread, TerminateAndWaitForEndsAParkedThreadForGood) {
    RecordingThread t;
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return t.runs > 0; }));
    t.Stop();
    ASSERT_TRUE(WaitUntil([&] { return t.after == 1; }));
    t.SetReturnValue(42);
    EXPECT_EQ(42, t.TerminateAndWaitFor());
    EXPECT_TRUE(t.IsFinished());
    EXPECT_EQ(1, t.before);  // woken only to end, not to run again
    t.Start();               // does not revive it
    EXPECT_TRUE(t.IsStopped());
    EXPECT_EQ(1, t.before);
}

TEST(KQThread, TerminateWithoutEverStartingDoesNotRunAnything) {
    RecordingThread t;
    EXPECT_EQ(0, t.TerminateAndWaitFor());
    t.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, t.before);
    EXPECT_TRUE(t.IsStopped());
}

TEST(KQThread, ExceptionFromRunEndsTheThreadUnlessHandled) {
    for (bool keepGoing : {false, true}) {
        RecordingThread t;
        t.keepGoingOnError = keepGoing;
        t.throwInRun = true;
        t.Start();
        if (keepGoing) {
            ASSERT_TRUE(WaitUntil([&] { return t.handled >= 3; }));
            EXPECT_FALSE(t.IsStopped());
            EXPECT_EQ(0, t.after);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return t.IsFinished(); }));
            EXPECT_EQ(1, t.handled);
            EXPECT_EQ(1, t.after);  // AfterRun also when an exception leaves the loop
            EXPECT_TRUE(t.IsStopped());
        }
    }
}

// A thread that hands work to the main thread must not deadlock when the main
// thread terminates it and waits: the wait keeps serving the pending call.
TEST(KQThread, MainThreadWaitingServesTheThreadsSynchronizeCall) {
    RecordingThread t;
    std::atomic<bool> inSynchronize{false};
    std::thread::id ranOn;
    t.step = [&] {
        if (inSynchronize.exchange(true)) return;
        Synchronize([&] { ranOn = std::this_thread::get_id(); });
    };
    t.Start();
    ASSERT_TRUE(WaitUntil([&] { return inSynchronize.load(); }));
    t.TerminateAndWaitFor();
    EXPECT_TRUE(t.IsFinished());
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
}

// A step may release the object that runs it (a listener closing its
// connection): the thread must end without touching the freed object.
TEST(KQThread, StepMayDestroyItsOwnThreadObject) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    struct SelfDestroying : TKQThread {
        std::unique_ptr<SelfDestroying>* owner = nullptr;
        std::shared_ptr<std::atomic<bool>> destroyed;
        ~SelfDestroying() override {
            TerminateAndWaitFor();  // on its own thread: does not wait
            *destroyed = true;
        }
        void Run() override { owner->reset(); }
    };
    auto t = std::make_unique<SelfDestroying>();
    t->owner = &t;
    t->destroyed = destroyed;
    t->Start();
    EXPECT_TRUE(WaitUntil([&] { return destroyed->load(); }));
    // Give the detached body time to return; the sanitizers catch any access.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(KQThread, StartAndStopFromSeveralThreadsEndInAConsistentState) {
    RecordingThread t;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&t, i] {
            for (int k = 0; k < 200; ++k) (k + i) % 2 ? t.Start() : t.Stop();
        });
    for (auto& c : callers) c.join();
    t.Stop();
    ASSERT_TRUE(WaitUntil([&] { return t.after == t.before; }));
    t.Start();
    const int runs = t.runs;
    EXPECT_TRUE(WaitUntil([&] { return t.runs > runs; }));
}

}  // namespace
