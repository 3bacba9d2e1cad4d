// The suite-wide turn for LibreOffice: a flock on KALDERO_OFFICE_LOCK.
#include "office_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace testutil {
namespace {

// One holder thread at a time within the process; the first level of it takes the flock, so a
// nested lock (a fixture made inside a locked test) does not wait for itself.
std::recursive_mutex& ProcessTurn() {
  static std::recursive_mutex turn;
  return turn;
}
int depth = 0;
int fd = -1;

}  // namespace

OfficeLock::OfficeLock() {
  ProcessTurn().lock();
  if (depth++ > 0) return;
  // Read-only is enough for a flock, also on a file another account made; close-on-exec: no
  // renderer or helper that outlives its test keeps the turn.
  fd = ::open(KALDERO_OFFICE_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  int r = fd < 0 ? -1 : 0;
  if (r == 0) {
    while ((r = ::flock(fd, LOCK_EX)) < 0 && errno == EINTR) {
    }
  }
  if (r < 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
    --depth;
    ProcessTurn().unlock();
    throw std::runtime_error("can't lock " + std::string(KALDERO_OFFICE_LOCK) + ": " + why);
  }
}

OfficeLock::~OfficeLock() {
  if (--depth == 0) {
    ::close(fd);  // releases the flock
    fd = -1;
  }
  ProcessTurn().unlock();
}

}  // namespace testutil
