#pragma once
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/printf.h>

#include <ostrel/core/Checked.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel {

/// An ordered list of counted references that any thread may use, owned by
/// the object that keeps the list (a connection its sessions, a session its
/// consumers and producers). Every operation takes the list's own lock; walks
/// that call out of the list work on a Snapshot, so an item may leave the
/// list during the walk. FindLocked and AnyLocked run a short check over the
/// items under the lock (the callback must not call back into the list).
template <typename T>
class TKQThreadSafeList {
public:
    TKQThreadSafeList() = default;
    TKQThreadSafeList(const TKQThreadSafeList&) = delete;
    TKQThreadSafeList& operator=(const TKQThreadSafeList&) = delete;

    /// Appends the item; returns its index.
    int32_t Add(T item) {
        std::lock_guard lock(lock_);
        items_.push_back(std::move(item));
        return CheckedNarrow<int32_t>(items_.size() - 1);
    }

    /// Removes the first occurrence; returns the index it had, -1 when absent.
    int32_t Remove(const T& item) {
        std::lock_guard lock(lock_);
        const auto it = std::find(items_.begin(), items_.end(), item);
        if (it == items_.end()) return -1;
        const auto index = CheckedNarrow<int32_t>(it - items_.begin());
        items_.erase(it);
        return index;
    }

    /// Whether the item is in the list.
    bool Contains(const T& item) const {
        std::lock_guard lock(lock_);
        return std::find(items_.begin(), items_.end(), item) != items_.end();
    }

    /// The number of items.
    int32_t Count() const {
        std::lock_guard lock(lock_);
        return CheckedNarrow<int32_t>(items_.size());
    }

    /// Empties the list; the items are released after the lock is let go.
    void Clear() {
        std::vector<T> gone;
        {
            std::lock_guard lock(lock_);
            gone.swap(items_);
        }
        // The items are released outside the lock: a release may run code
        // that uses this list again.
    }

    /// The item at the index; EArgumentOutOfRange for an index outside the list.
    T Item(int32_t index) const {
        std::lock_guard lock(lock_);
        if (index < 0 || static_cast<size_t>(index) >= items_.size())
            throw EArgumentOutOfRange(fmt::sprintf("List index out of bounds (%d)", index));
        return items_[static_cast<size_t>(index)];
    }

    /// A copy of the items, in order.
    std::vector<T> Snapshot() const {
        std::lock_guard lock(lock_);
        return items_;
    }

    /// Returns the first item for which match(item) holds, or a default T.
    template <typename Match>
    T FindLocked(Match match) const {
        std::lock_guard lock(lock_);
        for (const T& item : items_)
            if (match(item)) return item;
        return T();
    }

    /// Whether match(item) holds for any item.
    template <typename Match>
    bool AnyLocked(Match match) const {
        std::lock_guard lock(lock_);
        return std::any_of(items_.begin(), items_.end(), match);
    }

private:
    mutable std::mutex lock_;
    std::vector<T> items_;
};

}  // namespace ostrel
