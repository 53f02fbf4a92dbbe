#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/MemoryCommAdapter.h"
#include "tests/support/WaitUntil.h"
#include <ostrel/core/MainThread.h>

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::string_literals;

namespace {

// A transport with a receive thread in the way a real one reads: a frame per
// step within 200 ms, handed to the handler on this thread or, for a GUI
// program, to the main thread; a closed stream ends the thread.
class ThreadedAdapter : public TMemoryCommAdapter {
public:
    ~ThreadedAdapter() override { EndCallbacks(); }

    std::atomic<int> threadsCreated{0};
    std::atomic<bool> streamClosed{false};

protected:
    void CreateReceiveThread() override {
        if (GetReceiveThread()) return;
        ++threadsCreated;
        SetReceiveThread(std::make_unique<ReadThread>(*this));
    }

private:
    class ReadThread : public TKQThread {
    public:
        explicit ReadThread(ThreadedAdapter& adapter) : adapter_(adapter) {}
        ~ReadThread() override { TerminateAndWaitFor(); }

    protected:
        void Run() override {
            auto frame = adapter_.ReadFrame(200);
            if (frame) {
                if (adapter_.GetDispatchOnReceiveThread())
                    adapter_.DispatchFrame(frame);
                else
                    Synchronize([&] { adapter_.DispatchFrame(frame); });
            } else {
                // Simulated time passes instantly; keep the idle loop gentle.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (adapter_.streamClosed) throw EKQStompError("Connection closed gracefully.");
        }

    private:
        ThreadedAdapter& adapter_;
    };
};

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> frames;
    size_t Count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

TEST(ReceiveThread, DeliversOnTheReceiveThreadInAConsoleProgram) {
    ThreadedAdapter a;
    Seen seen;
    a.SetOnFrame([&](const std::shared_ptr<IStompFrame>& f) {
        std::lock_guard lock(seen.mutex);
        seen.frames.emplace_back(f->GetCommand(), std::this_thread::get_id());
    });
    a.Arrive("MESSAGE\n\n\0\n"s).Silence(300).Arrive("RECEIPT\n\n\0\n"s);
    ASSERT_TRUE(a.GetDispatchOnReceiveThread());
    a.StartReceiveThread();
    EXPECT_TRUE(a.IsReceiveThreadRunning());
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 2; }));
    EXPECT_EQ("MESSAGE", seen.frames[0].first);
    EXPECT_EQ("RECEIPT", seen.frames[1].first);
    EXPECT_NE(std::this_thread::get_id(), seen.frames[0].second);

    a.StopReceiveThread();
    EXPECT_FALSE(a.IsReceiveThreadRunning());
    a.StartReceiveThread();
    EXPECT_TRUE(a.IsReceiveThreadRunning());
    EXPECT_EQ(1, a.threadsCreated);
}

TEST(ReceiveThread, HandsFramesToTheMainThreadInAGuiProgram) {
    ThreadedAdapter a;
    a.SetDispatchOnReceiveThread(false);
    Seen seen;
    a.SetOnFrame([&](const std::shared_ptr<IStompFrame>& f) {
        std::lock_guard lock(seen.mutex);
        seen.frames.emplace_back(f->GetCommand(), std::this_thread::get_id());
    });
    a.Arrive("MESSAGE\n\n\0\nMESSAGE\n\n\0\n"s);
    a.StartReceiveThread();
    ASSERT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return seen.Count() == 2;
    }));
    for (const auto& f : seen.frames) EXPECT_EQ(std::this_thread::get_id(), f.second);
}

TEST(ReceiveThread, ClosedStreamEndsTheThreadAndStartDoesNotReviveIt) {
    ThreadedAdapter a;
    a.SetOnFrame([](const std::shared_ptr<IStompFrame>&) {});
    a.StartReceiveThread();
    ASSERT_TRUE(a.IsReceiveThreadRunning());
    a.streamClosed = true;
    ASSERT_TRUE(WaitUntil([&] { return !a.IsReceiveThreadRunning(); }));
    a.StartReceiveThread();
    EXPECT_FALSE(a.IsReceiveThreadRunning());
    EXPECT_EQ(1, a.threadsCreated);
}

// Destroying the adapter on the main thread while its receive thread waits
// for the main thread must not deadlock.
TEST(ReceiveThread, DestroyingTheAdapterServesAPendingHandOver) {
    auto a = std::make_unique<ThreadedAdapter>();
    a->SetDispatchOnReceiveThread(false);
    std::atomic<int> handled{0};
    a->SetOnFrame([&](const std::shared_ptr<IStompFrame>&) { ++handled; });
    a->Arrive("MESSAGE\n\n\0\n"s);
    std::atomic<bool> queued{false};
    SetWakeMainThreadHook([&] { queued = true; });
    a->StartReceiveThread();
    ASSERT_TRUE(WaitUntil([&] { return queued.load(); }));
    a.reset();
    SetWakeMainThreadHook(nullptr);
    EXPECT_EQ(1, handled);
}

}  // namespace
