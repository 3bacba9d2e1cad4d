// The shared log file: appends under a shared lock on a lock file beside the log, which only the
// log's writers can open, and the archiver's move-aside under the same lock taken alone.
#include "platform/log_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lasterror.h"
#include "platform/security.h"
#include "platform/store_lock.h"
#include "platform/ticks.h"
#include "platform/write_all.h"

namespace platform {
namespace {

// A new file that writers make at the path while the archiver puts the old one back is merged
// into it; the archiver gives up when files come and go at the path more often than this.
constexpr int kMaxRestoreAttempts = 16;
constexpr size_t kCopyChunk = 65536;
constexpr char kLockSuffix[] = ".lock";
constexpr uint32_t kLongestPauseMs = 50;

bool SameFile(int fd, const char* path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Appends everything from the descriptor's start to the file at target.
bool CopyInto(int from, const char* target) {
  UniqueFd to(::open(target, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!to) return false;
  char buf[kCopyChunk];
  for (int64_t offset = 0;;) {
    const ssize_t n = ReadAt(from, buf, sizeof buf, offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAll(to.get(), buf, static_cast<size_t>(n))) return false;
    offset += n;
  }
  return ::close(to.release()) == 0;
}

bool FailWith(int err, const char* path) {
  SetLastErrorFromErrnoForPath(err, path);
  return false;
}

// Only a regular file takes log lines: a FIFO, a device or anything else at the log's name is a
// log that cannot be written (access denied). The descriptor then blocks again, as a regular
// file's writes do anyway.
bool UsableAsLog(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Read and write for each class (owner, group, others) that the log's mode lets write, nothing
// for the others.
mode_t LockModeFor(mode_t logMode) {
  mode_t mode = 0;
  if (logMode & S_IWUSR) mode |= S_IRUSR | S_IWUSR;
  if (logMode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
  if (logMode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
  return mode;
}

// Opens the lock file of the log at path, making it when missing. Never follows a link at its
// name and never waits for a FIFO's writer; only a regular file serves.
UniqueFd OpenLockFile(const char* path) {
  const std::string lockPath = std::string(path) + kLockSuffix;
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < kMaxRestoreAttempts; ++attempt) {
    UniqueFd fd(::open(lockPath.c_str(), flags));
    bool made = false;
    struct stat log {};
    bool logThere = false;
    if (!fd && errno == ENOENT) {
      logThere = ::lstat(path, &log) == 0 && S_ISREG(log.st_mode);
      const mode_t mode = LockModeFor(logThere ? log.st_mode : FileCreateMode(path));
      fd.reset(::open(lockPath.c_str(), flags | O_CREAT | O_EXCL, mode));
      made = static_cast<bool>(fd);
      if (!fd && errno == EEXIST) continue;  // another writer made it first
    }
    if (!fd) {
      SetLastErrorFromErrnoForPath(errno, lockPath.c_str());
      return UniqueFd();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      SetLastError(kErrorAccessDenied);
      return UniqueFd();
    }
    // A lock file that was there already serves only when no reader can have made or opened it:
    // one planted with wider access would hand a reader the lever the lock file takes away.
    if (!made) {
      logThere = ::lstat(path, &log) == 0 && S_ISREG(log.st_mode);
      struct stat folder {};
      if (::stat(FolderOfFile(path).c_str(), &folder) != 0 ||
          !LockFileTrusted(st, logThere ? &log : nullptr,
                           LockModeFor(logThere ? log.st_mode : FileCreateMode(path)), folder)) {
        SetLastError(kErrorLockViolation);
        return UniqueFd();
      }
    }
    // The classes that may write the log are counted from its owner and group; only root can give
    // the file away, anyone else keeps it as made.
    if (made && logThere && (st.st_uid != log.st_uid || st.st_gid != log.st_gid)) {
      (void)!::fchown(fd.get(), log.st_uid, log.st_gid);
    }
    return fd;
  }
  SetLastError(kErrorBusy);
  return UniqueFd();
}

// flock without waiting, tried again with growing pauses until ms have passed.
bool FlockWithin(int fd, int how, uint32_t ms) {
  const uint32_t start = TickCountMs();
  uint32_t pause = 1;
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (TickCountMs() - start >= ms) {
      SetLastError(kErrorLockViolation);
      return false;
    }
    SleepMs(pause);
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

}  // namespace

bool LogLock::Take(const char* path, bool exclusive) {
  fd_.reset();
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  UniqueFd fd = OpenLockFile(path);
  if (!fd || !FlockWithin(fd.get(), exclusive ? LOCK_EX : LOCK_SH, kLogLockWaitMs)) return false;
  fd_ = std::move(fd);
  return true;
}

bool SharedAppendFile::Open(const char* path, const SecurityAttributes* attrs) {
  Close();
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // Under the shared lock no archiver moves the file: the one at path is the log until Close.
  LogLock lock;
  if (!lock.Take(path, false)) return false;
  // The log has a fixed name in a folder that others may write: a link planted there is never
  // followed (ELOOP), so no line goes to the file it names; and the open never waits (O_NONBLOCK),
  // so a FIFO nobody reads cannot hang the line.
  const int flags =
      O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | HandleFlagsFor(attrs);
  UniqueFd fd(::open(path, flags, FileCreateMode(path)));
  if (!fd) {
    // ENXIO: a FIFO without a reader, or a socket; neither is a file to append to.
    if (errno == ENXIO) SetLastError(kErrorAccessDenied);
    else SetLastErrorFromErrnoForPath(errno, path);
    return false;
  }
  if (!UsableAsLog(fd.get())) return false;
  lock_ = std::move(lock);
  fd_ = std::move(fd);
  return true;
}

bool SharedAppendFile::Append(const char* data, size_t len) {
  if (!fd_) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  for (;;) {
    const ssize_t n = ::write(fd_.get(), data, len);
    if (n >= 0 && static_cast<size_t>(n) == len) return true;
    if (n >= 0) {
      SetLastError(kErrorDiskFull);  // only a full disk or quota shortens a regular file's write
      return false;
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
}

int ClaimNewFile(const char* path) {
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileCreateMode(path)));
  if (!fd) {
    SetLastErrorFromErrnoForPath(errno, path);
    return 0;
  }
  return 1;
}

bool MoveAsideForArchive(const char* path, MovedAside* moved) {
  if (!path || !*path || !moved) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string_view full(path);
  const size_t slash = full.rfind('/');
  const std::string folder(slash == std::string_view::npos ? "." : full.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? full : full.substr(slash + 1));
  if (name.empty()) {
    SetLastError(kErrorInvalidName);
    return false;
  }
  // The file as it was before the wait: when another archiver has moved it meanwhile, the file at
  // path is a new one, not the one this roll-over was for.
  UniqueFd before(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!before) return FailWith(errno, path);
  LogLock lock;
  if (!lock.Take(path, true)) return false;
  if (!SameFile(before.get(), path)) {
    SetLastError(kErrorSharingViolation);
    return false;
  }
  std::string pattern = folder + "/." + name + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) return FailWith(errno, pattern.c_str());
  MovedAside result{pattern, pattern + "/" + name};
  if (::rename(path, result.file.c_str()) != 0) {
    const int err = errno;
    ::rmdir(result.folder.c_str());
    return FailWith(err, path);
  }
  *moved = std::move(result);
  return true;
}

bool RestoreMovedAside(MovedAside& moved, const char* path) {
  // A link never replaces a file that writers have made meanwhile, so it needs no lock.
  if (::link(moved.file.c_str(), path) == 0) {
    DiscardMovedAside(moved);  // drops the private name; the file lives on at path
    return true;
  }
  if (errno != EEXIST) return FailWith(errno, path);
  // The exclusive lock keeps the new file's writers out while its lines move behind the old ones;
  // the rename then deletes it, and they write to the merged file once the lock is free.
  LogLock lock;
  if (!lock.Take(path, true)) return false;
  for (int attempt = 0; attempt < kMaxRestoreAttempts; ++attempt) {
    if (::link(moved.file.c_str(), path) == 0) {
      DiscardMovedAside(moved);
      return true;
    }
    if (errno != EEXIST) return FailWith(errno, path);
    UniqueFd current(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!current) {
      if (errno == ENOENT) continue;
      return FailWith(errno, path);
    }
    if (!CopyInto(current.get(), moved.file.c_str())) return FailWith(errno, path);
    if (::rename(moved.file.c_str(), path) != 0) return FailWith(errno, path);
    ::rmdir(moved.folder.c_str());
    return true;
  }
  SetLastError(kErrorBusy);
  return false;
}

void DiscardMovedAside(MovedAside& moved) {
  ::unlink(moved.file.c_str());
  ::rmdir(moved.folder.c_str());
}

SavedCurrentFolder::SavedCurrentFolder()
    : folder_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}  // O_PATH: no read right needed

SavedCurrentFolder::~SavedCurrentFolder() {
  if (folder_) (void)!::fchdir(folder_.get());
}

int ChangeCurrentFolder(const char* folder) {
  if (!folder || !*folder) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (::chdir(folder) != 0) {
    SetLastErrorFromErrnoForPath(errno, folder);
    return 0;
  }
  return 1;
}

std::string AbsolutePath(const char* path) {
  if (!path) return std::string();
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  std::string result(cwd);
  if (result.back() != '/') result += '/';
  return result + path;
}

bool HasStandardOutput() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void WriteStandardError(const char* data, size_t len) { (void)WriteAll(STDERR_FILENO, data, len); }

}  // namespace platform
