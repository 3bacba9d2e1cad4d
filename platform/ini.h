// The ini (profile) file engine: sections in square brackets and key=value lines, read and
// changed the way the Windows private-profile functions do it, shared safely between processes.
//
// Reading: section and key names are compared with the letters A-Z folded (other bytes exactly)
// and with surrounding blanks (space, tab) ignored; a value is the text behind the first '=' with
// its surrounding blanks trimmed and one pair of matching surrounding quotes (" or ') removed.
// The first section of a name counts and, within it, the first line of a key; later duplicates
// are kept in the file but never read. Lines that are neither a section header nor a key (blank
// lines, comments starting with ';', garbage, lines holding a NUL byte, keys above the first
// section) are ignored by reads and kept byte for byte by writes. A line ends at LF, a CR before
// it belonging to the line end; a lone CR at the very end of the file is a line end too, never
// part of the last value. A UTF-8 byte order mark at the start of the file belongs to no line
// (a write keeps it). A call reads the file once and scans its bytes once, front to back, with
// no allocation per line; a change writes the new file in one pass.
//
// Changing: every change is one read-modify-write of the whole file, written as a configuration
// store (platform/atomic_file.h): the new content is written beside the file and renamed over it
// (the file's mode and group are kept, a symbolic link is followed and stays a link to the file it
// names), so concurrent changes of two processes never lose each other's update and a crash never
// leaves half a file. A file whose folder may not be written but which may be written itself is
// rewritten in place. The locks are those of platform/store_lock.h, so that no account that may
// only read the file can stall a read or a change: a change in a writable folder holds
// "<file>.lock" beside the file, one in place a write lock on the file (which a reader's read lock
// can hold up for at most kStoreLockWaitMs); a read holds a read lock, which only an in-place
// change holds up. A change needs write access to the file itself (a file whose mode forbids
// writing is left as it is, EACCES), not only to its folder. New lines use the line end of the
// file's first line (LF for a new file).
//
// Results: true/false; on false errno tells why (EINVAL for a refused name or value, ENOENT for a
// missing file, section or key, EFBIG for a file beyond kIniMaxFileSize, ENOMEM when memory ran
// out, ETIMEDOUT when another process held the file's lock longer than kStoreLockWaitMs, ENOLCK
// for a lock file that others could hold, else the system's errno). No exception leaves these
// functions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Files beyond this size are neither read nor rewritten, and no change makes a file larger.
constexpr size_t kIniMaxFileSize = 64u << 20;

enum class IniWrite {
  kReplace,        // set the value, adding the key (and section, and file) when missing
  kOnlyIfMissing,  // add the key with the value only when it is missing; an existing value stays
  kOnlyIfEquals,   // replace the value only while it (as read) still equals the expected text
};

enum class IniDelete {
  kAlways,       // remove the key
  kOnlyIfEmpty,  // remove the key only when its value (as read) is empty
};

// Reads the value of section/key into *value. True when the key is present (its value may be
// empty); false with ENOENT when the file, the section or the key is missing.
bool IniGetValue(const char* path, const char* section, const char* key, std::string* value);

// Lists the key names of a section in file order, each name once in its first spelling. False
// with ENOENT when the file or the section is missing (an existing empty section gives true).
bool IniGetKeys(const char* path, const char* section, std::vector<std::string>* keys);

// Sets section/key to value as given (stored as "key=value"): the key's first line is rewritten
// in place, a missing key is added after the last key of its section, a missing section at the end
// of the file, a missing file is created (FileCreateMode, security.h); a change that writes nothing
// or fails leaves no file where there was none. With kOnlyIfMissing an
// existing key is left as it is (true). With kOnlyIfEquals only an existing key whose value (as
// read) equals `expected` is changed; otherwise nothing is written (true), so a value that another
// process stored meanwhile is never overwritten. Refuses (EINVAL) a section with CR, LF or ']', a
// key with CR, LF or '=' or starting with '[' or ';', a value with CR or LF, and empty names.
bool IniSetValue(const char* path, const char* section, const char* key, const char* value,
                 IniWrite mode = IniWrite::kReplace, const char* expected = nullptr);

// Removes every line of section/key (with kOnlyIfEmpty: only when the value read is empty); the
// section header stays. A missing file, section or key counts as done (true) and creates nothing.
bool IniDeleteKey(const char* path, const char* section, const char* key,
                  IniDelete mode = IniDelete::kAlways);

// Binary blocks in the system's structure form: each byte as two upper-case hexadecimal digits,
// then the low byte of the sum of all bytes as two more. IniGetStruct fills data only when the
// value is exactly 2 * size + 2 hexadecimal digits (either case) with a matching checksum; else
// false (EINVAL for a value of the wrong form, ENOENT for a missing key).
bool IniGetStruct(const char* path, const char* section, const char* key, void* data, size_t size);
bool IniSetStruct(const char* path, const char* section, const char* key, const void* data,
                  size_t size);

// The value text IniSetStruct stores for a block.
std::string IniStructText(const void* data, size_t size);

}  // namespace platform
