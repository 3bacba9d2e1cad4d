// The shared log file: appends under a shared flock with a check that the file still has a name,
// and the archiver's move-aside under an exclusive flock that it keeps until the old file is gone
// or back.
#include "platform/log_file.h"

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
#include "platform/write_all.h"

namespace platform {
namespace {

// An archiver deletes the file at most once per roll-over; a writer that finds its file deleted
// more often than this in a row writes to the file it has rather than wait any longer.
constexpr int kMaxReopens = 16;
constexpr size_t kCopyChunk = 65536;

bool Flock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool Unlinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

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

}  // namespace

bool SharedAppendFile::Open(const char* path, const SecurityAttributes* attrs) {
  fd_.reset();
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // The log has a fixed name in a folder that others may write: a link planted there is never
  // followed (ELOOP), so no line goes to the file it names; and the open never waits (O_NONBLOCK),
  // so a FIFO nobody reads cannot hang the line.
  const int flags =
      O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | HandleFlagsFor(attrs);
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path, flags, FileCreateMode(path)));
    if (!fd) {
      // ENXIO: a FIFO without a reader, or a socket; neither is a file to append to.
      if (errno == ENXIO) SetLastError(kErrorAccessDenied);
      else SetLastErrorFromErrnoForPath(errno, path);
      return false;
    }
    if (!UsableAsLog(fd.get())) return false;
    if (!Flock(fd.get(), LOCK_SH)) return FailWith(errno, path);
    // Under the flock no archiver holds the file: one that moved it away has deleted it or put it
    // back before it let go.
    if (attempt + 1 >= kMaxReopens || !Unlinked(fd.get())) {
      fd_ = std::move(fd);
      return true;
    }
  }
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
  UniqueFd lock(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!lock) return FailWith(errno, path);
  if (!Flock(lock.get(), LOCK_EX)) return FailWith(errno, path);
  if (!SameFile(lock.get(), path)) {  // another archiver took it away while we waited
    SetLastError(kErrorSharingViolation);
    return false;
  }
  std::string pattern = folder + "/." + name + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) return FailWith(errno, pattern.c_str());
  MovedAside result{pattern, pattern + "/" + name, UniqueFd()};
  if (::rename(path, result.file.c_str()) != 0) {
    const int err = errno;
    ::rmdir(result.folder.c_str());
    return FailWith(err, path);
  }
  result.lock = std::move(lock);
  *moved = std::move(result);
  return true;
}

bool RestoreMovedAside(MovedAside& moved, const char* path) {
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    // A link never replaces a file that writers have made meanwhile.
    if (::link(moved.file.c_str(), path) == 0) {
      DiscardMovedAside(moved);  // drops the private name; the file lives on at path
      return true;
    }
    if (errno != EEXIST) return FailWith(errno, path);
    UniqueFd current(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!current) {
      if (errno == ENOENT) continue;
      return FailWith(errno, path);
    }
    // The exclusive flock keeps the new file's writers out while its lines move behind the old
    // ones; the rename then deletes it, so they write to the merged file once it is released.
    if (!Flock(current.get(), LOCK_EX)) return FailWith(errno, path);
    if (!SameFile(current.get(), path)) continue;
    if (!CopyInto(current.get(), moved.file.c_str())) return FailWith(errno, path);
    if (::rename(moved.file.c_str(), path) != 0) return FailWith(errno, path);
    ::rmdir(moved.folder.c_str());
    moved.lock.reset();
    return true;
  }
  SetLastError(kErrorBusy);
  return false;
}

void DiscardMovedAside(MovedAside& moved) {
  ::unlink(moved.file.c_str());
  ::rmdir(moved.folder.c_str());
  moved.lock.reset();  // only now: writers waiting for the file must find it deleted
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
