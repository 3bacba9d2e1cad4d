// Environment lookup: exact name first, then an ASCII-only case-insensitive match.
#include "platform/env.h"

#include <cstdlib>
#include <cstring>

#include "platform/ascii_fold.h"

extern char** environ;

namespace platform {
namespace {

// Scans the environment for the first entry whose name matches name with A-Z folded, and returns
// its value, the text after the '='.
const char* FindFolded(const char* name) {
  const size_t n = std::strlen(name);
  for (char** e = environ; e && *e; ++e) {
    const char* entry = *e;
    size_t i = 0;
    while (i < n && entry[i] != '\0' && FoldAZ(entry[i]) == FoldAZ(name[i])) ++i;
    // Requiring '=' right after the n matched characters rejects longer names that merely start
    // with name, such as QUERY_STRINGX for QUERY_STRING.
    if (i == n && entry[i] == '=') return entry + n + 1;
  }
  return nullptr;
}

}  // namespace

uint32_t GetEnv(const char* name, char* buf, uint32_t size) {
  if (!name || !*name || std::strchr(name, '=')) return 0;
  const char* value = std::getenv(name);
  if (!value) value = FindFolded(name);
  if (!value || !*value) return 0;
  const size_t len = std::strlen(value);
  if (len >= UINT32_MAX) return 0;
  // For the value "abc", a size of 3 returns 4 and copies nothing, while a size of 4 copies it and
  // returns 3.
  if (!buf || len + 1 > size) return static_cast<uint32_t>(len + 1);
  std::memcpy(buf, value, len + 1);
  return static_cast<uint32_t>(len);
}

}  // namespace platform
