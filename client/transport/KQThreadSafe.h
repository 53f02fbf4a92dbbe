#pragma once
#include <cstdint>
#include <mutex>

namespace ostrel {

/// A base for objects guarded by one re-entrant lock: any thread may call
/// Lock/Unlock, and the same thread may lock again. It also offers
/// lock()/unlock(), so std::lock_guard and std::unique_lock work on it.
/// Owned as a member or base of what it guards; neither copied nor moved.
class TKQThreadSafe {
public:
    TKQThreadSafe() = default;
    virtual ~TKQThreadSafe() = default;
    TKQThreadSafe(const TKQThreadSafe&) = delete;
    TKQThreadSafe& operator=(const TKQThreadSafe&) = delete;

    /// Takes the lock, waiting for another thread to let go; re-entrant.
    void Lock();
    /// Lets go of the lock once.
    void Unlock();

    /// Lock and Unlock under the names std::lock_guard expects.
    ///@{
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    ///@}

private:
    std::recursive_mutex lock_;
};

/// Hands out 0, 1, 2, ... to any number of threads; every value is handed out
/// once. A connection owns one to number its temporary queues, a STOMP client
/// one for its receipt ids.
class TKQThreadSafeIntegerSequence : public TKQThreadSafe {
public:
    /// The first NextValue returns first (0 unless a caller needs to start elsewhere).
    explicit TKQThreadSafeIntegerSequence(int64_t first = 0) : value_(first) {}

    /// Returns the current value and advances by one. When the value cannot
    /// advance (the last 64-bit value) it raises EIntOverflow and hands out nothing.
    int64_t NextValue();

private:
    int64_t value_;
};

}  // namespace ostrel
