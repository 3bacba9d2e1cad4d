// Typed access to the installation's profile "zarn.kdp": where it is, what its values mean, and
// which reads add a missing key. The file itself is read and changed by the ini engine.
#include "base/profile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string.h>  // explicit_bzero
#include <unistd.h>
#include <vector>

#include "base/blowfish.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/ascii_fold.h"
#include "platform/folders.h"
#include "platform/ini.h"
#include "platform/store_lock.h"

namespace {

constexpr int kPathSize = 260;
constexpr char kMainSection[] = "main";
constexpr char kBaseDirKey[] = "basedir";

// Reading buffers of the typed readers, terminator included: a longer stored value is read cut
// (and stays whole in the file, since reads never rewrite a value).
constexpr size_t kSmallNumberChars = 16 - 1;
constexpr size_t kLargeNumberChars = 64 - 1;
constexpr size_t kPathChars = kPathSize - 1;
constexpr size_t kProtectedChars = sizeof(ProtectedProfileValue) - 1;
constexpr size_t kNameChars = 128 - 1;

// Process-wide state: the profile path (empty until located, then fixed), the base folder of
// relative paths (read again while empty) and the result buffer of ProfileReadName.
std::mutex locateMutex;
char profilePath[kPathSize];
char baseFolder[kPathSize];
char readNameResult[kNameChars + 1];

const char* SectionOr(const char* section) { return section ? section : kMainSection; }

const char* Path() {
  ProfileLocate(nullptr);
  return profilePath;
}

// folder + name, when the joined text fits into kPathSize characters.
bool Candidate(char* out, const char* folder, const char* up, const char* name) {
  StrCopyBounded(out, folder, kPathSize);
  return StrCatBounded(out, up, kPathSize) < kPathSize &&
         StrCatBounded(out, name, kPathSize) < kPathSize;
}

void Search(const char* name) {
  char candidate[kPathSize];
  char folder[kPathSize];
  if (GetModuleFolder(nullptr, folder, kPathSize)) {
    for (const char* up : {"", "../", "../../"}) {
      if (Candidate(candidate, folder, up, name) && FileExists(candidate)) {
        StrCopyBounded(profilePath, candidate, kPathSize);
        return;
      }
    }
  }
  if (GetAppDataFolder(folder, kPathSize, LOG_COMMON_APPDATA) &&
      Candidate(candidate, folder, "", name) && FileExists(candidate)) {
    StrCopyBounded(profilePath, candidate, kPathSize);
    return;
  }
  // A fixed name: never in a temporary folder where others could plant the file or a link.
  const uint32_t n = platform::FixedNameTemporaryFolder(folder, kPathSize);
  if (n > 0 && n < static_cast<uint32_t>(kPathSize) && Candidate(candidate, folder, "", name))
    StrCopyBounded(profilePath, candidate, kPathSize);
}

// After a failed read or change: a file beyond the engine's ceiling, a lock that another process
// held past the engine's bounded wait and a lock file that others could hold are named in the
// log, since the call then goes on without the file.
void ReportUnread(const char* file) {
  const int err = errno;
  if (err == EFBIG)
    LogWrite("error: config: %s is larger than %llu bytes and is not read", file,
             static_cast<unsigned long long>(platform::kIniMaxFileSize));
  else if (err == ETIMEDOUT)
    LogWrite("warning: config: %s stayed locked by another process for more than %u seconds", file,
             platform::kStoreLockWaitMs / 1000u);
  else if (err == ENOLCK)
    LogWrite("error: config: the lock file %s.lock may be held by accounts that cannot write the "
             "profile and is not used: remove it",
             file);
  errno = err;
}

// A change's result, reported as a failed read is.
bool Changed(bool ok, const char* file) {
  if (!ok) ReportUnread(file);
  return ok;
}

// Runs the body of a function at the module's edge: running out of memory gives `failed` instead
// of an exception leaving the module.
template <typename Result, typename Body>
Result Guarded(Result failed, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failed;
  }
}

// The same for readers that fill a buffer: it is left empty.
template <typename Body>
char* GuardedRead(char* buffer, int size, Body&& body) {
  if (!buffer || size <= 0) return buffer;
  buffer[0] = '\0';
  try {
    body();
  } catch (const std::bad_alloc&) {
    buffer[0] = '\0';
  }
  return buffer;
}

// The value of section/key in file, cut to maxChars; empty when it cannot be read. A missing key
// is added with an empty value (in one locked step, so a value that another process sets
// meanwhile stays); an existing value is never written back.
std::string ReadPlain(const char* file, const char* section, const char* key, size_t maxChars) {
  std::string value;
  if (!platform::IniGetValue(file, section, key, &value)) {
    const bool missing = errno == ENOENT;
    ReportUnread(file);
    value.clear();
    if (missing)
      Changed(platform::IniSetValue(file, section, key, "", platform::IniWrite::kOnlyIfMissing),
              file);
  }
  if (value.size() > maxChars) value.resize(maxChars);
  return value;
}

void CopyOut(const std::string& value, char* buffer, int size) {
  StrCopyBounded(buffer, value.c_str(), size);
}

// The decimal leading part of text: blanks, an optional sign, digits. Sets *negative and returns
// the magnitude, held to UINT64_MAX (with *overflow set).
uint64_t LeadingNumber(const char* text, bool* negative, bool* overflow) {
  *negative = false;
  *overflow = false;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  if (*text == '+' || *text == '-') *negative = *text++ == '-';
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      *overflow = true;
      value = UINT64_MAX;
    } else if (!*overflow) {
      value = value * 10 + digit;
    }
  }
  return value;
}

// A value that converted to 0 without being "" or "0" is no number.
void CheckNumber(bool zero, const std::string& value, const char* section, const char* key) {
  if (zero && !value.empty() && value != "0")
    LogWrite("error: config: %s.%s is not a number", section, key);
}

// The base folder of relative paths, read (and added when missing) while it is empty.
const char* BaseFolder() {
  if (baseFolder[0] == '\0')
    CopyOut(ReadPlain(Path(), kMainSection, kBaseDirKey, kPathChars), baseFolder, kPathSize);
  return baseFolder;
}

// path made absolute against the current folder, "." and ".." taken out the way the system's
// full-path function does it (by the names alone); a trailing '/' stays. Empty on failure.
std::string FullPathOf(const std::string& path) {
  std::string joined;
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(4096);
    if (!::getcwd(cwd.data(), cwd.size())) return std::string();
    joined = cwd.data();
    joined += '/';
  }
  joined += path;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    const std::string part = joined.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  const bool trailing = joined.back() == '/' || StrEndsWith(joined.c_str(), "/.") ||
                        StrEndsWith(joined.c_str(), "/..");
  if (out.empty() || trailing) out += '/';
  return out;
}

// Encrypts or decrypts a protected block in place under the key and start value in force.
void CryptProtected(ProtectedProfileValue* block, int decrypt) {
  BlowfishCryptProtected(block->bytes, static_cast<int>(sizeof block->bytes), decrypt);
}

void Wipe(std::string* text) {
  if (!text->empty()) explicit_bzero(text->data(), text->size());
  text->clear();
}

// The path value of section/key into buffer (empty when there is none or it does not fit).
void FilePathValue(const char* section, const char* key, char* buffer, int size) {
  // One character more than the value's buffer shows a stored path that the buffer would cut:
  // the cut path names another file, so such a value counts as none.
  const std::string value = ReadPlain(Path(), SectionOr(section), key, kPathChars + 1);
  if (value.empty() || value.size() > kPathChars) return;
  std::string path;
  if (value[0] == '/') {
    path = value;
  } else {
    const char* base = BaseFolder();
    // Both are joined as they stand: basedir ends with its separator. A '\\' separates like a
    // '/' also where "." and ".." are taken out.
    path = *base ? std::string(base) + value : value;
    for (char& c : path)
      if (c == '\\') c = '/';
    if (!*base) path = FullPathOf(path);
  }
  // A cut path names another file: it is never handed out.
  if (path.size() < static_cast<size_t>(size)) CopyOut(path, buffer, size);
}

}  // namespace

// --- Locating ---

int ProfileLocate(const char* name) {
  std::lock_guard<std::mutex> hold(locateMutex);
  if (profilePath[0] == '\0') Search(name ? name : kProfileFileName);
  return 1;
}

const char* ProfileGetPath() { return Path(); }

int ProfileAppendFileName(char* buffer, int size, const char* name) {
  if (!buffer) return 0;
  return StrCatBounded(buffer, name ? name : kProfileFileName, size);
}

// --- Readers ---

char* ProfileGetString(const char* section, const char* key, char* buffer, int size) {
  return GuardedRead(buffer, size, [&] {
    CopyOut(ReadPlain(Path(), SectionOr(section), key, static_cast<size_t>(size - 1)), buffer, size);
  });
}

char* ProfileGetFilePath(const char* section, const char* key, char* buffer, int size) {
  return GuardedRead(buffer, size, [&] { FilePathValue(section, key, buffer, size); });
}

// The typed readers' bodies (section given); the functions of the interface guard them.
static int BoolValue(const char* section, const char* key) {
  const std::string value = ReadPlain(Path(), section, key, kSmallNumberChars);
  if (platform::EqualFoldAZ(value, "yes")) return 1;
  if (!value.empty() && !platform::EqualFoldAZ(value, "no"))
    LogWrite("error: config: %s.%s is not 'yes', 'no' or empty", section, key);
  return 0;
}

static int IntValue(const char* section, const char* key) {
  const std::string value = ReadPlain(Path(), section, key, kSmallNumberChars);
  bool negative, overflow;
  const uint64_t magnitude = LeadingNumber(value.c_str(), &negative, &overflow);
  int result;
  if (negative)
    result = magnitude > static_cast<uint64_t>(INT_MAX) + 1 ? INT_MIN
                                                            : static_cast<int>(-static_cast<int64_t>(magnitude));
  else
    result = magnitude > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(magnitude);
  CheckNumber(result == 0, value, section, key);
  return result;
}

static uint64_t Int64Value(const char* section, const char* key) {
  const std::string value = ReadPlain(Path(), section, key, kLargeNumberChars);
  bool negative, overflow;
  uint64_t result = LeadingNumber(value.c_str(), &negative, &overflow);
  if (negative && !overflow) result = 0 - result;
  CheckNumber(result == 0, value, section, key);
  return result;
}

int ProfileGetBool(const char* section, const char* key) {
  return Guarded(0, [&] { return BoolValue(SectionOr(section), key); });
}

int ProfileGetInt(const char* section, const char* key) {
  return Guarded(0, [&] { return IntValue(SectionOr(section), key); });
}

uint64_t ProfileGetInt64(const char* section, const char* key) {
  return Guarded(uint64_t{0}, [&] { return Int64Value(SectionOr(section), key); });
}

int ProfileGetStruct(const char* section, const char* key, void* data, int size) {
  if (!data || size < 0) return 0;
  const char* file = Path();
  if (platform::IniGetStruct(file, SectionOr(section), key, data, static_cast<size_t>(size)))
    return 1;
  ReportUnread(file);
  return 0;
}

// The stored form of a protected value: the text (cut to the block) encrypted in a zero-filled
// block, so the padding is never left-over stack memory.
static std::string ProtectedText(const char* value) {
  ProtectedProfileValue block{};
  StrCopyBounded(reinterpret_cast<char*>(block.bytes), value, sizeof block.bytes);
  CryptProtected(&block, 0);
  std::string text = platform::IniStructText(block.bytes, sizeof block.bytes);
  explicit_bzero(&block, sizeof block);
  return text;
}

static void ProtectedValue(const char* section, const char* key, char* buffer, int size) {
  const char* file = Path();
  ProtectedProfileValue block{};
  if (platform::IniGetStruct(file, section, key, block.bytes, sizeof block.bytes)) {
    CryptProtected(&block, 1);
    block.bytes[sizeof block.bytes - 1] = 0;
    StrCopyBounded(buffer, reinterpret_cast<const char*>(block.bytes), size);
    explicit_bzero(&block, sizeof block);
    return;
  }
  // Missing, plain or damaged: taken as plain text.
  std::string plain;
  if (!platform::IniGetValue(file, section, key, &plain)) {
    const bool missing = errno == ENOENT;
    ReportUnread(file);
    plain.clear();
    if (missing)
      Changed(platform::IniSetValue(file, section, key, "", platform::IniWrite::kOnlyIfMissing),
              file);
  } else if (!plain.empty() && plain.size() <= kProtectedChars) {
    // Only a text that the block holds whole is protected; a longer one (a damaged block among
    // them) would be lost by the conversion and stays as it is. The conversion replaces the value
    // only while it is still the text read, so a value another process stored meanwhile stays.
    const std::string text = ProtectedText(plain.c_str());
    Changed(platform::IniSetValue(file, section, key, text.c_str(),
                                  platform::IniWrite::kOnlyIfEquals, plain.c_str()),
            file);
  }
  if (plain.size() > kProtectedChars) plain.resize(kProtectedChars);
  CopyOut(plain, buffer, size);
  Wipe(&plain);
}

char* ProfileGetProtected(const char* section, const char* key, char* buffer, int size) {
  return GuardedRead(buffer, size, [&] { ProtectedValue(SectionOr(section), key, buffer, size); });
}

// --- Writers ---

int ProfileSetString(const char* section, const char* key, const char* value) {
  if (!value)
    return Changed(platform::IniDeleteKey(Path(), SectionOr(section), key), Path()) ? 1 : 0;
  return Changed(platform::IniSetValue(Path(), SectionOr(section), key, value), Path()) ? 1 : 0;
}

static int StoreFilePath(const char* section, const char* key, const char* path) {
  if (!path) return 0;
  const char* rest = path;
  if (*BaseFolder()) {
    char folder[kPathSize];
    if (GetModuleFolder(nullptr, folder, kPathSize) && StrStartsWithNoCase(path, folder))
      rest = path + std::strlen(folder);
  }
  // A cut path would name another file.
  if (std::strlen(rest) > kPathChars) return 0;
  return Changed(platform::IniSetValue(Path(), SectionOr(section), key, rest), Path()) ? 1 : 0;
}

int ProfileSetFilePath(const char* section, const char* key, const char* path) {
  return Guarded(0, [&] { return StoreFilePath(section, key, path); });
}

int ProfileSetBool(const char* section, const char* key, int value) {
  return ProfileSetString(section, key, value ? "yes" : "no");
}

int ProfileSetInt(const char* section, const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return ProfileSetString(section, key, text);
}

int ProfileSetInt64(const char* section, const char* key, uint64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return ProfileSetString(section, key, text);
}

int ProfileSetStruct(const char* section, const char* key, const void* data, int size) {
  if (!data || size < 0) return 0;
  return Changed(platform::IniSetStruct(Path(), SectionOr(section), key, data,
                                        static_cast<size_t>(size)),
                 Path())
             ? 1
             : 0;
}

int ProfileSetProtected(const char* section, const char* key, const char* value) {
  if (!value) return 0;
  section = SectionOr(section);
  if (!*value) return Changed(platform::IniSetValue(Path(), section, key, ""), Path()) ? 1 : 0;
  return Guarded(0, [&] {
    return Changed(platform::IniSetValue(Path(), section, key, ProtectedText(value).c_str()),
                   Path())
               ? 1
               : 0;
  });
}

// --- Maintenance and another file ---

void ProfileRemoveEmptyKeys(const char* section) {
  section = SectionOr(section);
  const char* file = Path();
  Guarded(0, [&] {
    std::vector<std::string> keys;
    if (!platform::IniGetKeys(file, section, &keys)) return 0;
    // Each removal checks the value again under the file's lock: a key that another process has
    // filled meanwhile stays.
    for (const std::string& key : keys)
      Changed(platform::IniDeleteKey(file, section, key.c_str(), platform::IniDelete::kOnlyIfEmpty),
              file);
    return 0;
  });
}

const char* ProfileReadName(const char* file) {
  readNameResult[0] = '\0';
  if (file && *file)
    GuardedRead(readNameResult, sizeof readNameResult, [&] {
      CopyOut(ReadPlain(file, kMainSection, "name", kNameChars), readNameResult,
              sizeof readNameResult);
    });
  return readNameResult;
}
