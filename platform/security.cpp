// Security attributes as creation flags, and the access check against the effective ids.
#include "platform/security.h"

#include <cerrno>
#include <fcntl.h>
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

}  // namespace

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
