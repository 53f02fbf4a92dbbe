#include "client/core/DeferredRelease.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "client/core/MainThread.h"

namespace ostrel {

namespace {

class TReleaseWorker {
public:
    TReleaseWorker() = default;
    TReleaseWorker(const TReleaseWorker&) = delete;
    TReleaseWorker& operator=(const TReleaseWorker&) = delete;

    // Runs what is queued and ends the thread. Releases handed over later are
    // dropped: the process is ending, and the objects go with it.
    void Shutdown() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            thread = std::move(thread_);
        }
        changed_.notify_all();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

    void Add(std::function<void()> release) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            queue_.push_back(std::move(release));
            ++queued_;
            if (!thread_.joinable() && !ending_) thread_ = std::thread([this] { Loop(); });
        }
        changed_.notify_all();
    }

    void WaitIdle() {
        std::unique_lock lock(mutex_);
        const uint64_t target = queued_;
        if (IsMainThread()) {
            // A release may wait for a thread that waits for the main thread.
            lock.unlock();
            WaitServingMainThread([&] { return done_.load() >= target; });
            return;
        }
        changed_.wait(lock, [&] { return done_.load() >= target; });
    }

private:
    void Loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
            if (queue_.empty()) return;  // ending, and nothing left to run
            std::function<void()> release = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                release();
            } catch (...) {
                // A release has no caller to report to; destructors do not raise.
            }
            release = nullptr;
            lock.lock();
            ++done_;
            changed_.notify_all();
            NotifyMainThreadWaiters();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    uint64_t queued_ = 0;
    std::atomic<uint64_t> done_{0};
    bool ending_ = false;
    bool ended_ = false;
    std::thread thread_;
};

// The worker is never destroyed: a receive thread may still hand a release
// over while the process exits. Its queue is run at exit all the same.
struct TExitDrain {
    explicit TExitDrain(TReleaseWorker& worker) : Worker(worker) {}
    ~TExitDrain() { Worker.Shutdown(); }
    TReleaseWorker& Worker;
};

TReleaseWorker& Worker() {
    static TReleaseWorker* const worker = new TReleaseWorker;
    static const TExitDrain drain(*worker);
    return *worker;
}

}  // namespace

void DeferRelease(std::function<void()> release) { Worker().Add(std::move(release)); }

void WaitForDeferredReleases() { Worker().WaitIdle(); }

}  // namespace ostrel
