// Replacing a file as a whole: the new content goes to a hidden name beside the target and is
// renamed over it only when every write and the close succeeded, so a failure never leaves a
// partial file or destroys the old one, and a reader never sees half a file.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // discards the new content unless Commit succeeded

  // Creates the hidden file beside target (never following or reusing an existing name). A new
  // file gets mode 0666 less the umask; an existing target's mode is kept.
  bool Open(const char* target);

  // Appends bytes; a failure is remembered and makes Commit fail.
  bool Write(const void* data, size_t len);

  // Flushes, closes and renames onto the target. Returns false (and removes the hidden file) when
  // anything failed on the way. With durable, the content is synced to disk before the rename and
  // the folder after it, so that not even a system crash leaves an empty or partial target.
  bool Commit(bool durable = false);

  // Removes the hidden file; the target stays as it was.
  void Discard();

  bool ok() const { return fd_ >= 0 && !failed_; }

 private:
  bool FlushBuffer();

  int fd_ = -1;
  bool failed_ = false;
  std::string target_;
  std::string temp_;
  std::string buffer_;
};

}  // namespace platform
