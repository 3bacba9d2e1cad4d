// Temporary files that only their creator can have opened: every name is created exclusively, so
// an existing entry (a file, a planted link, a folder) is skipped and never opened. And what is
// done for the files that a process ends without removing: a terminating signal removes them,
// and a later process sweeps those that a kill or a crash left.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

namespace platform {

// Creates the file path for writing with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600. Returns the
// open descriptor (close-on-exec), which the caller closes; -1 with the last error set: 183 when an
// entry of that name exists (whatever it is), 3 when its folder is missing, 87 for NULL.
int CreateExclusiveFile(const char* path);

// CreateExclusiveFile as a stream open for binary writing, which the caller closes; NULL with the
// last error set.
std::FILE* CreateExclusiveStream(const char* path);

// The system's unique-name function: the name "<folder>/<prefix><hex>.tmp" (a '/' is added behind
// folder unless it ends with one; at most the first 3 characters of prefix; hex is unique in 4
// upper-case hexadecimal digits).
// - unique 0: picks the number itself, starting at a random value and going on past every name
//   that exists, and creates the file empty (CreateExclusiveFile); the file stays for the caller
//   to use and delete.
// - unique not 0: only builds the name from its low 16 bits; nothing is created or tested.
// Writes the name into nameOut (size characters with the terminator) and returns the number used
// (unique itself when it was given);
// 0 with the last error set when the name does not fit (206, nothing created), the file cannot be
// created (the error of CreateExclusiveFile), all 65535 names are taken (80), or folder, prefix
// or nameOut is NULL (87).
uint32_t MakeTempFileUnique(const char* folder, const char* prefix, uint32_t unique, char* nameOut,
                            uint32_t size);

// A temporary file whose name cannot run out: "<folder>/<prefix><16 hex digits>.tmp" (a '/' is
// added behind folder unless it ends with one; the whole prefix; the digits are 64 random bits,
// drawn anew for every name that exists), created empty with CreateExclusiveFile, so a folder
// filled with planted names never makes it fail. The file stays for the caller to use and delete.
// With heldFd, the file also stays open, under an exclusive flock, and *heldFd receives the
// descriptor, which the caller closes when the file is done with: RemoveAbandonedTempFiles passes a
// held file by.
// Writes the name into nameOut (size characters with the terminator) and returns 1; 0 with the
// last error set when the name does not fit (206, nothing created), the file cannot be created
// (the error of CreateExclusiveFile), or folder, prefix or nameOut is NULL (87).
int MakeTempFileRandom(const char* folder, const char* prefix, char* nameOut, uint32_t size,
                       int* heldFd = nullptr);

// Removes what processes that were killed or crashed left of the files MakeTempFileRandom makes in
// folder with prefix: the regular files named exactly "<prefix><16 upper-case hexadecimal
// digits>.tmp" that belong to the effective user, were last written more than minAgeSeconds ago
// and are not held (no process has an flock on them). Links, folders, other names and other
// accounts' files stay. Returns the number of files removed.
int RemoveAbandonedTempFiles(const char* folder, const char* prefix, int64_t minAgeSeconds);

// A file name that is removed when SIGTERM, SIGHUP or SIGINT end the process while it is armed.
// The first arming installs the handler for those of the three signals that are not ignored; it
// unlinks every armed name (copied beforehand: the handler only calls unlink) and ends the process
// by the same signal with its default action. Up to 16 names are armed at once in a process.
class RemovalOnSignal {
 public:
  RemovalOnSignal() = default;
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;
  ~RemovalOnSignal() { Disarm(); }

  // Arms path (replacing what this object armed before); false when path is empty, not shorter
  // than PATH_MAX, or every place is taken: the file is then left to the sweep.
  bool Arm(const char* path);
  // Nothing is removed on a signal any more. Call it once the file has gone or is published.
  void Disarm();

 private:
  int slot_ = -1;
};

// Holds SIGTERM, SIGHUP and SIGINT back in the calling thread while it lives (one that comes
// meanwhile is delivered at its end), so that none falls between creating a file and arming its
// removal.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;
  ~TerminationSignalsHeld();

 private:
  sigset_t previous_;
};

// The calling thread's id (the kernel's thread id), which temporary names carry so that two
// threads never try the same name.
uint32_t CurrentThreadId();

}  // namespace platform
