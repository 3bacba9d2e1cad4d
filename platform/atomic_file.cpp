// Whole-file replacement through an unnamed (O_TMPFILE) or hidden sibling file and rename(2),
// with the destination checks every writer shares (see the header).
#include "platform/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fd.h"
#include "platform/security.h"
#include "platform/tempfile.h"
#include "platform/write_all.h"

namespace platform {
namespace {

constexpr size_t kBufferSize = 1 << 16;
constexpr int kMaxLinks = 40;  // as the kernel's own limit for a path walk
constexpr int kNameAttempts = 100;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A folder argument for the *at and open calls: "" stands for the current folder.
std::string OpenableFolder(const std::string& folder) { return folder.empty() ? "." : folder; }

std::string HiddenSibling(const std::string& target, unsigned long long salt) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = FolderOf(target);
  // "." + name + ".%012llx" must still fit a file name, so a name near NAME_MAX is shortened; the
  // random part keeps the hidden name unique.
  constexpr size_t kNameRoom = NAME_MAX - 14;
  const std::string name =
      (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, kNameRoom);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx", salt & 0xFFFFFFFFFFFFull);
  return dir + "." + name + suffix;
}

unsigned long long RandomSalt() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<unsigned>(::getpid())};
  return rng();
}

// The destination rule: nothing there (or, for an output, a link that the new file replaces), or
// a regular file that the caller may write, judged by the kernel against the effective ids
// (ACLs, immutable files and read-only mounts included) without opening it, so that no watcher
// sees the old file opened for writing. *st gets its status (lstat: never through a link).
bool CheckDestinationOnce(const std::string& path, bool* exists, struct stat* st) {
  *exists = false;
  if (::lstat(path.c_str(), st) != 0) return errno == ENOENT;
  if (S_ISLNK(st->st_mode)) return true;  // kOutput only: a config store resolved its links
  if (S_ISDIR(st->st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st->st_mode)) {  // device, FIFO, socket: never opened, never replaced
    errno = EINVAL;
    return false;
  }
  int rc = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
  if (rc != 0 && errno == EINVAL)  // a system without the flag: lstat saw a file, not a link
    rc = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
  if (rc != 0) return false;
  *exists = true;
  return true;
}

// Another writer may replace the destination between the looks (each replacement is a new file):
// the check starts over with the file that then has the name.
bool CheckDestination(const std::string& path, bool* exists, struct stat* st) {
  for (int attempt = 0;; ++attempt) {
    if (CheckDestinationOnce(path, exists, st)) return true;
    if (errno != ENOENT || attempt == 10) return false;
  }
}

// The checked destination opened for an in-place rewrite; the same file that was checked, or
// none (EAGAIN).
UniqueFd OpenForRewrite(const std::string& path, const struct stat& checked) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) {
    errno = EAGAIN;
    return UniqueFd();
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool FolderRefused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// A failure here does not undo the new file, which has its name already.
void SyncFolder(const std::string& target) noexcept try {
  const UniqueFd dir(
      ::open(OpenableFolder(FolderOf(target)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
} catch (const std::bad_alloc&) {
}

// The /proc entry of a descriptor, in a buffer of its own (Commit allocates nothing).
struct ProcFdPath {
  explicit ProcFdPath(int fd) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
  const char* c_str() const { return path; }
  char path[32];
};

// Links the unnamed file fd to name through its /proc entry (AT_EMPTY_PATH would need a
// privilege); false with errno (EEXIST when name is taken).
bool LinkUnnamed(int fd, const std::string& name) {
  return ::linkat(AT_FDCWD, ProcFdPath(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

bool ResolveConfigStoreLinks(std::string* path) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path->c_str(), link, sizeof link);
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string to(link, static_cast<size_t>(n));
    *path = to[0] == '/' ? to : FolderOf(*path) + to;
  }
  errno = ELOOP;
  return false;
}

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Fail(int err) {
  if (error_ == 0) error_ = err ? err : EIO;
  errno = error_;
  return false;
}

bool AtomicFile::Open(const char* target, Kind kind) {
  Discard();
  if (!target || !*target) return Fail(EINVAL);
  try {
    target_ = target;
    if (target_.back() == '/') return Fail(EISDIR);
    if (kind == kConfigStore && !ResolveConfigStoreLinks(&target_)) return Fail(errno);
    bool existing = false;
    struct stat st;
    if (!CheckDestination(target_, &existing, &st)) return Fail(errno);
    // Over an existing file the new one is the owner's alone until it has the old group and mode:
    // a named hidden file can be opened by others as soon as it exists.
    if (!CreateUnpublished(FolderOf(target_), existing ? 0600 : FileCreateMode(target_.c_str()))) {
      const int err = errno;
      // A configuration store in a folder that cannot be written is rewritten in place.
      if (kind != kConfigStore || !existing || !FolderRefused(err)) return Fail(err);
      fd_ = OpenForRewrite(target_, st);
      if (!fd_) return Fail(errno);
      inPlace_ = true;
    } else if (existing) {
      // Group first: a group change may clear mode bits. The new file's group is the caller's
      // or, in a setgid folder, the folder's: compare with what it got.
      struct stat fresh;
      if (::fstat(fd_.get(), &fresh) != 0 ||
          (fresh.st_gid != st.st_gid &&
           ::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)) {
        const int err = errno;
        Discard();
        return Fail(err);
      }
      ::fchmod(fd_.get(), st.st_mode & 0777);
    }
    buffer_.reserve(kBufferSize);
  } catch (const std::bad_alloc&) {
    Discard();
    return Fail(ENOMEM);
  }
  open_ = true;
  return true;
}

bool AtomicFile::CreateUnpublished(const std::string& dir, mode_t mode) {
  const std::string folder = OpenableFolder(dir);
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd) {
    // Linking it later needs its /proc entry; without /proc take a named file.
    struct stat st;
    if (::stat(ProcFdPath(fd.get()).c_str(), &st) == 0) {
      fd_ = std::move(fd);
      unnamed_ = true;
      return true;
    }
  } else if (FolderRefused(errno) || errno == ENOENT || errno == ENOTDIR) {
    return false;  // the named file would meet the same refusal
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temp_ = HiddenSibling(target_, RandomSalt());
    // A signal that ends the process takes the named file with it, so it never stays hidden.
    const TerminationSignalsHeld held;
    fd_.reset(::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_) {
      removal_.Arm(temp_.c_str());
      return true;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  temp_.clear();
  errno = err;
  return false;
}

bool AtomicFile::FlushBuffer() {
  if (error_ || inPlace_ || buffer_.empty()) return error_ == 0;
  if (!WriteAll(fd_.get(), buffer_.data(), buffer_.size())) Fail(errno);
  buffer_.clear();
  return error_ == 0;
}

bool AtomicFile::Write(const void* data, size_t len) {
  if (!open_) return Fail(EBADF);
  if (error_) return false;
  if (len == 0) return true;
  if (!data) return Fail(EINVAL);
  const char* p = static_cast<const char*>(data);
  try {
    if (inPlace_) {
      buffer_.append(p, len);
      return true;
    }
    if (buffer_.size() + len > kBufferSize && !FlushBuffer()) return false;
    if (len >= kBufferSize) {  // a large block goes out as it is, without a copy
      if (!WriteAll(fd_.get(), p, len)) return Fail(errno);
      return true;
    }
    buffer_.append(p, len);
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  }
  return true;
}

bool AtomicFile::WriteFrom(int fd) {
  std::vector<char> block(1 << 16);
  for (int64_t offset = 0;;) {
    const ssize_t n = ReadAt(fd, block.data(), block.size(), offset);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!Write(block.data(), static_cast<size_t>(n))) return false;
    offset += n;
  }
}

int AtomicFile::Descriptor() {
  if (!open_ || inPlace_ || !FlushBuffer()) return -1;
  return fd_.get();
}

bool AtomicFile::Commit(bool durable) {
  if (!open_) return Fail(EBADF);
  bool ok = false;
  try {
    ok = FlushBuffer() && (inPlace_ ? RewriteInPlace(durable) : Publish(durable));
  } catch (const std::bad_alloc&) {
    Fail(ENOMEM);
  }
  const int err = error_;
  Discard();
  error_ = err;
  if (!ok) errno = err;
  return ok;
}

bool AtomicFile::Publish(bool durable) {
  if (durable && ::fsync(fd_.get()) != 0) return Fail(errno);
  // What Open checked may have been swapped meanwhile: never rename over a folder, a special
  // file or a file the caller may not write that appeared since.
  bool exists = false;
  struct stat st;
  if (!CheckDestinationOnce(target_, &exists, &st) && errno != ENOENT) return Fail(errno);
  if (unnamed_) {
    // Straight onto a free name; otherwise through a hidden name that is renamed at once.
    if (!LinkUnnamed(fd_.get(), target_)) {
      if (errno != EEXIST) return Fail(errno);
      for (int attempt = 0; attempt < kNameAttempts && temp_.empty(); ++attempt) {
        const std::string name = HiddenSibling(target_, RandomSalt());
        // The name is armed before a termination signal can come: the rename below is the only
        // moment the content has a hidden name.
        TerminationSignalsHeld held;
        if (LinkUnnamed(fd_.get(), name)) {
          temp_ = name;
          removal_.Arm(temp_.c_str());
        } else if (errno != EEXIST) {
          return Fail(errno);
        }
      }
      if (temp_.empty()) return Fail(EEXIST);
    }
  }
  // Once the unnamed file has a name the content is in place; only a named file's close can still
  // report a lost write that must keep it from being published.
  const bool linked = unnamed_;
  if (::close(fd_.release()) != 0 && !linked) return Fail(errno);
  if (!temp_.empty()) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Fail(errno);
    temp_.clear();
    removal_.Disarm();
  }
  unnamed_ = false;
  if (durable) SyncFolder(target_);
  return true;
}

bool AtomicFile::RewriteInPlace(bool durable) {
  const int fd = fd_.get();
  const off_t size = static_cast<off_t>(buffer_.size());
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(errno);
  // Claim the room first, so that a full disk fails before the old content changes.
  if (size > st.st_size && ::fallocate(fd, 0, 0, size) != 0 && errno != EOPNOTSUPP)
    return Fail(errno);
  if (::lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, buffer_.data(), buffer_.size()) ||
      ::ftruncate(fd, size) != 0)
    return Fail(errno);
  if (durable && ::fsync(fd) != 0) return Fail(errno);
  if (::close(fd_.release()) != 0) return Fail(errno);
  return true;
}

void AtomicFile::Discard() {
  fd_.reset();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  removal_.Disarm();
  open_ = inPlace_ = unnamed_ = false;
  error_ = 0;
  buffer_.clear();
}

}  // namespace platform
