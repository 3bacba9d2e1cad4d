// Program and library paths from the kernel's link to the executable and the dynamic loader.
#include "platform/module_path.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/lasterror.h"
#include "platform/textbuffer.h"

namespace platform {
namespace {

bool ReadExecutablePath(std::string* path) {
  // The link's target may grow beyond any first guess; readlink tells only that it was cut.
  for (size_t capacity = 256; capacity <= (1u << 20); capacity *= 4) {
    std::string buf(capacity, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), capacity);
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (static_cast<size_t>(n) < capacity) {
      buf.resize(static_cast<size_t>(n));
      *path = std::move(buf);
      return true;
    }
  }
  SetLastError(kErrorFilenameTooLong);
  return false;
}

uint32_t FillExecutablePath(char* buf, uint32_t size) {
  std::string path;
  if (!ReadExecutablePath(&path)) return 0;
  return FillTextBuffer(path.data(), path.size(), buf, size);
}

// The file mapped at address, as the kernel lists it in /proc/self/maps (an absolute path).
bool MappedFileAt(const void* address, std::string* path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> maps(std::fopen("/proc/self/maps", "re"),
                                                          &std::fclose);
  if (!maps) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  char* line = nullptr;
  size_t capacity = 0;
  bool found = false;
  while (!found && ::getline(&line, &capacity, maps.get()) > 0) {
    unsigned long start = 0, end = 0;
    int nameAt = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &nameAt) < 2) continue;
    if (at < start || at >= end || line[nameAt] != '/') continue;
    std::string name(line + nameAt);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    *path = std::move(name);
    found = true;
  }
  std::free(line);
  if (!found) SetLastError(kErrorModNotFound);
  return found;
}

// The loader keeps a library's name as it was given (it may be relative to the folder that was
// current then); the program itself has an empty name. A relative name is resolved through the
// kernel's list of mapped files, which holds the full path whatever the current folder is now.
uint32_t FillLoadedModule(const link_map* map, char* buf, uint32_t size) {
  const char* name = map->l_name;
  if (!name || !*name) return FillExecutablePath(buf, size);
  if (name[0] == '/') return FillTextBuffer(name, std::strlen(name), buf, size);
  std::string path;
  if (!MappedFileAt(map->l_ld, &path)) return 0;
  return FillTextBuffer(path.data(), path.size(), buf, size);
}

}  // namespace

uint32_t ExecutablePath(char* buf, uint32_t size) { return FillExecutablePath(buf, size); }

uint32_t ModulePathOfAddress(const void* address, char* buf, uint32_t size) {
  if (!address) return FillExecutablePath(buf, size);
  Dl_info info;
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) {
    SetLastError(kErrorModNotFound);
    return 0;
  }
  return FillLoadedModule(map, buf, size);
}

uint32_t ModulePathOfHandle(void* handle, char* buf, uint32_t size) {
  if (!handle) return FillExecutablePath(buf, size);
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
    SetLastError(kErrorModNotFound);
    return 0;
  }
  return FillLoadedModule(map, buf, size);
}

}  // namespace platform
