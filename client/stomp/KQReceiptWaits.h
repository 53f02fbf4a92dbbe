#pragma once
// TKQReceiptWaits: the receipts that threads of one STOMP session wait for
// synchronously (a SUBSCRIBE, a SEND that waits, a COMMIT and the persistent
// sends of its transaction, ...), and what ended the session, which those
// waits raise.
//
// Owned by TKQStompClient, which marks a receipt id before the frame asking
// for it is written, records every RECEIPT it handles here and tells of the
// session's end (RecordFailure, then SettleFailure once the connection is
// closed).
//
// Threads: all of it is safe on any thread. Its state is under one lock,
// which is never held while reading the connection or calling out. Record,
// RecordFailure, SettleFailure and ReaderFreed run on the thread that handles
// frames; waits run on application threads. Never two threads read the
// connection: a waiter that is the connection's reader (no receive thread
// runs, or it waits inside the dispatch of a frame) reads itself and records
// every receipt it meets; the others sleep until theirs is recorded or the
// reader role is free (ReaderFreed).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/StatisticsCounters.h>
#include <ostrel/transport/KQCommInterfaces.h>

namespace ostrel {

// The shortest receipt wait, as for every read of one frame.
inline constexpr int32_t MinReceiptWait = 20;

// The error of a receipt that did not come within its time-out.
EKQStompError ReceiptTimeoutError(int32_t timeoutMs, const std::string& receiptId);

class TKQReceiptWaits {
public:
    using TClock = std::chrono::steady_clock;

    // What had arrived when a frame that asks for a receipt was written.
    struct TMark {
        uint64_t Receipts = 0;
        uint64_t Errors = 0;
        uint64_t Strays = 0;
    };

    // Receipt ids whose awaits end with this object, however the wait ends.
    class TAwaitedIds {
    public:
        TAwaitedIds(TKQReceiptWaits& waits, std::vector<std::string> ids) : waits_(waits), ids_(std::move(ids)) {}
        ~TAwaitedIds();
        TAwaitedIds(const TAwaitedIds&) = delete;
        TAwaitedIds& operator=(const TAwaitedIds&) = delete;
        const std::vector<std::string>& Ids() const { return ids_; }

    private:
        TKQReceiptWaits& waits_;
        const std::vector<std::string> ids_;
    };

    explicit TKQReceiptWaits(TStatisticsCounters& statistics) : statistics_(statistics) {}
    TKQReceiptWaits(const TKQReceiptWaits&) = delete;
    TKQReceiptWaits& operator=(const TKQReceiptWaits&) = delete;

    // Marks what has arrived, and registers awaitedId (if any) as awaited
    // until EndAwait with that id: its RECEIPT, whoever reads it, is
    // recorded for the waiter.
    TMark Mark(const std::string& awaitedId);
    // One waiter fewer for the id (none: nothing); the last one takes it
    // off the table, forgetting it when its RECEIPT has not come.
    void EndAwait(const std::string& id);
    // Waits for the RECEIPT expectedId (any, when empty) within timeoutMs
    // (MinReceiptWait at least) and ends its await. Frames arriving
    // meanwhile are handled as usual. Raises what ended the session, a
    // RECEIPT that answers instead of the one awaited, or the time-out.
    void Wait(IStompCommAdapter& adapter, const std::string& expectedId, int32_t timeoutMs, const TMark& mark);
    // The wait of Wait up to the deadline: false when it passed. Raises what
    // ended the session, and a RECEIPT this thread read that nobody asked for.
    bool Await(IStompCommAdapter& adapter, const std::string& expectedId, TClock::time_point deadline,
               const TMark& mark);

    // For a SEND inside a transaction: the id is awaited from now on, for
    // that transaction's commit.
    void AwaitForTransaction(const std::string& transactionId, const std::string& id);
    // A send whose write failed: its receipt is awaited no more.
    void DropTransactionReceipt(const std::string& transactionId, const std::string& id);
    // The receipt ids of the transaction's sends, taken off its list: the
    // caller ends their awaits (TAwaitedIds, or EndAwait).
    std::vector<std::string> TakeTransactionReceipts(const std::string& transactionId);
    // Waits for the taken receipts of a transaction's sends up to the
    // deadline, the first missing one ending the wait: how many had not come.
    int64_t AwaitTransactionSends(IStompCommAdapter& adapter, const std::vector<std::string>& ids,
                                  TClock::time_point deadline, const TMark& mark);
    // The broker ended every transaction: no send receipt of one is awaited.
    void ForgetTransactionReceipts();

    // A frame is being handled: it is no RECEIPT until Record says so.
    void FrameArrived() { lastFrameWasReceipt_.store(false, std::memory_order_release); }
    // A RECEIPT was handled (on the thread that handles frames).
    void Record(const std::string& receiptId);
    // Whether the last frame handled was a RECEIPT, and its id (empty when not).
    bool LastFrameWasReceipt() const { return lastFrameWasReceipt_.load(std::memory_order_acquire); }
    std::string LastReceiptId() const;
    // Ids whose waits ended elsewhere without their RECEIPT, so that a late
    // one is not taken for a stray.
    void Forget(const std::vector<std::string>& ids);

    // The error that ends the session, recorded for the waiters.
    void RecordFailure(std::exception_ptr failure);
    // The recorded failure is handled: the adapter is disconnected. A waiter
    // raises it from then on.
    void SettleFailure();
    // A new session began: no failure.
    void ClearFailure();
    std::exception_ptr GetFailure() const;

    // Wakes the waiters: the connection has no reader any more.
    void ReaderFreed();

private:
    // Receipt ids some thread waits for (or is about to): how many threads,
    // and whether the RECEIPT has come.
    struct TAwaited {
        int32_t Waiters = 0;
        bool Arrived = false;
        // When the first waiter asked for it, for the receipt's latency.
        TClock::time_point Asked;
    };
    // A receipt handled that nobody waited for, with the stray count at its
    // arrival and the thread that read it.
    struct TStray {
        uint64_t Number = 0;
        std::string Id;
        std::thread::id Reader;
    };

    // With lock_ held: a receipt handled since the mark that nobody waited
    // for (read by this thread, when ownOnly is set); empty when there is none.
    std::string StrayReceipt(const TMark& mark, bool ownOnly) const;
    // With lock_ held: whether the receipt (any, when expectedId is empty)
    // was handled since the mark; raises an ERROR handled since.
    bool Arrived(std::unique_lock<std::mutex>& lock, const std::string& expectedId, const TMark& mark);
    // With lock_ held.
    void ForgetLocked(const std::string& id);
    void EndAwaitLocked(const std::string& id);

    TStatisticsCounters& statistics_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::unordered_map<std::string, TAwaited> awaited_;
    // The awaited receipt ids of each open transaction's sends, in send order.
    std::unordered_map<std::string, std::vector<std::string>> transactionReceipts_;
    // Receipts nobody waited for, most recent last.
    std::deque<TStray> strays_;
    uint64_t strayCount_ = 0;
    // Ids whose waits ended without their RECEIPT, most recent last.
    std::deque<std::string> forgotten_;
    std::string lastReceiptId_;
    std::atomic<bool> lastFrameWasReceipt_{false};
    uint64_t receiptCount_ = 0;
    uint64_t errorCount_ = 0;
    uint64_t errorsSettled_ = 0;
    std::exception_ptr failure_;
    // Counts the times the connection's reader role was freed.
    uint64_t readerFrees_ = 0;
};

}  // namespace ostrel
