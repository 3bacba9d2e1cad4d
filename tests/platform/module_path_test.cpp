/*
 * Checks the module path lookups against what the kernel and the loader report: the running
 * executable through /proc/self/exe, libc through /proc/self/maps, and handles from dlopen.
 * Helpers turn each lookup into a string, either the path or "error" plus LastError, so a failed
 * lookup shows its code in the mismatch. The buffer test pins the size rule that ExecutablePath
 * and ModulePathOfAddress share: when the buffer is too small, the result is the length plus one
 * for the terminator and the buffer is left untouched.
 */
#include "platform/module_path.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;

// Resolves links and relative parts so that paths reached in different ways compare equal; gives
// an empty string when the path does not resolve.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? buf : "";
}

// The path of the mapped file whose name ends in suffix, as the kernel lists it.
std::string MappedFile(const std::string& suffix) {
  // A maps line ends in the file path when it has one, so the path is taken from the first slash;
  // the first path that ends in suffix wins, and the leading slash in a suffix such as
  // "/libc.so.6" keeps a longer name like "xlibc.so.6" from matching.
  std::istringstream maps(testutil::ReadFile("/proc/self/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return path;
    }
  }
  return "";
}

// Zero, or a count that reaches the buffer size, means no full path was written; both cases become
// "error N", so an expected path can never match by accident.
std::string Fill(uint32_t (*fn)(const void*, char*, uint32_t), const void* arg) {
  char buf[PATH_MAX];
  const uint32_t n = fn(arg, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return "error " + std::to_string(LastError());
  return buf;
}

std::string OfHandle(void* handle) {
  char buf[PATH_MAX];
  const uint32_t n = ModulePathOfHandle(handle, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return "error " + std::to_string(LastError());
  return buf;
}

// An address that lies inside the executable itself rather than in a library.
int FunctionInTheProgram() { return 7; }

TEST(ModulePath, ExecutablePathIsTheTestProgram) {
  char buf[PATH_MAX];
  const uint32_t n = ExecutablePath(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof buf);
  EXPECT_EQ(n, std::strlen(buf));
  char link[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", link, sizeof link);
  ASSERT_GT(len, 0);
  EXPECT_EQ(std::string(buf), std::string(link, static_cast<size_t>(len)));
  EXPECT_EQ(std::string(buf), RealPath(testutil::Program("platform_tests")));
}

TEST(ModulePath, ABufferTooSmallGetsTheSizeNeeded) {
  char full[PATH_MAX];
  const uint32_t len = ExecutablePath(full, sizeof full);
  ASSERT_GT(len, 1u);
  char buf[PATH_MAX];
  std::memset(buf, '#', sizeof buf);
  // A buffer of exactly len bytes has no room for the terminator: for a 30-character path, size 30
  // returns 31 and size 31 returns 30.
  EXPECT_EQ(ExecutablePath(buf, len), len + 1);
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(ExecutablePath(nullptr, 0), len + 1);
  EXPECT_EQ(ExecutablePath(buf, len + 1), len);
  EXPECT_STREQ(buf, full);
  const void* inLibc = reinterpret_cast<const void*>(&gnu_get_libc_version);
  ASSERT_GT(ModulePathOfAddress(inLibc, full, sizeof full), 3u);
  EXPECT_EQ(ModulePathOfAddress(inLibc, buf, 3), std::strlen(full) + 1);
}

TEST(ModulePath, AddressesFindTheirModule) {
  const std::string exe = RealPath("/proc/self/exe");
  const std::string libc = MappedFile("/libc.so.6");
  ASSERT_FALSE(libc.empty());
  EXPECT_EQ(Fill(ModulePathOfAddress, nullptr), exe);
  EXPECT_EQ(Fill(ModulePathOfAddress, reinterpret_cast<const void*>(&FunctionInTheProgram)), exe);
  // The loader's path may go through a link (/lib to /usr/lib): it names the same file.
  EXPECT_EQ(RealPath(Fill(ModulePathOfAddress, reinterpret_cast<const void*>(&gnu_get_libc_version))),
            libc);
  int onTheStack = 0;
  // A stack address belongs to no mapped module, so the lookup fails.
  EXPECT_EQ(Fill(ModulePathOfAddress, &onTheStack), "error 126");
}

TEST(ModulePath, HandlesFindTheirLibrary) {
  const std::string exe = RealPath("/proc/self/exe");
  EXPECT_EQ(OfHandle(nullptr), exe);
  void* self = ::dlopen(nullptr, RTLD_LAZY);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(OfHandle(self), exe);
  ::dlclose(self);
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(RealPath(OfHandle(libc)), MappedFile("/libc.so.6"));
  EXPECT_EQ(OfHandle(libc)[0], '/');
  ::dlclose(libc);
}

TEST(ModulePath, ALibraryLoadedByARelativeNameGetsItsFullPath) {
  const std::string libz = MappedFile("/libz.so.1");
  const std::string source = libz.empty() ? RealPath("/lib/x86_64-linux-gnu/libz.so.1") : libz;
  if (source.empty()) GTEST_SKIP() << "no libz.so.1 to copy";
  testutil::TempDir dir;
  const std::string copy = "cp " + testutil::Quote(source) + " " + testutil::Quote(dir / "libcopy.so");
  ASSERT_EQ(testutil::Shell(copy).exitCode, 0);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative name resolves against the current folder at dlopen, and that folder is restored
  // before the handle is checked, so a failed load does not leave it changed.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  void* handle = ::dlopen("./libcopy.so", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  // Asked from another current folder than the one the name was relative to.
  EXPECT_EQ(OfHandle(handle), RealPath(dir / "libcopy.so"));
  ::dlclose(handle);
}

}  // namespace
