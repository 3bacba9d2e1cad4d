// Registry access: the general layer over the registry store, and the product layer over the
// general one.
#include "base/registry.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/blowfish.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/lasterror.h"
#include "platform/store_lock.h"
#include "platform/system_info.h"

namespace {

// Bound on a joined key address. SplitAddress refuses any address this long or longer, and path
// values and the program folder are read through buffers of this size.
constexpr int kPathSize = 260;
// Size of the stored protected block. ProductRegGetProtected reads with this as the limit, so any
// longer product value fails with kErrorMoreData before it is decoded.
constexpr int kProtectedSize = static_cast<int>(sizeof(ProtectedRegValue));

using platform::kErrorInvalidParameter;
using platform::kErrorMoreData;

// A store that another process kept locked past the store's bounded wait, and a lock file that
// others could hold, are named in the log: the call fails without the store.
int Result(uint32_t code) {
  // The wait is shown in whole seconds by integer division: a wait of 2500 ms would be logged as 2
  // seconds.
  if (code == platform::kErrorTimeout)
    LogWrite("warning: registry: the store stayed locked by another process for more than %u "
             "seconds",
             platform::kStoreLockWaitMs / 1000u);
  else if (code == platform::kErrorLockViolation)
    LogWrite("error: registry: the store's lock file may be held by accounts that cannot write "
             "the store and is not used: remove it");
  // The last error is set on every call, success included, so a result of 1 also replaces an
  // earlier failure's code; callers learn why a 0 came back only from the last error.
  platform::SetLastError(code);
  return code == 0 ? 1 : 0;
}

// The store path of subKey under root.
std::string Under(HKEY root, const char* subKey) {
  // Joins root's prefix and subKey with one backslash. A null root or prefix gives subKey alone,
  // and an empty subKey gives the prefix alone; prefix "A" with "B\C" gives "A\B\C".
  std::string path = root && root->prefix ? root->prefix : "";
  if (subKey && *subKey) {
    if (!path.empty()) path += '\\';
    path += subKey;
  }
  return path;
}

// A null root addresses the machine store.
int RootOf(HKEY root) { return root ? root->root : platform::kRegistryMachine; }

// Splits keyPath "\" name at the last backslash of the joined address.
bool SplitAddress(HKEY root, const char* keyPath, const char* name, std::string* key,
                  std::string* value) {
  // name may itself hold backslashes, so the split point is the last backslash of the whole
  // address: keyPath "K" with name "S\V" gives key "K\S" and value "V". The joined text always has
  // a backslash, so rfind finds one. The length check counts the address before the root's prefix
  // is added.
  std::string joined = std::string(keyPath) + "\\" + name;
  if (joined.size() >= static_cast<size_t>(kPathSize)) return false;
  const size_t slash = joined.rfind('\\');
  *value = joined.substr(slash + 1);
  *key = Under(root, joined.substr(0, slash).c_str());
  return true;
}

// The whole value at the address: 0, or the code of the failing step.
uint32_t ReadWhole(HKEY root, const char* keyPath, const char* name, uint32_t* type,
                   std::string* data) {
  std::string key, value;
  // Both pointers are checked before a std::string is built from them, since building one from a
  // null pointer is undefined.
  if (!keyPath || !name || !SplitAddress(root, keyPath, name, &key, &value))
    return kErrorInvalidParameter;
  return platform::RegStoreQueryValue(RootOf(root), key, value, type, data);
}

HKEY RootFor(int perUser) { return perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// The product value from the current user, else from the machine, when it fits into size bytes.
uint32_t ReadProduct(const char* name, int size, uint32_t* type, std::string* data) {
  uint32_t code = kErrorInvalidParameter;
  // The user's value wins. A user value larger than size counts as missing, so the machine's value
  // is tried next; when both fail, the machine's code is returned.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    code = ReadWhole(root, kProductRegKey, name, type, data);
    // A value of exactly size bytes still fits.
    if (code == 0 && data->size() > static_cast<size_t>(size)) code = kErrorMoreData;
    if (code == 0) return 0;
  }
  return code;
}

void Zero(void* buffer, int size) {
  if (buffer && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
}

// A product getter's bytes into buffer, zero-filled behind them, or the whole buffer zeroed.
int GetProductBytes(const char* name, void* buffer, int size, uint32_t* type) {
  // A null buffer is allowed with size 0, which only tests whether the value exists and fits. The
  // buffer is zeroed before the copy on every path, so a failure leaves zeros, and ReadProduct has
  // already bounded data.size() by size.
  if (!name || size < 0 || (!buffer && size > 0)) return Result(kErrorInvalidParameter);
  std::string data;
  const uint32_t code = ReadProduct(name, size, type, &data);
  Zero(buffer, size);
  if (code == 0 && !data.empty()) std::memcpy(buffer, data.data(), data.size());
  return Result(code);
}

// A null data pointer removes the value whatever size says; perUser picks the user or machine
// store.
int RemoveOrWrite(int perUser, const char* name, const void* data, int size, uint32_t type) {
  if (!data) return RegistryRemoveValue(RootFor(perUser), kProductRegKey, name);
  return RegistryWriteValue(RootFor(perUser), kProductRegKey, name, data, size, type);
}

// The program's folder with its trailing '/'; empty when it cannot be had.
std::string ProgramFolder() {
  // Used as the base for relative product paths; per GetModuleFolder the text ends with '/'.
  char folder[kPathSize];
  return GetModuleFolder(nullptr, folder, kPathSize) ? std::string(folder) : std::string();
}

// path with '\' read as '/', made absolute against base, "." and ".." segments resolved.
std::string FullPath(const std::string& base, std::string path) {
  // Worked case: base "/opt/app/" and "..\data\x" become "/opt/app/../data/x", then the segments
  // opt, data and x give "/opt/data/x". A ".." at the top is dropped, and with an empty base a
  // relative path is rooted at "/".
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path[0] != '/') path = base + path;
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= makes the segment after the last slash count too; start moves past the end only after
  // it.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string full;
  for (const std::string& part : parts) full += "/" + part;
  // A trailing slash of the input is kept, and a path with no segments left becomes "/".
  if (full.empty() || (!path.empty() && path.back() == '/')) full += "/";
  return full;
}

// Reads the two check bytes as a little-endian number.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void CryptProtected(ProtectedRegValue* value, int decrypt) {
  // Works on the whole block in place; decrypt selects the direction.
  BlowfishCryptProtected(reinterpret_cast<uint8_t*>(value), kProtectedSize, decrypt);
}

}  // namespace

// --- General layer ---

int RegistryCreateKey(HKEY root, const char* subKey) {
  if (!subKey) return Result(kErrorInvalidParameter);
  return Result(platform::RegStoreCreateKey(RootOf(root), Under(root, subKey)));
}

int RegistrySetDefault(HKEY root, const char* subKey, const char* text) {
  // The text goes to the value with an empty name, stored without its terminator; the key is
  // created first when it is missing.
  if (!subKey || !text) return Result(kErrorInvalidParameter);
  const std::string key = Under(root, subKey);
  uint32_t code = platform::RegStoreCreateKey(RootOf(root), key);
  if (code == 0)
    code = platform::RegStoreSetValue(RootOf(root), key, "", REG_SZ, text, std::strlen(text));
  return Result(code);
}

int RegistryDeleteTree(HKEY root, const char* subKey) {
  // An empty subKey is refused, so this never removes root's own key.
  if (!subKey || !*subKey) return Result(kErrorInvalidParameter);
  const int store = RootOf(root);
  const std::string key = Under(root, subKey);
  if (platform::RegStoreOpenKey(store, key) != 0) return Result(kErrorInvalidParameter);
  // Each child is removed before the next enumeration, so index 0 always names a child that is
  // still there. A missing top key reports kErrorInvalidParameter rather than not-found.
  for (;;) {
    std::string child;
    const uint32_t code = platform::RegStoreEnumKey(store, key, 0, &child);
    if (code == platform::kErrorNoMoreItems) break;
    if (code != 0) return Result(code);
    const std::string below = std::string(subKey) + "\\" + child;
    // Returns without calling Result so that the failing child's last error stands.
    if (!RegistryDeleteTree(root, below.c_str())) return 0;
  }
  // A failed deletion of the key itself leaves the last error as it was.
  if (platform::RegStoreDeleteKey(store, key) != 0) return 0;
  return Result(0);
}

int RegistryWriteValue(HKEY root, const char* keyPath, const char* name, const void* data, int size,
                       uint32_t type) {
  if (!keyPath || !name) return Result(kErrorInvalidParameter);
  // A negative size asks for a text measured with its terminator: "abc" is stored as 4 bytes. Only
  // the two string types allow this.
  if (size < 0) {
    if (!data || (type != REG_SZ && type != REG_EXPAND_SZ)) return Result(kErrorInvalidParameter);
    size = static_cast<int>(std::strlen(static_cast<const char*>(data)) + 1);
  }
  if (!data && size > 0) return Result(kErrorInvalidParameter);
  std::string key, value;
  if (!SplitAddress(root, keyPath, name, &key, &value)) return Result(kErrorInvalidParameter);
  const int store = RootOf(root);
  uint32_t code = platform::RegStoreOpenKey(store, key);
  // A missing key is created; any other open failure is passed on unchanged.
  if (code == platform::kErrorFileNotFound) code = platform::RegStoreCreateKey(store, key);
  if (code == 0)
    code = platform::RegStoreSetValue(store, key, value, type, data, static_cast<size_t>(size));
  return Result(code);
}

int RegistryReadValue(HKEY root, const char* keyPath, const char* name, void* buffer, int size,
                      uint32_t* type) {
  if (!keyPath || !name || size < 0 || (!buffer && size > 0)) return Result(kErrorInvalidParameter);
  std::string key, value;
  if (!SplitAddress(root, keyPath, name, &key, &value)) return Result(kErrorInvalidParameter);
  const int store = RootOf(root);
  uint32_t code = platform::RegStoreOpenKey(store, key);
  // The keys that describe the system come from its own view while the machine store does not
  // hold them.
  bool view = false;
  // Falls back to the system's own view only in the machine store, only when the key is missing,
  // when the view's root key is missing too, and when the view answers for the key.
  if (code == platform::kErrorFileNotFound && store == platform::kRegistryMachine) {
    const char* viewRoot = platform::SystemViewRoot(key);
    view = viewRoot && platform::RegStoreOpenKey(store, viewRoot) == platform::kErrorFileNotFound &&
           platform::SystemViewQuery(key, nullptr, nullptr, nullptr) == 0;
    if (view) code = 0;
  }
  if (code != 0) return Result(code);
  std::string data;
  uint32_t found = 0;
  code = view ? platform::SystemViewQuery(key, &value, &found, &data)
              : platform::RegStoreQueryValue(store, key, value, &found, &data);
  // A buffer that is too small still reports the found type, but the buffer is zeroed and the
  // needed size is not returned.
  if (code == 0 && data.size() > static_cast<size_t>(size)) code = kErrorMoreData;
  if (code == 0 || code == kErrorMoreData) {
    if (type) *type = found;
  }
  Zero(buffer, size);
  if (code == 0 && !data.empty()) std::memcpy(buffer, data.data(), data.size());
  return Result(code);
}

int RegistryRemoveValue(HKEY root, const char* keyPath, const char* name) {
  std::string key, value;
  if (!keyPath || !name || !SplitAddress(root, keyPath, name, &key, &value))
    return Result(kErrorInvalidParameter);
  return Result(platform::RegStoreDeleteValue(RootOf(root), key, value));
}

// --- Product layer ---

int ProductRegGetString(const char* name, char* buffer, int size) {
  // The value must leave a NUL inside the buffer. The zero fill supplies one behind shorter data,
  // but 8 unterminated bytes in an 8-byte buffer fail with kErrorMoreData and a zeroed buffer.
  if (!GetProductBytes(name, buffer, size, nullptr)) return 0;
  if (size == 0 || !std::memchr(buffer, '\0', static_cast<size_t>(size))) {
    Zero(buffer, size);
    return Result(kErrorMoreData);
  }
  return 1;
}

int ProductRegSetString(int perUser, const char* name, const char* text) {
  // The length includes the terminator; a null text removes the value.
  return RemoveOrWrite(perUser, name, text, text ? static_cast<int>(std::strlen(text) + 1) : 0, REG_SZ);
}

int ProductRegGetMultiString(const char* name, char* buffer, int size) {
  uint32_t type = 0;
  if (!GetProductBytes(name, buffer, size, &type)) return 0;
  // The list ends with an empty text: a NUL right behind a NUL, or a NUL at the start.
  bool ended = size > 0 && buffer[0] == '\0';
  for (int i = 1; !ended && i < size; ++i) ended = buffer[i] == '\0' && buffer[i - 1] == '\0';
  // A plain string is accepted when the zero fill left two NULs behind it: "ab" fits a buffer of 4
  // bytes but not of 3. This replaces the scan's result above.
  if (type == REG_SZ) {
    const size_t length = strnlen(buffer, static_cast<size_t>(size));
    ended = length + 2 <= static_cast<size_t>(size);  // the zero fill gave the second NUL
  }
  if (!ended) {
    Zero(buffer, size);
    return Result(kErrorMoreData);
  }
  return 1;
}

int ProductRegSetMultiString(int perUser, const char* name, const char* data, int size) {
  // A null data pointer removes the value whatever size is.
  if (data && size < 0) return Result(kErrorInvalidParameter);
  return RemoveOrWrite(perUser, name, data, size, REG_MULTI_SZ);
}

uint32_t ProductRegGetDword(const char* name) {
  uint8_t bytes[4] = {};
  // Assembled little-endian; a shorter value leaves the high bytes zero, and a longer one fails. A
  // failure and a stored 0 both return 0; only the last error tells them apart.
  if (!GetProductBytes(name, bytes, sizeof bytes, nullptr)) return 0;
  return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
         static_cast<uint32_t>(bytes[3]) << 24;
}

int ProductRegSetDword(int perUser, const char* name, uint32_t value) {
  // Written little-endian to match the getter's assembly.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return RegistryWriteValue(RootFor(perUser), kProductRegKey, name, bytes, 4, REG_DWORD);
}

int ProductRegGetPath(const char* name, char* buffer, int size) {
  if (!buffer || size <= 0) return Result(kErrorInvalidParameter);
  char value[kPathSize];
  // The stored value is limited to kPathSize bytes, its terminator included.
  if (!ProductRegGetString(name, value, kPathSize)) {
    buffer[0] = '\0';
    return 0;
  }
  const std::string full = FullPath(ProgramFolder(), value);
  // An absolute value is still normalised; a relative one with no program folder is refused,
  // because FullPath would otherwise root it at "/".
  if (full.size() >= static_cast<size_t>(size) || (value[0] != '/' && ProgramFolder().empty())) {
    buffer[0] = '\0';
    return Result(platform::kErrorInsufficientBuffer);
  }
  StrCopyBounded(buffer, full.c_str(), size);
  return Result(0);
}

int ProductRegSetPath(int perUser, const char* name, const char* path) {
  if (!path) return ProductRegSetString(perUser, name, nullptr);
  // Longer paths are refused so the getter's kPathSize buffer can read back what is stored.
  if (std::strlen(path) >= static_cast<size_t>(kPathSize)) return Result(kErrorInvalidParameter);
  const std::string folder = ProgramFolder();
  const char* stored = path;
  // Linux file names distinguish case, so the folder does too.
  if (!folder.empty() && std::strncmp(path, folder.c_str(), folder.size()) == 0)
    stored = path + folder.size();
  return ProductRegSetString(perUser, name, stored);
}

int ProductRegGetBinary(const char* name, void* buffer, int size) {
  return GetProductBytes(name, buffer, size, nullptr);
}

int ProductRegSetBinary(int perUser, const char* name, const void* data, int size) {
  if (data && size < 0) return Result(kErrorInvalidParameter);
  return RemoveOrWrite(perUser, name, data, size, REG_BINARY);
}

int ProductRegGetProtected(const char* name, char* out, int size) {
  if (!out && size > 0) return Result(kErrorInvalidParameter);
  uint32_t type = 0;
  std::string data;
  // Reading with the block size as the limit makes any larger value fail with kErrorMoreData.
  const uint32_t code = name ? ReadProduct(name, kProtectedSize, &type, &data) : kErrorInvalidParameter;
  if (out && size > 0) out[0] = '\0';
  if (code != 0) return Result(code);
  // A plain text form is returned as it is. The extra byte of text keeps a terminator even when
  // the data fills all kProtectedSize bytes.
  if (type == REG_SZ) {
    char text[kProtectedSize + 1] = {};
    std::memcpy(text, data.data(), data.size());
    if (out && size > 0) StrCopyBounded(out, text, size);
    return Result(0);
  }
  // Only a binary value of exactly the block size is decrypted. It is accepted when the two check
  // fields agree after decryption; otherwise the result is kErrorInvalidData with out left empty.
  if (type == REG_BINARY && data.size() == static_cast<size_t>(kProtectedSize)) {
    ProtectedRegValue value;
    std::memcpy(&value, data.data(), sizeof value);
    CryptProtected(&value, 1);
    const bool valid = Le16(value.check) == Le16(value.checkCopy);
    value.text[sizeof value.text - 1] = '\0';
    if (valid && out && size > 0) StrCopyBounded(out, value.text, size);
    // The decrypted copy is wiped before return, whether or not it was valid.
    explicit_bzero(&value, sizeof value);
    if (valid) return Result(0);
  }
  return Result(platform::kErrorInvalidData);
}

int ProductRegSetProtected(int perUser, const char* name, const char* text) {
  if (!text) return ProductRegSetString(perUser, name, nullptr);
  ProtectedRegValue value;
  // The random fill leaves the bytes behind the terminator random rather than zero; the copy is
  // then cut to one less than the text field's size.
  FillRandom(value.text, sizeof value.text);
  StrCopyBounded(value.text, text, sizeof value.text);
  // The check only has to be the same in both copies; the getter compares them after decryption to
  // tell a wrong decoding from a good one.
  std::srand(static_cast<unsigned>(GetUnixTime()));
  const unsigned check = static_cast<unsigned>(std::rand());
  value.check[0] = value.checkCopy[0] = static_cast<uint8_t>(check);
  value.check[1] = value.checkCopy[1] = static_cast<uint8_t>(check >> 8);
  CryptProtected(&value, 0);
  return RegistryWriteValue(RootFor(perUser), kProductRegKey, name, &value, kProtectedSize,
                            REG_BINARY);
}

int ProductRegEnumSubkey(const char* subPath, int index, char* name, int size) {
  if (!name || size <= 0 || index < 0) return Result(kErrorInvalidParameter);
  std::string key = kProductRegKey;
  if (subPath && *subPath) key += std::string("\\") + subPath;
  if (key.size() >= static_cast<size_t>(kPathSize)) return Result(kErrorInvalidParameter);
  // The user's key when it exists, even without subkeys; else the machine's.
  const int store = platform::RegStoreOpenKey(platform::kRegistryUser, key) == 0
                        ? platform::kRegistryUser
                        : platform::kRegistryMachine;
  std::string found;
  const uint32_t code = platform::RegStoreEnumKey(store, key, static_cast<uint32_t>(index), &found);
  if (code != 0) return Result(code);
  // The name must fit with its terminator; kErrorMoreData leaves name unchanged.
  if (found.size() >= static_cast<size_t>(size)) return Result(kErrorMoreData);
  StrCopyBounded(name, found.c_str(), size);
  return Result(0);
}
