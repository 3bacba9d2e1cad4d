// Security attributes as creation flags, and the access check against the effective ids.
#include "platform/security.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lasterror.h"

namespace platform {
namespace {

struct AccessRight {
  uint32_t rights;
  int mode;
};

constexpr AccessRight kAccessRights[] = {
    {kAccessGenericRead | kAccessFileReadData, R_OK},
    {kAccessGenericWrite | kAccessFileWriteData | kAccessFileAppendData, W_OK},
    {kAccessGenericExecute | kAccessFileExecute, X_OK},
    // Full access on a data file means reading and writing it; asking for the execute bit too
    // would refuse every ordinary file.
    {kAccessGenericAll, R_OK | W_OK},
};

// Whether the folder that holds path (a folder's path may end with '/') is a setgid folder.
bool InGroupFolder(const char* path) noexcept try {
  if (!path) return false;
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : folder.substr(0, slash == 0 ? 1 : slash);
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID);
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace

mode_t FileCreateMode(const char* path) {
  return kFileCreateMode | (InGroupFolder(path) ? S_IWGRP : 0);
}

mode_t FolderCreateMode(const char* path) {
  return kFolderCreateMode | (InGroupFolder(path) ? S_IWGRP : 0);
}

int HandleFlagsFor(const SecurityAttributes* attrs) {
  return (attrs && attrs->inheritHandle) ? 0 : O_CLOEXEC;
}

int CheckAccess(const char* path, uint32_t desiredAccess) {
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  int mode = 0;
  for (const AccessRight& r : kAccessRights) {
    if (desiredAccess & r.rights) mode |= r.mode;
  }
  if (::faccessat(AT_FDCWD, path, mode == 0 ? F_OK : mode, AT_EACCESS) != 0) {
    SetLastErrorFromErrnoForPath(errno, path);
    return 0;
  }
  return 1;
}

}  // namespace platform
