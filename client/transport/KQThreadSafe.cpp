#include <ostrel/transport/KQThreadSafe.h>

#include <ostrel/core/Checked.h>

namespace ostrel {

void TKQThreadSafe::Lock() { lock_.lock(); }

void TKQThreadSafe::Unlock() { lock_.unlock(); }

int64_t TKQThreadSafeIntegerSequence::NextValue() {
    std::lock_guard<TKQThreadSafe> guard(*this);
    const int64_t result = value_;
    value_ = CheckedAdd<int64_t>(value_, 1);
    return result;
}

}  // namespace ostrel
