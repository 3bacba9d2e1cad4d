// Bounded strings and path names: the fixed caller buffers that every module fills go through
// these functions, which never write past the size they are given.
#pragma once

#include <cstddef>

// A wide text is made of 16-bit UTF-16 units ended by a zero unit.
using WChar = char16_t;

// Copies src into dst, at most size - 1 characters, and terminates dst. A size of 0 or less writes
// nothing. Returns the length of src, so a result of size or more tells that the copy was cut.
// dst and src must be valid.
int StrCopyBounded(char* dst, const char* src, int size);
int WStrCopyBounded(WChar* dst, const WChar* src, int size);

// Appends src to the text in dst (a buffer of size characters). When dst holds no terminator
// within size characters nothing is written. Returns the length the joined text would have
// (size + length of src when dst was full); a result of size or more tells that it was cut.
int StrCatBounded(char* dst, const char* src, int size);
int WStrCatBounded(WChar* dst, const WChar* src, int size);

// StrCatBounded(dst, src, size); returns dst. Note the argument order: destination, size, source.
char* StrAppend(char* dst, int size, const char* src);

// Appends one character when the buffer of size characters has room for it and a terminator.
void StrAppendChar(char* buffer, int size, char ch);

// Writes ch over the terminator and a terminator behind it; the caller guarantees the room.
// Returns the address of the appended character.
char* StrAppendCharUnbounded(char* text, char ch);

// The last character of text; 0 for an empty text or NULL.
char StrLastChar(const char* text);

// First and last occurrence of ch in text; NULL when absent, for NULL or empty text and for ch 0.
char* StrFindChar(const char* text, char ch);
char* StrFindLastChar(const char* text, char ch);

// The file name of a path: the text behind the last '/' or '\'; path itself when it holds
// neither; NULL for NULL.
char* PathGetFileName(const char* path);

// The extension of the file name (behind its last dot, without the dot); the empty text for a
// name ending in a dot; NULL when the file name has no dot, or path is NULL or empty. A dot in a
// folder name is never taken for an extension.
char* PathGetExtension(const char* path);

// Replaces the extension of the file name in place: cuts the file name at its last dot (a dot in
// a folder name is left alone), puts in a dot unless extension starts with one, and appends
// extension, all bounded by size. path and extension must be valid.
// 1 when the whole new name fit, 0 when it was cut (so callers that must not use a cut name can
// tell without working the length out again).
int PathSetExtension(char* path, int size, const char* extension);
