// Zip archives of whole files, deflated at level 9: the text log moves an over-long log into one,
// and the diagnostic snapshot packs logs and settings with them. Nothing here extracts or logs.
// An entry costs the same whatever the archive already holds; entries whose sizes or offsets pass
// 32 bits get zip64 extra fields.
#pragma once

#include <cstddef>
#include <cstdint>

// One archive open for writing. ZipArchiveOpen makes it; the caller owns it until ZipArchiveClose.
struct ZipArchive;

// append 0: creates the archive at zipPath, replacing a file of that name; append non-zero: adds
// to the existing archive at zipPath (a missing file or one that is not an archive fails).
// Returns the handle, NULL on failure.
ZipArchive* ZipArchiveOpen(const char* zipPath, int append);

// Creates a new archive at zipPath (mode 0600), never replacing or following anything that has
// that name already. NULL on failure, with the last error set (183 when the name exists).
ZipArchive* ZipArchiveCreateNew(const char* zipPath);

// Stores the file at path whole as one entry named exactly path (relative or absolute, backslashes
// kept; for reading, a backslash separates folders). Returns 1 when stored whole, else 0:
// a missing file adds nothing; a file that cannot be opened (a folder, a special file, no right)
// leaves an empty entry; a read or write error leaves an entry with what was written before it.
int ZipArchiveAddFile(ZipArchive* archive, const char* path);

// Stores the regular file at path whole as one entry named entryName (kept as given). The file is
// opened without following a link at its last component; a missing file, a link, a folder or a
// special file adds nothing and gives 0. 1 when stored whole; a read or write error leaves an
// entry with what was written before it and gives 0.
int ZipArchiveAddFileAs(ZipArchive* archive, const char* path, const char* entryName);

// Stores size bytes of data as one entry named entryName, dated now. 1 when stored, else 0.
int ZipArchiveAddMemory(ZipArchive* archive, const char* entryName, const void* data, size_t size);

// Writes the central directory, with the zip64 end records when the entries' count (65535 or
// more), the directory's size or its place need them, and closes the file; frees the handle in
// every case. Returns 1
// when the archive was closed without error, else 0 (the archive cannot be trusted); NULL: 0.
int ZipArchiveClose(ZipArchive* archive);

// The last-write time of the file (or folder) at path in local time, as DOS date (high 16 bits)
// and DOS time (low 16 bits); a time before 1980 or after 2107 is clamped to the nearest DOS
// time. 0 when no file matches.
uint32_t GetFileDosDateTime(const char* path);

// 1 when a file of size bytes needs a zip64 entry: its size or its worst-case deflated size
// reaches the 32-bit limit of a plain entry. Else 0.
int ZipEntryNeedsZip64(uint64_t size);
