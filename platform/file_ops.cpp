// The move that never replaces, the whole-file locks, and the write time of a file that no writer
// holds locked.
#include "platform/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/lasterror.h"
#include "platform/ticks.h"

namespace platform {
namespace {

constexpr uint32_t kFirstPauseMs = 10;
constexpr uint32_t kPauseStepMs = 10;
constexpr uint32_t kLongestPauseMs = 100;

}  // namespace

int MoveFileNoReplace(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
  if (errno != EINVAL && errno != ENOSYS) {
    SetLastErrorFromErrnoForPath(errno, errno == EEXIST ? to : from);
    return 0;
  }
  // A file system without the flag: a hard link fails on an existing target just the same, and
  // only then is the old name removed.
  struct stat st;
  if (::lstat(from, &st) != 0) {
    SetLastErrorFromErrnoForPath(errno, from);
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(kErrorNotSupported);
    return 0;
  }
  if (::link(from, to) != 0) {
    SetLastErrorFromErrnoForPath(errno, to);
    return 0;
  }
  if (::unlink(from) != 0) {
    const int err = errno;
    ::unlink(to);
    SetLastErrorFromErrnoForPath(err, from);
    return 0;
  }
  return 1;
}

int LockWholeFile(int fd, short type, unsigned timeoutMs) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, however it grows
  if (timeoutMs == kLockWaitForever) {
    while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  const uint32_t start = TickCountMs();
  uint32_t pause = kFirstPauseMs;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    const uint32_t waited = TickCountMs() - start;
    if (waited >= timeoutMs) return ETIMEDOUT;
    SleepMs(std::min(pause, timeoutMs - waited));
    if (pause < kLongestPauseMs) pause += kPauseStepMs;
  }
}

bool HoldWriterLock(int fd) {
  const int err = LockWholeFile(fd, F_WRLCK, 0);
  errno = err;
  return err == 0;
}

UniqueFd OpenExclusive(const char* path, struct stat* st) {
  if (!path || !*path || !st) {
    SetLastError(kErrorInvalidParameter);
    return UniqueFd();
  }
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    SetLastErrorFromErrnoForPath(errno, path);
    return UniqueFd();
  }
  if (::fstat(fd.get(), st) != 0) {
    SetLastErrorFromErrno(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st->st_mode)) {
    SetLastError(kErrorAccessDenied);
    return UniqueFd();
  }
  // Asks whether a read lock could be had: only a writer's write lock stands in its way.
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) {
    SetLastErrorFromErrno(errno);
    return UniqueFd();
  }
  if (probe.l_type != F_UNLCK) {
    SetLastError(kErrorSharingViolation);
    return UniqueFd();
  }
  return fd;
}

int GetExclusiveWriteTime(const char* path, FileTime* out) {
  if (!out) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  struct stat st;
  if (!OpenExclusive(path, &st)) return 0;
  *out = FileTimeFromTimespec(st.st_mtim);
  return 1;
}

}  // namespace platform
