#include <ostrel/stomp/KQSendWindow.h>

#include <fmt/printf.h>

#include <algorithm>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/stomp/KQReceiptWaits.h>

namespace ostrel {

namespace {

const char* const kWindowFull = "No room for another send: %d sends await their receipts (time-out %d msec)";
const char* const kNotConnected = "Not connected! Command: SEND";

// How often a wait for outstanding sends looks at their deadlines and at the
// receive thread.
constexpr auto kPoll = std::chrono::milliseconds(20);
// How often a main thread that waits serves hand-overs.
constexpr auto kMainThreadPoll = std::chrono::milliseconds(2);
// How often the deadlines of outstanding sends are looked at, at most.
constexpr auto kExpiryScanInterval = std::chrono::milliseconds(5);

}  // namespace

void TKQSendWindow::SizeChanged() {
    size_.store(sends_.size());
    statistics_.Outstanding(sends_.size());
}

void TKQSendWindow::WaitForRoom(TClock::time_point deadline, int32_t timeoutMs) {
    const size_t capacity = capacity_.load();
    if (size_.load() < capacity) return;
    // A full window waits until a quarter of it is free again: the sender
    // then writes a run of frames instead of one per completion, and the two
    // threads do not take turns for every receipt.
    const size_t resume = capacity - std::max<size_t>(capacity / 4, 1);
    if (!Await([&] { return sends_.size() <= resume; }, deadline, resume))
        throw EKQStompError(fmt::sprintf(kWindowFull, static_cast<int64_t>(capacity), timeoutMs));
}

void TKQSendWindow::Queue(const std::string& receiptId, const void* owner, int32_t timeoutMs,
                          TClock::time_point deadline, TCompletion done) {
    std::lock_guard lock(lock_);
    TSend send;
    send.ReceiptId = receiptId;
    send.Owner = owner;
    send.TimeoutMs = timeoutMs;
    send.Deadline = deadline;
    send.Done = std::move(done);
    send.Queued = TClock::now();
    sends_.push_back(std::move(send));
    SizeChanged();
    session_.SetIdleWanted(true);
}

void TKQSendWindow::Drop(const std::string& receiptId) {
    std::lock_guard lock(lock_);
    const auto it = std::find_if(sends_.begin(), sends_.end(),
                                 [&](const TSend& send) { return send.ReceiptId == receiptId; });
    if (it != sends_.end()) sends_.erase(it);
    SizeChanged();
}

bool TKQSendWindow::MarkWritten(const std::string& receiptId, bool completeOnceWritten) {
    // Under the lock: a failure that runs meanwhile either finds this send
    // written, or ran before it and has cleared the connected flag by now.
    std::lock_guard lock(lock_);
    for (auto it = sends_.rbegin(); it != sends_.rend(); ++it)
        if (it->ReceiptId == receiptId) {
            it->Written = true;
            it->Settled = it->Settled || (completeOnceWritten && session_.IsConnected());
            break;
        }
    return !session_.IsConnected();
}

bool TKQSendWindow::Settle(const std::string& receiptId, std::exception_ptr error) {
    bool wake = false;
    {
        std::lock_guard lock(lock_);
        // Receipts come in send order: the one sought is nearly always at the front.
        const auto it = std::find_if(sends_.begin(), sends_.end(),
                                     [&](const TSend& send) { return send.ReceiptId == receiptId; });
        if (it == sends_.end()) return false;
        if (!it->Settled) {
            it->Settled = true;
            if (!error) statistics_.ReceiptIn(TClock::now() - it->Queued);
            it->Error = std::move(error);
        }
        // A sender waiting for room learns of it once the completion has run.
        wake = anyChangeWaiters_ > 0;
    }
    if (wake) changed_.notify_all();
    return true;
}

void TKQSendWindow::FailWritten(const std::exception_ptr& error) {
    {
        std::lock_guard lock(lock_);
        for (TSend& send : sends_)
            if (send.Written && !send.Settled) {
                send.Settled = true;
                send.Error = error;
            }
    }
    changed_.notify_all();
}

void TKQSendWindow::FailAll(const std::exception_ptr& error) {
    {
        std::lock_guard lock(lock_);
        for (TSend& send : sends_) send.Written = true;
    }
    FailWritten(error);
    ReportSettled();
}

void TKQSendWindow::Expire() {
    if (size_.load() == 0) return;
    const TClock::time_point now = TClock::now();
    std::vector<std::string> expired;
    {
        std::lock_guard lock(lock_);
        // A scan of the whole window per RECEIPT would cost more than the rest
        // of handling it: deadlines are looked at every few milliseconds.
        if (now < nextExpiryScan_) return;
        nextExpiryScan_ = now + kExpiryScanInterval;
        for (TSend& send : sends_)
            if (send.Written && !send.Settled && send.Deadline <= now) {
                send.Settled = true;
                send.Error = std::make_exception_ptr(ReceiptTimeoutError(send.TimeoutMs, send.ReceiptId));
                expired.push_back(send.ReceiptId);
            }
    }
    if (expired.empty()) return;
    changed_.notify_all();
    session_.ReceiptsExpired(expired);
}

void TKQSendWindow::ReportSettled(bool nestedWanted) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(lock_);
    // Another thread reports: it also reports what was settled before it
    // looks again. So does this thread's own loop around a completion that
    // reads (a synchronous send waiting for its receipt).
    if (reporting_ && (reportingThread_ != self || !nestedWanted)) return;
    const bool nested = reporting_;
    const void* const outerOwner = reportingOwner_;
    reporting_ = true;
    reportingThread_ = self;
    while (!sends_.empty() && sends_.front().Settled) {
        TSend send = std::move(sends_.front());
        sends_.pop_front();
        SizeChanged();
        reportingOwner_ = send.Owner;
        // Waking a sender that waits for a full window to drain for every
        // slot would make the two threads take turns for each receipt.
        const bool wake = WaiterWantsWake(sends_.size());
        lock.unlock();
        if (wake) changed_.notify_all();
        try {
            send.Done(send.Error);
        } catch (...) {
            // One failing completion does not cost the others theirs.
        }
        send.Done = nullptr;
        lock.lock();
    }
    if (nested) {
        reportingOwner_ = outerOwner;
    } else {
        reporting_ = false;
        reportingThread_ = std::thread::id();
        reportingOwner_ = nullptr;
    }
    // Under the lock: a send queued meanwhile on another thread wants it again.
    if (sends_.empty()) session_.SetIdleWanted(false);
    const bool wake = WaiterWantsWake(sends_.size());
    lock.unlock();
    if (wake) changed_.notify_all();
}

bool TKQSendWindow::OwnerDone(const void* owner) const {
    if (reporting_ && reportingThread_ != std::this_thread::get_id() &&
        (owner == nullptr || reportingOwner_ == owner))
        return false;
    if (owner == nullptr) return sends_.empty();
    return std::none_of(sends_.begin(), sends_.end(), [&](const TSend& send) { return send.Owner == owner; });
}

void TKQSendWindow::WaitForOwner(const void* owner) {
    if (size_.load() == 0) {
        std::lock_guard lock(lock_);
        if (OwnerDone(owner)) return;
    }
    // Each send fails at its own deadline, so the wait ends.
    Await([&] { return OwnerDone(owner); }, TClock::time_point::max());
}

void TKQSendWindow::ReaderFreed() {
    {
        std::lock_guard lock(lock_);
        ++readerFrees_;
    }
    changed_.notify_all();
}

bool TKQSendWindow::Await(const std::function<bool()>& ready, TClock::time_point deadline, size_t wakeLevel) {
    const bool serveMainThread = IsMainThread();
    for (;;) {
        Expire();
        // Inside a completion this makes room too, or the wait would be for itself.
        ReportSettled(true);
        uint64_t frees = 0;
        {
            std::lock_guard lock(lock_);
            if (ready()) return true;
            frees = readerFrees_;
        }
        const TClock::time_point now = TClock::now();
        if (now >= deadline) return false;
        const auto step = std::min<TClock::duration>(deadline - now, kPoll);
        if (!session_.IsConnected()) {
            // Nobody reads any more: what is outstanding cannot be confirmed.
            FailWritten(std::make_exception_ptr(EKQStompClientNotConnectedError(kNotConnected)));
            continue;
        }
        try {
            if (session_.ReadAsWaiter(static_cast<int32_t>(std::chrono::ceil<std::chrono::milliseconds>(step).count())))
                continue;
        } catch (...) {
            FailWritten(std::current_exception());
            continue;
        }
        if (serveMainThread && CheckSynchronize()) continue;
        std::unique_lock lock(lock_);
        if (ready()) return true;
        if (readerFrees_ != frees) continue;
        if (wakeLevel == kWakeOnAnyChange) {
            ++anyChangeWaiters_;
        } else {
            wakeLevel_ = levelWaiters_ == 0 ? wakeLevel : std::max(wakeLevel_, wakeLevel);
            ++levelWaiters_;
        }
        changed_.wait_for(lock, serveMainThread ? std::min<TClock::duration>(step, kMainThreadPoll) : step);
        if (wakeLevel == kWakeOnAnyChange)
            --anyChangeWaiters_;
        else
            --levelWaiters_;
    }
}

}  // namespace ostrel
