// File operations the way the system's file functions behave where plain POSIX calls differ: a
// move that never replaces its target, the last-write time of a file nobody is writing, and the
// whole-file locks that tell writers apart from readers.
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

// Takes an open-file-description lock (type F_RDLCK or F_WRLCK) of the whole file open at fd:
// tries at once, then after pauses of 10, 20, ... 100, 100 ... ms until timeoutMs have passed (0:
// one try); kLockWaitForever waits in the kernel's queue until the lock is free. A read lock
// conflicts only with write locks, and a write lock needs fd open for writing, so only an account
// that may write a file can hold up a read lock on it. Returns 0, or ETIMEDOUT when another
// holder kept it that long, else the system's errno.
inline constexpr unsigned kLockWaitForever = ~0u;
int LockWholeFile(int fd, short type, unsigned timeoutMs);

// Marks the file open for writing at fd as being written by holding a write lock on it (until
// the last descriptor of this open file is closed); the writers of fax files do this, so that
// only a writer can make a file look unfinished. False with errno when the lock cannot be had.
bool HoldWriterLock(int fd);

// The last-write time of the regular file path, which is opened for reading and checked for a
// writer's lock (HoldWriterLock) for the moment of the query, the way an exclusive open fails
// while another process still writes the file. Locks that a reader can take (flock, read locks)
// do not count. Returns 1 and fills *out; 0 with the last error set: 32 (sharing violation) while
// a writer holds its lock, the open's error otherwise, 5 for a folder.
int GetExclusiveWriteTime(const char* path, FileTime* out);

// The same open and check, the file kept: the regular file path open for reading, no writer
// holding its lock, with its status in *st; none, with the last error set as above, otherwise.
UniqueFd OpenExclusive(const char* path, struct stat* st);

}  // namespace platform
