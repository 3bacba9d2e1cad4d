// Files and folders: existence, size, whole-file reads and writes, temporary files with the
// system's own names, the program's folder and name, the product folder, version words, system
// error texts and a few small utilities.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/file_time.h"

// --- Files ---

// 1 when the file system has an entry of that name (a folder or a link counts); 0 otherwise and
// for NULL.
int FileExists(const char* path);

// The size in bytes of the regular file path; 0 when it cannot be opened or is no regular file
// (a folder is refused).
int64_t FileSizeOf(const char* path);

// A new buffer (release with free) of size + 1 bytes holding the whole regular file and a
// terminator behind it; NULL when the file cannot be opened, is no regular file, does not fit
// into an int, or fewer bytes than its size arrive. When sizeOut is given it receives the size as
// soon as it is known (-1 for a file of 2 GiB or more) and keeps it when a later step fails.
char* ReadWholeFile(const char* path, int* sizeOut);

// Replaces path (created when missing) with length bytes of data through platform::AtomicFile as
// a configuration store: a link is followed to the file it names; the new content is written
// beside it and renamed into place, so a failed write leaves the old content (only when the
// file's folder cannot be written but the file can is the file rewritten in place, after its room
// was claimed). The new file keeps the old one's permission bits (without setuid, setgid, sticky)
// and its group where the caller may set it. 1 only when every byte was written and the file
// closed without error; length 0 leaves an empty file and gives 1; 0 otherwise, also when path
// names something else than a regular file (a folder, device, pipe or socket stays as it is) or
// a file that the caller may not write.
int WriteWholeFile(const char* path, const void* data, int length);

// Creates a new, empty file in the temporary folder named "<temp folder>/zarn<thread id><counter>
// .<extension>" (each number 8 lower-case hex digits; extension "tmp" for NULL, one leading dot
// skipped) and returns it open for binary writing; the caller writes, closes and deletes it.
// Existing names are skipped (the counter goes on), never opened. nameOut (when not NULL) gets the
// name cut to nameSize. NULL when the free name cannot be created, or when the full name would not
// fit into 260 characters (nothing is created then).
std::FILE* CreateTempFile(char* nameOut, int nameSize, const char* extension);

// Moves path to the same name with its extension replaced (PathSetExtension). Never replaces an
// existing file. Non-zero on success; 0 when the move fails, the target exists or the new name
// would not fit into 260 characters.
int RenameFileExtension(const char* path, const char* extension);

// The last-write time of path in seconds since 1970, shifted by the present local offset
// (low 32 bits); 0 when the file cannot be opened or another process holds a lock on it (it is
// still being written), and for times before 1970.
uint32_t GetFileWriteTimeLocal(const char* path);

// Seconds since 1970 of a file time (100 ns ticks since 1601), without any time-zone step;
// 0 for NULL and for times before 1970.
uint64_t FileTimeToUnixTime(const platform::FileTime* time);

// Waits until *flag is non-zero (waitForSet non-zero) or zero (waitForSet 0), testing every
// 10 ms; the flag is read atomically at every test. 1 when the condition holds (at once or within
// timeoutMs), 0 when the time ran out (at once for timeoutMs 0).
int WaitForFlag(volatile int* flag, int waitForSet, unsigned int timeoutMs);

// --- Folders and module names ---

// The folder of the module's full file name (module: a dlopen handle, NULL for the program), with
// its trailing '/'. 0 when the name cannot be had, holds no separator or does not fit into size
// characters; buffer then holds an empty text (when size > 0).
int GetModuleFolder(void* module, char* buffer, int size);

// The module's file name without its folder, cut to size. 0 when the name cannot be had, is
// longer than 259 characters or holds no separator.
int GetModuleName(void* module, char* buffer, int size);

// When path begins with the program's folder (its '/' included; compared case-sensitively, as
// Linux file names are), the pointer behind that folder; otherwise path itself. The folder is
// taken at the first call.
char* StripModuleFolder(const char* path);

// The product folder "<application data folder>/KALDERO/", created when missing, into buffer
// (cut to size). mode is a LogMode: LOG_USER_APPDATA (2) the user's application data folder, any
// other value the common one, 0 the text log's current mode. 0 for NULL buffer or size 0, when the
// folder cannot be had or made, or exists as something else than a folder.
int GetAppDataFolder(char* buffer, int size, int mode);

// --- System texts ---

// The system's English text for code, trimmed, into buffer (cut to size); an empty text when the
// system has none. Returns buffer; NULL for a NULL buffer.
char* GetSystemErrorText(unsigned int code, char* buffer, int size);

// Logs "<label> <code> <text>": the code in decimal up to 0x80000000, above it as 8 lower-case
// hex digits.
void LogSystemError(const char* label, unsigned int code);

// --- Version information ---

// The most significant file and product version words of the file's version note (major << 16 |
// minor); each out-pointer may be NULL. 1 when found; 0 (out-pointers unchanged) otherwise.
int GetFileVersion(const char* path, uint32_t* fileVersionMS, uint32_t* productVersionMS);

// The same with all four words (the least significant ones hold build << 16 | revision).
int GetFileVersionFull(const char* path, uint32_t* fileVersionMS, uint32_t* fileVersionLS,
                       uint32_t* productVersionMS, uint32_t* productVersionLS);

// --- Small utilities ---

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', -1 for every other value.
int HexDigitValue(int c);

// Seeds the C library's generator with the present second, then fills length bytes with the low
// 8 bits of its next values; two calls within the same second fill the same bytes. Not for keys.
// Returns buffer.
void* FillRandom(void* buffer, unsigned int length);
