// The move that never replaces, and the write time of a file that nobody holds locked.
#include "platform/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/lasterror.h"

namespace platform {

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
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    SetLastError(errno == EWOULDBLOCK ? kErrorSharingViolation : ErrorFromErrno(errno));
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
