#include "platform/tempfile.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

TEST(TempFile, CreatesANewFileWithMode0600WhateverTheUmask) {
  testutil::TempDir dir;
  const mode_t oldMask = ::umask(0);
  const int fd = CreateExclusiveFile((dir / "new").c_str());
  ::umask(oldMask);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  const struct stat st = StatOf(dir / "new");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testutil::ReadFile(dir / "new"), "abc");
}

TEST(TempFile, AnExistingNameIsNeverOpened) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "old content");
  testutil::WriteFile(dir / "target", "target content");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  const struct {
    const char* name;
    uint32_t error;
  } cases[] = {
      {"file", kErrorAlreadyExists},
      {"link", kErrorAlreadyExists},
      {"dangling", kErrorAlreadyExists},
      {"folder", kErrorAlreadyExists},
      {"missing/new", kErrorPathNotFound},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateExclusiveFile((dir / c.name).c_str()), -1) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
    EXPECT_EQ(CreateExclusiveStream((dir / c.name).c_str()), nullptr) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
  }
  EXPECT_EQ(testutil::ReadFile(dir / "file"), "old content");
  EXPECT_EQ(testutil::ReadFile(dir / "target"), "target content");
  EXPECT_FALSE(testutil::Exists(dir / "nowhere"));
  EXPECT_EQ(CreateExclusiveFile(nullptr), -1);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST(TempFile, StreamWritesBinary) {
  testutil::TempDir dir;
  std::FILE* f = CreateExclusiveStream((dir / "s.tmp").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite("a\nb\0c", 1, 5, f), 5u);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(testutil::ReadFile(dir / "s.tmp"), std::string("a\nb\0c", 5));
  EXPECT_EQ(StatOf(dir / "s.tmp").st_mode & 07777, 0600u);
}

TEST(TempFile, UniqueNameIsCreatedEmptyInTheFolder) {
  testutil::TempDir dir;
  const struct {
    std::string folder;
    const char* prefix;
    std::string stem;
  } cases[] = {
      {dir.path(), "VM_", dir / "VM_"},
      {dir.path() + "/", "VM_", dir / "VM_"},
      {dir.path(), "VMXYZ", dir / "VMX"},  // only the first three characters
      {dir.path(), "", dir / ""},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    char name[512];
    const uint32_t n = MakeTempFileUnique(c.folder.c_str(), c.prefix, 0, name, sizeof name);
    ASSERT_NE(n, 0u) << c.prefix << " error " << LastError();
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", n);
    EXPECT_EQ(std::string(name), c.stem + hex + ".tmp");
    EXPECT_TRUE(std::regex_match(std::string(name), std::regex(".*/[A-Z_]{0,3}[0-9A-F]{4}\\.tmp")));
    const struct stat st = StatOf(name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 4u);
}

TEST(TempFile, UniqueNameSkipsEveryTakenNameAndOpensNone) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "sentinel", "sentinel");
  // Every name but VM_1234.tmp is taken, by files, links and folders, so wherever the search
  // starts it has to walk past taken names, and it may open none of them.
  constexpr uint32_t kFree = 0x1234;
  for (uint32_t n = 1; n <= 0xFFFF; ++n) {
    if (n == kFree) continue;
    char path[512];
    std::snprintf(path, sizeof path, "%s/VM_%04X.tmp", dir.path().c_str(), n);
    switch (n % 3) {
      case 0: {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        break;
      }
      case 1:
        ASSERT_EQ(::symlink((dir / "sentinel").c_str(), path), 0);
        break;
      default:
        ASSERT_EQ(::mkdir(path, 0700), 0);
    }
  }
  char name[512];
  EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, name, sizeof name), kFree);
  EXPECT_EQ(std::string(name), dir / "VM_1234.tmp");
  EXPECT_EQ(StatOf(name).st_mode & 07777, 0600u);

  // Now all 65535 names are taken.
  std::strcpy(name, "untouched");
  EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, name, sizeof name), 0u);
  EXPECT_EQ(LastError(), kErrorFileExists);
  EXPECT_STREQ(name, "untouched");

  EXPECT_EQ(testutil::ReadFile(dir / "sentinel"), "sentinel");
  EXPECT_EQ(StatOf(dir / "VM_0003.tmp").st_size, 0);
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 0xFFFFu + 1);
}

TEST(TempFile, AGivenNumberOnlyBuildsTheName) {
  testutil::TempDir dir;
  const struct {
    uint32_t unique;
    const char* tail;
  } cases[] = {
      {1, "VM_0001.tmp"},
      {0xBEEF, "VM_BEEF.tmp"},
      {0x1ABCD, "VM_ABCD.tmp"},  // the low 16 bits
  };
  for (const auto& c : cases) {
    char name[512];
    EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", c.unique, name, sizeof name), c.unique);
    EXPECT_EQ(std::string(name), dir / c.tail);
  }
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
}

TEST(TempFile, ANameThatDoesNotFitCreatesNothing) {
  testutil::TempDir dir;
  const uint32_t exact = static_cast<uint32_t>((dir / "VM_0000.tmp").size() + 1);
  char name[512];
  std::strcpy(name, "untouched");
  EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, name, exact - 1), 0u);
  EXPECT_EQ(LastError(), kErrorFilenameTooLong);
  EXPECT_STREQ(name, "untouched");
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
  EXPECT_NE(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, name, exact), 0u);
  EXPECT_EQ(std::strlen(name) + 1, exact);

  EXPECT_EQ(MakeTempFileUnique(nullptr, "VM_", 0, name, sizeof name), 0u);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), nullptr, 0, name, sizeof name), 0u);
  EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, nullptr, 0), 0u);
}

TEST(TempFile, UniqueNameInAMissingFolderFails) {
  testutil::TempDir dir;
  char name[512];
  EXPECT_EQ(MakeTempFileUnique((dir / "missing").c_str(), "VM_", 0, name, sizeof name), 0u);
  EXPECT_EQ(LastError(), kErrorPathNotFound);
}

TEST(TempFile, RandomNamesAreNewEmptyFilesOf64Bits) {
  testutil::TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string folder = i % 2 ? dir.path() : dir.path() + "/";
    char name[512];
    ASSERT_EQ(MakeTempFileRandom(folder.c_str(), "VM_", name, sizeof name), 1) << LastError();
    EXPECT_TRUE(std::regex_match(std::string(name), std::regex(".*/VM_[0-9A-F]{16}\\.tmp")))
        << name;
    EXPECT_EQ(std::string(name).substr(0, dir.path().size() + 1), dir.path() + "/");
    const struct stat st = StatOf(name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 200u);
}

TEST(TempFile, RandomNameFailures) {
  testutil::TempDir dir;
  const uint32_t exact = static_cast<uint32_t>((dir / "VM_0123456789ABCDEF.tmp").size() + 1);
  char name[512];
  std::strcpy(name, "untouched");
  EXPECT_EQ(MakeTempFileRandom(dir.path().c_str(), "VM_", name, exact - 1), 0);
  EXPECT_EQ(LastError(), kErrorFilenameTooLong);
  EXPECT_STREQ(name, "untouched");
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
  EXPECT_EQ(MakeTempFileRandom(dir.path().c_str(), "VM_", name, exact), 1);
  EXPECT_EQ(std::strlen(name) + 1, exact);

  EXPECT_EQ(MakeTempFileRandom((dir / "missing").c_str(), "VM_", name, sizeof name), 0);
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  EXPECT_EQ(MakeTempFileRandom(nullptr, "VM_", name, sizeof name), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(MakeTempFileRandom(dir.path().c_str(), nullptr, name, sizeof name), 0);
  EXPECT_EQ(MakeTempFileRandom(dir.path().c_str(), "VM_", nullptr, 0), 0);
}

TEST(TempFile, ThreadIdsDiffer) {
  const uint32_t mine = CurrentThreadId();
  uint32_t other = mine;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, static_cast<uint32_t>(::getpid()));  // the main thread's id is the process id
}

}  // namespace
