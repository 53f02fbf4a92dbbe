#pragma once
// The rates a Google Benchmark program reports: items (and octets) per second.
#include <benchmark/benchmark.h>

#include <cstdint>

namespace ostrel::bench {

inline void CountItems(benchmark::State& state, int64_t itemsPerIteration = 1, int64_t bytesPerItem = 0) {
    const int64_t items = static_cast<int64_t>(state.iterations()) * itemsPerIteration;
    state.SetItemsProcessed(items);
    if (bytesPerItem > 0) state.SetBytesProcessed(items * bytesPerItem);
}

}  // namespace ostrel::bench
