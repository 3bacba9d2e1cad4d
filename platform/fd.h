// File descriptors owned by scope, and whole reads that survive short reads and signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens an existing regular file for reading; a folder or other special file is refused.
UniqueFd OpenRegularForRead(const char* path);

// Size of an open file, -1 on failure.
int64_t FileSize(int fd);

// Reads up to len bytes at offset, going on after short reads and signals. Returns the bytes read
// (fewer only at the end of the file) or -1 on an error.
ssize_t ReadAt(int fd, void* buf, size_t len, int64_t offset);

}  // namespace platform
