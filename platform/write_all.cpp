// Whole writes for the answer writer, the log's echo to standard error and file copies.
#include "platform/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
