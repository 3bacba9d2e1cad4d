// Hexadecimal digits: the one parser of a digit (either case) and the upper-case digits that
// stored forms (binary profile blocks, key files) are written with.
#pragma once

namespace platform {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value 0-15 of the hexadecimal digit c (0-9, a-f, A-F); -1 for any other value.
constexpr int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform
