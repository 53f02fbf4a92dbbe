#include "client/core/DeferredRelease.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrel {

namespace {

class TReleaseWorker {
public:
    TReleaseWorker() = default;
    TReleaseWorker(const TReleaseWorker&) = delete;
    TReleaseWorker& operator=(const TReleaseWorker&) = delete;

    ~TReleaseWorker() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void Add(std::function<void()> release) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(release));
            ++queued_;
            if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
        }
        changed_.notify_all();
    }

    void WaitIdle() {
        std::unique_lock lock(mutex_);
        const uint64_t target = queued_;
        changed_.wait(lock, [&] { return done_ >= target; });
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
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    uint64_t queued_ = 0;
    uint64_t done_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

TReleaseWorker& Worker() {
    static TReleaseWorker worker;
    return worker;
}

}  // namespace

void DeferRelease(std::function<void()> release) { Worker().Add(std::move(release)); }

void WaitForDeferredReleases() { Worker().WaitIdle(); }

}  // namespace ostrel
