// Shared libraries by path through dlopen, with relative paths anchored at the program's folder.
#include "platform/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/lasterror.h"
#include "platform/module_path.h"

namespace platform {

namespace {

constexpr uint32_t kErrorProcNotFound = 127;
constexpr size_t kMaxPath = 4096;
constexpr uint32_t kErrorBadExeFormat = 193;

// The entry (following links, as the loader does) exists as kind and is not writable by others.
bool Trusted(const std::string& path, bool folder) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrnoForPath(errno, path.c_str());
    return false;
  }
  if ((folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || (st.st_mode & S_IWOTH)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}


}  // namespace

void* LoadLibraryPath(const char* name) {
  if (!name || !*name) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::string path = name;
  if (name[0] != '/' && std::strchr(name, '/')) {
    char exe[kMaxPath];
    const uint32_t n = ExecutablePath(exe, sizeof exe);
    if (n == 0 || n >= sizeof exe) return nullptr;  // its last error stands
    std::string folder(exe, n);
    folder.erase(folder.rfind('/') + 1);
    path = folder + name;
  }
  if (path.size() >= kMaxPath) {
    SetLastError(kErrorFilenameTooLong);
    return nullptr;
  }
  // The loader opens what it is given and reads it: a FIFO would block the process for good, a
  // device would be read as a library. Only a regular file can be one.
  struct stat st;
  if (path.find('/') != std::string::npos && ::stat(path.c_str(), &st) == 0 &&
      !S_ISREG(st.st_mode)) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) SetLastError(kErrorModNotFound);
  return handle;
}

void* LibrarySymbol(void* handle, const char* symbol) {
  void* address = handle && symbol ? ::dlsym(handle, symbol) : nullptr;
  if (!address) SetLastError(kErrorProcNotFound);
  return address;
}

void* LoadTrustedLibrary(const char* path) {
  if (!path || path[0] != '/') {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::string file(path);
  // The folder keeps at least its leading '/' (a plug-in in the root folder).
  const std::string folder = file.substr(0, std::max<size_t>(1, file.find_last_of('/')));
  if (!Trusted(file, false) || !Trusted(folder, true)) return nullptr;
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) SetLastError(kErrorBadExeFormat);
  return handle;
}

void FreeLibraryHandle(void* handle) {
  if (handle) ::dlclose(handle);
}

}  // namespace platform
