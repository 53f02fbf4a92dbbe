#include <ostrel/core/DeferredRelease.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <ostrel/core/MainThread.h>

namespace ostrel {

namespace {

class TReleaseWorker {
public:
    TReleaseWorker() = default;
    TReleaseWorker(const TReleaseWorker&) = delete;
    TReleaseWorker& operator=(const TReleaseWorker&) = delete;

    // At exit: waits for what is queued, then lets the thread go on running
    // releases that are handed over while the process ends.
    void DrainAtExit() {
        WaitIdle();
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) thread_.detach();
    }

    void Add(std::function<void()> release) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(release));
            ++queued_;
            if (!started_) {
                thread_ = std::thread([this] { Loop(); });
                started_ = true;
            }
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
            changed_.wait(lock, [&] { return !queue_.empty(); });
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
    bool started_ = false;
    std::thread thread_;
};

// The worker is never destroyed: a receive thread may still hand a release
// over while the process exits. What is queued runs before exit goes on.
struct TExitDrain {
    explicit TExitDrain(TReleaseWorker& worker) : Worker(worker) {}
    ~TExitDrain() { Worker.DrainAtExit(); }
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
