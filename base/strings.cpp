// Bounded copy and append, character searches and the file-name functions built on them.
#include "base/strings.h"

#include <cstring>

namespace {

template <typename C>
int Length(const C* s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

// Copies at most size - 1 units, then adds the length of the uncopied tail, so the result is
// always the full length of src; e.g. src "abcdef" with size 4 writes "abc" and returns 3 + 3 = 6.
template <typename C>
int CopyBounded(C* dst, const C* src, int size) {
  int i = 0;
  if (size > 0) {
    for (; i < size - 1 && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
  }
  return i + Length(src + i);
}

template <typename C>
int CatBounded(C* dst, const C* src, int size) {
  // The terminator is searched only within size, so an unterminated dst is never read past its
  // buffer.
  int d = 0;
  while (d < size && dst[d]) ++d;
  // With no room (size 0 or less, or no terminator in dst) nothing is written, and the result is
  // still at least size, so callers see a cut.
  if (size <= 0 || d == size) return (size > 0 ? size : 0) + Length(src);
  // e.g. dst "ab", size 5, src "cdef": d is 2, "cd" fits into the remaining 3 units, and the
  // result is 2 + 4 = 6, which is 5 or more.
  return d + CopyBounded(dst + d, src, size - d);
}

// The start of the file name: behind the last separator of either kind.
const char* FileNameStart(const char* path) {
  const char* slash = StrFindLastChar(path, '/');
  const char* back = StrFindLastChar(path, '\\');
  // An absent separator lies left of every other.
  const char* last = !slash ? back : (!back ? slash : (slash > back ? slash : back));
  return last ? last + 1 : path;
}

}  // namespace

int StrCopyBounded(char* dst, const char* src, int size) { return CopyBounded(dst, src, size); }
int WStrCopyBounded(WChar* dst, const WChar* src, int size) { return CopyBounded(dst, src, size); }
int StrCatBounded(char* dst, const char* src, int size) { return CatBounded(dst, src, size); }
int WStrCatBounded(WChar* dst, const WChar* src, int size) { return CatBounded(dst, src, size); }

char* StrAppend(char* dst, int size, const char* src) {
  StrCatBounded(dst, src, size);
  return dst;
}

void StrAppendChar(char* buffer, int size, char ch) {
  if (size < 2) return;
  // i stops at size - 2, so the new terminator at i + 1 stays inside the buffer; with no
  // terminator there the buffer is left unchanged.
  for (int i = 0; i < size - 1; ++i) {
    if (buffer[i] == '\0') {
      buffer[i] = ch;
      buffer[i + 1] = '\0';
      return;
    }
  }
}

char* StrAppendCharUnbounded(char* text, char ch) {
  char* end = text + std::strlen(text);
  end[0] = ch;
  end[1] = '\0';
  return end;
}

char StrLastChar(const char* text) {
  if (!text || !*text) return 0;
  return text[std::strlen(text) - 1];
}

char* StrFindChar(const char* text, char ch) {
  if (!text || ch == 0) return nullptr;
  for (const char* p = text; *p; ++p)
    if (*p == ch) return const_cast<char*>(p);
  return nullptr;
}

char* StrFindLastChar(const char* text, char ch) {
  if (!text || ch == 0) return nullptr;
  // Walks back from the terminator, so the first match found is the last one.
  for (const char* p = text + std::strlen(text); p > text;)
    if (*--p == ch) return const_cast<char*>(p);
  return nullptr;
}

char* PathGetFileName(const char* path) {
  if (!path) return nullptr;
  return const_cast<char*>(FileNameStart(path));
}

char* PathGetExtension(const char* path) {
  if (!path || !*path) return nullptr;
  char* dot = StrFindLastChar(FileNameStart(path), '.');
  return dot ? dot + 1 : nullptr;
}

int PathSetExtension(char* path, int size, const char* extension) {
  if (size <= 0) return 0;
  char* dot = StrFindLastChar(FileNameStart(path), '.');
  if (dot && dot < path + size) *dot = '\0';
  // e.g. "log.txt", size 8, extension "zip": cut to "log", then "." and "zip" give 7, which is
  // below 8, so the result is 1.
  if (extension[0] != '.' && StrCatBounded(path, ".", size) >= size) return 0;
  return StrCatBounded(path, extension, size) < size ? 1 : 0;
}
