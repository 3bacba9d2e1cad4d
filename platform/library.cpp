// Shared libraries by path through dlopen, with relative paths anchored at the program's folder.
#include "platform/library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "platform/lasterror.h"
#include "platform/module_path.h"

namespace platform {

namespace {

constexpr uint32_t kErrorProcNotFound = 127;
constexpr size_t kMaxPath = 4096;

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
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) SetLastError(kErrorModNotFound);
  return handle;
}

void* LibrarySymbol(void* handle, const char* symbol) {
  void* address = handle && symbol ? ::dlsym(handle, symbol) : nullptr;
  if (!address) SetLastError(kErrorProcNotFound);
  return address;
}

void FreeLibraryHandle(void* handle) {
  if (handle) ::dlclose(handle);
}

}  // namespace platform
