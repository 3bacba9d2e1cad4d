// Exclusive creation of temporary files and the system-style unique temporary name; the removal
// of temporary files that a signal ends, and the sweep of those that a kill left.
#include "platform/tempfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/lasterror.h"

namespace platform {
namespace {

constexpr mode_t kTempFileMode = 0600;
constexpr size_t kPrefixChars = 3;
constexpr uint32_t kUniqueNumbers = 0xFFFF;  // 1 to 65535; 0 means "pick one"
constexpr size_t kRandomDigits = 16;           // 64 random bits in hexadecimal
constexpr int kRandomTries = 16;

std::string UniqueName(const std::string& stem, uint32_t number) {
  char tail[16];
  std::snprintf(tail, sizeof tail, "%04X.tmp", number & 0xFFFF);
  return stem + tail;
}

// The caller has checked that the name fits.
void CopyName(const std::string& name, char* out) {
  name.copy(out, name.size());
  out[name.size()] = '\0';
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kRemovalSlots = 16;

// A name to remove on a signal. The handler reads only slots in the armed state, whose path was
// written before that state was stored.
enum SlotState : int { kSlotFree, kSlotClaimed, kSlotArmed };
struct RemovalSlot {
  std::atomic<int> state{kSlotFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the state");
RemovalSlot g_removals[kRemovalSlots];

// Async-signal-safe: unlink of the prepared names, then the signal again with its default action,
// which ends the process as soon as the handler returns (the signal stays blocked until then).
void RemoveArmedAndEnd(int sig) {
  for (RemovalSlot& slot : g_removals)
    if (slot.state.load(std::memory_order_acquire) == kSlotArmed) ::unlink(slot.path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A signal that is ignored, or that someone else handles, stays as it is.
void InstallRemovalHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int sig : kTerminationSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
          old.sa_handler != SIG_DFL)
        continue;
      struct sigaction act {};
      act.sa_handler = RemoveArmedAndEnd;
      sigemptyset(&act.sa_mask);
      for (const int other : kTerminationSignals) sigaddset(&act.sa_mask, other);
      ::sigaction(sig, &act, nullptr);
    }
  });
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Exactly the names MakeTempFileRandom gives.
bool RandomTempName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != prefix.size() + kRandomDigits + kSuffix.size() ||
      name.substr(0, prefix.size()) != prefix || name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  for (const char c : name.substr(prefix.size(), kRandomDigits))
    if (!IsUpperHex(c)) return false;
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the entry name of the folder dir when it is an abandoned temporary file (see the header).
bool RemoveIfAbandoned(int dir, const char* name, int64_t minAgeSeconds, time_t now) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || now - st.st_mtime <= minAgeSeconds)
    return false;
  // A process holds the lock on its file from the file's creation on: a lock granted here means
  // that nobody uses the file any more.
  const UniqueFd fd(
      ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat locked;
  if (!fd || ::fstat(fd.get(), &locked) != 0 || !SameFile(st, locked) ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return false;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, locked) &&
         ::unlinkat(dir, name, 0) == 0;
}

uint32_t RandomStart() {
  uint16_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<uint16_t>(::getpid() ^ CurrentThreadId());
  }
  return 1 + value % kUniqueNumbers;
}

}  // namespace

int CreateExclusiveFile(const char* path) {
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  const int fd =
      ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTempFileMode);
  if (fd < 0) SetLastErrorFromErrnoForPath(errno, path);
  return fd;
}

std::FILE* CreateExclusiveStream(const char* path) {
  const int fd = CreateExclusiveFile(path);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "wb");
  if (!stream) {
    SetLastErrorFromErrno(errno);
    ::close(fd);
    ::unlink(path);
  }
  return stream;
}

uint32_t MakeTempFileUnique(const char* folder, const char* prefix, uint32_t unique, char* nameOut,
                            uint32_t size) {
  if (!folder || !prefix || !nameOut) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::string stem(folder);
  if (stem.empty() || stem.back() != '/') stem.push_back('/');
  stem.append(prefix, ::strnlen(prefix, kPrefixChars));
  // Every candidate has the same length, so one test tells whether any name fits.
  if (stem.size() + 8 + 1 > size) {
    SetLastError(kErrorFilenameTooLong);
    return 0;
  }

  if (unique != 0) {
    CopyName(UniqueName(stem, unique), nameOut);
    return unique;
  }
  uint32_t number = RandomStart();
  for (uint32_t tries = 0; tries < kUniqueNumbers; ++tries) {
    const std::string name = UniqueName(stem, number);
    const int fd = CreateExclusiveFile(name.c_str());
    if (fd >= 0) {
      ::close(fd);
      CopyName(name, nameOut);
      return number;
    }
    if (LastError() != kErrorAlreadyExists) return 0;
    number = number % kUniqueNumbers + 1;
  }
  SetLastError(kErrorFileExists);
  return 0;
}

int MakeTempFileRandom(const char* folder, const char* prefix, char* nameOut, uint32_t size,
                       int* heldFd) {
  if (!folder || !prefix || !nameOut) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::string stem(folder);
  if (stem.empty() || stem.back() != '/') stem.push_back('/');
  stem += prefix;
  if (stem.size() + kRandomDigits + 4 + 1 > size) {
    SetLastError(kErrorFilenameTooLong);
    return 0;
  }
  // An entry that exists is skipped for a new draw; among 2^64 names, others can plant only a
  // vanishing part.
  for (int tries = 0; tries < kRandomTries; ++tries) {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
      SetLastErrorFromErrno(errno);
      return 0;
    }
    char tail[kRandomDigits + 8];
    std::snprintf(tail, sizeof tail, "%016llX.tmp", static_cast<unsigned long long>(value));
    const std::string name = stem + tail;
    const int fd = CreateExclusiveFile(name.c_str());
    if (fd >= 0) {
      if (heldFd) {
        // No one else has the new file open: the lock is granted at once, or (on a file system
        // without locks) the file goes unheld and only its age protects it from the sweep.
        ::flock(fd, LOCK_EX | LOCK_NB);
        *heldFd = fd;
      } else {
        ::close(fd);
      }
      CopyName(name, nameOut);
      return 1;
    }
    if (LastError() != kErrorAlreadyExists) return 0;
  }
  return 0;  // the last error says that every name drawn existed
}

int RemoveAbandonedTempFiles(const char* folder, const char* prefix, int64_t minAgeSeconds) {
  if (!folder || !prefix) return 0;
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(dir), ::closedir);
  if (!list) {
    ::close(dir);
    return 0;
  }
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (const dirent* entry = ::readdir(list.get()))
    if (RandomTempName(entry->d_name, prefix) &&
        RemoveIfAbandoned(dir, entry->d_name, minAgeSeconds, now))
      ++removed;
  return removed;
}

bool RemovalOnSignal::Arm(const char* path) {
  Disarm();
  if (!path || !*path) return false;
  const size_t n = ::strnlen(path, PATH_MAX);
  if (n >= PATH_MAX) return false;
  InstallRemovalHandler();
  for (int i = 0; i < kRemovalSlots; ++i) {
    int expected = kSlotFree;
    if (!g_removals[i].state.compare_exchange_strong(expected, kSlotClaimed,
                                                     std::memory_order_acquire))
      continue;
    std::memcpy(g_removals[i].path, path, n + 1);
    g_removals[i].state.store(kSlotArmed, std::memory_order_release);
    slot_ = i;
    return true;
  }
  return false;
}

void RemovalOnSignal::Disarm() {
  if (slot_ >= 0) g_removals[slot_].state.store(kSlotFree, std::memory_order_release);
  slot_ = -1;
}

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int sig : kTerminationSignals) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

}  // namespace platform
