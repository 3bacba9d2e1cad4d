// Conversions between the Unix clock and the system's file time.
#include "platform/file_time.h"

namespace platform {

FileTime FileTimeFromTimespec(const timespec& ts) {
  // Seconds before 1601 have no file time; those beyond the 64-bit tick range are held to it.
  constexpr int64_t kSecondsBefore1970 =
      static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
  constexpr int64_t kMaxSeconds = static_cast<int64_t>(UINT64_MAX / kFileTimeTicksPerSecond) - 1;
  if (ts.tv_sec < -kSecondsBefore1970) return FileTimeFromTicks(0);
  if (ts.tv_sec > kMaxSeconds - kSecondsBefore1970) return FileTimeFromTicks(UINT64_MAX);
  const int64_t seconds = static_cast<int64_t>(ts.tv_sec) + kSecondsBefore1970;
  const uint64_t ticks = static_cast<uint64_t>(seconds) * kFileTimeTicksPerSecond +
                         static_cast<uint64_t>(ts.tv_nsec) / 100;
  return FileTimeFromTicks(ticks);
}

}  // namespace platform
