// The small text and memory routines of the base services: matching, trimming, splitting, and
// the conversions between UTF-8, Latin-1, UTF-16 and the Windows code pages the programs use.
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <iconv.h>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/ascii_fold.h"
#include "platform/memprobe.h"

namespace {

using Byte = unsigned char;

Byte At(const char* p) { return static_cast<Byte>(*p); }

// Case-insensitive compares fold A-Z only, never by the locale.
bool EqualN(const char* a, const char* b, size_t n, bool nocase) {
  return nocase ? platform::EqualFoldAZ(a, b, n) : std::memcmp(a, b, n) == 0;
}

bool StartsWith(const char* text, const char* prefix, bool nocase) {
  const size_t n = std::strlen(prefix);
  return std::strlen(text) >= n && EqualN(text, prefix, n, nocase);
}

bool EndsWith(const char* text, const char* suffix, bool nocase) {
  const size_t t = std::strlen(text), n = std::strlen(suffix);
  return t >= n && EqualN(text + t - n, suffix, n, nocase);
}

// ---- Wildcards ----

enum class WildForm { kSuffix, kPrefix, kWhole };

struct Wildcard {
  WildForm form;
  const char* literal;  // the pattern without its asterisk
  size_t length;        // length of the literal part
};

Wildcard ParseWildcard(const char* pattern) {
  const size_t n = std::strlen(pattern);
  if (pattern[0] == '*') return {WildForm::kSuffix, pattern + 1, n - 1};
  if (pattern[n - 1] == '*') return {WildForm::kPrefix, pattern, n - 1};
  return {WildForm::kWhole, pattern, n};
}

bool MatchWildcard(const char* text, const Wildcard& w, bool nocase) {
  const size_t t = std::strlen(text);
  switch (w.form) {
    case WildForm::kSuffix: return t >= w.length && EqualN(text + t - w.length, w.literal, w.length, nocase);
    case WildForm::kPrefix: return t >= w.length && EqualN(text, w.literal, w.length, nocase);
    case WildForm::kWhole: return t == w.length && EqualN(text, w.literal, t, nocase);
  }
  return false;
}

int MatchWildcardText(const char* text, const char* pattern, bool nocase) {
  if (!text || !*text || !pattern || !*pattern) return 0;
  return MatchWildcard(text, ParseWildcard(pattern), nocase);
}

// ---- Byte maps ----

constexpr char kSafeChars[] =
    "_!'-SPU'()Sp.-.s0123456789;;legSaABCDEFGHIJKLMNOPQRSTUVWXYZ_b_v_'abcdefghijklmnopqrstuvwxyz{p}~h";
static_assert(sizeof kSafeChars - 1 == 0x80 - 0x20);

constexpr std::array<Byte, 256> MakeSafeMap() {
  std::array<Byte, 256> map{};
  for (int b = 1; b < 256; ++b) map[b] = b >= 0x20 && b < 0x80 ? kSafeChars[b - 0x20] : '_';
  return map;
}
constexpr std::array<Byte, 256> kSafeMap = MakeSafeMap();

constexpr std::array<Byte, 256> MakeLatin1Lower() {
  std::array<Byte, 256> map{};
  for (int b = 0; b < 256; ++b) {
    const bool capital = (b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xDE && b != 0xD7);
    map[b] = static_cast<Byte>(capital ? b + 0x20 : b);
  }
  return map;
}
constexpr std::array<Byte, 256> kLatin1Lower = MakeLatin1Lower();

// ---- UTF-8 decoding ----
// For the code-page conversion, as the system converter reads UTF-8: well-formed sequences only:
// a lead byte fixes the number of continuation bytes and the range of the first one, which rules
// out overlong forms, surrogates and values beyond U+10FFFF. A byte that does not fit ends the
// sequence as malformed and is read again as the next character, so one damaged byte never
// swallows the text behind it.

struct Utf8Lead {
  Byte continuations;  // 0 for ASCII and for bytes that cannot start a sequence
  Byte low, high;      // range of the first continuation byte
  Byte valueMask;
};

constexpr std::array<Utf8Lead, 256> MakeUtf8Leads() {
  std::array<Utf8Lead, 256> leads{};
  for (int b = 0xC2; b <= 0xDF; ++b) leads[b] = {1, 0x80, 0xBF, 0x1F};
  for (int b = 0xE0; b <= 0xEF; ++b) leads[b] = {2, 0x80, 0xBF, 0x0F};
  for (int b = 0xF0; b <= 0xF4; ++b) leads[b] = {3, 0x80, 0xBF, 0x07};
  leads[0xE0].low = 0xA0;   // below: overlong
  leads[0xED].high = 0x9F;  // above: surrogates
  leads[0xF0].low = 0x90;   // below: overlong
  leads[0xF4].high = 0x8F;  // above: beyond U+10FFFF
  return leads;
}
constexpr std::array<Utf8Lead, 256> kUtf8Leads = MakeUtf8Leads();

enum class Utf8Step { kChar, kMalformed, kCutShort };

// Reads one character at p (not the terminator) and moves p behind the bytes it consumed.
Utf8Step DecodeUtf8(const Byte*& p, char32_t& value) {
  const Byte lead = *p++;
  value = lead;
  if (lead < 0x80) return Utf8Step::kChar;
  const Utf8Lead& form = kUtf8Leads[lead];
  if (form.continuations == 0) return Utf8Step::kMalformed;
  value = lead & form.valueMask;
  for (int i = 0; i < form.continuations; ++i) {
    const Byte c = *p;
    if (c == 0) return Utf8Step::kCutShort;
    if (c < (i == 0 ? form.low : 0x80) || c > (i == 0 ? form.high : 0xBF)) return Utf8Step::kMalformed;
    value = (value << 6) | (c & 0x3F);
    ++p;
  }
  return Utf8Step::kChar;
}

// For the Latin-1 conversion in place, where every character read takes one place: the number of
// continuation bytes that a lead announces (0xC0-0xDF one, 0xE0-0xEF two, 0xF0-0xF7 three); 0 for
// a byte that cannot start a character.
constexpr std::array<Byte, 256> MakeLatin1Continuations() {
  std::array<Byte, 256> more{};
  for (int b = 0xC0; b <= 0xF7; ++b) more[b] = b <= 0xDF ? 1 : b <= 0xEF ? 2 : 3;
  return more;
}
constexpr std::array<Byte, 256> kLatin1Continuations = MakeLatin1Continuations();

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---- Code pages ----

constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 differs from Latin-1 only in 0x80-0x9F. Windows maps the five bytes that have no
// character there (0x81, 0x8D, 0x8F, 0x90, 0x9D) through to the control characters of the same
// value, in both directions, so they survive a round trip.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::array<char16_t, 256> MakeCp1252() {
  std::array<char16_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
  return table;
}
constexpr std::array<char16_t, 256> kCp1252 = MakeCp1252();

// The programs' own code pages are converted here, exactly as the system converts them; every
// other code page a caller can name goes through iconv under its name there.
enum class CodePage { kUnknown, kCp1252, kLatin1, kUtf8, kIconv };

struct IconvPage {
  int codePage;
  const char* name;
};

constexpr IconvPage kIconvPages[] = {
    {437, "CP437"},           {850, "CP850"},           {874, "CP874"},
    {932, "CP932"},           {936, "CP936"},           {949, "CP949"},
    {950, "CP950"},           {1250, "CP1250"},         {1251, "CP1251"},
    {1253, "CP1253"},         {1254, "CP1254"},         {1255, "CP1255"},
    {1256, "CP1256"},         {1257, "CP1257"},         {1258, "CP1258"},
    {20127, "ANSI_X3.4-1968"}, {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},    {28595, "ISO-8859-5"},    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},    {28598, "ISO-8859-8"},    {28599, "ISO-8859-9"},
    {28600, "ISO-8859-10"},   {28601, "ISO-8859-11"},   {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"},   {28605, "ISO-8859-15"},
};

struct Page {
  CodePage kind = CodePage::kUnknown;
  const char* iconvName = nullptr;
};

Page Identify(int codePage) {
  switch (codePage) {
    case kCodePageAnsi:
    case kCodePageWindows1252: return {CodePage::kCp1252};
    case kCodePageLatin1: return {CodePage::kLatin1};
    case kCodePageUtf8: return {CodePage::kUtf8};
    default: break;
  }
  for (const IconvPage& page : kIconvPages)
    if (page.codePage == codePage) return {CodePage::kIconv, page.name};
  return {};
}

// An iconv descriptor, closed at scope end; invalid when iconv does not know the pair.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (valid()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of in; at a place iconv refuses, onRefused(rest) appends what stands for it and
  // returns how many input bytes it covers (0: stop there).
  template <typename OnRefused>
  void Convert(std::string_view in, std::string* out, OnRefused&& onRefused) {
    char* next = const_cast<char*>(in.data());
    size_t left = in.size();
    char chunk[1024];
    for (bool flushing = false;;) {
      char* o = chunk;
      size_t room = sizeof chunk;
      const size_t r = flushing ? ::iconv(cd_, nullptr, nullptr, &o, &room)
                                : ::iconv(cd_, &next, &left, &o, &room);
      const int err = r == static_cast<size_t>(-1) ? errno : 0;
      out->append(chunk, static_cast<size_t>(o - chunk));
      if (err == E2BIG) continue;
      if (flushing) return;
      if (err == EILSEQ || err == EINVAL) {
        // A decoder that holds a character back to combine it with the next (CP1255, CP1258)
        // gives it out first, so that what stands for the refused bytes follows it.
        Flush(out);
        const size_t skip = std::min(left, onRefused(std::string_view(next, left), out));
        if (skip == 0) left = 0;
        next += skip;
        left -= skip;
        if (left > 0) continue;
      }
      flushing = true;
    }
  }

 private:
  // Writes out what the descriptor holds back and returns it to its initial state.
  void Flush(std::string* out) {
    char chunk[64];
    for (;;) {
      char* o = chunk;
      size_t room = sizeof chunk;
      const size_t r = ::iconv(cd_, nullptr, nullptr, &o, &room);
      out->append(chunk, static_cast<size_t>(o - chunk));
      if (r != static_cast<size_t>(-1) || errno != E2BIG) return;
    }
  }

  iconv_t cd_;
};

void AppendUnit(std::string* bytes, char16_t u) {
  bytes->push_back(static_cast<char>(u & 0xFF));
  bytes->push_back(static_cast<char>(u >> 8));
}

// src read through iconv; a byte that starts no valid character, and a character cut short at the
// end, read as U+FFFD. False when iconv does not know the code page.
bool IconvToUtf16(const char* name, const char* src, std::u16string* wide) {
  Iconv cd("UTF-16LE", name);
  if (!cd.valid()) return false;
  std::string bytes;
  cd.Convert(src, &bytes, [](std::string_view, std::string* out) {
    AppendUnit(out, kReplacement);
    return size_t{1};
  });
  wide->clear();
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    wide->push_back(static_cast<char16_t>(At(&bytes[i]) | At(&bytes[i + 1]) << 8));
  return true;
}

// wide written through iconv; a character the code page cannot hold (a surrogate pair counts as
// one) becomes '?'. False when iconv does not know the code page.
bool IconvFromUtf16(const char* name, const std::u16string& wide, std::string* out) {
  Iconv cd(name, "UTF-16LE");
  if (!cd.valid()) return false;
  std::string bytes;
  bytes.reserve(2 * wide.size());
  for (char16_t u : wide) AppendUnit(&bytes, u);
  out->clear();
  cd.Convert(bytes, out, [](std::string_view rest, std::string* to) {
    to->push_back('?');
    if (rest.size() < 2) return rest.size();
    const char16_t u = static_cast<char16_t>(At(&rest[0]) | At(&rest[1]) << 8);
    const bool pair = u >= 0xD800 && u <= 0xDBFF && rest.size() >= 4 &&
                      (At(&rest[3]) & 0xFC) == 0xDC;
    return size_t{pair ? 4u : 2u};
  });
  return true;
}

std::u16string ToUtf16(CodePage from, const char* src) {
  std::u16string wide;
  if (from != CodePage::kUtf8) {
    for (const char* p = src; *p; ++p) wide += from == CodePage::kCp1252 ? kCp1252[At(p)] : At(p);
    return wide;
  }
  for (const Byte* p = reinterpret_cast<const Byte*>(src); *p;) {
    char32_t c;
    const Utf8Step step = DecodeUtf8(p, c);
    if (step != Utf8Step::kChar) {
      wide += kReplacement;
      if (step == Utf8Step::kCutShort) break;
    } else if (c < 0x10000) {
      wide += static_cast<char16_t>(c);
    } else {
      wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return wide;
}

char NarrowUnit(CodePage to, char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
  if (to == CodePage::kLatin1) return u <= 0xFF ? static_cast<char>(u) : '?';
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == u) return static_cast<char>(0x80 + i);
  return '?';
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::string FromUtf16(CodePage to, const std::u16string& wide) {
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    const bool pair = IsHighSurrogate(u) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1]);
    if (to != CodePage::kUtf8) {
      out += pair ? '?' : NarrowUnit(to, u);  // a pair is one character, so one '?'
      i += pair;
    } else if (pair) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, IsHighSurrogate(u) || IsLowSurrogate(u) ? kReplacement : u);
    }
  }
  return out;
}

void XorDisjoint(Byte* __restrict dst, const Byte* __restrict src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

// ---- Search and compare ----

char* StrFindNoCase(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  const size_t n = std::strlen(needle);
  for (const char* p = haystack;; ++p) {
    if (EqualN(p, needle, n, true)) return const_cast<char*>(p);
    if (!*p) return nullptr;
  }
}

int StrStartsWith(const char* text, const char* prefix) {
  if (!text || !prefix || !*prefix) return 0;
  return StartsWith(text, prefix, false);
}

int StrStartsWithNoCase(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  return StartsWith(text, prefix, true);
}

int StrEndsWith(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  return EndsWith(text, suffix, false);
}

int StrEndsWithNoCase(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  return EndsWith(text, suffix, true);
}

char* MemFindStr(const void* buffer, const char* text, unsigned bufferLength) {
  if (!buffer || !text || !*text || bufferLength == 0) return nullptr;
  const size_t n = std::strlen(text);
  if (bufferLength < n) return nullptr;
  const char* base = static_cast<const char*>(buffer);
  const char* last = base + (bufferLength - n);
  for (const char* p = base; p <= last; ++p) {
    p = static_cast<const char*>(std::memchr(p, text[0], static_cast<size_t>(last - p) + 1));
    if (!p) return nullptr;
    if (std::memcmp(p + 1, text + 1, n - 1) == 0) return const_cast<char*>(p);
  }
  return nullptr;
}

int IsSpaceChar(int ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

int IsReadableString(const void* p) {
  if (!p) return 0;
  // Readability changes only at page boundaries, and pages are multiples of 4096 bytes, so each
  // probe copies the rest of one 4096-byte block and scans the copy.
  constexpr uintptr_t kBlock = 4096;
  char copy[kBlock];
  for (uintptr_t address = reinterpret_cast<uintptr_t>(p); address != 0;) {
    const size_t n = kBlock - address % kBlock;
    if (!platform::CopyIfReadable(address, copy, n)) return 0;
    if (std::memchr(copy, 0, n)) return 1;
    address += n;
  }
  return 0;
}

// ---- Wildcards ----

int StrMatchWildcard(const char* text, const char* pattern) { return MatchWildcardText(text, pattern, false); }

int StrMatchWildcardNoCase(const char* text, const char* pattern) {
  return MatchWildcardText(text, pattern, true);
}

int StrRenameByWildcard(char* text, int size, const char* pattern, const char* tmpl) {
  if (!text || !*text || !pattern || !*pattern || size < 1) return 0;
  const Wildcard w = ParseWildcard(pattern);
  if (!MatchWildcard(text, w, true)) return 0;
  try {
    const size_t length = std::strlen(text);
    std::string captured;
    if (w.form == WildForm::kSuffix) captured.assign(text, length - w.length);
    else if (w.form == WildForm::kPrefix) captured.assign(text + w.length);
    std::string rebuilt;
    for (const char* t = tmpl ? tmpl : ""; *t; ++t) {
      if (*t == '*') rebuilt += captured;
      else rebuilt += *t;
    }
    StrCopyBounded(text, rebuilt.c_str(), size);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// ---- Trimming and cleaning ----

void StrTrim(char* text) {
  if (!text || !*text) return;
  size_t end = std::strlen(text);
  while (end > 0 && IsSpaceChar(At(text + end - 1))) --end;
  size_t start = 0;
  while (start < end && IsSpaceChar(At(text + start))) ++start;
  std::memmove(text, text + start, end - start);
  text[end - start] = '\0';
}

void StrTrimChars(char* text, const char* leadingSet, const char* trailingSet) {
  if (!text) return;
  if (leadingSet && *leadingSet) {
    size_t start = 0;
    while (text[start] && std::strchr(leadingSet, text[start])) ++start;
    if (start) std::memmove(text, text + start, std::strlen(text + start) + 1);
  }
  if (trailingSet && *trailingSet && *text) {
    size_t end = std::strlen(text);
    while (end > 0 && std::strchr(trailingSet, text[end - 1])) --end;
    text[end] = '\0';
  }
}

void StrTrimCollapse(char* text) {
  if (!text) return;
  StrTrim(text);
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (!(*in == ' ' && out > text && out[-1] == ' ')) *out++ = *in;
  *out = '\0';
}

char* StrMakeSafeChars(char* text) {
  if (!text) return nullptr;
  for (; *text; ++text) *text = static_cast<char>(kSafeMap[At(text)]);
  return text;
}

int Latin1ToLower(int ch) { return kLatin1Lower[ch & 0xFF]; }

// ---- Splitting and copies ----

int StrSplitToList(List* list, const char* text, const char* separators) {
  if (!list) return 0;
  ListInit(list, LIST_MODE_STRINGS, 0);
  if (!text || !*text) return 0;
  const auto isSeparator = [separators](char c) { return separators && std::strchr(separators, c); };
  try {
    std::string piece;
    for (const char* p = text; *p;) {
      if (isSeparator(*p)) {
        ++p;
        continue;
      }
      const char* start;
      const char* end;
      if (*p == '"' || *p == '\'') {
        const char quote = *p++;
        start = p;
        while (*p && *p != quote) ++p;
        end = p;
      } else {
        start = p;
        while (*p && !isSeparator(*p)) ++p;
        end = p;
      }
      if (*p) ++p;  // the closing quote, or the separator that ended the piece
      piece.assign(start, end);
      if (!ListAdd(list, reinterpret_cast<intptr_t>(piece.c_str()))) {
        ListFree(list);
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    ListFree(list);
    return 0;
  }
  return ListCount(list);
}

char* StrDupN(const char* text, unsigned n) {
  if (!text) return nullptr;
  const size_t length = strnlen(text, n);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char* StrCopyCounted(char* dst, int* remaining, const char* src) {
  if (!dst || !remaining) return nullptr;
  for (const char* s = src ? src : ""; *remaining > 0; ++s) {
    *dst++ = *s;
    --*remaining;
    if (*s == '\0') break;
  }
  return dst;
}

void* MemDup(const void* p, int n) {
  if (!p || n < 0) return nullptr;
  void* copy = std::malloc(n > 0 ? static_cast<size_t>(n) : 1);
  if (copy && n > 0) std::memcpy(copy, p, static_cast<size_t>(n));
  return copy;
}

void MemXor(void* dst, const void* src, unsigned n) {
  if (!dst || !src || n == 0) return;
  Byte* d = static_cast<Byte*>(dst);
  const Byte* s = static_cast<const Byte*>(src);
  const uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
  if (da + n <= sa || sa + n <= da) {
    XorDisjoint(d, s, n);  // no aliasing: the compiler may work on wide blocks
    return;
  }
  for (unsigned i = 0; i < n; ++i) d[i] ^= s[i];
}

// ---- Conversions ----

void Utf8ToLatin1InPlace(char* text) {
  const Byte* read = reinterpret_cast<const Byte*>(text);
  char* write = text;
  // Each character read yields one byte, so write never overtakes read.
  while (*read) {
    const Byte lead = *read++;
    if (lead < 0x80) {
      *write++ = static_cast<char>(lead);
      continue;
    }
    const int more = kLatin1Continuations[lead];  // 0: a byte that cannot start a character
    if (more == 0) {
      *write++ = ' ';
      continue;
    }
    // The announced bytes are taken as they come, whatever their form; only the terminator
    // stops them, and the cut character is dropped.
    char32_t value = lead & (0x3F >> more);
    for (int i = 0; i < more; ++i, ++read) {
      if (*read == 0) {
        *write = '\0';
        return;
      }
      value = value << 6 | (*read & 0x3F);
    }
    // A value of 0 (an overlong form of NUL) would cut the text: it becomes a blank too.
    *write++ = value != 0 && value < 0x100 ? static_cast<char>(value) : ' ';
  }
  *write = '\0';
}

void Latin1ToUtf8(char* dst, const char* src) {
  for (; *src; ++src) {
    const Byte b = At(src);
    if (b < 0x80) {
      *dst++ = static_cast<char>(b);
    } else {
      *dst++ = static_cast<char>(0xC0 + (b >> 6));
      *dst++ = static_cast<char>(0x80 + (b & 0x3F));
    }
  }
  *dst = '\0';
}

int Latin1ToWide(WChar* dst, unsigned dstBytes, const char* src) {
  const unsigned room = dstBytes / 2;
  if (room == 0) return 0;
  if (!src) {
    dst[0] = 0;
    return 0;
  }
  unsigned i = 0;
  for (; src[i]; ++i) {
    if (i == room - 1) {
      dst[i] = 0;
      return static_cast<int>(room);
    }
    dst[i] = At(src + i);
  }
  dst[i] = 0;
  return static_cast<int>(i);
}

int WideToLatin1(char* dst, unsigned length, const WChar* src) {
  if (length == 0) return 0;
  if (!src) {
    dst[0] = '\0';
    return 0;
  }
  unsigned i = 0;
  for (; src[i]; ++i) {
    if (i == length - 1) {
      dst[i] = '\0';
      return static_cast<int>(length);
    }
    dst[i] = src[i] > 0xFF ? '?' : static_cast<char>(src[i]);
  }
  dst[i] = '\0';
  return static_cast<int>(i);
}

int ConvertCodePage(int toCodePage, char* dst, int dstSize, int fromCodePage, const char* src) {
  if (!src || !dst || dstSize < 1) return 0;
  const Page from = Identify(fromCodePage), to = Identify(toCodePage);
  try {
    if (from.kind != CodePage::kUnknown && to.kind != CodePage::kUnknown) {
      std::u16string wide;
      std::string converted;
      const bool read = from.kind == CodePage::kIconv ? IconvToUtf16(from.iconvName, src, &wide)
                                                      : (wide = ToUtf16(from.kind, src), true);
      const bool written = read && (to.kind == CodePage::kIconv
                                        ? IconvFromUtf16(to.iconvName, wide, &converted)
                                        : (converted = FromUtf16(to.kind, wide), true));
      if (written && converted.size() < static_cast<size_t>(INT_MAX)) {
        StrCopyBounded(dst, converted.c_str(), dstSize);
        return static_cast<int>(converted.size() + 1);
      }
    }
  } catch (const std::bad_alloc&) {
  }
  dst[0] = '\0';
  return 0;
}
