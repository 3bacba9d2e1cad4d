// The locks of the configuration stores (profile, registry store), taken so that an account that
// may only read a store can stall no program that uses it: flock and a lock on the store file
// itself need only read access, so neither may be what a change waits for.
//
// - A read holds an open-file-description (OFD) read lock on the store file while it reads. Only
//   a write lock conflicts with it, and a write lock needs a descriptor open for writing, so only
//   an account that may write the store can hold the read up.
// - A change in a folder the caller may write (the store is replaced whole) holds the lock file
//   "<store>.lock" beside the file its links lead to, locked for writing: the lock file grants
//   access only to the classes that may write the store (0644 gives 0600, 0664 gives 0660) and
//   its group is the store's, so no reader can open it. A missing one is made without following
//   a link. An existing one that grants any other class access, has another group, more than one
//   name, or an owner other than root, the caller, the store's owner or (in a group folder others
//   may not write) a member's, is refused (ENOLCK) instead of trusted or repaired: a reader may
//   hold it open already, and only an administrator can tell who should own it. The change also
//   holds a read lock on the store file, which keeps in-place writers out.
// - A change in a folder the caller may not write (the store is rewritten in place) holds a write
//   lock on the store file itself. A reader's read lock can hold that up, so the wait is bounded.
//
// The wait for the lock file is a wait for another writer, in the kernel's queue, as long as that
// writer takes. Every wait on the store file itself is bounded by kStoreLockWaitMs: it ends in
// ETIMEDOUT, which the caller logs.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/fd.h"

namespace platform {

// The longest a read or a change waits for another process's lock.
inline constexpr unsigned kStoreLockWaitMs = 5000;

// A store file's content, read under its locks, which are held while this object lives.
struct LockedStore {
  UniqueFd lockFile;  // the lock file beside the store, locked (whole-file replacement only)
  UniqueFd fd;        // the store file under its lock; none when the file is missing
  std::string text;   // its content
  bool created = false;  // the change made the (empty) store file
};

// The lock file's mode for a store of the given mode: read and write for each class that may
// write the store, nothing for the others.
mode_t StoreLockFileMode(mode_t storeMode);

// The folder of the file at path, as the *at and stat calls take it: "." for a bare name.
std::string FolderOfFile(const std::string& path);

// Whether an existing lock file (status lock) may serve the file it guards (status guarded; NULL
// when that file is missing yet) in a folder of status folder, for a lock file of the given mode:
// a regular file of one name granting no class more than mode, of the guarded file's group when
// it grants its group anything, owned by root, the caller, the guarded file's owner or, in a
// group folder others may not write, a member of the group. Anything else may be a reader's
// lever and is refused, never repaired.
bool LockFileTrusted(const struct stat& lock, const struct stat* guarded, mode_t mode,
                     const struct stat& folder);

// Reads the store file path (links followed) under a read lock. 0, or an errno value: ENOENT
// when it is missing, EFBIG when it is larger than maxSize, ETIMEDOUT when a writer held it
// longer than kStoreLockWaitMs, EISDIR for a folder, EINVAL for another special file.
int ReadLockedStore(const char* path, size_t maxSize, LockedStore* out);

// Locks the store file path (links followed) for a change as described above and reads it. A
// missing file is made empty with createMode (less the umask) when createMode is not 0, else
// ENOENT; out->created tells. The lock file's mode is set whatever the umask: one that a writer
// could not open would lock that writer out. 0, or an errno value as for ReadLockedStore, ENOLCK
// for a refused lock file, EACCES when the caller may not write the store.
int LockStoreForChange(const char* path, size_t maxSize, mode_t createMode, LockedStore* out);

}  // namespace platform
