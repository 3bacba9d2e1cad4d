#include "platform/library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;

// Loads name in a child process (a load that blocks must not hang the suite): 0 when it was
// refused with last error 126, 1 when it loaded, 2 for another error.
int LoadInChild(const std::string& name) {
  const pid_t pid = testutil::ForkChild(
      [&] {
        void* handle = LoadLibraryPath(name.c_str());
        if (handle) return 1;
        return LastError() == kErrorModNotFound ? 0 : 2;
      },
      20);
  return testutil::WaitChild(pid);
}

TEST(LoadLibraryPath, EntriesThatAreNoRegularFileAreRefusedUnopened) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
  EXPECT_EQ(LoadInChild(dir / "fifo.so"), 0);  // not blocked waiting for a writer
  EXPECT_EQ(LoadInChild(dir.path()), 0);
  EXPECT_EQ(LoadInChild("/dev/zero"), 0);
  EXPECT_EQ(LoadInChild(dir / "missing.so"), 0);
  testutil::WriteFile(dir / "text.so", "no library");
  EXPECT_EQ(LoadInChild(dir / "text.so"), 0);
  EXPECT_EQ(LoadInChild("libz.so.1"), 1);  // a bare name through the system's library folders
}

// ---- The trusted-library rule, with copies of the system's zlib as the plug-in ----

constexpr uid_t kOtherAccount = 65534;

// The file the system's libz.so.1 is loaded from.
std::string SystemZlib() {
  void* z = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  Dl_info info{};
  std::string path;
  if (z && ::dladdr(::dlsym(z, "zlibVersion"), &info) && info.dli_fname) path = info.dli_fname;
  if (z) ::dlclose(z);
  return path;
}

// Whether the library behind handle is the file at path: its code lies in an object that the
// loader opened through one of our descriptors, and that is the file's inode.
bool LoadedFrom(void* handle, const std::string& path) {
  Dl_info info{};
  void* symbol = ::dlsym(handle, "zlibVersion");
  if (!symbol || !::dladdr(symbol, &info) || !info.dli_fname) return false;
  struct stat loaded, file;
  return std::string(info.dli_fname).rfind("/proc/self/fd/", 0) == 0 &&
         ::stat(info.dli_fname, &loaded) == 0 && ::stat(path.c_str(), &file) == 0 &&
         loaded.st_dev == file.st_dev && loaded.st_ino == file.st_ino;
}

// Loads path in a child process: 1 when it loaded the file at checked (path itself unless
// given), 0 when it was refused with last error 5 (others may change it), 2 for another error,
// 3 when it loaded something else.
int TrustedLoadInChild(const std::string& path, const std::string& checked = "") {
  const pid_t pid = testutil::ForkChild(
      [&] {
        void* handle = LoadTrustedLibrary(path.c_str());
        if (!handle) return LastError() == kErrorAccessDenied ? 0 : 2;
        return LoadedFrom(handle, checked.empty() ? path : checked) ? 1 : 3;
      },
      20);
  return testutil::WaitChild(pid);
}

class TrustedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    zlib_ = SystemZlib();
    ASSERT_FALSE(zlib_.empty());
  }

  // A copy of zlib at name below the scratch folder, with its folders made on the way (0755).
  std::string Plant(const std::string& name, mode_t mode = 0644) {
    const std::string path = dir_ / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(zlib_, path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  void Mode(const std::string& name, mode_t mode) {
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
  }

  std::string zlib_;
  testutil::TempDir dir_;
};

// Each layout in a scratch folder of its own: a copy of zlib at file, folders set to modes, links
// made (relative targets), and what is loaded: the file a link leads to must be the one mapped.
TEST_F(TrustedLibrary, TheFileALinkLeadsToAndEveryFolderAboveItAreJudged) {
  using Modes = std::vector<std::pair<std::string, mode_t>>;
  using Links = std::vector<std::pair<std::string, std::string>>;  // link, target
  struct Case {
    std::string name;
    std::string file;
    mode_t fileMode;
    Modes folders;
    Links links;
    std::string load;
    int expected;
  };
  const Case cases[] = {
      {"only the owner may write", "lib/z.so", 0644, {}, {}, "lib/z.so", 1},
      {"owner and group may write", "lib/z.so", 0664, {{"lib", 0775}}, {}, "lib/z.so", 1},
      {"world-writable file", "lib/z.so", 0666, {}, {}, "lib/z.so", 0},
      {"world-writable folder", "lib/z.so", 0644, {{"lib", 0777}}, {}, "lib/z.so", 0},
      {"link in a safe folder to a file in a world-writable folder", "open/z.so", 0644,
       {{"open", 0777}}, {{"safe/z.so", "../open/z.so"}}, "safe/z.so", 0},
      {"link to a safe file", "real/z.so", 0644, {}, {{"safe/z.so", "../real/z.so"}}, "safe/z.so",
       1},
      {"safe folder inside a world-writable folder that is not sticky", "open/lib/z.so", 0644,
       {{"open", 0777}}, {}, "open/lib/z.so", 0},
      {"folder link into a world-writable folder", "open/lib/z.so", 0644, {{"open", 0777}},
       {{"lib", "open/lib"}}, "lib/z.so", 0},
      {"our own folder in a sticky world-writable folder", "shared/lib/z.so", 0644,
       {{"shared", 01777}}, {}, "shared/lib/z.so", 1},
      {"our own file in a sticky world-writable folder", "shared/z.so", 0644, {{"shared", 01777}},
       {}, "shared/z.so", 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    Plant(c.file, c.fileMode);
    for (const auto& [folder, mode] : c.folders) Mode(folder, mode);
    for (const auto& [link, target] : c.links) {
      std::filesystem::create_directories(std::filesystem::path(dir_ / link).parent_path());
      std::filesystem::create_symlink(target, dir_ / link);
    }
    EXPECT_EQ(TrustedLoadInChild(dir_ / c.load, dir_ / c.file), c.expected) << c.name;
  }
}

// What only root can set up here: entries of another account on the way.
TEST_F(TrustedLibrary, AnotherAccountsFileOrFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  struct Case {
    std::string name;
    std::string owned;  // the entry given to the other account
    mode_t sharedMode;  // of the folder "shared" above "lib"
    int expected;
  };
  const Case cases[] = {
      {"another account's file", "shared/lib/z.so", 0755, 0},
      {"another account's folder", "shared/lib", 0755, 0},
      {"another account's folder higher up", "shared", 0755, 0},
      {"another account's folder in a sticky world-writable folder", "shared/lib", 01777, 0},
      {"root's and ours alone", "", 01777, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_ / "shared");
    const std::string path = Plant("shared/lib/z.so");
    Mode("shared", c.sharedMode);
    if (!c.owned.empty()) {
      ASSERT_EQ(::chown((dir_ / c.owned).c_str(), kOtherAccount, 0), 0);
    }
    EXPECT_EQ(TrustedLoadInChild(path), c.expected) << c.name;
  }
}

TEST_F(TrustedLibrary, WhatIsNoTrustedRegularFileIsNotLoaded) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.so").c_str(), 0644), 0);
  EXPECT_EQ(TrustedLoadInChild(dir_ / "fifo.so"), 0);  // not blocked waiting for a writer
  EXPECT_EQ(TrustedLoadInChild(dir_.path()), 0);
  EXPECT_EQ(TrustedLoadInChild("/dev/zero"), 0);
  testutil::WriteFile(dir_ / "text.so", "no library");
  const pid_t pid = testutil::ForkChild([&] {
    if (LoadTrustedLibrary((dir_ / "text.so").c_str())) return 1;
    if (LastError() != 193) return 2;  // no loadable library
    if (LoadTrustedLibrary((dir_ / "missing.so").c_str())) return 3;
    if (LastError() != kErrorFileNotFound) return 4;
    if (LoadTrustedLibrary("lib/z.so") || LastError() != kErrorInvalidParameter) return 5;
    return 0;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
}

// The loader knows a library by the name it was opened under (/proc/self/fd/N): two trusted
// libraries loaded one after the other are each their own, and a file loaded twice is one.
TEST_F(TrustedLibrary, EachLoadIsTheFileItChecked) {
  const std::string first = Plant("a/z.so");
  const std::string second = Plant("b/z.so");
  const pid_t pid = testutil::ForkChild([&] {
    void* a = LoadTrustedLibrary(first.c_str());
    if (!a || !LoadedFrom(a, first)) return 1;
    void* b = LoadTrustedLibrary(second.c_str());
    if (!b || b == a || !LoadedFrom(b, second)) return 2;
    const size_t open = testutil::ListDir("/proc/self/fd").size();
    if (LoadTrustedLibrary(first.c_str()) != a) return 3;
    if (testutil::ListDir("/proc/self/fd").size() != open) return 4;  // no descriptor kept
    return 0;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
}

}  // namespace
