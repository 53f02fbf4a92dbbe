#include "tests/fault/AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrel::faulttest {

namespace {
std::atomic<size_t> gLargest{0};

void Record(size_t size) {
    size_t seen = gLargest.load(std::memory_order_relaxed);
    while (size > seen && !gLargest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void* Allocate(size_t size) {
    Record(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void ResetLargestAllocation() { gLargest.store(0); }
size_t LargestAllocation() { return gLargest.load(); }

}  // namespace ostrel::faulttest

void* operator new(size_t size) { return ostrel::faulttest::Allocate(size); }
void* operator new[](size_t size) { return ostrel::faulttest::Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
