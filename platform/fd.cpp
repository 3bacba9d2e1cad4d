// Scoped file descriptors and positioned whole reads.
#include "platform/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Takes over other's descriptor and closes the one held before, if any; other is left empty (-1).
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes only a valid held descriptor, so resetting an empty UniqueFd, or destroying one, closes
// nothing.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd OpenRegularForRead(const char* path) {
  if (!path || !*path) return UniqueFd();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fd;
  struct stat st;
  // Anything but a regular file is refused with errno EISDIR; the local fd going out of scope
  // closes what was opened.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return UniqueFd();
  }
  // O_NONBLOCK only kept a FIFO from blocking the open; regular files ignore it, but clear it.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int64_t FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

ssize_t ReadAt(int fd, void* buf, size_t len, int64_t offset) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    // pread leaves the file offset alone, so each call asks at offset plus the bytes done: len 100
    // with a first read of 60 asks for 40 more at offset+60.
    const ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: the bytes read so far are returned, possibly fewer than len.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace platform
