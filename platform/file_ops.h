// File operations the way the system's file functions behave where plain POSIX calls differ: a
// move that never replaces its target, the last-write time of a file nobody is writing, and a
// file's identity for change checks.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "platform/fd.h"
#include "platform/file_time.h"

namespace platform {

// Moves from to to, failing when to exists (whatever it is), as MoveFile does. Within one file
// system only. Returns 1; 0 with the last error set (183 when to exists, 2/3 when from or the
// target folder is missing, 87 for NULL, 17 across file systems).
int MoveFileNoReplace(const char* from, const char* to);

// The last-write time of the regular file path, which is opened for reading and locked with a
// non-blocking exclusive flock for the moment of the query, the way an exclusive open fails while
// another process still writes the file (writers hold a flock on it). Returns 1 and fills *out;
// 0 with the last error set: 32 (sharing violation) while another process holds a flock on it,
// the open's error otherwise, 5 for a folder.
int GetExclusiveWriteTime(const char* path, FileTime* out);

// The same open and lock, kept: the regular file path open for reading under a non-blocking
// exclusive flock (held while the descriptor lives), with its status in *st; none, with the last
// error set as above, otherwise.
UniqueFd OpenExclusive(const char* path, struct stat* st);

}  // namespace platform
