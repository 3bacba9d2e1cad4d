// The ini engine behind the profile functions: one scan over the file's bytes finds what a call
// needs, and a change writes the file out once as the old bytes with one or a few splices, so
// every other byte of the file stays as it was.
#include "platform/ini.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "platform/ascii_fold.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/hex_digit.h"
#include "platform/security.h"
#include "platform/store_lock.h"

namespace platform {
namespace {

// Editors that save UTF-8 put this mark at the start; it belongs to no line.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool Fail(int err) {
  errno = err;
  return false;
}

enum class Kind { kOther, kSection, kKey };

// One line of the file, as views into the text.
struct Line {
  size_t begin = 0;       // first byte of the line
  size_t contentEnd = 0;  // behind its last byte before the line end
  size_t next = 0;        // first byte after its line end
  Kind kind = Kind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes still on
};

// Classifies the line's content (without its line end).
void Classify(std::string_view content, Line* line) {
  line->kind = Kind::kOther;
  // A NUL byte cannot be part of any name or value the callers pass or get as C texts.
  if (content.find('\0') != std::string_view::npos) return;
  const std::string_view t = Trim(content);
  if (t.empty() || t.front() == ';') return;
  if (t.front() == '[') {
    const size_t close = t.rfind(']');
    if (close == std::string_view::npos) return;
    line->kind = Kind::kSection;
    line->name = Trim(t.substr(1, close - 1));
    return;
  }
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos || Trim(t.substr(0, eq)).empty()) return;
  line->kind = Kind::kKey;
  line->name = Trim(t.substr(0, eq));
  line->value = Trim(t.substr(eq + 1));
}

// Walks the lines of a text once, front to back, without allocating. A line ends at LF (a CR
// before it belongs to the line end); a lone CR at the very end of the text is a line end too.
class LineScanner {
 public:
  explicit LineScanner(std::string_view text)
      : text_(text), pos_(text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0) {}

  bool Next(Line* line) {
    if (pos_ >= text_.size()) return false;
    line->begin = pos_;
    const void* lf = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text_.data()) : text_.size();
    line->next = lf ? end + 1 : end;
    if (end > pos_ && text_[end - 1] == '\r') --end;
    line->contentEnd = end;
    Classify(text_.substr(pos_, end - pos_), line);
    pos_ = line->next;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_;
};

// Where a section and a key are, found in one scan. The first section of the name counts and,
// in it, the first line of the key.
struct Place {
  bool section = false;
  bool key = false;
  Line keyLine;   // the line that counts
  Line lastLine;  // last key line of the section, or its header
  std::vector<Line> keyLines;  // every line of the key in the section, when asked for
};

Place Locate(std::string_view text, std::string_view section, std::string_view key,
             bool everyKeyLine = false) {
  Place p;
  LineScanner lines(text);
  Line line;
  while (lines.Next(&line)) {
    if (line.kind == Kind::kSection && EqualFoldAZ(line.name, section)) {
      p.section = true;
      p.lastLine = line;
      break;
    }
  }
  if (!p.section) return p;
  while (lines.Next(&line)) {
    if (line.kind == Kind::kSection) break;
    if (line.kind != Kind::kKey) continue;
    p.lastLine = line;
    if (key.empty() || !EqualFoldAZ(line.name, key)) continue;
    if (!p.key) {
      p.key = true;
      p.keyLine = line;
      if (!everyKeyLine) break;  // a read needs no more of the file
    }
    p.keyLines.push_back(line);
  }
  return p;
}

// The line end of new lines: that of the file's first line, LF for a file without one.
std::string_view LineEnd(std::string_view text) {
  const size_t lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// A change of the file: the bytes [begin, end) are replaced by insert. Splices are kept in file
// order and do not overlap.
struct Splice {
  size_t begin;
  size_t end;
  std::string insert;
};

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool ValidSection(std::string_view s) { return !s.empty() && !HasAny(s, "\r\n]"); }

bool ValidKey(std::string_view k) {
  return !k.empty() && !HasAny(k, "\r\n=") && k.front() != '[' && k.front() != ';';
}

// Checks and trims the names of a call; false (EINVAL) for a NULL or refused name.
bool Names(const char* section, const char* key, std::string_view* s, std::string_view* k) {
  if (!section || !key) return Fail(EINVAL);
  *s = Trim(section);
  *k = Trim(key);
  if (!ValidSection(*s) || !ValidKey(*k)) return Fail(EINVAL);
  return true;
}

// A file that a change made but did not fill is taken away again (under the change's lock), so a
// change that writes nothing or fails leaves no empty file where there was none.
void DropIfCreated(const char* path, const LockedStore& file) {
  if (!file.created) return;
  struct stat held, named;
  if (::fstat(file.fd.get(), &held) == 0 && held.st_size == 0 && ::stat(path, &named) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    const int err = errno;
    std::string target = path;
    if (ResolveConfigStoreLinks(&target)) ::unlink(target.c_str());
    errno = err;
  }
}

// Reads the file under its read lock and hands its text to `use`.
template <typename Use>
bool WithText(const char* path, Use&& use) {
  if (!path || !*path) return Fail(EINVAL);
  LockedStore file;
  const int err = ReadLockedStore(path, kIniMaxFileSize, &file);
  if (err) return Fail(err);
  return use(std::string_view(file.text));
}

// Writes text with the splices applied, in one pass, as the new content of target. The profile is
// a configuration store: a link to it is followed, and a file in a folder that may not be written
// is rewritten in place, which the write lock that the caller then holds keeps from readers.
bool WriteSpliced(const char* target, const LockedStore& file, std::string_view text,
                  const std::vector<Splice>& splices) {
  // A change that would take the file beyond the ceiling is refused: no later call could read it.
  size_t size = text.size();
  for (const Splice& s : splices) size = size - (s.end - s.begin) + s.insert.size();
  if (size > kIniMaxFileSize) return Fail(EFBIG);
  AtomicFile replacement;
  if (!replacement.Open(target, AtomicFile::kConfigStore)) return false;
  // The folder became unwritable after the change chose its lock: no rewrite in place under a
  // lock that keeps no reader out.
  if (replacement.in_place() && file.lockFile) return Fail(EAGAIN);
  size_t copied = 0;
  for (const Splice& s : splices) {
    if (!replacement.Write(text.data() + copied, s.begin - copied) ||
        !replacement.Write(s.insert.data(), s.insert.size()))
      return false;
    copied = s.end;
  }
  if (!replacement.Write(text.data() + copied, text.size() - copied)) return false;
  return replacement.Commit(true);
}

// One read-modify-write under an exclusive lock. plan(text, splices) returns false when nothing
// is to change; otherwise the file is rewritten with the splices before the lock is released.
template <typename Plan>
bool Change(const char* path, bool create, Plan&& plan) {
  if (!path || !*path) return Fail(EINVAL);
  // A new file is made as the folder it goes in asks, the folder its links lead to.
  std::string target = path;
  if (!ResolveConfigStoreLinks(&target)) return false;
  LockedStore file;
  const int err =
      LockStoreForChange(path, kIniMaxFileSize, create ? FileCreateMode(target.c_str()) : 0, &file);
  if (err == ENOENT && !create) return true;
  if (err) return Fail(err);
  std::vector<Splice> splices;
  bool ok = true;
  try {
    if (plan(std::string_view(file.text), &splices))
      ok = WriteSpliced(path, file, file.text, splices);
  } catch (const std::bad_alloc&) {
    ok = Fail(ENOMEM);
  }
  if (!ok || splices.empty()) DropIfCreated(path, file);
  return ok;
}

// Runs a call's body; running out of memory fails the call (ENOMEM) instead of leaving it.
template <typename Body>
bool Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  }
}

bool ReadKey(const char* path, const char* section, const char* key, std::string* value) {
  std::string_view s, k;
  if (!Names(section, key, &s, &k)) return false;
  return WithText(path, [&](std::string_view text) {
    const Place p = Locate(text, s, k);
    if (!p.key) return Fail(ENOENT);
    value->assign(p.keyLine.value);
    return true;
  });
}

// --- The steps of setting a value ---

std::string KeyLine(std::string_view key, std::string_view value, std::string_view eol) {
  std::string line;
  line.reserve(key.size() + value.size() + 3);
  line.append(key).append("=").append(value).append(eol);
  return line;
}

// What ends a last line that has no LF yet: a lone CR there only lacks its LF.
std::string_view CloseLastLine(std::string_view text, std::string_view eol) {
  if (text.empty() || text.back() == '\n') return {};
  return text.back() == '\r' ? "\n" : eol;
}

// The key's first line gets the new value; its indentation, the key's spelling and its line end
// stay.
Splice ReplaceValue(std::string_view text, const Line& line, std::string_view value) {
  const size_t nameEnd = static_cast<size_t>(line.name.data() - text.data()) + line.name.size();
  std::string insert("=");
  insert.append(value);
  return {nameEnd, line.contentEnd, std::move(insert)};
}

// A missing key goes behind the last key of its section (or behind the header).
Splice InsertKey(std::string_view text, const Line& after, std::string_view key,
                 std::string_view value, std::string_view eol) {
  std::string insert;
  if (after.next == text.size()) insert.append(CloseLastLine(text, eol));
  insert.append(KeyLine(key, value, eol));
  return {after.next, after.next, std::move(insert)};
}

// A missing section goes at the end of the file, after a blank line.
Splice AppendSection(std::string_view text, std::string_view section, std::string_view key,
                     std::string_view value, std::string_view eol) {
  std::string insert;
  const bool empty = text.size() == (text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0);
  if (!empty) insert.append(CloseLastLine(text, eol)).append(eol);
  insert.append("[").append(section).append("]").append(eol);
  insert.append(KeyLine(key, value, eol));
  return {text.size(), text.size(), std::move(insert)};
}

}  // namespace

bool IniGetValue(const char* path, const char* section, const char* key, std::string* value) {
  if (!value) return Fail(EINVAL);
  return Guarded([&] {
    std::string raw;
    if (!ReadKey(path, section, key, &raw)) return false;
    value->assign(Unquote(raw));
    return true;
  });
}

bool IniGetKeys(const char* path, const char* section, std::vector<std::string>* keys) {
  if (!section || !keys) return Fail(EINVAL);
  const std::string_view s = Trim(section);
  if (!ValidSection(s)) return Fail(EINVAL);
  return Guarded([&] {
    return WithText(path, [&](std::string_view text) {
      LineScanner lines(text);
      Line line;
      bool inSection = false;
      while (!inSection && lines.Next(&line))
        inSection = line.kind == Kind::kSection && EqualFoldAZ(line.name, s);
      if (!inSection) return Fail(ENOENT);
      keys->clear();
      std::unordered_set<std::string> seen;  // the names folded
      while (lines.Next(&line) && line.kind != Kind::kSection) {
        if (line.kind != Kind::kKey) continue;
        std::string folded(line.name);
        for (char& c : folded) c = FoldAZ(c);
        if (seen.insert(std::move(folded)).second) keys->emplace_back(line.name);
      }
      return true;
    });
  });
}

bool IniSetValue(const char* path, const char* section, const char* key, const char* value,
                 IniWrite mode, const char* expected) {
  std::string_view s, k;
  if (!Names(section, key, &s, &k)) return false;
  if (!value || HasAny(value, "\r\n")) return Fail(EINVAL);
  if (mode == IniWrite::kOnlyIfEquals && !expected) return Fail(EINVAL);
  const std::string_view v(value);
  return Guarded([&] {
    return Change(path, true, [&](std::string_view text, std::vector<Splice>* splices) {
      const Place p = Locate(text, s, k);
      if (mode == IniWrite::kOnlyIfEquals &&
          (!p.key || Unquote(p.keyLine.value) != std::string_view(expected)))
        return false;
      if (p.key && mode == IniWrite::kOnlyIfMissing) return false;
      const std::string_view eol = LineEnd(text);
      if (p.key) splices->push_back(ReplaceValue(text, p.keyLine, v));
      else if (p.section) splices->push_back(InsertKey(text, p.lastLine, k, v, eol));
      else splices->push_back(AppendSection(text, s, k, v, eol));
      return true;
    });
  });
}

bool IniDeleteKey(const char* path, const char* section, const char* key, IniDelete mode) {
  std::string_view s, k;
  if (!Names(section, key, &s, &k)) return false;
  return Guarded([&] {
    return Change(path, false, [&](std::string_view text, std::vector<Splice>* splices) {
      const Place p = Locate(text, s, k, true);
      if (!p.key) return false;
      if (mode == IniDelete::kOnlyIfEmpty && !Unquote(p.keyLine.value).empty()) return false;
      for (const Line& line : p.keyLines) splices->push_back({line.begin, line.next, {}});
      return true;
    });
  });
}

bool IniGetStruct(const char* path, const char* section, const char* key, void* data, size_t size) {
  if (!data && size > 0) return Fail(EINVAL);
  return Guarded([&] {
    std::string raw;
    if (!ReadKey(path, section, key, &raw)) return false;
    if (size > (SIZE_MAX - 2) / 2 || raw.size() != 2 * size + 2) return Fail(EINVAL);
    std::vector<unsigned char> bytes(size + 1);
    for (size_t i = 0; i <= size; ++i) {
      const int hi = HexDigit(raw[2 * i]);
      const int lo = HexDigit(raw[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail(EINVAL);
      bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += bytes[i];
    if ((sum & 0xFF) != bytes[size]) return Fail(EINVAL);
    if (size > 0) std::memcpy(data, bytes.data(), size);
    return true;
  });
}

std::string IniStructText(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(2 * size + 2);
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kUpperHexDigits[bytes[i] >> 4]);
    text.push_back(kUpperHexDigits[bytes[i] & 0xF]);
    sum += bytes[i];
  }
  text.push_back(kUpperHexDigits[(sum >> 4) & 0xF]);
  text.push_back(kUpperHexDigits[sum & 0xF]);
  return text;
}

bool IniSetStruct(const char* path, const char* section, const char* key, const void* data,
                  size_t size) {
  if (!data && size > 0) return Fail(EINVAL);
  if (size > (kIniMaxFileSize - 2) / 2) return Fail(EFBIG);
  return Guarded([&] { return IniSetValue(path, section, key, IniStructText(data, size).c_str()); });
}

}  // namespace platform
