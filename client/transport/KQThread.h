#pragma once
// TKQThread: a worker thread that repeats one step of work (Run) and can be
// paused between steps and resumed.
//
// A stop request parks the thread after the current step (AfterRun runs, then
// the thread waits without spinning); Start wakes it (BeforeRun runs again).
// TerminateAndWaitFor ends it for good; Start never revives a finished thread.
// A new thread is parked until its first Start: a constructor cannot let the
// thread call virtual functions of a subclass that is not yet constructed.
//
// Start, Stop, IsStopped and Terminate may be called from any thread; they
// take the thread's own lock. Waiting on the main thread keeps serving
// Synchronize calls, so a thread blocked in Synchronize can always finish.
//
// Owners: a subclass whose Run, BeforeRun or AfterRun use its own members
// must call TerminateAndWaitFor in its destructor; the base destructor runs
// after those members are gone. Destroying the object from its own thread
// (a step that releases its owner) is safe: the thread is detached and ends
// as soon as the step returns, touching nothing of the object.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace ostrel {

class TKQThread {
public:
    TKQThread();
    virtual ~TKQThread();
    TKQThread(const TKQThread&) = delete;
    TKQThread& operator=(const TKQThread&) = delete;

    // Clears the stop request and resumes a parked thread; launches the
    // thread on first use (std::system_error when the system cannot make
    // one). Does nothing for a terminated thread.
    void Start();
    // Requests a pause after the current step.
    void Stop();
    // Stop, then waits until the thread has parked (or ended, or was started
    // again meanwhile); on the main thread, Synchronize calls are served
    // meanwhile. On the thread itself it does not wait.
    void StopAndWaitParked();
    // Launched and neither parked nor ended: a step may be under way, also
    // after a stop was asked for.
    bool IsActive() const;
    // Terminated, stop requested, or parked (not yet started, or paused).
    bool IsStopped() const;
    // Marks the thread terminated, wakes it so it can end, waits for it and
    // returns its return value. On the thread itself it does not wait.
    int32_t TerminateAndWaitFor();
    void Terminate();
    bool GetTerminated() const;
    // True once the thread body has ended.
    bool IsFinished() const;
    // Waits for the thread body to end (at once when it never started).
    int32_t WaitFor();

protected:
    // The thread body: repeats BeforeRun, Run while not stopped, AfterRun,
    // and parks on a stop request, until terminated. A subclass may wrap it.
    virtual void Execute();
    // Called with an exception that escaped Run; true keeps the loop going,
    // false (the default) ends the thread.
    virtual bool HandleRunException(std::exception_ptr error);
    virtual void BeforeRun();
    virtual void AfterRun();
    // One step of work.
    virtual void Run() = 0;

    // Waits up to ms, or until a stop or terminate request: false when one came.
    bool WaitUnlessStopped(int32_t ms);
    void SetReturnValue(int32_t value);

public:
    // Names the calling thread for debuggers (truncated to the system's limit).
    static void SetCurrentThreadName(const std::string& name);

private:
    struct TState;
    static void ThreadMain(TKQThread* self, std::shared_ptr<TState> state);
    bool OnOwnThread() const;

    std::shared_ptr<TState> state_;
    std::thread thread_;
};

}  // namespace ostrel
