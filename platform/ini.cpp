// The ini engine behind the profile functions: a line model of the whole file that reads keys the
// way the system does and changes one line at a time, keeping every other byte of the file.
#include "platform/ini.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/fd.h"

namespace platform {
namespace {

// A writer replaces the file between our open and our lock at most once per change it makes; this
// bound only keeps a file system that never settles from looping forever.
constexpr int kMaxLockAttempts = 1000;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char FoldAZ(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAZ(a[i]) != FoldAZ(b[i])) return false;
  return true;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

enum class Kind { kOther, kSection, kKey };

struct Line {
  size_t begin = 0;  // first byte of the line
  size_t next = 0;   // first byte after its line end
  bool hasEnd = false;
  Kind kind = Kind::kOther;
  std::string_view name;   // section or key name, trimmed, pointing into the text
  std::string_view value;  // key value, trimmed, quotes still on
};

std::vector<Line> Parse(const std::string& text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    const size_t lf = text.find('\n', pos);
    size_t end = lf == std::string::npos ? text.size() : lf;
    line.next = lf == std::string::npos ? text.size() : lf + 1;
    line.hasEnd = lf != std::string::npos;
    if (line.hasEnd && end > pos && text[end - 1] == '\r') --end;
    const std::string_view content(text.data() + pos, end - pos);
    pos = line.next;
    // A NUL byte cannot be part of any name or value the callers pass or get as C texts.
    if (content.find('\0') == std::string_view::npos) {
      const std::string_view t = Trim(content);
      if (!t.empty() && t.front() == '[') {
        const size_t close = t.rfind(']');
        if (close != std::string_view::npos) {
          line.kind = Kind::kSection;
          line.name = Trim(t.substr(1, close - 1));
        }
      } else if (!t.empty() && t.front() != ';') {
        const size_t eq = t.find('=');
        if (eq != std::string_view::npos && !Trim(t.substr(0, eq)).empty()) {
          line.kind = Kind::kKey;
          line.name = Trim(t.substr(0, eq));
          line.value = Trim(t.substr(eq + 1));
        }
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// Where a section and a key are in the parsed file; indexes into the lines, -1 when missing.
struct Place {
  long section = -1;
  long key = -1;       // the line that counts
  long lastLine = -1;  // last key line of the section, or its header
  std::vector<long> keyLines;  // every line of the key in the section
};

Place Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Place p;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Kind::kSection && EqualFold(lines[i].name, section)) {
      p.section = p.lastLine = static_cast<long>(i);
      break;
    }
  }
  if (p.section < 0) return p;
  for (size_t i = static_cast<size_t>(p.section) + 1; i < lines.size(); ++i) {
    if (lines[i].kind == Kind::kSection) break;
    if (lines[i].kind != Kind::kKey) continue;
    p.lastLine = static_cast<long>(i);
    if (!key.empty() && EqualFold(lines[i].name, key)) {
      if (p.key < 0) p.key = static_cast<long>(i);
      p.keyLines.push_back(static_cast<long>(i));
    }
  }
  return p;
}

std::string LineEnd(const std::string& text) {
  const size_t lf = text.find('\n');
  return lf != std::string::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool ValidSection(std::string_view s) { return !s.empty() && !HasAny(s, "\r\n]"); }

bool ValidKey(std::string_view k) {
  return !k.empty() && !HasAny(k, "\r\n=") && k.front() != '[' && k.front() != ';';
}

// Checks and trims the names of a call; false (EINVAL) for a NULL or refused name.
bool Names(const char* section, const char* key, std::string_view* s, std::string_view* k) {
  if (!section || !key) {
    errno = EINVAL;
    return false;
  }
  *s = Trim(section);
  *k = Trim(key);
  if (!ValidSection(*s) || !ValidKey(*k)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// The file's content, read under a flock that is held as long as fd stays open.
struct Locked {
  UniqueFd fd;
  std::string text;
};

// Opens path, takes the flock `how` and reads the file. Returns 0 or an errno value; ENOENT when
// the file is missing and create is false.
int LockAndRead(const char* path, int how, bool create, Locked* out) {
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    // O_NONBLOCK so that a FIFO in the file's place cannot stall the open. A change opens the
    // file for writing: a file whose mode forbids writing is refused, as the system refuses it,
    // although the rename alone would replace it.
    const int access = how == LOCK_EX ? O_RDWR : O_RDONLY;
    const int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
    UniqueFd fd(::open(path, flags, 0666));
    if (!fd) return errno;
    struct stat held;
    if (::fstat(fd.get(), &held) != 0) return errno;
    if (S_ISDIR(held.st_mode)) return EISDIR;
    if (!S_ISREG(held.st_mode)) return EINVAL;
    while (::flock(fd.get(), how) != 0) {
      if (errno != EINTR) return errno;
    }
    // A writer may have renamed a new file onto the path while we waited: our lock is then on a
    // file nobody reads any more, and its content is stale.
    struct stat named;
    if (::stat(path, &named) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    if (::fstat(fd.get(), &held) != 0) return errno;
    if (static_cast<uint64_t>(held.st_size) > kIniMaxFileSize) return EFBIG;
    std::string text(static_cast<size_t>(held.st_size), '\0');
    const ssize_t n = ReadAt(fd.get(), text.data(), text.size(), 0);
    if (n < 0) return errno;
    text.resize(static_cast<size_t>(n));
    out->fd = std::move(fd);
    out->text = std::move(text);
    return 0;
  }
  return EAGAIN;
}

bool Fail(int err) {
  errno = err;
  return false;
}

// Reads the file under a shared lock and hands its text to `use`.
template <typename Use>
bool WithText(const char* path, Use&& use) {
  if (!path || !*path) return Fail(EINVAL);
  Locked file;
  const int err = LockAndRead(path, LOCK_SH, false, &file);
  if (err) return Fail(err);
  return use(file.text);
}

// One read-modify-write under an exclusive lock. edit(text, out) returns false when nothing is to
// change; otherwise *out is the new content, which replaces the file before the lock is released.
template <typename Edit>
bool Change(const char* path, bool create, Edit&& edit) {
  if (!path || !*path) return Fail(EINVAL);
  Locked file;
  const int err = LockAndRead(path, LOCK_EX, create, &file);
  if (err == ENOENT && !create) return true;
  if (err) return Fail(err);
  std::string out;
  if (!edit(file.text, &out)) return true;
  // Replace the file a link names, not the link.
  std::string target = path;
  if (char* real = ::realpath(path, nullptr)) {
    target = real;
    std::free(real);
  }
  AtomicFile replacement;
  if (!replacement.Open(target.c_str())) return false;
  if (!replacement.Write(out.data(), out.size())) return false;
  return replacement.Commit(true);
}

bool ReadKey(const char* path, const char* section, const char* key, std::string* value) {
  std::string_view s, k;
  if (!Names(section, key, &s, &k)) return false;
  return WithText(path, [&](const std::string& text) {
    const std::vector<Line> lines = Parse(text);
    const Place p = Locate(lines, s, k);
    if (p.key < 0) return Fail(ENOENT);
    value->assign(lines[static_cast<size_t>(p.key)].value);
    return true;
  });
}

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool IniGetValue(const char* path, const char* section, const char* key, std::string* value) {
  if (!value) return Fail(EINVAL);
  std::string raw;
  if (!ReadKey(path, section, key, &raw)) return false;
  value->assign(Unquote(raw));
  return true;
}

bool IniGetKeys(const char* path, const char* section, std::vector<std::string>* keys) {
  if (!section || !keys) return Fail(EINVAL);
  const std::string_view s = Trim(section);
  if (!ValidSection(s)) return Fail(EINVAL);
  return WithText(path, [&](const std::string& text) {
    const std::vector<Line> lines = Parse(text);
    const Place p = Locate(lines, s, {});
    if (p.section < 0) return Fail(ENOENT);
    keys->clear();
    for (long i = p.section + 1; i <= p.lastLine; ++i) {
      const Line& line = lines[static_cast<size_t>(i)];
      if (line.kind != Kind::kKey) continue;
      bool seen = false;
      for (const std::string& k : *keys) seen = seen || EqualFold(k, line.name);
      if (!seen) keys->emplace_back(line.name);
    }
    return true;
  });
}

bool IniSetValue(const char* path, const char* section, const char* key, const char* value,
                 IniWrite mode, const char* expected) {
  std::string_view s, k;
  if (!Names(section, key, &s, &k)) return false;
  if (!value || HasAny(value, "\r\n")) return Fail(EINVAL);
  if (mode == IniWrite::kOnlyIfEquals && !expected) return Fail(EINVAL);
  const std::string_view v(value);
  return Change(path, true, [&](const std::string& text, std::string* out) {
    const std::vector<Line> lines = Parse(text);
    const Place p = Locate(lines, s, k);
    const std::string eol = LineEnd(text);
    if (mode == IniWrite::kOnlyIfEquals &&
        (p.key < 0 || Unquote(lines[static_cast<size_t>(p.key)].value) != std::string_view(expected)))
      return false;
    if (p.key >= 0) {
      if (mode == IniWrite::kOnlyIfMissing) return false;
      // Keep the line's indentation, the key's spelling and its line end.
      const Line& line = lines[static_cast<size_t>(p.key)];
      const size_t nameEnd = static_cast<size_t>(line.name.data() - text.data()) + line.name.size();
      size_t contentEnd = line.next;
      if (line.hasEnd) contentEnd -= (contentEnd >= 2 && text[contentEnd - 2] == '\r') ? 2 : 1;
      *out = text.substr(0, nameEnd);
      out->append("=").append(v).append(text, contentEnd, std::string::npos);
      return true;
    }
    if (p.section >= 0) {
      const Line& after = lines[static_cast<size_t>(p.lastLine)];
      *out = text.substr(0, after.next);
      if (!after.hasEnd) out->append(eol);
      out->append(k).append("=").append(v).append(eol);
      out->append(text, after.next, std::string::npos);
      return true;
    }
    *out = text;
    if (!out->empty()) {
      if (out->back() != '\n') out->append(eol);
      out->append(eol);
    }
    out->append("[").append(s).append("]").append(eol);
    out->append(k).append("=").append(v).append(eol);
    return true;
  });
}

bool IniDeleteKey(const char* path, const char* section, const char* key, IniDelete mode) {
  std::string_view s, k;
  if (!Names(section, key, &s, &k)) return false;
  return Change(path, false, [&](const std::string& text, std::string* out) {
    const std::vector<Line> lines = Parse(text);
    const Place p = Locate(lines, s, k);
    if (p.key < 0) return false;
    if (mode == IniDelete::kOnlyIfEmpty && !Unquote(lines[static_cast<size_t>(p.key)].value).empty())
      return false;
    out->clear();
    size_t copied = 0;
    for (long i : p.keyLines) {
      const Line& line = lines[static_cast<size_t>(i)];
      out->append(text, copied, line.begin - copied);
      copied = line.next;
    }
    out->append(text, copied, std::string::npos);
    return true;
  });
}

bool IniGetStruct(const char* path, const char* section, const char* key, void* data, size_t size) {
  if (!data && size > 0) return Fail(EINVAL);
  std::string raw;
  if (!ReadKey(path, section, key, &raw)) return false;
  if (size > (SIZE_MAX - 2) / 2 || raw.size() != 2 * size + 2) return Fail(EINVAL);
  std::vector<unsigned char> bytes(size + 1);
  for (size_t i = 0; i <= size; ++i) {
    const int hi = HexValue(raw[2 * i]);
    const int lo = HexValue(raw[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(EINVAL);
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) sum += bytes[i];
  if ((sum & 0xFF) != bytes[size]) return Fail(EINVAL);
  if (size > 0) std::memcpy(data, bytes.data(), size);
  return true;
}

std::string IniStructText(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(2 * size + 2);
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
    sum += bytes[i];
  }
  text.push_back(kHex[(sum >> 4) & 0xF]);
  text.push_back(kHex[sum & 0xF]);
  return text;
}

bool IniSetStruct(const char* path, const char* section, const char* key, const void* data,
                  size_t size) {
  if (!data && size > 0) return Fail(EINVAL);
  if (size > (kIniMaxFileSize - 2) / 2) return Fail(EFBIG);
  return IniSetValue(path, section, key, IniStructText(data, size).c_str());
}

}  // namespace platform
