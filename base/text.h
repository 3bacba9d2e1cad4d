// Text utilities: prefix and suffix tests, case-insensitive search, wildcard match and rename,
// trimming, the file-name-safe character map, splitting into a List, conversions between UTF-8,
// Latin-1, UTF-16 and Windows code pages, and byte-buffer routines. None keeps state.
//
// Case-insensitive means that only the letters A-Z and a-z are folded, whatever the locale;
// Latin1ToLower alone folds the Latin-1 capitals.
#pragma once

#include "base/list.h"
#include "base/strings.h"

// ---- Search and compare ----

// First place in haystack where needle occurs, case-insensitive; an empty needle gives haystack.
// Neither may be NULL (NULL gives NULL).
char* StrFindNoCase(const char* haystack, const char* needle);

// 1 when text begins with prefix (case-sensitive); 0 for NULL and for an empty prefix.
int StrStartsWith(const char* text, const char* prefix);
// 1 when text begins with prefix, case-insensitive; an empty prefix gives 1, NULL gives 0.
int StrStartsWithNoCase(const char* text, const char* prefix);
// 1 when text ends with suffix; an empty suffix gives 1, NULL gives 0.
int StrEndsWith(const char* text, const char* suffix);
int StrEndsWithNoCase(const char* text, const char* suffix);

// First place in the bufferLength bytes of buffer where the characters of text (without its
// terminator) occur; zero bytes in the buffer do not end the search. NULL for NULL arguments, a
// length of 0, an empty text, and when nothing matches.
char* MemFindStr(const void* buffer, const char* text, unsigned bufferLength);

// 1 for blank, tab, line feed and carriage return.
int IsSpaceChar(int ch);

// 1 when every byte from p up to and including a zero byte can be read; 0 at the first byte that
// cannot, and for NULL. Reading is probed, so an unreadable address is answered, not faulted.
int IsReadableString(const void* p);

// ---- Wildcards ----
// A pattern that begins with '*' matches the texts that end with the rest of it; one that ends
// with '*' those that begin with the rest; any other only the text equal to it (a '*' elsewhere
// is an ordinary character). A NULL or empty text or pattern matches nothing.

int StrMatchWildcard(const char* text, const char* pattern);
int StrMatchWildcardNoCase(const char* text, const char* pattern);

// When text (a buffer of size characters) matches pattern case-insensitively, rebuilds it from
// tmpl: each '*' of tmpl stands for the part of text that the pattern's '*' matched (nothing for
// a pattern without '*'), every other character stands for itself; the result is cut to size.
// Returns 1 when rebuilt (a NULL or empty tmpl leaves text empty); 0 and text unchanged for no
// match, NULL or empty text or pattern, a size below 1, or when memory runs out.
int StrRenameByWildcard(char* text, int size, const char* pattern, const char* tmpl);

// ---- Trimming and cleaning, in place ----

// Removes blank characters (IsSpaceChar) at the end, then at the start. NULL: nothing.
void StrTrim(char* text);
// Removes leading characters found in leadingSet, then (if text is not empty) trailing characters
// found in trailingSet. A NULL or empty set removes nothing on its side; NULL text: nothing.
void StrTrimChars(char* text, const char* leadingSet, const char* trailingSet);
// StrTrim, then every run of two or more blanks (0x20) becomes one. NULL: nothing.
void StrTrimCollapse(char* text);
// Replaces every byte by its file-name-safe form: control bytes, bytes from 0x80 and the blank
// become '_', and punctuation that paths, shells or URLs treat specially becomes a harmless mark
// or letter (':' ';', '\\' 'b', '/' 's', '*' and '?' 'S', ...); letters and digits stay.
// Returns the position of the terminator; NULL or an empty text is returned unchanged.
char* StrMakeSafeChars(char* text);
// Lower-case form (0-255) of the byte ch & 0xFF: A-Z and the Latin-1 capitals 0xC0-0xDE except
// 0xD7 gain 0x20; every other byte stays.
int Latin1ToLower(int ch);

// ---- Splitting and copies ----

// Initialises list as a text list (what it held before is not freed) and adds the pieces of text
// between characters of separators; a piece that starts with '"' or '\'' runs to the same quote,
// separators included, and loses its quotes. NULL or empty separators: nothing separates.
// Returns the number of pieces; 0 for a NULL list (untouched) or a NULL or empty text. When memory
// runs out the list is left empty and 0 returned. The caller releases the list with ListFree.
int StrSplitToList(List* list, const char* text, const char* separators);

// New heap text holding the first n characters of text (all of it when shorter); the caller frees
// it with free(). NULL for NULL text or when memory runs out.
char* StrDupN(const char* text, unsigned n);

// Copies src (NULL counts as the empty text) with its terminator into dst while *remaining is
// above 0, lowering *remaining by one per byte; when it runs out first, the copy ends
// unterminated. Returns the place behind the last byte written, so texts can be packed one behind
// the other; dst itself when *remaining is 0 or below; NULL for NULL dst or remaining.
char* StrCopyCounted(char* dst, int* remaining, const char* src);

// New heap copy of the n bytes at p; the caller frees it with free(). NULL for NULL p, n below 0
// or when memory runs out (n 0 gives a valid block of its own).
void* MemDup(const void* p, int n);

// dst[i] ^= src[i] for i from 0 to n - 1 in ascending order, also when the ranges overlap (each
// source byte is read after the bytes before it changed). NULL or n 0: nothing.
void MemXor(void* dst, const void* src, unsigned n);

// ---- Conversions ----

// Converts the UTF-8 text to Latin-1 in place, one byte per character. A byte below 0x80 stays.
// A lead byte announces its continuation bytes (0xC0-0xDF one, 0xE0-0xEF two, 0xF0-0xF7 three),
// which are taken as they come: their form is not tested and overlong forms are not rejected, so
// "C3 41" gives 0xC1 and "C1 BF" gives 0x7F. The value (the lead's low bits, then six bits of each
// continuation byte) is written when it is below 256, a blank when it is larger or 0 (a NUL would
// cut the text: "C0 80" gives a blank). A sequence cut short by the terminator is dropped. A byte
// that cannot start a character (0x80-0xBF, 0xF8-0xFF) becomes one blank. text must not be NULL.
void Utf8ToLatin1InPlace(char* text);

// Writes the UTF-8 form of the Latin-1 text src with its terminator. dst must hold twice the
// length of src plus one; dst and src must be valid.
void Latin1ToUtf8(char* dst, const char* src);

// Widens each byte of src to one UTF-16 unit in dst, a buffer of dstBytes bytes (dstBytes / 2
// characters). Returns the characters written before the terminator, or dstBytes / 2 when src
// was cut to fit. Fewer than 2 bytes: nothing written, 0. NULL src: dst becomes empty, 0.
int Latin1ToWide(WChar* dst, unsigned dstBytes, const char* src);

// Narrows each UTF-16 unit of src to one byte ('?' for a unit above 255) in dst, a buffer of
// length characters. Returns the characters written before the terminator, or length when src was
// cut to fit. length 0: nothing written, 0. NULL src: dst becomes empty, 0.
int WideToLatin1(char* dst, unsigned length, const WChar* src);

// The Windows code pages that ConvertCodePage knows. The programs' own, converted as the system
// does (Windows-1252 passes its five unassigned bytes through to the control characters of the
// same value): the ANSI code page of these programs (Windows-1252), Windows-1252, Latin-1 and
// UTF-8. Through iconv: 437, 850, 874, 932, 936, 949, 950, 1250 to 1258, 20127 (US-ASCII) and
// 28592 to 28605 (ISO 8859-2 to -15; 28602 does not exist).
constexpr int kCodePageAnsi = 0;
constexpr int kCodePageWindows1252 = 1252;
constexpr int kCodePageLatin1 = 28591;
constexpr int kCodePageUtf8 = 65001;

// Converts src from code page fromCodePage to toCodePage through UTF-16 and copies the result
// into dst, cut to dstSize. Invalid input (malformed UTF-8, a byte a code page does not assign, a
// multi-byte character cut short) reads as U+FFFD; a character the target cannot hold becomes
// '?'. Returns the byte count of the whole converted text with its terminator, also
// when dst received less. NULL src or dst, or dstSize below 1: 0, nothing written; an unknown code
// page or no memory: 0, dst becomes empty.
int ConvertCodePage(int toCodePage, char* dst, int dstSize, int fromCodePage, const char* src);
