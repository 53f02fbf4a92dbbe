#pragma once
// The largest single allocation made through operator new in this test
// program since the last reset, on any thread. The program's operator new is
// replaced by one that records the size and forwards to malloc.
#include <cstddef>

namespace ostrel::faulttest {

void ResetLargestAllocation();
size_t LargestAllocation();

}  // namespace ostrel::faulttest
