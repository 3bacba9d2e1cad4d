// The profile file "zarn.kdp": found once per process, read and changed by section and key, with
// typed readers and writers. Section NULL stands for "main" everywhere, in messages too.
//
// Readers take no default: a missing file, section or key reads as an empty text, 0 or no. A
// plain read (text, path, yes/no, number) adds a missing key to the profile with an empty value;
// an existing value is never rewritten by a read. A profile beyond the ini engine's size ceiling
// is not read (every value reads as empty) and each read says so in the log:
// "error: config: <file> is larger than <ceiling> bytes and is not read". When memory runs out, a
// reader gives an empty text or 0 and a writer 0; no exception leaves this module. Every change is one locked read-modify-write
// that replaces the file as a whole (platform/ini.h), so concurrent processes never lose each
// other's update. Setters refuse (result 0) keys and values that would add lines or sections.
#pragma once

#include <cstdint>

// The default file name of the profile.
inline constexpr char kProfileFileName[] = "zarn.kdp";

// A protected text as stored: before encryption the text (at most 31 characters), its
// terminator, and zero padding up to 32 bytes; the whole block is encrypted.
struct ProtectedProfileValue {
  uint8_t bytes[32];
};

// --- Locating ---

// Finds the profile once per process: name (NULL: "zarn.kdp") beside the program, one and two
// folders above it, in the common product folder, else in the temporary folder for fixed names
// (taken whether it exists or not; never a $TMPDIR that group or others may write, see
// platform::FixedNameTemporaryFolder). Once the path is set, later calls change nothing. Always 1.
int ProfileLocate(const char* name);

// The process-wide profile path (located first when needed); a static text.
const char* ProfileGetPath();

// Appends name (NULL: "zarn.kdp") to the text in buffer (StrCatBounded); returns its result.
int ProfileAppendFileName(char* buffer, int size, const char* name);

// --- Readers ---

// The text value, cut to size. Returns buffer.
char* ProfileGetString(const char* section, const char* key, char* buffer, int size);

// A path value: an absolute one unchanged; a relative one joined to [main] "basedir" as they
// stand (basedir ends with '/'), or, with basedir empty, made absolute against the current
// folder; every '\' of a resolved relative path becomes '/'. An empty value, a stored value of 260
// characters or more (its 259-character buffer would cut it), or a result that does not fit into
// size, gives an empty text. Returns buffer.
char* ProfileGetFilePath(const char* section, const char* key, char* buffer, int size);

// 1 for "yes", 0 for "no" and empty (any case); anything else gives 0 and logs
// "error: config: <section>.<key> is not 'yes', 'no' or empty".
int ProfileGetBool(const char* section, const char* key);

// The decimal leading part of the value (clamped to the int range). 0 for a value that does not
// start with a number; a value other than "" and "0" that gives 0 logs
// "error: config: <section>.<key> is not a number".
int ProfileGetInt(const char* section, const char* key);

// The same as unsigned 64 bits: a minus sign negates modulo 2^64, too large gives the largest.
uint64_t ProfileGetInt64(const char* section, const char* key);

// size bytes of a binary block; non-zero only when the key holds a block of exactly size bytes
// with a correct checksum. Not written back.
int ProfileGetStruct(const char* section, const char* key, void* data, int size);

// A protected text, cut to size. A value found in plain form is returned as it is and stored
// again in protected form when it fits (31 characters at most); a missing key is added empty.
// Returns buffer.
char* ProfileGetProtected(const char* section, const char* key, char* buffer, int size);

// --- Writers: non-zero when the profile was written ---

// The value unchanged; NULL removes the key.
int ProfileSetString(const char* section, const char* key, const char* value);

// The path, with the program's folder stripped from its front while "basedir" is not empty.
int ProfileSetFilePath(const char* section, const char* key, const char* path);

// "yes" for non-zero, else "no".
int ProfileSetBool(const char* section, const char* key, int value);

// "%d" and "%llu".
int ProfileSetInt(const char* section, const char* key, int value);
int ProfileSetInt64(const char* section, const char* key, uint64_t value);

// size bytes as a binary block (hex digits and a checksum).
int ProfileSetStruct(const char* section, const char* key, const void* data, int size);

// The first 31 characters of value, encrypted; an empty text stores an empty plain value.
int ProfileSetProtected(const char* section, const char* key, const char* value);

// --- Maintenance and another file ---

// Removes every key of the section whose value is empty (an empty key is only removed while it
// is still empty).
void ProfileRemoveEmptyKeys(const char* section);

// [main] "name" of the ini file `file` (at most 127 characters, empty when missing), which is
// added empty when missing (the file created when needed). Returns a static buffer that the next
// call overwrites.
const char* ProfileReadName(const char* file);
