// Another account's lock on a file it may only read: a child process (dropped to nobody when the
// tests run as root, else of our own account) opens the file read-only and holds one of the locks
// that read access allows, until the holder object goes.
#pragma once

#include <string>
#include <sys/types.h>

namespace testutil {

enum class ReaderLock {
  kFlockExclusive,  // flock(LOCK_EX), as `flock -x` takes it
  kFlockShared,     // flock(LOCK_SH)
  kOfdRead,         // fcntl F_OFD_SETLK, F_RDLCK
  kPosixRead,       // fcntl F_SETLK, F_RDLCK
};

inline constexpr ReaderLock kReaderLocks[] = {ReaderLock::kFlockExclusive, ReaderLock::kFlockShared,
                                              ReaderLock::kOfdRead, ReaderLock::kPosixRead};

const char* ReaderLockName(ReaderLock kind);

class ReaderLockHolder {
 public:
  ReaderLockHolder(const std::string& path, ReaderLock kind);
  ~ReaderLockHolder();  // releases the lock and ends the child
  ReaderLockHolder(const ReaderLockHolder&) = delete;
  ReaderLockHolder& operator=(const ReaderLockHolder&) = delete;

  // "" once the child holds the lock, else what went wrong.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // the child holds the lock until this pipe's write end is closed
  std::string error_;
};

}  // namespace testutil
