#include <ostrel/transport/KQThread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

#include <ostrel/core/MainThread.h>

namespace ostrel {

// Shared with the running thread, so that the thread can finish safely even
// when the object is destroyed from inside one of its own steps.
struct TKQThread::TState {
    mutable std::mutex Mutex;
    std::condition_variable Cv;
    bool StopRequested = true;
    bool Parked = true;  // not launched yet, or waiting for Start
    bool Terminated = false;
    bool Launched = false;
    bool Finished = false;
    std::thread::id ThreadId;
    int32_t ReturnValue = 0;
    std::atomic<bool> Destroyed{false};

    bool IsStoppedLocked() const { return Destroyed.load() || Terminated || StopRequested || Parked; }
};

TKQThread::TKQThread() : state_(std::make_shared<TState>()) {}

TKQThread::~TKQThread() {
    if (OnOwnThread()) {
        {
            std::lock_guard lock(state_->Mutex);
            state_->Terminated = true;
            state_->Destroyed.store(true);
        }
        thread_.detach();
        return;
    }
    try {
        TerminateAndWaitFor();
    } catch (...) {
        // A destructor must not throw; the join below still waits.
    }
    state_->Destroyed.store(true);
    if (thread_.joinable()) thread_.join();
    // Let any caller still inside a locked operation leave before the lock goes.
    std::lock_guard lock(state_->Mutex);
}

void TKQThread::Start() {
    std::lock_guard lock(state_->Mutex);
    TState& s = *state_;
    if (!s.IsStoppedLocked() || s.Destroyed.load()) return;
    if (!s.Terminated) s.StopRequested = false;
    if (!s.Launched) {
        if (s.Terminated) return;
        try {
            thread_ = std::thread(&TKQThread::ThreadMain, this, state_);
        } catch (...) {
            // No thread could be made: stay parked, so a later Start may try again.
            s.StopRequested = true;
            throw;
        }
        s.Launched = true;
        s.Parked = false;
        s.ThreadId = thread_.get_id();
        return;
    }
    s.Parked = false;
    s.Cv.notify_all();
}

void TKQThread::Stop() {
    {
        std::lock_guard lock(state_->Mutex);
        if (state_->IsStoppedLocked()) return;
        state_->StopRequested = true;
    }
    // A step waiting in WaitUnlessStopped ends its wait.
    state_->Cv.notify_all();
}

void TKQThread::StopAndWaitParked() {
    Stop();
    if (OnOwnThread()) return;
    std::shared_ptr<TState> s = state_;
    auto settled = [&s] {
        return !s->Launched || s->Finished || s->Parked || !s->StopRequested || s->Destroyed.load();
    };
    if (IsMainThread()) {
        WaitServingMainThread([&s, &settled] {
            std::lock_guard lock(s->Mutex);
            return settled();
        });
        return;
    }
    std::unique_lock lock(s->Mutex);
    s->Cv.wait(lock, settled);
}

bool TKQThread::IsActive() const {
    std::lock_guard lock(state_->Mutex);
    const TState& s = *state_;
    return s.Launched && !s.Parked && !s.Finished && !s.Destroyed.load();
}

bool TKQThread::IsStopped() const {
    std::lock_guard lock(state_->Mutex);
    return state_->IsStoppedLocked();
}

void TKQThread::Terminate() {
    {
        std::lock_guard lock(state_->Mutex);
        state_->Terminated = true;
    }
    state_->Cv.notify_all();
}

bool TKQThread::GetTerminated() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Terminated;
}

bool TKQThread::IsFinished() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Finished;
}

int32_t TKQThread::TerminateAndWaitFor() {
    Terminate();
    Start();
    return WaitFor();
}

int32_t TKQThread::WaitFor() {
    std::shared_ptr<TState> s = state_;
    auto done = [&s] {
        std::lock_guard lock(s->Mutex);
        return s->Finished || !s->Launched;
    };
    if (OnOwnThread()) {
        // The body ends once the current step returns; waiting here would never end.
    } else if (IsMainThread()) {
        WaitServingMainThread(done);
    } else {
        std::unique_lock lock(s->Mutex);
        s->Cv.wait(lock, [&s] { return s->Finished || !s->Launched; });
    }
    std::lock_guard lock(s->Mutex);
    return s->ReturnValue;
}

bool TKQThread::OnOwnThread() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Launched && state_->ThreadId == std::this_thread::get_id();
}

bool TKQThread::WaitUnlessStopped(int32_t ms) {
    std::unique_lock lock(state_->Mutex);
    TState& s = *state_;
    return !s.Cv.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)), [&s] { return s.IsStoppedLocked(); });
}

void TKQThread::SetReturnValue(int32_t value) {
    std::lock_guard lock(state_->Mutex);
    state_->ReturnValue = value;
}

bool TKQThread::HandleRunException(std::exception_ptr) { return false; }
void TKQThread::BeforeRun() {}
void TKQThread::AfterRun() {}

void TKQThread::SetCurrentThreadName(const std::string& name) {
    // Linux allows 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void TKQThread::Execute() {
    // Only the shared state is used between the virtual calls: any of them may
    // destroy the object, which Destroyed then tells.
    const std::shared_ptr<TState> s = state_;
    auto gone = [&s] { return s->Destroyed.load(); };
    auto stopped = [&s] {
        std::lock_guard lock(s->Mutex);
        return s->IsStoppedLocked();
    };
    for (;;) {
        {
            std::unique_lock lock(s->Mutex);
            if (s->Terminated || gone()) return;
            if (s->StopRequested) {
                s->Parked = true;
                // Whoever waits for the pause learns of it; the main thread's
                // waiters are told without this lock held (they take it).
                lock.unlock();
                s->Cv.notify_all();
                NotifyMainThreadWaiters();
                lock.lock();
                s->Cv.wait(lock, [&s] { return !s->Parked; });
                if (s->Terminated || gone()) return;
            }
        }
        BeforeRun();
        if (gone()) return;
        try {
            while (!stopped()) {
                try {
                    Run();
                } catch (...) {
                    if (gone()) return;
                    const bool keepGoing = HandleRunException(std::current_exception());
                    if (gone()) return;
                    if (!keepGoing) {
                        std::lock_guard lock(s->Mutex);
                        s->Terminated = true;
                        throw;
                    }
                }
                if (gone()) return;
            }
        } catch (...) {
            if (!gone()) AfterRun();
            throw;
        }
        AfterRun();
        if (gone()) return;
    }
}

void TKQThread::ThreadMain(TKQThread* self, std::shared_ptr<TState> state) {
    try {
        self->Execute();
    } catch (...) {
        // An exception that ends the body is not reported further.
    }
    {
        std::lock_guard lock(state->Mutex);
        state->Terminated = true;
        state->Finished = true;
    }
    state->Cv.notify_all();
    NotifyMainThreadWaiters();
}

}  // namespace ostrel
