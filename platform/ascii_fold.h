// The one case fold of the system's names and texts: the letters A-Z and a-z are folded, every
// other byte (Latin-1 letters included) stays as it is, whatever the locale says.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The byte with A-Z lowered; every other byte unchanged.
constexpr char FoldAZ(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the n bytes at a and b are equal with A-Z folded.
constexpr bool EqualFoldAZ(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (FoldAZ(a[i]) != FoldAZ(b[i])) return false;
  return true;
}

constexpr bool EqualFoldAZ(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualFoldAZ(a.data(), b.data(), a.size());
}

// The same for two terminated texts.
constexpr bool EqualFoldAZ(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (FoldAZ(*a) != FoldAZ(*b)) return false;
  return *a == *b;
}

}  // namespace platform
