// Replacing a file as a whole. The new content goes to an unpublished file beside the target and
// replaces the target by rename only when every write and the close succeeded, so a failure never
// leaves a partial file or destroys the old one, and a reader never sees half a file.
//
// The rules every writer on this class gets:
// - Destination. An existing destination must be a regular file that the caller may write, judged
//   by lstat (never through a link at the last component) and faccessat with AT_EACCESS (effective
//   ids, ACLs, immutable files and read-only mounts included); it is never opened for that, so a
//   device, FIFO or socket is never reached. A folder, device, FIFO, socket or a file the caller
//   may not write fails Open with nothing changed (errno EISDIR, EINVAL for other special files,
//   EACCES/EPERM/EROFS as the kernel says). Commit judges the destination again by the same
//   rule, so one that appeared or changed meanwhile is refused as well.
// - Mode and group. The new file takes the old file's permission bits without setuid, setgid and
//   sticky, taken with lstat of the old file itself (never through a link); it keeps the old group
//   where the caller may set it (fchown with the owner left alone; EPERM leaves the caller's
//   group, or a setgid folder's); until both are set the new file is the owner's alone (0600), so
//   nobody opens a named hidden file early. A new destination gets FileCreateMode (security.h).
// - Links, by kind of file:
//   kOutput (a request's output: voice files, fax pages): a symbolic link at the last component
//     is replaced by the new file, never written through; links in the folders above are
//     followed as usual.
//   kConfigStore (a profile, a registry store): a link is followed (also a chain, up to 40) to the
//     file it names, which must then pass the destination rule; a dangling link creates the file
//     it names. When the file's folder cannot be written but the file can, the file is rewritten
//     in place at Commit: the content is held in memory until then, the file is grown to its new
//     size before the first byte changes (so a full disk fails before anything is overwritten),
//     written and cut to length. That is not atomic for readers: the caller must hold the store's
//     lock, as the ini engine does.
// - Unpublished file. Where the file system has unnamed files (O_TMPFILE: ext4, xfs, btrfs,
//   tmpfs), the content is written to one; Commit links it to the destination's name when that is
//   free, else to a hidden sibling that is renamed over the destination at once. A process killed
//   before Commit leaves nothing behind; only a kill between that link and the rename (a few
//   system calls) can leave the hidden name. Elsewhere the hidden sibling ".<name>.<12 hex>" is
//   created at Open (exclusively, never following a link); SIGTERM, SIGHUP or SIGINT remove it as
//   they end the process (RemovalOnSignal of tempfile.h), a SIGKILL leaves it behind.
// - A failure is remembered: every later Write fails, Commit fails and removes the unpublished
//   file. error() holds the errno of the first failure.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "platform/fd.h"
#include "platform/tempfile.h"

namespace platform {

// Follows the symbolic links of path (a chain of up to 40) to the first entry that is none or does
// not exist, as a configuration store's Open does. False with errno when a link cannot be read.
bool ResolveConfigStoreLinks(std::string* path);

class AtomicFile {
 public:
  // The two link rules above.
  enum Kind { kOutput, kConfigStore };

  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // discards the new content unless Commit succeeded

  // Checks the destination by the rules above and creates the unpublished file beside it. False
  // (errno set, nothing created or changed) when the destination is refused or the file cannot be
  // created. A second Open discards what the first one began.
  bool Open(const char* target, Kind kind = kOutput);

  // Appends bytes at the unpublished file's position (buffered); false once anything failed.
  bool Write(const void* data, size_t len);

  // Appends the whole content of the file open at fd, from offset 0 to its end (read with
  // ReadAt, so fd's position stays); false when reading or writing failed.
  bool WriteFrom(int fd);

  // The unpublished file's descriptor, open for reading and writing, with the buffered bytes
  // written first: for libraries that write through a descriptor (libtiff on a dup of it, which
  // TIFFClose may close) or read back what was written. The caller may seek; Write goes on at the
  // descriptor's position. -1 when nothing is open or the file is rewritten in place (a
  // configuration store whose folder is not writable: its content is held in memory).
  // The descriptor stays owned by this object.
  int Descriptor();

  // Flushes, closes and publishes onto the target. Returns false (and removes the unpublished
  // file) when anything failed on the way. With durable, the content is synced to disk before
  // the rename and the folder after it, so that not even a system crash leaves an empty or
  // partial target.
  bool Commit(bool durable = false);

  // Removes the unpublished file; the target stays as it was.
  void Discard();

  bool ok() const { return open_ && error_ == 0; }
  // The errno of the first failure, 0 while none.
  int error() const { return error_; }
  // The path that Commit replaces: the target as given, or for a configuration store the file
  // its links lead to.
  const std::string& target() const { return target_; }
  // True when Commit rewrites the target in place (see kConfigStore).
  bool in_place() const { return inPlace_; }

 private:
  bool Fail(int err);
  bool FlushBuffer();
  bool CreateUnpublished(const std::string& dir, mode_t mode);
  bool Publish(bool durable);
  bool RewriteInPlace(bool durable);

  UniqueFd fd_;        // the unpublished file (the target itself when rewritten in place)
  bool open_ = false;
  bool inPlace_ = false;
  bool unnamed_ = false;  // fd_ is an O_TMPFILE file; temp_ is empty until Commit links it
  int error_ = 0;
  std::string target_;
  std::string temp_;   // the hidden sibling's name, when there is one
  RemovalOnSignal removal_;  // armed with temp_ while a named hidden sibling holds the content
  std::string buffer_;
};

}  // namespace platform
