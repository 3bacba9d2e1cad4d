// Shared libraries by path through dlopen, with relative paths anchored at the program's folder,
// and plug-ins loaded only from files and folders that no other account can change.
#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/fd.h"
#include "platform/lasterror.h"
#include "platform/module_path.h"

namespace platform {

namespace {

constexpr uint32_t kErrorProcNotFound = 127;
constexpr size_t kMaxPath = 4096;
constexpr uint32_t kErrorBadExeFormat = 193;

// Root and the running account are the only accounts whose entries may lead to code we run.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A file or folder that no account but root and ours could have put there or could change:
// owned by one of them and writable for nobody else (the owner's group may write, as an
// installation's group folder needs). A folder others may write passes only when it is sticky:
// then an entry in it can be renamed or removed only by its owner, and every entry below one on
// the walk is root's or ours itself.
bool TrustedEntry(const struct stat& st) {
  if (!TrustedOwner(st.st_uid)) return false;
  if (!(st.st_mode & S_IWOTH)) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

// Every folder of file (a path without links) from its own up to '/'. Read without following a
// link: after the path was resolved, a link in its place means someone swapped it.
bool TrustedFolders(const std::string& file) {
  std::string folder = file;
  do {
    folder.erase(std::max<size_t>(1, folder.rfind('/')));
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) {
      SetLastErrorFromErrnoForPath(errno, folder.c_str());
      return false;
    }
    if (!S_ISDIR(st.st_mode) || !TrustedEntry(st)) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
  } while (folder != "/");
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
  // What the checks judge is the file every link leads to, in the folders it really lies in.
  char resolved[PATH_MAX];
  if (!::realpath(path, resolved)) {
    SetLastErrorFromErrnoForPath(errno, path);
    return nullptr;
  }
  // Only a regular file is opened: a FIFO would block, a device would be read.
  struct stat named;
  if (::lstat(resolved, &named) != 0) {
    SetLastErrorFromErrnoForPath(errno, resolved);
    return nullptr;
  }
  if (!S_ISREG(named.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  // The file is opened once, and what the loader maps is this descriptor: a file put at the
  // path after the checks is never the one loaded.
  UniqueFd fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    SetLastErrorFromErrnoForPath(errno, resolved);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino || !TrustedEntry(st)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  if (!TrustedFolders(resolved)) return nullptr;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(kErrorBadExeFormat);
    return nullptr;
  }
  // The loader knows the library by the name it was given and hands out a loaded library for a
  // later load of the same name: were the number closed and reused, a later trusted load through
  // it would get this library in place of its own. Kept open, the number names this file for
  // good (and the library's module path stays readable through it). A file loaded before (the
  // loader knows it by its device and inode) keeps its earlier name, and this number is free.
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && self == map->l_name)
    fd.release();
  return handle;
}

void FreeLibraryHandle(void* handle) {
  if (handle) ::dlclose(handle);
}

}  // namespace platform
