#include <ostrel/stomp/KQReceiptWaits.h>

#include <fmt/printf.h>

#include <algorithm>

#include <ostrel/core/MainThread.h>

namespace ostrel {

namespace {

const char* const kNoReceipt = "No RECEIPT received. Timeout: %d msec Expected: %s";
const char* const kWrongReceipt = "Wrong RECEIPT received - expected %s, received %s";
const char* const kLostBeforeReceipt = "The connection to the broker was lost before its RECEIPT %s came";

// Stray receipts, and ids whose waiters gave up, remembered.
constexpr size_t kStraysKept = 64;
constexpr size_t kForgottenKept = 256;
// How often a main thread that waits for a receipt serves hand-overs.
constexpr auto kMainThreadPoll = std::chrono::milliseconds(2);
// How often a wait for a receipt that the receive thread reads looks
// whether the thread was stopped.
constexpr auto kParkedPoll = std::chrono::milliseconds(20);
// Longest wait for the thread that handles an ERROR to finish closing.
constexpr auto kErrorSettleLimit = std::chrono::seconds(5);

}  // namespace

EKQStompError ReceiptTimeoutError(int32_t timeoutMs, const std::string& receiptId) {
    return EKQStompError(fmt::sprintf(kNoReceipt, timeoutMs, receiptId));
}

TKQReceiptWaits::TMark TKQReceiptWaits::Mark(const std::string& awaitedId) {
    std::lock_guard lock(lock_);
    if (!awaitedId.empty()) {
        TAwaited& awaited = awaited_[awaitedId];
        if (awaited.Waiters++ == 0 && !awaited.Arrived) {
            awaited.Asked = TClock::now();
            TStatisticsCounters::Add(statistics_.ReceiptsAwaited);
        }
        // Marked after the frame was written: its RECEIPT may have come already.
        const auto early = std::find_if(strays_.begin(), strays_.end(),
                                        [&](const TStray& stray) { return stray.Id == awaitedId; });
        if (early != strays_.end()) {
            // Came before it was marked: its latency is not known, but it came.
            if (awaited.Waiters == 1 && !awaited.Arrived) statistics_.ReceiptIn(TClock::duration::zero());
            awaited.Arrived = true;
            strays_.erase(early);
        }
    }
    return TMark{receiptCount_, errorCount_, strayCount_};
}

std::string TKQReceiptWaits::StrayReceipt(const TMark& mark, bool ownOnly) const {
    const std::thread::id self = std::this_thread::get_id();
    for (const TStray& stray : strays_)
        if (stray.Number > mark.Strays && (!ownOnly || stray.Reader == self)) return stray.Id;
    return std::string();
}

TKQReceiptWaits::TAwaitedIds::~TAwaitedIds() {
    for (const std::string& id : ids_) waits_.EndAwait(id);
}

void TKQReceiptWaits::EndAwait(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard lock(lock_);
    EndAwaitLocked(id);
}

void TKQReceiptWaits::EndAwaitLocked(const std::string& id) {
    const auto it = awaited_.find(id);
    if (it == awaited_.end() || --it->second.Waiters > 0) return;
    if (!it->second.Arrived) ForgetLocked(id);
    awaited_.erase(it);
}

void TKQReceiptWaits::ForgetLocked(const std::string& id) {
    forgotten_.push_back(id);
    if (forgotten_.size() > kForgottenKept) forgotten_.pop_front();
}

void TKQReceiptWaits::Forget(const std::vector<std::string>& ids) {
    std::lock_guard lock(lock_);
    for (const std::string& id : ids) ForgetLocked(id);
}

void TKQReceiptWaits::AwaitForTransaction(const std::string& transactionId, const std::string& id) {
    Mark(id);
    std::lock_guard lock(lock_);
    transactionReceipts_[transactionId].push_back(id);
}

void TKQReceiptWaits::DropTransactionReceipt(const std::string& transactionId, const std::string& id) {
    if (id.empty()) return;
    std::lock_guard lock(lock_);
    if (const auto it = transactionReceipts_.find(transactionId); it != transactionReceipts_.end()) {
        std::vector<std::string>& ids = it->second;
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        if (ids.empty()) transactionReceipts_.erase(it);
    }
    EndAwaitLocked(id);
}

std::vector<std::string> TKQReceiptWaits::TakeTransactionReceipts(const std::string& transactionId) {
    std::lock_guard lock(lock_);
    const auto it = transactionReceipts_.find(transactionId);
    if (it == transactionReceipts_.end()) return {};
    std::vector<std::string> ids = std::move(it->second);
    transactionReceipts_.erase(it);
    return ids;
}

void TKQReceiptWaits::ForgetTransactionReceipts() {
    std::lock_guard lock(lock_);
    for (const auto& [transaction, ids] : transactionReceipts_)
        for (const std::string& id : ids) EndAwaitLocked(id);
    transactionReceipts_.clear();
}

int64_t TKQReceiptWaits::AwaitTransactionSends(IStompCommAdapter& adapter, const std::vector<std::string>& ids,
                                               TClock::time_point deadline, const TMark& mark) {
    int64_t missing = 0;
    for (const std::string& id : ids) {
        if (missing == 0 && Await(adapter, id, deadline, mark)) continue;
        std::unique_lock lock(lock_);
        if (!Arrived(lock, id, mark)) ++missing;
    }
    return missing;
}

void TKQReceiptWaits::Record(const std::string& receiptId) {
    {
        std::lock_guard lock(lock_);
        lastReceiptId_ = receiptId;
        if (const auto it = awaited_.find(receiptId); it != awaited_.end()) {
            if (!it->second.Arrived) statistics_.ReceiptIn(TClock::now() - it->second.Asked);
            it->second.Arrived = true;
        } else if (const auto late = std::find(forgotten_.begin(), forgotten_.end(), receiptId);
                   late != forgotten_.end()) {
            // Too late for its waiter; nobody else's answer either.
            forgotten_.erase(late);
        } else {
            strays_.push_back(TStray{++strayCount_, receiptId, std::this_thread::get_id()});
            if (strays_.size() > kStraysKept) strays_.pop_front();
        }
        ++receiptCount_;
        lastFrameWasReceipt_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

std::string TKQReceiptWaits::LastReceiptId() const {
    std::lock_guard lock(lock_);
    return lastFrameWasReceipt_.load(std::memory_order_acquire) ? lastReceiptId_ : std::string();
}

void TKQReceiptWaits::RecordFailure(std::exception_ptr failure) {
    {
        std::lock_guard lock(lock_);
        failure_ = std::move(failure);
        ++errorCount_;
    }
    changed_.notify_all();
}

void TKQReceiptWaits::SettleFailure() {
    {
        std::lock_guard lock(lock_);
        ++errorsSettled_;
    }
    changed_.notify_all();
}

void TKQReceiptWaits::ClearFailure() {
    std::lock_guard lock(lock_);
    failure_ = nullptr;
}

std::exception_ptr TKQReceiptWaits::GetFailure() const {
    std::lock_guard lock(lock_);
    return failure_;
}

void TKQReceiptWaits::ReaderFreed() {
    {
        std::lock_guard lock(lock_);
        ++readerFrees_;
    }
    changed_.notify_all();
}

void TKQReceiptWaits::Wait(IStompCommAdapter& adapter, const std::string& expectedId, int32_t timeoutMs,
                           const TMark& mark) {
    const TAwaitedIds awaited(*this, {expectedId});
    const int32_t timeout = std::max(timeoutMs, MinReceiptWait);
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(timeout);
    if (Await(adapter, expectedId, deadline, mark)) return;
    // A last read that finds nothing at all ends the stream, as any read for
    // an answer that never comes (unless another thread reads now).
    if (!adapter.IsDispatchingOnCallingThread() && !adapter.IsReceiveThreadRunning()) {
        adapter.ReadOneMessage(MinReceiptWait, true);
        std::unique_lock lock(lock_);
        if (Arrived(lock, expectedId, mark)) return;
    }
    std::string stray;
    {
        std::lock_guard lock(lock_);
        if (!expectedId.empty()) stray = StrayReceipt(mark, false);
    }
    if (!stray.empty()) throw EKQStompError(fmt::sprintf(kWrongReceipt, expectedId, stray));
    throw ReceiptTimeoutError(timeout, expectedId);
}

bool TKQReceiptWaits::Await(IStompCommAdapter& adapter, const std::string& expectedId, TClock::time_point deadline,
                            const TMark& mark) {
    // The main thread keeps serving what is handed to it (by this
    // connection's receive thread or by any other).
    const bool serveMainThread = IsMainThread();
    // Whether this thread is the one that reads: inside a dispatch the
    // receive thread waits for it, without a receive thread any waiter may.
    auto readsItself = [&] { return adapter.IsDispatchingOnCallingThread() || !adapter.IsReceiveThreadRunning(); };
    for (;;) {
        uint64_t frees = 0;
        {
            std::unique_lock lock(lock_);
            if (Arrived(lock, expectedId, mark)) return true;
            // A RECEIPT nobody asked for that this thread read answers its
            // frame instead: the broker is not answering as asked.
            if (!expectedId.empty()) {
                const std::string stray = StrayReceipt(mark, true);
                if (!stray.empty()) throw EKQStompError(fmt::sprintf(kWrongReceipt, expectedId, stray));
            }
            frees = readerFrees_;
        }
        const TClock::time_point now = TClock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Frames that come first (messages for a subscription, say) are
        // handled as usual, or kept for after the dispatch this wait is in.
        if (readsItself() && adapter.ReadForWaiter(static_cast<int32_t>(left.count()))) continue;
        // Another thread reads: it records the receipt, or gives the role up.
        std::unique_lock lock(lock_);
        if (readerFrees_ != frees) continue;
        if (Arrived(lock, expectedId, mark)) return true;
        if (serveMainThread) {
            lock.unlock();
            const bool served = CheckSynchronize();
            lock.lock();
            if (!served) changed_.wait_for(lock, std::min<TClock::duration>(deadline - now, kMainThreadPoll));
        } else {
            // A receive thread stopped meanwhile reads no more: looked at again after the poll.
            changed_.wait_for(lock, std::min<TClock::duration>(deadline - now, kParkedPoll));
        }
    }
    return false;
}

bool TKQReceiptWaits::Arrived(std::unique_lock<std::mutex>& lock, const std::string& expectedId, const TMark& mark) {
    // A receipt that came before the connection ended still counts: a
    // broker closes the connection right after the RECEIPT of a DISCONNECT.
    bool arrived = receiptCount_ != mark.Receipts;
    if (!expectedId.empty()) {
        const auto it = awaited_.find(expectedId);
        arrived = it != awaited_.end() && it->second.Arrived;
    }
    if (arrived || errorCount_ == mark.Errors) return arrived;
    // The thread handling the ERROR is closing the connection; the error is
    // raised once that is done (it takes no longer than a close).
    changed_.wait_for(lock, kErrorSettleLimit, [&] { return errorsSettled_ == errorCount_; });
    // A recovery may have connected again meanwhile, which forgets the failure.
    if (!failure_) throw EKQStompClientNotConnectedError(fmt::sprintf(kLostBeforeReceipt, expectedId));
    std::rethrow_exception(failure_);
}

}  // namespace ostrel
