#pragma once
// The process-wide pseudo-random generator, seeded once from the clocks on
// first use. Thread-safe. Not for anything secret.
#include <cstdint>

namespace ostrel {

// Seeds the generator if nothing has used it yet.
void EnsureRandomSeeded();
// A uniformly distributed index in 0 .. count - 1; count must be positive.
int32_t RandomIndex(int32_t count);

}  // namespace ostrel
