// System description: describers over the registry (and the system's view in it) and the
// answers of the Windows-only helpers on Linux.
#include "base/sysinfo.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/system_info.h"

namespace {

constexpr int kMaxProcessors = 64;
constexpr int kCpuLineSize = 64;
constexpr int kNameSize = 128;
constexpr int kOsNameSize = 256;
constexpr int kCsdSize = 128;

// Reads a text value of the machine into buffer (size bytes), always terminated: at most size - 1
// bytes are read.
bool ReadMachineText(const char* key, const char* name, char* buffer, int size) {
  uint32_t type = 0;
  std::memset(buffer, 0, static_cast<size_t>(size));
  // Reading at most size - 1 bytes into the zeroed buffer keeps the last byte free, so the
  // terminator written next holds even when the value fills the whole read.
  if (!RegistryReadValue(HKEY_LOCAL_MACHINE, key, name, buffer, size - 1, &type)) return false;
  buffer[size - 1] = '\0';
  return true;
}

// With out the line is written bare; otherwise logFormat decides its wording in the log, such as
// "running on %s".
void Emit(std::FILE* out, const char* line, const char* logFormat) {
  if (out)
    std::fprintf(out, "%s\n", line);
  else
    LogWrite(logFormat, line);
}

// A null buffer or a size of 0 or less leaves nothing written.
void CopyInto(char* buffer, int size, const char* text) {
  if (buffer && size > 0) StrCopyBounded(buffer, text, size);
}

// The computer name and the effective user joined by a backslash, the form both name getters
// return.
std::string UserSam() { return platform::ComputerName() + "\\" + platform::EffectiveUserName(); }

}  // namespace

void DescribeCpu(std::FILE* out, char* buffer, int size) {
  char name[kNameSize] = {};
  int count = 0;
  // The loop stops at the first missing entry, so count is the number of consecutive entries from
  // 0 and name holds the last one read.
  for (int n = 0; n < kMaxProcessors; ++n) {
    char key[256];
    std::snprintf(key, sizeof key, "%s\\%d", platform::kViewProcessorKey, n);
    char read[kNameSize];
    if (!ReadMachineText(key, "ProcessorNameString", read, kNameSize)) break;
    StrTrimCollapse(read);
    StrCopyBounded(name, read, kNameSize);
    ++count;
  }
  // No entry 0 means nothing is emitted and buffer is left untouched.
  if (count == 0) return;
  // "CPU: %s" or "CPU: %d x %s", cut to the line's size.
  char line[kCpuLineSize];
  // With four entries named "X" the line becomes "CPU: 4 x X"; every append is bounded by the
  // line's size, so a long name can cut off " (virtualized)".
  if (count == 1)
    StrCopyBounded(line, "CPU: ", kCpuLineSize);
  else
    std::snprintf(line, sizeof line, "CPU: %d x ", count);
  StrCatBounded(line, name, kCpuLineSize);
  if (IsHypervisorPresent()) StrCatBounded(line, " (virtualized)", kCpuLineSize);
  Emit(out, line, "%s");
  CopyInto(buffer, size, line);
}

void DescribeOs(std::FILE* out, char* buffer, int size) {
  char name[kOsNameSize];
  if (!ReadMachineText(platform::kViewVersionKey, "ProductName", name, kOsNameSize)) return;
  StrTrim(name);
  char csd[kCsdSize];
  if (ReadMachineText(platform::kViewVersionKey, "CSDVersion", csd, kCsdSize)) {
    StrTrim(csd);
    StrAppend(name, kOsNameSize, " (");
    StrAppend(name, kOsNameSize, csd);
    StrAppend(name, kOsNameSize, ")");
  }
  Emit(out, name, "running on %s");
  // snprintf cuts the copy to size - 1 characters and always terminates it.
  if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", name);
}

void DescribeUser(std::FILE* out, char* buffer, int size) {
  const std::string computer = platform::ComputerName();
  // The user name is cut to 127 characters before it is joined.
  const std::string user = platform::EffectiveUserName().substr(0, kNameSize - 1);
  if (out)
    std::fprintf(out, "%s\\%s\n", computer.c_str(), user.c_str());
  else
    LogWrite("logged in as %s\\%s", computer.c_str(), user.c_str());
  if (buffer && size > 0)
    std::snprintf(buffer, static_cast<size_t>(size), "User: %s\\%s", computer.c_str(), user.c_str());
}

int IsHypervisorPresent() { return platform::HypervisorBit() ? 1 : 0; }

int SetConsoleWindow(int) { return 0; }

int GetUserNameSam(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  const std::string name = UserSam();
  // The name must fit together with its terminator: at size 10, a 10-character name returns 0 and
  // leaves the buffer empty.
  if (name.size() >= static_cast<size_t>(size)) return 0;
  StrCopyBounded(buffer, name.c_str(), size);
  return 1;
}

int GetUserNameSamW(WChar* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  const std::string name = UserSam();
  if (name.size() >= static_cast<size_t>(size)) return 0;
  // Latin1ToWide takes the room in bytes, so the count of wide units is scaled by the width of
  // WChar.
  Latin1ToWide(buffer, static_cast<unsigned>(size) * sizeof(WChar), name.c_str());
  return 1;
}

int SetShutdownBlockReason(WindowHandle, const char*) { return 0; }

uint16_t GetWindowsVersion() { return 0; }

uint16_t GetNativeArchitecture() { return platform::NativeArchitectureCode(); }

int IsDwmCompositionEnabled() { return 0; }

uint32_t SetWindowThemeDyn(WindowHandle, const WChar*, const WChar*) {
  return kErrorAccessDeniedHresult;
}

uint32_t GetSectionSize(int section) {
  struct stat st;
  // A negative descriptor, a failed fstat or a file that is not regular all give 0.
  if (section < 0 || ::fstat(section, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Only the low 32 bits survive: a size of 0x140000000 bytes is returned as 0x40000000.
  return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}
