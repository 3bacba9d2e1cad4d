// The system's self-description from /proc, os-release, uname, the host name and the passwd
// entry, and the registry view built on it.
#include "platform/system_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/ascii_fold.h"
#include "platform/lasterror.h"
#include "platform/registry_store.h"

namespace platform {
namespace {

// The length ComputerName cuts the first host label to.
constexpr size_t kComputerNameLength = 15;

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "".
std::string Trim(std::string s) {
  const size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(start, end - start + 1);
}

// Removes one pair of quotes only when both ends carry the same quote character; "'x\"" is
// returned unchanged.
std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  return value;
}

// Folds only A-Z, so SystemViewRoot matches keys regardless of ASCII letter case.
bool StartsWithFold(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldAZ(text.data(), prefix.data(), prefix.size());
}

// Appends the terminating zero that string registry data carries. Sz("") is one byte long, so an
// empty result in SystemViewQuery can only mean "no such value".
std::string Sz(const std::string& text) { return text + '\0'; }

// The planted hypervisor bit: -1 while none is planted.
std::atomic<int> plantedHypervisorBit{-1};

}  // namespace

std::vector<std::string> ProcessorNames() {
  std::vector<std::string> names;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  int processors = 0;
  // Counts "processor" lines and collects "model name" values. If there are no names, the uname
  // machine is repeated once per processor: four processors on aarch64 give four "aarch64"
  // entries. An unreadable file gives a single entry.
  while (std::getline(cpuinfo, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    if (key == "processor") ++processors;
    if (key == "model name") names.push_back(Trim(line.substr(colon + 1)));
  }
  if (names.empty()) {
    struct utsname u;
    const std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
    names.assign(processors > 0 ? static_cast<size_t>(processors) : 1, machine);
  }
  return names;
}

std::string SystemProductName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::string line, pretty, name;
    while (std::getline(file, line)) {
      // rfind at position 0 is a prefix test; 12 and 5 are the lengths of "PRETTY_NAME=" and
      // "NAME=". The first file that yields either name wins.
      if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = Unquote(line.substr(12));
      if (line.rfind("NAME=", 0) == 0) name = Unquote(line.substr(5));
    }
    if (!pretty.empty()) return pretty;
    if (!name.empty()) return name;
  }
  struct utsname u;
  return ::uname(&u) == 0 ? u.sysname : "Linux";
}

std::string ComputerName() {
  char host[256] = {};
  // Passing size - 1 keeps the last zero in place even if the name is cut. Example:
  // "buildmachine-0042.lan" becomes "buildmachine-0042", then "buildmachine-00".
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  std::string name = host;
  name = name.substr(0, name.find('.'));
  return name.substr(0, kComputerNameLength);
}

std::string EffectiveUserName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // A passwd entry that does not fit the 4096-byte buffer yields "", like a missing one.
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return "";
  return found->pw_name;
}

bool HypervisorBit() {
  const int planted = plantedHypervisorBit.load();
  if (planted >= 0) return planted != 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx >> 31) & 1;
#else
  return false;
#endif
}

// true stores 1, false stores 0, and nullopt stores -1, which HypervisorBit reads as "ask the
// processor".
void PlantHypervisorBit(std::optional<bool> bit) { plantedHypervisorBit.store(bit ? *bit : -1); }

uint16_t NativeArchitectureCode() {
  struct utsname u;
  if (::uname(&u) != 0) return 0xFFFF;
  const std::string m = u.machine;
  if (m == "x86_64") return 9;
  if (m == "aarch64" || m == "arm64") return 12;
  if (m == "ia64") return 6;
  if (m.rfind("arm", 0) == 0) return 5;
  // Matches i386 through i686: four characters, 'i', any one character, then "86".
  if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) return 0;
  return 0xFFFF;
}

const char* SystemViewRoot(const std::string& path) {
  for (const char* root : {kViewProcessorKey, kViewVersionKey}) {
    const size_t n = std::strlen(root);
    // The match must end at the string's end or at a backslash, so "...CentralProcessorX" is not
    // covered. The constant itself is returned, which lets SystemViewQuery compare pointers.
    if (StartsWithFold(path, root) && (path.size() == n || path[n] == '\\')) return root;
  }
  return nullptr;
}

uint32_t SystemViewQuery(const std::string& path, const std::string* name, uint32_t* type,
                         std::string* data) {
  const char* root = SystemViewRoot(path);
  if (!root) return kErrorFileNotFound;
  // rest is either empty or starts with a backslash.
  const std::string rest = path.substr(std::strlen(root));
  std::string value;  // the data of the named value; empty when the key has no such value
  if (root == kViewVersionKey) {
    // The version key has no subkeys.
    if (!rest.empty()) return kErrorFileNotFound;
    if (name && EqualFoldAZ(*name, "ProductName")) value = Sz(SystemProductName());
  } else if (!rest.empty()) {
    // "\<n>": a processor's own key.
    const std::string number = rest.substr(1);
    // Digits only, with no leading zero so "\\01" is no alias for "\\1", and at most 6 digits so
    // stoul cannot overflow.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        (number.size() > 1 && number[0] == '0') || number.size() > 6)
      return kErrorFileNotFound;
    const std::vector<std::string> names = ProcessorNames();
    const size_t index = std::stoul(number);
    if (index >= names.size()) return kErrorFileNotFound;
    if (name && EqualFoldAZ(*name, "ProcessorNameString")) value = Sz(names[index]);
  }
  // With no value name, the key's existence alone decides. A value name on the bare processor key
  // leaves value empty and gives not found.
  if (!name) return 0;
  if (value.empty()) return kErrorFileNotFound;
  if (type) *type = kRegSz;
  if (data) *data = value;
  return 0;
}

}  // namespace platform
