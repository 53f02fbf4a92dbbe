#pragma once
// Time sources: the 32-bit millisecond tick counter (monotonic, wraps modulo
// 2^32), UTC wall-clock milliseconds since 1970, and sleeping.
#include <cstdint>

namespace ostrel {

uint32_t TickCount32();
// Milliseconds elapsed from start to now on the 32-bit tick counter, modulo 2^32.
inline uint32_t TicksSince(uint32_t start, uint32_t now) { return now - start; }
int64_t NowUtcMs();
void SleepMs(int64_t ms);

}  // namespace ostrel
