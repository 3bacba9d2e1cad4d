// The small file and folder services the other modules stand on: whole files, temporary files,
// the program's own folder, the product folder, version words and system error texts.
#include "base/files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/hex_digit.h"
#include "platform/lasterror.h"
#include "platform/module_path.h"
#include "platform/security.h"
#include "platform/tempfile.h"
#include "platform/ticks.h"
#include "platform/version_note.h"

namespace {

constexpr int kPathSize = 260;

// Process-wide state of the temporary names: the folder, asked of the system until it is known,
// and the counter, which goes up by one for every name tried and never goes back.
std::mutex tempFolderMutex;
char tempFolder[kPathSize];
std::atomic<int32_t> tempCounter{0};

bool TempFolderKnown(char* out) {
  std::lock_guard<std::mutex> hold(tempFolderMutex);
  if (tempFolder[0] == '\0') {
    const uint32_t n = platform::TemporaryFolder(tempFolder, sizeof tempFolder);
    if (n == 0 || n >= sizeof tempFolder) tempFolder[0] = '\0';
  }
  std::memcpy(out, tempFolder, sizeof tempFolder);
  return out[0] != '\0';
}

// The module's full path in size characters; false when it cannot be had or does not fit.
bool ModulePath(void* module, char* buf, int size) {
  if (!buf || size <= 0) return false;
  const uint32_t n = platform::ModulePathOfHandle(module, buf, static_cast<uint32_t>(size));
  return n > 0 && n < static_cast<uint32_t>(size);
}

// The paths the system reports are Linux paths: '/' is their only separator.
char* LastSeparator(char* path) { return StrFindLastChar(path, '/'); }

int FailEmpty(char* buffer, int size) {
  if (buffer && size > 0) buffer[0] = '\0';
  return 0;
}

}  // namespace

// --- Files ---

int FileExists(const char* path) {
  struct stat st;
  return path && *path && ::lstat(path, &st) == 0 ? 1 : 0;
}

int64_t FileSizeOf(const char* path) {
  if (!path) return 0;
  const platform::UniqueFd fd = platform::OpenRegularForRead(path);
  if (!fd) return 0;
  const int64_t size = platform::FileSize(fd.get());
  return size > 0 ? size : 0;
}

char* ReadWholeFile(const char* path, int* sizeOut) {
  if (!path) return nullptr;
  const platform::UniqueFd fd = platform::OpenRegularForRead(path);
  if (!fd) return nullptr;
  const int64_t size = platform::FileSize(fd.get());
  if (size < 0) return nullptr;
  // The size and its terminator must fit the int that callers count in.
  const bool fits = size < INT_MAX;
  if (sizeOut) *sizeOut = fits ? static_cast<int>(size) : -1;
  if (!fits) return nullptr;
  char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!buffer) return nullptr;
  // One byte more than the size is asked for, to see a file that grew meanwhile.
  const ssize_t n = platform::ReadAt(fd.get(), buffer, static_cast<size_t>(size) + 1, 0);
  if (n != size) {
    std::free(buffer);
    return nullptr;
  }
  buffer[size] = '\0';
  return buffer;
}

int WriteWholeFile(const char* path, const void* data, int length) {
  if (!path || !*path || length < 0 || (!data && length > 0)) return 0;
  // Like a create-or-truncate open, the file a link names is written, not the link; the writer
  // refuses everything but a regular file the caller may write.
  platform::AtomicFile file;
  if (!file.Open(path, platform::AtomicFile::kConfigStore)) return 0;
  if (length > 0 && !file.Write(data, static_cast<size_t>(length))) return 0;
  return file.Commit() ? 1 : 0;
}

std::FILE* CreateTempFile(char* nameOut, int nameSize, const char* extension) try {
  const char* ext = extension ? extension : "tmp";
  if (*ext == '.') ++ext;
  char folder[kPathSize];
  if (!TempFolderKnown(folder)) {
    if (nameOut && nameSize > 0) nameOut[0] = '\0';
    return nullptr;
  }
  const uint32_t thread = platform::CurrentThreadId();
  char name[kPathSize];
  for (;;) {
    const int32_t n = tempCounter.fetch_add(1);
    // The folder ends with its separator, so the name holds two in a row, as it always has.
    const int len = std::snprintf(name, sizeof name, "%s/zarn%08x%08x.%s", folder, thread,
                                  static_cast<uint32_t>(n), ext);
    if (len < 0 || len >= kPathSize) {
      // A cut name is another name: it is never created.
      if (nameOut && nameSize > 0) nameOut[0] = '\0';
      platform::SetLastError(platform::kErrorFilenameTooLong);
      return nullptr;
    }
    if (FileExists(name)) continue;
    std::FILE* stream = platform::CreateExclusiveStream(name);
    // Another process may take the name between the test and the creation: try the next one.
    if (!stream && platform::LastError() == platform::kErrorAlreadyExists) continue;
    if (nameOut && nameSize > 0) StrCopyBounded(nameOut, name, nameSize);
    return stream;
  }
} catch (const std::bad_alloc&) {
  if (nameOut && nameSize > 0) nameOut[0] = '\0';
  return nullptr;
}

int RenameFileExtension(const char* path, const char* extension) {
  if (!path || !extension) return 0;
  char target[kPathSize];
  if (StrCopyBounded(target, path, kPathSize) >= kPathSize) return 0;
  // A cut name would move the file somewhere unintended.
  if (!PathSetExtension(target, kPathSize, extension)) return 0;
  return platform::MoveFileNoReplace(path, target);
}

uint32_t GetFileWriteTimeLocal(const char* path) {
  platform::FileTime ft;
  if (!platform::GetExclusiveWriteTime(path, &ft)) return 0;
  const uint64_t ticks = platform::FileTimeTicks(ft);
  const int64_t offsetTicks =
      static_cast<int64_t>(GetLocalTimeOffset()) * static_cast<int64_t>(platform::kFileTimeTicksPerSecond);
  const int64_t minimum = static_cast<int64_t>(platform::kFileTimeUnixEpoch);
  if (ticks > static_cast<uint64_t>(INT64_MAX) ||
      static_cast<int64_t>(ticks) + offsetTicks < minimum)
    return 0;
  const platform::FileTime local =
      platform::FileTimeFromTicks(static_cast<uint64_t>(static_cast<int64_t>(ticks) + offsetTicks));
  return static_cast<uint32_t>(FileTimeToUnixTime(&local));
}

uint64_t FileTimeToUnixTime(const platform::FileTime* time) {
  if (!time) return 0;
  const uint64_t ticks = platform::FileTimeTicks(*time);
  if (ticks < platform::kFileTimeUnixEpoch) return 0;
  return (ticks - platform::kFileTimeUnixEpoch) / platform::kFileTimeTicksPerSecond;
}

int WaitForFlag(volatile int* flag, int waitForSet, unsigned int timeoutMs) {
  if (!flag) return 0;
  // Another thread changes the flag: an atomic load sees its store and is never torn or cached.
  const auto holds = [&] {
    const int value = __atomic_load_n(flag, __ATOMIC_ACQUIRE);
    return waitForSet ? value != 0 : value == 0;
  };
  if (holds()) return 1;
  const uint32_t start = platform::TickCountMs();
  for (;;) {
    if (platform::TickCountMs() - start >= timeoutMs) return 0;
    platform::SleepMs(10);
    if (holds()) return 1;
  }
}

// --- Folders and module names ---

int GetModuleFolder(void* module, char* buffer, int size) try {
  if (!ModulePath(module, buffer, size)) return FailEmpty(buffer, size);
  char* separator = LastSeparator(buffer);
  if (!separator) return FailEmpty(buffer, size);
  separator[1] = '\0';
  return 1;
} catch (const std::bad_alloc&) {
  return FailEmpty(buffer, size);
}

int GetModuleName(void* module, char* buffer, int size) try {
  if (!buffer || size <= 0) return 0;
  char full[kPathSize];
  if (!ModulePath(module, full, kPathSize)) return 0;
  const char* separator = LastSeparator(full);
  if (!separator) return 0;
  StrCopyBounded(buffer, separator + 1, size);
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

char* StripModuleFolder(const char* path) try {
  if (!path) return nullptr;
  // Taken once: the program does not move while it runs.
  static const std::string folder = [] {
    char buf[kPathSize];
    return GetModuleFolder(nullptr, buf, kPathSize) ? std::string(buf) : std::string();
  }();
  if (!folder.empty() && StrStartsWith(path, folder.c_str()))
    return const_cast<char*>(path) + folder.size();
  return const_cast<char*>(path);
} catch (const std::bad_alloc&) {
  return const_cast<char*>(path);
}

int GetAppDataFolder(char* buffer, int size, int mode) try {
  if (!buffer || size <= 0) return 0;
  if (mode == 0) mode = LogGetMode();
  const int scope = mode == LOG_USER_APPDATA ? platform::kAppDataUser : platform::kAppDataCommon;
  char path[kPathSize];
  const uint32_t n = platform::ApplicationDataFolder(scope, path, kPathSize);
  if (n == 0 || n >= static_cast<uint32_t>(kPathSize)) return 0;
  if (StrLastChar(path) != '/') StrAppendChar(path, kPathSize, '/');
  if (StrCatBounded(path, platform::kProductFolderName, kPathSize) >= kPathSize) return 0;
  if (!platform::MakeFolder(path) && platform::LastError() != platform::kErrorAlreadyExists)
    return 0;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  StrCopyBounded(buffer, path, size);
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

// --- System texts ---

char* GetSystemErrorText(unsigned int code, char* buffer, int size) {
  if (!buffer) return nullptr;
  const char* text = platform::SystemErrorText(code);
  StrCopyBounded(buffer, text ? text : "", size);
  if (size > 0) StrTrim(buffer);
  return buffer;
}

void LogSystemError(const char* label, unsigned int code) try {
  const char* text = platform::SystemErrorText(code);
  std::string trimmed = text ? text : "";
  StrTrim(trimmed.data());
  trimmed.resize(std::strlen(trimmed.c_str()));
  if (!label) label = "";
  if (code <= 0x80000000u)
    LogWrite("%s %u %s", label, code, trimmed.c_str());
  else
    LogWrite("%s %08x %s", label, code, trimmed.c_str());
} catch (const std::bad_alloc&) {
  // the line is lost, as any log line is when memory runs out
}

// --- Version information ---

int GetFileVersionFull(const char* path, uint32_t* fileVersionMS, uint32_t* fileVersionLS,
                       uint32_t* productVersionMS, uint32_t* productVersionLS) try {
  if (!path) return 0;
  platform::FixedVersionInfo info;
  if (!platform::ReadVersionNote(path, &info)) return 0;
  if (fileVersionMS) *fileVersionMS = info.fileVersionMS;
  if (fileVersionLS) *fileVersionLS = info.fileVersionLS;
  if (productVersionMS) *productVersionMS = info.productVersionMS;
  if (productVersionLS) *productVersionLS = info.productVersionLS;
  return 1;
} catch (const std::bad_alloc&) {
  return 0;
}

int GetFileVersion(const char* path, uint32_t* fileVersionMS, uint32_t* productVersionMS) {
  return GetFileVersionFull(path, fileVersionMS, nullptr, productVersionMS, nullptr);
}

// --- Small utilities ---

int HexDigitValue(int c) { return platform::HexDigit(c); }

void* FillRandom(void* buffer, unsigned int length) {
  if (!buffer) return buffer;
  std::srand(static_cast<unsigned>(GetUnixTime()));
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  for (unsigned int i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(std::rand());
  return buffer;
}
