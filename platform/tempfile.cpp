// Exclusive creation of temporary files and the system-style unique temporary name.
#include "platform/tempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>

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

int MakeTempFileRandom(const char* folder, const char* prefix, char* nameOut, uint32_t size) {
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
      ::close(fd);
      CopyName(name, nameOut);
      return 1;
    }
    if (LastError() != kErrorAlreadyExists) return 0;
  }
  return 0;  // the last error says that every name drawn existed
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

}  // namespace platform
