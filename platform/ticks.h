// The system's millisecond tick counter and sleep: CLOCK_MONOTONIC, so waits are not disturbed by
// changes of the wall clock.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32; differences are taken in unsigned
// 32-bit arithmetic.
uint32_t TickCountMs();

// Sleeps ms milliseconds (the whole time, also when signals interrupt the sleep).
void SleepMs(uint32_t ms);

}  // namespace platform
