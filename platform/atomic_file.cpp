// Whole-file replacement through a hidden sibling and rename(2).
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/write_all.h"

namespace platform {
namespace {

constexpr size_t kBufferSize = 1 << 16;

std::string HiddenSibling(const std::string& target, unsigned long long salt) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // "." + name + ".%012llx" must still fit a file name, so a name near NAME_MAX is shortened; the
  // random part keeps the hidden name unique.
  constexpr size_t kNameRoom = NAME_MAX - 14;
  const std::string name =
      (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, kNameRoom);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx", salt & 0xFFFFFFFFFFFFull);
  return dir + "." + name + suffix;
}

}  // namespace

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Open(const char* target) {
  Discard();
  failed_ = false;
  if (!target || !*target) return false;
  target_ = target;
  if (target_.back() == '/') return false;
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned>(getpid())};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = HiddenSibling(target_, rng());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    if (errno != EEXIST) break;
  }
  if (fd_ < 0) {
    temp_.clear();
    return false;
  }
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  return true;
}

bool AtomicFile::FlushBuffer() {
  if (!failed_ && !buffer_.empty() && !WriteAll(fd_, buffer_.data(), buffer_.size())) failed_ = true;
  buffer_.clear();
  return !failed_;
}

bool AtomicFile::Write(const void* data, size_t len) {
  if (fd_ < 0 || failed_) return false;
  const char* p = static_cast<const char*>(data);
  if (buffer_.size() + len > kBufferSize && !FlushBuffer()) return false;
  if (len >= kBufferSize) {  // a large block goes out as it is, without a copy
    if (!WriteAll(fd_, p, len)) failed_ = true;
    return !failed_;
  }
  buffer_.append(p, len);
  return true;
}

bool AtomicFile::Commit(bool durable) {
  if (fd_ < 0) return false;
  bool ok = FlushBuffer();
  if (ok && durable && ::fsync(fd_) != 0) ok = false;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) ok = false;
  if (!ok) {
    const int err = errno;
    ::unlink(temp_.c_str());
    errno = err;
  }
  if (ok && durable) {
    // The rename is only on disk once the folder is; a failure here does not undo the new file.
    const size_t slash = target_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  temp_.clear();
  return ok;
}

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace platform
