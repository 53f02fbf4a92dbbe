#pragma once
// Small lock-holding helpers shared by the library.
//
// TKQThreadSafe is a base for objects guarded by one re-entrant lock: any
// thread may call Lock/Unlock, and the same thread may lock again. It also
// offers lock()/unlock(), so std::lock_guard and std::unique_lock work on it.
//
// TKQThreadSafeIntegerSequence hands out 0, 1, 2, ... to any number of
// threads; every value is handed out once.
#include <cstdint>
#include <mutex>

namespace ostrel {

class TKQThreadSafe {
public:
    TKQThreadSafe() = default;
    virtual ~TKQThreadSafe() = default;
    TKQThreadSafe(const TKQThreadSafe&) = delete;
    TKQThreadSafe& operator=(const TKQThreadSafe&) = delete;

    void Lock();
    void Unlock();

    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex lock_;
};

class TKQThreadSafeIntegerSequence : public TKQThreadSafe {
public:
    // The first NextValue returns first (0 unless a caller needs to start elsewhere).
    explicit TKQThreadSafeIntegerSequence(int64_t first = 0) : value_(first) {}

    // Returns the current value and advances by one. When the value cannot
    // advance (the last 64-bit value) it raises EIntOverflow and hands out nothing.
    int64_t NextValue();

private:
    int64_t value_;
};

}  // namespace ostrel
