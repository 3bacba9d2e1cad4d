// The registry store: one text file per root, parsed whole into a map of keys, changed under the
// store's lock (platform/store_lock.h) and written back whole.
#include "platform/registry_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/ascii_fold.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/hex_digit.h"
#include "platform/lasterror.h"
#include "platform/security.h"
#include "platform/store_lock.h"

namespace platform {
namespace {

// The one bound for both sides: a store file larger than this is not read, and a formatted store
// larger than this is not written.
constexpr size_t kMaxStoreSize = 64u << 20;
// Opens every formatted store; its leading ';' makes Parse skip it as a comment line.
constexpr char kHeader[] = "; KALDERO registry store: one [key] per key, one typed line per value\n";
constexpr char kFolder[] = "registry";

// Data holds the raw bytes. For the text types that includes their final NUL, which ValueLine
// strips and ParseValueLine adds back.
struct Value {
  std::string name;
  uint32_t type = 0;
  std::string data;
};

// Values keep the order they were added in. Their names are unique under A-Z folding, because
// Parse and RegStoreSetValue replace a match instead of appending.
struct Key {
  std::string path;  // as first spelled
  std::vector<Value> values;
};

// Keys by their upper-cased path; the root is the key "".
using Store = std::map<std::string, Key>;

// Subkeys are listed by their upper-cased names, so the map's key folds a-z up.
std::string UpperOf(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Value names are compared with A-Z folded, so "Name" and "NAME" are one value.
bool EqualFold(const std::string& a, const std::string& b) { return EqualFoldAZ(a, b); }

// A key path of name parts of 1 to 255 characters joined by '\'; the empty path is the root.
bool ValidPath(const std::string& path) {
  // Each part between backslashes must hold 1 to kRegistryMaxNamePart bytes. "A\" fails because
  // the part after the last backslash has length 0, and "A\\B" fails on its empty middle part.
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('\\', start);
    const size_t length = (end == std::string::npos ? path.size() : end) - start;
    if (length == 0 || length > kRegistryMaxNamePart) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// "A\B\C" gives "A\B"; a single part such as "A" gives the root "".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// --- Text form ---

const char kHexDigits[] = "0123456789abcdef";

// A negative result means the byte is not a hex digit; every caller checks for that.
int HexValue(char c) { return HexDigit(static_cast<unsigned char>(c)); }

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Escapes the bytes that would break a section line, in lowercase hex: "a=b" becomes "a%3db". A
// backslash is not escaped, since ValidPath leaves no backslash inside a part.
std::string EncodePart(const std::string& part) {
  std::string out;
  for (unsigned char c : part) {
    if (IsControl(c) || c == '%' || c == '[' || c == ']' || c == '=' || c == '"') {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Unescaped bytes pass through as they are. A '%' needs two hex digits after it: "%3d" gives '=',
// while "%3" at the end of the text fails.
bool DecodePart(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// The escapes of quoted texts: the byte and the letter behind the backslash.
struct Escape {
  char byte;
  char letter;
};
// Quote and Unquote both scan this whole table. NUL is written as \0 here rather than through the
// \xHH form used for other control bytes.
constexpr Escape kEscapes[] = {{'\\', '\\'}, {'"', '"'}, {'[', '['},  {']', ']'}, {'=', '='},
                               {'\r', 'r'},  {'\n', 'n'}, {'\t', 't'}, {'\0', '0'}};

// For example, a b, a newline and a quote become "b\n\"" with the surrounding quotes. Bytes above
// 127 are copied unchanged.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    const Escape* escape = nullptr;
    for (const Escape& e : kEscapes)
      if (static_cast<unsigned char>(e.byte) == c) escape = &e;
    if (escape) {
      out += '\\';
      out += escape->letter;
    } else if (IsControl(c)) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Reads a quoted text starting at line[*at] (the opening quote); *at ends behind the closing one.
bool Unquote(const std::string& line, size_t* at, std::string* out) {
  // On failure *at is left where it was; only a closed text moves it.
  out->clear();
  size_t i = *at;
  if (i >= line.size() || line[i] != '"') return false;
  for (++i; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    // A backslash at the very end of the line has nothing to escape.
    if (++i >= line.size()) return false;
    if (line[i] == 'x') {
      const int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
      const int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi << 4 | lo);
      i += 2;
      continue;
    }
    const Escape* escape = nullptr;
    for (const Escape& e : kEscapes)
      if (e.letter == line[i]) escape = &e;
    if (!escape) return false;
    *out += escape->byte;
  }
  // The line ended before a closing quote.
  return false;
}

// The bytes 0x01 and 0xff give "01,ff"; empty data gives an empty text.
std::string HexBytes(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    const unsigned char c = static_cast<unsigned char>(data[i]);
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

// Expects pairs of hex digits three characters apart. "01," fails because its last group has no
// digits, and an empty text is valid empty data.
bool ParseHexBytes(const std::string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  for (size_t i = 0;; i += 3) {
    if (i + 2 > text.size()) return false;
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
    if (i + 2 == text.size()) return true;
    if (text[i + 2] != ',') return false;
  }
}

struct TextType {
  uint32_t type;
  const char* tag;
};
// Shared by ValueLine and ParseValueLine, so each tag maps to exactly one type in both directions.
constexpr TextType kTextTypes[] = {{kRegSz, "sz"}, {kRegExpandSz, "expand_sz"}, {kRegMultiSz, "multi_sz"}};

// A text type takes its quoted form only when its data ends in NUL; otherwise it falls through to
// hex(N). A dword is printed as a little-endian number, so the bytes 1a 00 03 00 give "0003001a".
// A type-4 value of any other size becomes hex(4).
std::string ValueLine(const Value& v) {
  std::string line = v.name.empty() ? "@" : Quote(v.name);
  line += '=';
  for (const TextType& t : kTextTypes) {
    if (v.type == t.type && !v.data.empty() && v.data.back() == '\0')
      return line + t.tag + ":" + Quote(v.data.substr(0, v.data.size() - 1));
  }
  if (v.type == kRegDword && v.data.size() == 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(v.data.data());
    char number[16];
    std::snprintf(number, sizeof number, "%08x",
                  static_cast<unsigned>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24));
    return line + "dword:" + number;
  }
  if (v.type == kRegBinary) return line + "hex:" + HexBytes(v.data);
  return line + "hex(" + std::to_string(v.type) + "):" + HexBytes(v.data);
}

bool ParseValueLine(const std::string& line, Value* v) {
  size_t at = 0;
  // Parse never passes an empty line, so line[0] exists. An empty quoted name is refused, which
  // leaves "@" as the one spelling of the default value.
  if (line[0] == '@') {
    v->name.clear();
    at = 1;
  } else if (!Unquote(line, &at, &v->name) || v->name.empty()) {
    return false;
  }
  if (at >= line.size() || line[at] != '=') return false;
  // The search starts after the '=' and the name is already consumed, so colons inside a quoted
  // name do not matter.
  const size_t colon = line.find(':', at + 1);
  if (colon == std::string::npos) return false;
  const std::string tag = line.substr(at + 1, colon - at - 1);
  const std::string rest = line.substr(colon + 1);
  for (const TextType& t : kTextTypes) {
    if (tag == t.tag) {
      size_t q = 0;
      // Text after the closing quote makes the line invalid.
      if (!Unquote(rest, &q, &v->data) || q != rest.size()) return false;
      v->data += '\0';
      v->type = t.type;
      return true;
    }
  }
  if (tag == "dword") {
    if (rest.size() != 8) return false;
    char* end = nullptr;
    const unsigned long n = std::strtoul(rest.c_str(), &end, 16);
    if (*end) return false;
    v->type = kRegDword;
    v->data.assign(4, '\0');
    // The number is stored back as four little-endian bytes, matching ValueLine's read.
    for (int i = 0; i < 4; ++i) v->data[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    return true;
  }
  if (tag == "hex") {
    v->type = kRegBinary;
    return ParseHexBytes(rest, &v->data);
  }
  // "hex()" is too short to pass this test; the number between the parentheses is decimal and must
  // fit 32 bits.
  if (tag.size() > 5 && tag.compare(0, 4, "hex(") == 0 && tag.back() == ')') {
    char* end = nullptr;
    const std::string number = tag.substr(4, tag.size() - 5);
    const unsigned long type = std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || *end || type > 0xFFFFFFFFul) return false;
    v->type = static_cast<uint32_t>(type);
    return ParseHexBytes(rest, &v->data);
  }
  return false;
}

// Adds missing ancestors first, stopping at the first key that already exists. Creating "A\B" in a
// store holding only the root adds "A" and then "A\B". An existing key keeps its first spelling.
void AddKey(Store& store, const std::string& path) {
  std::string upper = UpperOf(path);
  if (store.count(upper)) return;
  if (!path.empty()) AddKey(store, Parent(path));
  store[upper].path = path;
}

bool Parse(const std::string& text, Store* store) {
  store->clear();
  (*store)[""];
  // Pointers into a std::map stay valid when later sections insert keys.
  Key* key = &(*store)[""];
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // "[]" names the root. A line such as "[A" fails the whole parse.
      if (line.back() != ']') return false;
      const std::string inner = line.substr(1, line.size() - 2);
      std::string path;
      size_t from = 0;
      // Splits on raw backslashes before decoding. A part that decodes to one (%5c) is refused
      // just below, so a part can never hide a separator.
      while (!inner.empty()) {
        const size_t slash = inner.find('\\', from);
        std::string part;
        if (!DecodePart(inner.substr(from, slash == std::string::npos ? std::string::npos : slash - from), &part))
          return false;
        if (part.find('\\') != std::string::npos) return false;
        // A leading empty part yields a path such as "\A", which ValidPath then refuses.
        path += (path.empty() && from == 0 ? "" : "\\") + part;
        if (slash == std::string::npos) break;
        from = slash + 1;
      }
      if (!ValidPath(path)) return false;
      AddKey(*store, path);
      // A repeated section for the same key, in any case, continues that key.
      key = &(*store)[UpperOf(path)];
      continue;
    }
    Value v;
    if (!ParseValueLine(line, &v)) return false;
    // A later line with the same folded name overwrites the earlier one in place, so the last line
    // wins.
    bool replaced = false;
    for (Value& old : key->values) {
      if (EqualFold(old.name, v.name)) {
        old = v;
        replaced = true;
      }
    }
    if (!replaced) key->values.push_back(std::move(v));
  }
  return true;
}

// Map order puts every key after its parent, because a prefix sorts first. The root is left out
// when it has no values, while empty keys are written so that they persist.
std::string Format(const Store& store) {
  std::string out = kHeader;
  for (const auto& [upper, key] : store) {
    if (upper.empty() && key.values.empty()) continue;
    out += '[';
    size_t start = 0;
    while (!key.path.empty()) {
      const size_t slash = key.path.find('\\', start);
      out += EncodePart(key.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      out += '\\';
      start = slash + 1;
    }
    out += "]\n";
    for (const Value& v : key.values) out += ValueLine(v) + "\n";
  }
  return out;
}

// --- Files and locks ---

bool IsMachine(int root) { return root != kRegistryUser; }

// The folder of the store files, made when missing for a writer.
std::string StoreFolder(int root, bool make) {
  // Only an absolute value of the variable is used; a relative one is ignored.
  const char* moved = std::getenv(kRegistryDirVariable);
  if (moved && moved[0] == '/') return moved;
  char base[4096];
  const uint32_t n =
      ApplicationDataFolder(IsMachine(root) ? kAppDataCommon : kAppDataUser, base, sizeof base);
  // A failed or truncated lookup gives no folder, and every caller then returns
  // kErrorPathNotFound.
  if (n == 0 || n >= sizeof base) return "";
  std::string folder = base;
  if (folder.back() != '/') folder += '/';
  folder += kProductFolderName;
  // A failure here, such as an existing folder, is ignored; the later file calls report any real
  // problem.
  if (make) ::mkdir(folder.c_str(), IsMachine(root) ? FolderCreateMode(folder.c_str()) : 0700);
  folder += kFolder;
  const mode_t mode = IsMachine(root) ? FolderCreateMode(folder.c_str()) : 0700;
  // The mode is set whatever the umask; a group folder's setgid bit, which the new folder took
  // from the one above it, stays.
  struct stat made;
  // The chmod runs only when this call made the folder, so an existing folder keeps its mode.
  if (make && ::mkdir(folder.c_str(), mode) == 0 && ::stat(folder.c_str(), &made) == 0)
    ::chmod(folder.c_str(), mode | (made.st_mode & S_ISGID));
  return folder;
}

std::string StorePath(int root, bool make) {
  const std::string folder = StoreFolder(root, make);
  if (folder.empty()) return "";
  return folder + (IsMachine(root) ? "/machine.reg" : "/user.reg");
}

uint32_t FromErrno(int err) { return ErrorFromErrno(err); }

// Reads the store file under its read lock; a missing file reads as an empty store.
uint32_t ReadStoreText(const std::string& path, std::string* text) {
  // A missing file reads as empty text, which Parse turns into a store holding only the root.
  LockedStore file;
  const int err = ReadLockedStore(path.c_str(), kMaxStoreSize, &file);
  if (err == ENOENT) {
    text->clear();
    return 0;
  }
  if (err) return err == EINVAL ? kErrorAccessDenied : FromErrno(err);
  *text = std::move(file.text);
  return 0;
}

// Reads the store of root under its read lock and hands it to use.
uint32_t Read(int root, const std::function<uint32_t(const Store&)>& use) {
  try {
    // Built with make false, so a read never creates folders.
    const std::string path = StorePath(root, false);
    if (path.empty()) return kErrorPathNotFound;
    std::string text;
    const uint32_t rc = ReadStoreText(path, &text);
    if (rc) return rc;
    Store store;
    if (!Parse(text, &store)) return kErrorInvalidData;
    return use(store);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

// One read-modify-write of the store of root: edit returns 0 to write the store back, anything
// else to leave it (and that code is the result); *changed false leaves it too with result 0.
uint32_t Change(int root, const std::function<uint32_t(Store&, bool*)>& edit) {
  // Refused before any folder or file is made.
  if (IsMachine(root) && ::geteuid() != 0) return kErrorAccessDenied;
  try {
    const std::string path = StorePath(root, true);
    if (path.empty()) return kErrorPathNotFound;
    LockedStore file;
    const mode_t mode = IsMachine(root) ? FileCreateMode(path.c_str()) : 0600;
    const int err = LockStoreForChange(path.c_str(), kMaxStoreSize, mode, &file);
    if (err) return err == EINVAL ? kErrorAccessDenied : FromErrno(err);
    // A new store gets its mode whatever the umask.
    if (file.created && ::fchmod(file.fd.get(), mode) != 0) return FromErrno(errno);
    Store store;
    if (!Parse(file.text, &store)) return kErrorInvalidData;
    // Starts true, so an edit that never touches the flag always writes the store back.
    bool changed = true;
    const uint32_t result = edit(store, &changed);
    if (result || !changed) return result;
    const std::string out = Format(store);
    // A store the readers would refuse as too large is never written: it would lock every later
    // call out of all the root's keys.
    if (out.size() > kMaxStoreSize) return kErrorFileTooLarge;
    AtomicFile replacement;
    // A store whose folder became unwritable after the change chose its lock is not rewritten in
    // place under a lock that keeps no reader out.
    if (replacement.Open(path.c_str(), AtomicFile::kConfigStore) && replacement.in_place() &&
        file.lockFile)
      return FromErrno(EAGAIN);
    // Reached when the open failed too. The replacement's own error is preferred over errno. The
    // lock on the store file is still in scope here.
    if (!replacement.ok() || !replacement.Write(out.data(), out.size()) ||
        !replacement.Commit(true)) {
      return FromErrno(replacement.error() ? replacement.error() : errno);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

const Key* FindKey(const Store& store, const std::string& path) {
  // The lookup key is upper-cased, so "a\b" finds "A\B".
  const auto it = store.find(UpperOf(path));
  return it == store.end() ? nullptr : &it->second;
}

// The keys below upper (its subkeys and theirs) follow each other in the map from here.
Store::const_iterator FirstBelow(const Store& store, const std::string& prefix) {
  auto it = store.lower_bound(prefix);
  // Only a prefix of "" can land on the root, because "" sorts first.
  if (it != store.end() && it->first.empty()) ++it;  // the root lies below nothing
  return it;
}

// "A" gives "A\", so "AB" is not counted as below "A". The root's empty prefix matches every key.
std::string PrefixOf(const std::string& upper) { return upper.empty() ? "" : upper + "\\"; }

bool HasSubkeys(const Store& store, const std::string& upper) {
  const std::string prefix = PrefixOf(upper);
  const auto it = FirstBelow(store, prefix);
  // All keys sharing a prefix are adjacent in the map, so checking the first key at or after the
  // prefix is enough.
  return it != store.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Never creates the folders.
std::string RegistryStorePath(int root) { return StorePath(root, false); }

uint32_t RegStoreCreateKey(int root, const std::string& path) {
  if (!ValidPath(path)) return kErrorInvalidParameter;
  return Change(root, [&](Store& store, bool* changed) -> uint32_t {
    *changed = FindKey(store, path) == nullptr;
    if (*changed) AddKey(store, path);
    return 0;
  });
}

uint32_t RegStoreOpenKey(int root, const std::string& path) {
  if (!ValidPath(path)) return kErrorInvalidParameter;
  // The root is reported present without reading the file, even when the store folder is missing.
  if (path.empty()) return 0;
  return Read(root, [&](const Store& store) -> uint32_t {
    return FindKey(store, path) ? 0 : kErrorFileNotFound;
  });
}

uint32_t RegStoreSetValue(int root, const std::string& path, const std::string& name,
                          uint32_t type, const void* data, size_t size) {
  if (!ValidPath(path) || (!data && size > 0)) return kErrorInvalidParameter;
  // A null pointer with size 0 gives empty data.
  const std::string bytes(static_cast<const char*>(data), data ? size : 0);
  return Change(root, [&](Store& store, bool*) -> uint32_t {
    // The root always exists in a parsed store, so it skips this check.
    if (!path.empty() && !FindKey(store, path)) return kErrorFileNotFound;
    Key& key = store[UpperOf(path)];
    for (Value& v : key.values) {
      // A match keeps its stored spelling of the name; only the type and data change. The store is
      // written back even when nothing differs.
      if (EqualFold(v.name, name)) {
        v.type = type;
        v.data = bytes;
        return 0;
      }
    }
    key.values.push_back(Value{name, type, bytes});
    return 0;
  });
}

uint32_t RegStoreQueryValue(int root, const std::string& path, const std::string& name,
                            uint32_t* type, std::string* data) {
  if (!ValidPath(path)) return kErrorInvalidParameter;
  return Read(root, [&](const Store& store) -> uint32_t {
    const Key* key = FindKey(store, path);
    if (!key) return kErrorFileNotFound;
    for (const Value& v : key->values) {
      if (EqualFold(v.name, name)) {
        // Either output may be null to skip it.
        if (type) *type = v.type;
        if (data) *data = v.data;
        return 0;
      }
    }
    return kErrorFileNotFound;
  });
}

uint32_t RegStoreDeleteValue(int root, const std::string& path, const std::string& name) {
  if (!ValidPath(path)) return kErrorInvalidParameter;
  return Change(root, [&](Store& store, bool*) -> uint32_t {
    if (!FindKey(store, path)) return kErrorFileNotFound;
    auto& values = store[UpperOf(path)].values;
    for (auto it = values.begin(); it != values.end(); ++it) {
      // Stopping at the first match is enough, since names are unique under folding.
      if (EqualFold(it->name, name)) {
        values.erase(it);
        return 0;
      }
    }
    return kErrorFileNotFound;
  });
}

uint32_t RegStoreEnumKey(int root, const std::string& path, uint32_t index, std::string* name) {
  if (!ValidPath(path) || !name) return kErrorInvalidParameter;
  return Read(root, [&](const Store& store) -> uint32_t {
    const Key* key = FindKey(store, path);
    if (!key) return kErrorFileNotFound;
    const std::string upper = UpperOf(path);
    const std::string prefix = PrefixOf(upper);
    uint32_t seen = 0;
    for (auto it = FirstBelow(store, prefix); it != store.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      // Skips deeper descendants. For "A" holding "A\B", "A\B\C" and "A\D", index 0 gives "B", 1
      // gives "D", and 2 gives 259.
      if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
      if (seen++ == index) {
        *name = it->second.path.substr(prefix.size());
        return 0;
      }
    }
    return kErrorNoMoreItems;
  });
}

uint32_t RegStoreDeleteKey(int root, const std::string& path) {
  // The root cannot be deleted.
  if (!ValidPath(path) || path.empty()) return kErrorInvalidParameter;
  return Change(root, [&](Store& store, bool*) -> uint32_t {
    const std::string upper = UpperOf(path);
    if (!store.count(upper)) return kErrorFileNotFound;
    // Only a key with no subkeys can be deleted; its values go with it, and its parent stays.
    if (HasSubkeys(store, upper)) return kErrorAccessDenied;
    store.erase(upper);
    return 0;
  });
}

}  // namespace platform
