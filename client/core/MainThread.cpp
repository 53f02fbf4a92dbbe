#include <ostrel/core/MainThread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include <sys/eventfd.h>
#include <unistd.h>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {

const char* const kNotMainThread = "CheckSynchronize called from a thread that is not the main thread";

struct TPendingCall {
    explicit TPendingCall(const std::function<void()>& f) : Fn(f) {}
    std::function<void()> Fn;
    std::exception_ptr Error;
    bool Done = false;
    std::condition_variable DoneCv;
};

struct TSyncState {
    TSyncState() : MainThread(std::this_thread::get_id()), WakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    std::mutex Mutex;
    // Signalled when a call is queued or a waited-for condition may have changed.
    std::condition_variable MainCv;
    std::deque<std::shared_ptr<TPendingCall>> Pending;
    std::function<void()> WakeHook;
    std::atomic<bool> HasHook{false};
    std::atomic<std::thread::id> MainThread;
    const int WakeFd;
};

void SignalWakeDescriptor(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    // A full counter is still readable: nothing is lost when this fails.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void ClearWakeDescriptor(int fd) {
    if (fd < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
}

// Never destroyed: a detached thread may still notify waiters while the
// process exits.
TSyncState& State() {
    static TSyncState* const state = new TSyncState;
    return *state;
}

// Constructs the state during static initialisation, on the main thread.
[[maybe_unused]] const bool kStateCreated = (State(), true);

}  // namespace

bool IsMainThread() { return State().MainThread.load() == std::this_thread::get_id(); }

void SetMainThread(std::thread::id id) { State().MainThread.store(id); }

void SetWakeMainThreadHook(std::function<void()> hook) {
    TSyncState& s = State();
    std::lock_guard lock(s.Mutex);
    s.HasHook.store(static_cast<bool>(hook));
    s.WakeHook = std::move(hook);
}

bool IsGuiProgram() { return State().HasHook.load(); }

void Synchronize(const std::function<void()>& fn) {
    if (IsMainThread()) {
        fn();
        return;
    }
    TSyncState& s = State();
    auto call = std::make_shared<TPendingCall>(fn);
    std::function<void()> hook;
    {
        std::lock_guard lock(s.Mutex);
        s.Pending.push_back(call);
        hook = s.WakeHook;
    }
    s.MainCv.notify_all();
    SignalWakeDescriptor(s.WakeFd);
    if (hook) {
        try {
            hook();
        } catch (...) {
            // The call stays queued; the main thread's next check runs it.
        }
    }
    std::exception_ptr error;
    {
        std::unique_lock lock(s.Mutex);
        call->DoneCv.wait(lock, [&] { return call->Done; });
        // Taken over here, so the exception object ends its life on this thread.
        error = std::move(call->Error);
    }
    if (error) std::rethrow_exception(error);
}

bool CheckSynchronize() {
    if (!IsMainThread()) throw Exception(kNotMainThread);
    TSyncState& s = State();
    std::deque<std::shared_ptr<TPendingCall>> batch;
    {
        std::lock_guard lock(s.Mutex);
        // Cleared with the queue taken: a call queued after this signals again.
        ClearWakeDescriptor(s.WakeFd);
        batch.swap(s.Pending);
    }
    for (const auto& call : batch) {
        std::exception_ptr error;
        try {
            call->Fn();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(s.Mutex);
            call->Error = std::move(error);
            call->Done = true;
        }
        call->DoneCv.notify_all();
    }
    return !batch.empty();
}

void WaitServingMainThread(const std::function<bool()>& done) {
    TSyncState& s = State();
    const bool serve = IsMainThread();
    std::unique_lock lock(s.Mutex);
    for (;;) {
        if (serve && !s.Pending.empty()) {
            lock.unlock();
            CheckSynchronize();
            lock.lock();
            continue;
        }
        if (done()) return;
        s.MainCv.wait(lock);
    }
}

void NotifyMainThreadWaiters() {
    TSyncState& s = State();
    { std::lock_guard lock(s.Mutex); }
    s.MainCv.notify_all();
}

int MainThreadWakeDescriptor() { return State().WakeFd; }

}  // namespace ostrel
