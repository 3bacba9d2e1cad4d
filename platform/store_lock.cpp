// The configuration stores' locks: a lock file only the store's writers can open for a store
// replaced whole, OFD locks on the store file for reads and in-place rewrites, every wait bounded.
#include "platform/store_lock.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/file_ops.h"

namespace platform {
namespace {

constexpr int kMaxAttempts = 1000;
constexpr char kLockSuffix[] = ".lock";

// Opens the store file; O_NONBLOCK so that a FIFO in its place cannot stall the open.
int OpenStore(const std::string& path, int access, struct stat* st, UniqueFd* out) {
  UniqueFd fd(::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errno;
  if (::fstat(fd.get(), st) != 0) return errno;
  if (S_ISDIR(st->st_mode)) return EISDIR;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  *out = std::move(fd);
  return 0;
}

// Reads the whole file at fd, at most maxSize bytes.
int ReadWhole(int fd, size_t maxSize, std::string* text) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (static_cast<uint64_t>(st.st_size) > maxSize) return EFBIG;
  text->assign(static_cast<size_t>(st.st_size), '\0');
  const ssize_t n = ReadAt(fd, text->data(), text->size(), 0);
  if (n < 0) return errno;
  text->resize(static_cast<size_t>(n));
  return 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The lock file beside target, made or opened without following a link and checked as the
// header says; store is the store file's status (NULL when it is missing yet).
int OpenLockFile(const std::string& target, const struct stat* store, mode_t storeMode,
                 UniqueFd* out) {
  const std::string name = target + kLockSuffix;
  const mode_t mode = StoreLockFileMode(storeMode);
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Made for the owner alone until its group is right: another group must never open it.
  UniqueFd fd(::open(name.c_str(), flags | O_CREAT | O_EXCL, mode & S_IRWXU));
  if (fd) {
    struct stat made;
    if (::fstat(fd.get(), &made) != 0) return errno;
    if (store && (mode & S_IRWXG) && made.st_gid != store->st_gid &&
        ::fchown(fd.get(), static_cast<uid_t>(-1), store->st_gid) != 0) {
      // Left behind, an owner-only lock file would shut the store's group writers out for good.
      const int err = errno == EPERM ? ENOLCK : errno;
      ::unlink(name.c_str());
      return err;
    }
    if (::fchmod(fd.get(), mode) != 0) return errno;
    *out = std::move(fd);
    return 0;
  }
  if (errno != EEXIST) return errno;
  fd.reset(::open(name.c_str(), flags));
  if (!fd) return errno == ELOOP ? ENOLCK : errno;
  struct stat lock, folder;
  if (::fstat(fd.get(), &lock) != 0 || ::stat(FolderOfFile(target).c_str(), &folder) != 0)
    return errno;
  if (!LockFileTrusted(lock, store, mode, folder)) return ENOLCK;
  *out = std::move(fd);
  return 0;
}

// The road of a change: a folder the caller may write gets the store replaced whole.
bool FolderWritable(const std::string& target) {
  return ::faccessat(AT_FDCWD, FolderOfFile(target).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A change whose store is replaced whole: the lock file, then the store file under a read lock.
int ChangeReplacedWhole(const std::string& target, size_t maxSize, mode_t createMode,
                        LockedStore* out) {
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (!exists && createMode == 0) return ENOENT;
  // An account that may not write the store gets no lock file made for it.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  UniqueFd lock;
  int err = OpenLockFile(target, exists ? &st : nullptr, exists ? st.st_mode : createMode, &lock);
  if (err) return err;
  // Only the store's writers can hold the lock file: its wait is theirs, in the kernel's queue.
  if ((err = LockWholeFile(lock.get(), F_WRLCK, kLockWaitForever)) != 0) return err;
  // Opened only now: no other change replaces the file while the lock file is held.
  UniqueFd file;
  err = OpenStore(target, O_RDWR, &st, &file);
  const bool created = err == ENOENT && createMode != 0;
  if (created) {
    file.reset(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      createMode));
    if (!file) return errno;
  } else if (err) {
    return err;
  }
  if ((err = LockWholeFile(file.get(), F_RDLCK, kStoreLockWaitMs)) != 0) return err;
  if ((err = ReadWhole(file.get(), maxSize, &out->text)) != 0) return err;
  out->lockFile = std::move(lock);
  out->fd = std::move(file);
  out->created = created;
  return 0;
}

// A change whose store is rewritten in place: a write lock on the store file itself, taken again
// when a change by another road replaced the file meanwhile.
int ChangeInPlace(const std::string& target, size_t maxSize, mode_t createMode,
                  LockedStore* out) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    struct stat held, named;
    UniqueFd file;
    // The folder may not be written: a missing store cannot be made there.
    if (const int err = OpenStore(target, O_RDWR, &held, &file))
      return err == ENOENT && createMode != 0 ? EACCES : err;
    if (const int err = LockWholeFile(file.get(), F_WRLCK, kStoreLockWaitMs)) return err;
    if (::stat(target.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!SameFile(held, named)) continue;
    if (const int err = ReadWhole(file.get(), maxSize, &out->text)) return err;
    out->fd = std::move(file);
    return 0;
  }
  return EAGAIN;
}

}  // namespace

std::string FolderOfFile(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool LockFileTrusted(const struct stat& lock, const struct stat* guarded, mode_t mode,
                     const struct stat& folder) {
  if (!S_ISREG(lock.st_mode) || lock.st_nlink != 1 || (lock.st_mode & 07777 & ~mode) != 0)
    return false;
  if ((lock.st_mode & S_IRWXG) && guarded && lock.st_gid != guarded->st_gid) return false;
  if (lock.st_uid == 0 || lock.st_uid == ::geteuid()) return true;
  if (!guarded) return false;
  if (lock.st_uid == guarded->st_uid) return true;
  return (guarded->st_mode & S_IWGRP) && lock.st_gid == guarded->st_gid &&
         !(folder.st_mode & S_IWOTH);
}

mode_t StoreLockFileMode(mode_t storeMode) {
  const mode_t writers = storeMode & (S_IWUSR | S_IWGRP | S_IWOTH);
  return writers | writers << 1;
}

int ReadLockedStore(const char* path, size_t maxSize, LockedStore* out) {
  if (!path || !*path || !out) return EINVAL;
  struct stat st;
  UniqueFd file;
  if (const int err = OpenStore(path, O_RDONLY, &st, &file)) return err;
  if (const int err = LockWholeFile(file.get(), F_RDLCK, kStoreLockWaitMs)) return err;
  if (const int err = ReadWhole(file.get(), maxSize, &out->text)) return err;
  out->fd = std::move(file);
  return 0;
}

int LockStoreForChange(const char* path, size_t maxSize, mode_t createMode, LockedStore* out) {
  if (!path || !*path || !out) return EINVAL;
  std::string target = path;
  if (!ResolveConfigStoreLinks(&target)) return errno;
  if (FolderWritable(target)) return ChangeReplacedWhole(target, maxSize, createMode, out);
  return ChangeInPlace(target, maxSize, createMode, out);
}

}  // namespace platform
