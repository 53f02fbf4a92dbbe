#pragma once
// TKQSendWindow: the sends of one STOMP session written without waiting for
// their receipts, from just before the write until their completion has run.
// It bounds how many are outstanding (the window), settles each by its
// RECEIPT, an ERROR, the loss of the session or its deadline, and runs the
// completions in the order of the sends.
//
// Owned by TKQStompClient, which builds and writes the frames and tells the
// window what arrives; the window asks the session (ISession) what it needs
// while a thread waits in it.
//
// Threads: safe on any thread. Senders queue, drop and mark their sends;
// the thread that handles frames settles them; a completion runs on the
// thread that reports (ReportSettled: the thread that handles frames, or a
// thread that found a failure or waits for room), one thread at a time. Its
// state is under one lock, a leaf: held for bookkeeping only, never while a
// completion runs or the session reads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/core/StatisticsCounters.h>

namespace ostrel {

// Sends outstanding at once when the "send.window" option is absent or unreadable.
inline constexpr size_t DefaultSendWindow = 1000;

class TKQSendWindow {
public:
    using TClock = std::chrono::steady_clock;
    using TCompletion = std::function<void(std::exception_ptr error)>;

    // What the window needs of its session.
    class ISession {
    public:
        virtual ~ISession() = default;
        // Whether the session can still confirm sends. Called with the
        // window's lock held: it takes no lock.
        virtual bool IsConnected() const = 0;
        // When the calling thread is the connection's reader (no receive
        // thread runs, or it waits inside the dispatch of a frame), reads for
        // up to timeoutMs: whether it read a frame. False at once when
        // another thread reads. Raises what the read raises.
        virtual bool ReadAsWaiter(int32_t timeoutMs) = 0;
        // Whether the connection's idle handler should run (while sends are
        // outstanding, to expire them). Called with the window's lock held.
        virtual void SetIdleWanted(bool wanted) = 0;
        // Sends whose deadline passed: their RECEIPTs may still come.
        virtual void ReceiptsExpired(const std::vector<std::string>& receiptIds) = 0;
    };

    TKQSendWindow(ISession& session, TStatisticsCounters& statistics) : session_(session), statistics_(statistics) {}
    TKQSendWindow(const TKQSendWindow&) = delete;
    TKQSendWindow& operator=(const TKQSendWindow&) = delete;

    // The most sends outstanding at once.
    void SetCapacity(size_t capacity) { capacity_.store(capacity); }
    size_t GetCapacity() const { return capacity_.load(); }
    // Sends queued whose completion has not run yet.
    size_t GetSize() const { return size_.load(); }

    // While the window is full, waits until a quarter of it is free (one
    // slot below 8); raises EKQStompError when there is no room by the
    // deadline (timeoutMs is the time-out the error names).
    void WaitForRoom(TClock::time_point deadline, int32_t timeoutMs);
    // Queues a send before its frame goes out: its RECEIPT may come before
    // the write returns. done runs once, when the send is reported.
    void Queue(const std::string& receiptId, const void* owner, int32_t timeoutMs, TClock::time_point deadline,
               TCompletion done);
    // A send whose write failed: it leaves the window unreported.
    void Drop(const std::string& receiptId);
    // The send's frame is written; with completeOnceWritten it is settled
    // without error at once, while the session is connected. Whether the
    // session was lost meanwhile: then a failure may have passed this send
    // over, and the caller fails it (FailWritten).
    bool MarkWritten(const std::string& receiptId, bool completeOnceWritten);

    // Records the RECEIPT (error empty) or ERROR for a send: whether the id was one.
    bool Settle(const std::string& receiptId, std::exception_ptr error);
    // Settles every written, unsettled send with the error.
    void FailWritten(const std::exception_ptr& error);
    // The session object ends: every send, written or not, fails with the
    // error and is reported.
    void FailAll(const std::exception_ptr& error);
    // Fails the written sends whose deadline has passed (looked at every few
    // milliseconds at most).
    void Expire();
    // Runs the completions of the settled sends at the front, in send order,
    // one thread at a time. A thread that is reporting already reports
    // again inside a completion only when nested is set (a wait for room);
    // frames read inside a completion settle sends and leave them to the
    // loop around it, so completions that send never pile up.
    void ReportSettled(bool nested = false);

    // Waits until no send of the owner (of anyone, for nullptr) is
    // outstanding or being reported on another thread; each one fails at
    // its own deadline at the latest.
    void WaitForOwner(const void* owner);
    // Wakes the waiters: the connection has no reader any more.
    void ReaderFreed();

private:
    struct TSend {
        std::string ReceiptId;
        const void* Owner = nullptr;
        int32_t TimeoutMs = 0;
        TClock::time_point Deadline;
        TCompletion Done;
        // When it was queued, for the receipt's latency.
        TClock::time_point Queued;
        // Failures settle only written sends; the sender drops one whose write failed.
        bool Written = false;
        bool Settled = false;
        std::exception_ptr Error;
    };

    static constexpr size_t kWakeOnAnyChange = SIZE_MAX;
    // Waits until ready (called under lock_), reading for itself when it is
    // the connection's reader and serving hand-overs on the main thread;
    // false once the deadline passes. A waiter that gives wakeLevel is woken
    // only once that many sends or fewer are outstanding (a full window);
    // others on every change.
    bool Await(const std::function<bool()>& ready, TClock::time_point deadline, size_t wakeLevel = kWakeOnAnyChange);
    // With lock_ held: whether a waiter wants to hear that size sends are outstanding.
    bool WaiterWantsWake(size_t size) const {
        return anyChangeWaiters_ > 0 || (levelWaiters_ > 0 && size <= wakeLevel_);
    }
    // With lock_ held: no send of the owner queued or being reported elsewhere.
    bool OwnerDone(const void* owner) const;
    // With lock_ held: the size has changed.
    void SizeChanged();

    ISession& session_;
    TStatisticsCounters& statistics_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    // In send order.
    std::deque<TSend> sends_;
    bool reporting_ = false;
    std::thread::id reportingThread_;
    const void* reportingOwner_ = nullptr;
    TClock::time_point nextExpiryScan_;
    // Threads waiting on changed_: those woken on every change, and those
    // woken at wakeLevel_ outstanding sends or fewer.
    size_t anyChangeWaiters_ = 0;
    size_t levelWaiters_ = 0;
    size_t wakeLevel_ = 0;
    uint64_t readerFrees_ = 0;
    std::atomic<size_t> size_{0};
    std::atomic<size_t> capacity_{DefaultSendWindow};
};

}  // namespace ostrel
