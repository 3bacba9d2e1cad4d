// Tick counter and sleep on the monotonic clock.
#include "platform/ticks.h"

#include <cerrno>
#include <ctime>

namespace platform {

uint32_t TickCountMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Milliseconds are summed in 64 bits and the cast keeps the low 32, so the counter wraps every
  // 2^32 ms, about 49.7 days.
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  // nanosleep writes the time still left into left, so a sleep interrupted by a signal resumes
  // with the rest rather than starting over.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
