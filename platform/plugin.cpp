// Plug-in libraries loaded by absolute path after a check of who may have written them.

#include "platform/plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/lasterror.h"

namespace platform {

namespace {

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

void* LoadTrustedLibrary(const char* path) {
  if (!path || path[0] != '/') {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::string file(path);
  std::string folder = file.substr(0, file.find_last_of('/'));
  if (folder.empty()) folder = "/";
  if (!Trusted(file, false) || !Trusted(folder, true)) return nullptr;
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) SetLastError(kErrorBadExeFormat);
  return handle;
}

void* LibrarySymbol(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

}  // namespace platform
