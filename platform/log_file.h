// A log file that every process of a program appends to while one of them may move it away to
// archive it; and the process's standard streams as the log sees them.
//
// Writers append each line with one write(2) on an O_APPEND descriptor, so lines of concurrent
// processes never interleave, and hold a shared flock on the file while they write; a writer
// writes only when, under that flock, the file still has a name. The archiver takes an exclusive
// flock on the file (so every writer that reached it has finished), renames it into a private
// folder and keeps the flock until it has deleted the packed file or put it back: a writer that
// opened the old file meanwhile then finds it deleted and opens the new file at the path.
#pragma once

#include <cstddef>
#include <string>

#include "platform/fd.h"
#include "platform/security.h"

namespace platform {

// One open of the shared log file for a line or a batch of lines.
class SharedAppendFile {
 public:
  SharedAppendFile() = default;
  SharedAppendFile(const SharedAppendFile&) = delete;
  SharedAppendFile& operator=(const SharedAppendFile&) = delete;

  // Opens path for appending, creating it (mode FileCreateMode, platform/security.h; inherited by child
  // processes only when attrs asks for it), and holds a shared flock on it. A symbolic link at
  // path is not followed: it fails like a file that cannot be written (last error 1921). Only a
  // regular file is appended to: a FIFO, socket, device or folder at path fails at once, never
  // waiting for a reader (last error 5). False with the last error set.
  bool Open(const char* path, const SecurityAttributes* attrs);

  // Appends len bytes with one write. False with the last error set (112 for a short write).
  bool Append(const char* data, size_t len);

  // Releases the flock and closes; also at scope end.
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Creates path exclusively as an empty file (mode FileCreateMode), so that of
// several processes claiming the same name exactly one succeeds. 1; 0 with the last error set
// (183 when the name exists).
int ClaimNewFile(const char* path);

// The file moved aside by MoveAsideForArchive: a private folder in the file's folder holding the
// file under its own name, and the exclusive flock that keeps writers out of it.
struct MovedAside {
  std::string folder;  // the private folder, without a trailing '/'
  std::string file;    // folder + "/" + the file's name
  UniqueFd lock;
};

// Waits until no writer holds the file at path, then renames it into a new private folder in
// the same folder. False with the last error set (2 when there is no file to move, 32 when another
// archiver moved it first); nothing is left behind then.
bool MoveAsideForArchive(const char* path, MovedAside* moved);

// Puts a moved file back at path and releases it. When writers have created a new file at path meanwhile, its
// lines are appended behind the moved file's, which then replaces it, so no line is lost. Removes
// the private folder. False with the last error set when the file could not be put back (it then
// stays in the private folder).
bool RestoreMovedAside(MovedAside& moved, const char* path);

// Deletes the moved file and its private folder, then releases it.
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
