// Named mutexes as shared flocks on lock files in a per-user folder.
#include "platform/named_mutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"

namespace platform {
namespace {

constexpr char kRuntimeSubfolder[] = "KALDERO";
constexpr char kLockSuffix[] = ".lock";
constexpr size_t kMaxNameLength = 200;
constexpr size_t kFolderBufferSize = 4096;

UniqueFd Failed(int err) {
  errno = err;
  return UniqueFd();
}

bool ValidName(const char* name) {
  if (!name) return false;
  const std::string_view n(name);
  return !n.empty() && n.size() <= kMaxNameLength && n.find('/') == std::string_view::npos &&
         n != "." && n != "..";
}

bool OwnedBy(int fd, mode_t type) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid();
}

// The folder of the lock files, opened, so that every later step works relative to the folder we
// checked rather than through a path that could change underneath.
UniqueFd LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    UniqueFd base(::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base) {
      if (::mkdirat(base.get(), kRuntimeSubfolder, 0700) != 0 && errno != EEXIST) return UniqueFd();
      UniqueFd folder(::openat(base.get(), kRuntimeSubfolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) return Failed(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
      if (!OwnedBy(folder.get(), S_IFDIR)) return Failed(EACCES);
      return folder;
    }
  }
  char temp[kFolderBufferSize];
  const uint32_t n = FixedNameTemporaryFolder(temp, sizeof temp);
  if (n == 0 || n >= sizeof temp) return Failed(EACCES);
  UniqueFd folder(::open(temp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return UniqueFd();
  return folder;
}

UniqueFd OpenLockFile(const char* name, bool create) {
  if (!ValidName(name)) return Failed(EINVAL);
  UniqueFd folder = LockFolder();
  if (!folder) return UniqueFd();
  const std::string file = std::string(name) + kLockSuffix;
  // Read-write: the probe's record lock below needs a descriptor open for writing.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
  UniqueFd fd(::openat(folder.get(), file.c_str(), flags, 0600));
  if (!fd) return Failed(errno == ELOOP ? EACCES : errno);
  if (!OwnedBy(fd.get(), S_IFREG)) return Failed(EACCES);
  return fd;
}

bool Flock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Probers serialise among themselves with a record lock, which Linux keeps apart from flocks: two
// processes probing at once would otherwise each see the other's brief exclusive flock as a holder.
bool ProbeLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  while (::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

UniqueFd NamedMutexCreate(const char* name) {
  UniqueFd fd = OpenLockFile(name, true);
  if (!fd) return fd;
  if (!Flock(fd.get(), LOCK_SH)) return UniqueFd();
  return fd;
}

UniqueFd NamedMutexOpen(const char* name) {
  UniqueFd fd = OpenLockFile(name, false);
  if (!fd) return fd;
  if (!ProbeLock(fd.get(), F_WRLCK)) return UniqueFd();
  if (Flock(fd.get(), LOCK_EX | LOCK_NB)) {
    // Nobody holds it. The flock goes first: closing would drop the record lock before the
    // flock and let the next prober see our flock.
    Flock(fd.get(), LOCK_UN);
    ProbeLock(fd.get(), F_UNLCK);
    return Failed(ENOENT);
  }
  if (errno != EWOULDBLOCK) return UniqueFd();
  // Holders only ever take shared flocks and other probers wait for our record lock, so this
  // cannot block for long.
  if (!Flock(fd.get(), LOCK_SH)) return UniqueFd();
  if (!ProbeLock(fd.get(), F_UNLCK)) return UniqueFd();
  return fd;
}

}  // namespace platform
