// A log file that every process of a program appends to while one of them may move it away to
// archive it; and the process's standard streams as the log sees them.
//
// Writers append each line with one write(2) on an O_APPEND descriptor, so lines of concurrent
// processes never interleave. The log's lock (LogLock: a lock file beside the log, which only the
// accounts that may write the log can open) orders writers and the archiver: writers share it from
// before they open the log until they close it, and the archiver takes it alone only to rename the
// log into a private folder, and again to put it back. So no writer holds the old file once it has
// moved, and none writes into it while it is packed; later writers make a new file at the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"
#include "platform/security.h"

namespace platform {

// How long a log's lock is waited for. Only writers of the log take it, each for a line or a batch
// and the archiver for a rename, so a wait this long means a writer that has stopped. It is longer
// than the text log's own lock waits (30 s, base/log.cpp), so that a line stuck behind the file
// shows first as that lock's timeout warnings in the log.
inline constexpr uint32_t kLogLockWaitMs = 60000;

// The lock of the log at path: an flock on "<path>.lock". flock needs only read access, so a lock
// on the log itself could be held by any account that may read it (logs are 0644) and stall every
// writer; the lock file instead grants read and write to exactly the classes (owner, group,
// others) that may write the log, and is made with the log's owner and group when the log exists
// (else with the mode the log will be made with: 0644 gives 0600, 0664 in a setgid group folder
// gives 0660). It is opened without following a link at its name and only when it is a regular
// file. Released at scope end.
class LogLock {
 public:
  // Takes the lock shared or exclusive, waiting at most kLogLockWaitMs. False with the last error
  // set: the lock file's open failed (its error; 5 for anything but a regular file), or the lock
  // stayed taken (33).
  bool Take(const char* path, bool exclusive);
  void Release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// One open of the shared log file for a line or a batch of lines.
class SharedAppendFile {
 public:
  SharedAppendFile() = default;
  SharedAppendFile(const SharedAppendFile&) = delete;
  SharedAppendFile& operator=(const SharedAppendFile&) = delete;

  // Takes the log's lock shared, then opens path for appending, creating it (mode FileCreateMode,
  // platform/security.h; inherited by child processes only when attrs asks for it). A symbolic link at
  // path is not followed: it fails like a file that cannot be written (last error 1921). Only a
  // regular file is appended to: a FIFO, socket, device or folder at path fails at once, never
  // waiting for a reader (last error 5). False with the last error set (LogLock::Take's when the
  // lock could not be taken).
  bool Open(const char* path, const SecurityAttributes* attrs);

  // Appends len bytes with one write. False with the last error set (112 for a short write).
  bool Append(const char* data, size_t len);

  // Closes, then releases the lock; also at scope end.
  void Close() {
    fd_.reset();
    lock_.Release();
  }

 private:
  LogLock lock_;  // declared first: the file closes before the lock goes
  UniqueFd fd_;
};

// Creates path exclusively as an empty file (mode FileCreateMode), so that of
// several processes claiming the same name exactly one succeeds. 1; 0 with the last error set
// (183 when the name exists).
int ClaimNewFile(const char* path);

// The file moved aside by MoveAsideForArchive: a private folder in the file's folder holding the
// file under its own name. No writer holds it or opens it any more.
struct MovedAside {
  std::string folder;  // the private folder, without a trailing '/'
  std::string file;    // folder + "/" + the file's name
};

// Takes the log's lock exclusively (so every writer that had the file has closed it), then renames
// the file at path into a new private folder in the same folder and lets the lock go. False with
// the last error set (2 when there is no file to move, 32 when another archiver moved it first,
// LogLock::Take's error when the lock stayed taken); nothing is left behind then but the lock file.
bool MoveAsideForArchive(const char* path, MovedAside* moved);

// Puts a moved file back at path. When writers have created a new file at path meanwhile, its
// lines are appended behind the moved file's under the log's exclusive lock, and the moved file
// then replaces it, so no line is lost. Removes the private folder. False with the last error set
// when the file could not be put back (it then stays in the private folder).
bool RestoreMovedAside(MovedAside& moved, const char* path);

// Deletes the moved file and its private folder.
void DiscardMovedAside(MovedAside& moved);

// The present folder, kept open; going back to it works even when it has been renamed, and also
// when it may be searched but not read.
class SavedCurrentFolder {
 public:
  SavedCurrentFolder();
  ~SavedCurrentFolder();  // makes the saved folder current again

  // False when the present folder could not be kept: the caller must not leave it then.
  bool saved() const { return static_cast<bool>(folder_); }
  SavedCurrentFolder(const SavedCurrentFolder&) = delete;
  SavedCurrentFolder& operator=(const SavedCurrentFolder&) = delete;

 private:
  UniqueFd folder_;
};

// Makes folder the current folder of the process. 1; 0 with the last error set.
int ChangeCurrentFolder(const char* folder);

// path made absolute against the current folder (nothing resolved); path itself when absolute.
std::string AbsolutePath(const char* path);

// True when the process has a standard output (descriptor 1 is open).
bool HasStandardOutput();

// Writes len bytes to standard error, going on after short writes; failures are ignored.
void WriteStandardError(const char* data, size_t len);

}  // namespace platform
