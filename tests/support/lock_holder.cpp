// The child process that holds a reader's lock for a test.
#include "lock_holder.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {
namespace {

// In the child: takes the lock without waiting; 0, or the step that failed.
char TakeLock(const std::string& path, ReaderLock kind) {
  // As root, the child drops to group and user 65534 with no supplementary groups. Groups and gid
  // go first because they need privilege. Each failed step gives its own letter.
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                           ::setuid(65534) != 0))
    return 'u';
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return 'o';
  // l_start and l_len stay zero, which makes the read lock cover the whole file.
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  switch (kind) {
    case ReaderLock::kFlockExclusive:
      return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 'x';
    case ReaderLock::kFlockShared:
      return ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : 's';
    case ReaderLock::kOfdRead:
      // An OFD lock belongs to the open file description, a POSIX lock to the child process.
      // Either way it lasts until the child exits.
      return ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : 'r';
    case ReaderLock::kPosixRead:
      return ::fcntl(fd, F_SETLK, &range) == 0 ? 0 : 'p';
  }
  return '?';
}

}  // namespace

const char* ReaderLockName(ReaderLock kind) {
  switch (kind) {
    case ReaderLock::kFlockExclusive: return "flock LOCK_EX";
    case ReaderLock::kFlockShared: return "flock LOCK_SH";
    case ReaderLock::kOfdRead: return "OFD read lock";
    case ReaderLock::kPosixRead: return "POSIX read lock";
  }
  return "?";
}

// The child answers on ready with 'y' or the letter of the step that failed. It then waits on
// release until the parent's write end closes, which the destructor does.
ReaderLockHolder::ReaderLockHolder(const std::string& path, ReaderLock kind) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  if (::pipe2(release, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    ::alarm(300);  // never outlives a test that forgot it
    const char step = TakeLock(path, kind);
    const char answer = step ? step : 'y';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    char byte;
    // Any byte or end of file ends the wait; only interrupted reads are retried.
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char answer = 0;
  ssize_t n;
  // If fork failed, the parent has already closed the only write end, so this read sees end of
  // file. The pid check below still names the fork as the cause.
  while ((n = ::read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (pid_ < 0) error_ = "fork failed";
  else if (n != 1) error_ = "the holder ended early";
  else if (answer != 'y') error_ = std::string("the holder failed at step ") + answer + " (" +
                                   ReaderLockName(kind) + " on " + path + ")";
}

ReaderLockHolder::~ReaderLockHolder() {
  // Closing the write end ends the child's wait. waitpid then reaps the child, so the lock is gone
  // by the time the destructor returns.
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace testutil
