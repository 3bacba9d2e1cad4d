// Named mutexes shared by the processes of one user session, as lock files: a process that
// creates or opens the mutex holds a shared flock on "<name>.lock" for as long as it keeps the
// returned descriptor (for the system's uses: until it ends), and the mutex exists while anyone
// holds one, that is, while a non-blocking exclusive flock on the file fails.
//
// The files lie in $XDG_RUNTIME_DIR/KALDERO/ (made 0700) when $XDG_RUNTIME_DIR names a folder
// by an absolute path, else in the temporary folder for fixed names (FixedNameTemporaryFolder,
// platform/folders.h: never a $TMPDIR that others may write). They
// are never removed: a lock file without holders is simply a mutex that does not exist. A lock
// file that is not a regular file owned by the effective user is refused (EACCES).
//
// Names: 1 to 200 characters without '/', not "." or ".."; others fail with EINVAL.
#pragma once

#include "platform/fd.h"

namespace platform {

// Creates the mutex, or joins it when it exists, and holds it through the returned descriptor.
// Invalid descriptor (errno set) on failure.
UniqueFd NamedMutexCreate(const char* name);

// Opens the mutex only when it exists at this moment, and then holds it too (as an opened handle
// keeps a mutex alive). Invalid descriptor with errno ENOENT when it does not exist, another errno
// on failure.
UniqueFd NamedMutexOpen(const char* name);

}  // namespace platform
