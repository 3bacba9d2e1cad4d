// The file time of the system: 100-nanosecond ticks since 1 January 1601 (UTC), in two 32-bit
// halves, and its link to the Unix clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

struct FileTime {
  uint32_t lowDateTime;
  uint32_t highDateTime;
};

// Ticks from 1601 to 1970.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

inline constexpr uint64_t FileTimeTicks(const FileTime& t) {
  return static_cast<uint64_t>(t.highDateTime) << 32 | t.lowDateTime;
}

inline constexpr FileTime FileTimeFromTicks(uint64_t ticks) {
  return FileTime{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

// The file time of a Unix time stamp; times before 1601 give the tick count 0.
FileTime FileTimeFromTimespec(const timespec& ts);

}  // namespace platform
