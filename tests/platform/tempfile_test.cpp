/*
 * Tests the temporary-file helpers. These are exclusive creation of a file or stdio stream with
 * mode 0600 that never opens a name already taken; unique names built from a prefix and a 16-bit
 * hexadecimal number; random names of 16 hexadecimal digits whose file can be held under a lock;
 * the sweep that removes abandoned files of the random form; and RemovalOnSignal, which deletes an
 * armed name when a terminating signal ends the process. Failures report through SetLastError and
 * LastError, so cases read or reset that code right around each call. Tests that change signal
 * handling run in children from testutil::ForkChild, and their exit code is 128 plus the signal
 * when a signal ended them.
 */
#include "platform/tempfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;

// lstat reports a link itself rather than its target. On failure st_mode is 0, so the type checks
// are false and the mode is 0.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

TEST(TempFile, CreatesANewFileWithMode0600WhateverTheUmask) {
  testutil::TempDir dir;
  // With umask 0, the 0600 that comes out must be the mode the call asks for, not one left by the
  // mask.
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
  // A link to an existing file and a dangling link both count as taken names. Nothing is written
  // through either one, and the dangling target is never created.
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
    // Each case is tried with both the descriptor and the stream form, and each must set the same
    // error.
    EXPECT_EQ(CreateExclusiveFile((dir / c.name).c_str()), -1) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
    EXPECT_EQ(CreateExclusiveStream((dir / c.name).c_str()), nullptr) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
  }
  EXPECT_EQ(testutil::ReadFile(dir / "file"), "old content");
  EXPECT_EQ(testutil::ReadFile(dir / "target"), "target content");
  EXPECT_FALSE(testutil::Exists(dir / "nowhere"));
  // A null name gives -1 with an invalid-parameter error.
  EXPECT_EQ(CreateExclusiveFile(nullptr), -1);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST(TempFile, StreamWritesBinary) {
  testutil::TempDir dir;
  std::FILE* f = CreateExclusiveStream((dir / "s.tmp").c_str());
  ASSERT_NE(f, nullptr);
  // The newline and the NUL pass through unchanged, so the stream is opened in binary mode.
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
    // A unique value of 0 asks the call to pick a free number. It returns that number, and the
    // name is folder, one slash, at most three prefix characters, four hex digits and ".tmp". For
    // example, 0x2F gives "VM_002F.tmp". A trailing slash on the folder is not doubled, and an
    // empty prefix is allowed.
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
  // The four calls made four distinct files, and the folder holds nothing else.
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
    // The remainder rotates the kind: n % 3 == 0 makes a file, 1 makes a link to sentinel, and 2
    // makes a folder. For example, 0x0003 is a file.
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
  // Once every name is taken, the call returns 0 with a file-exists error and leaves the caller's
  // buffer as it was.
  EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, name, sizeof name), 0u);
  EXPECT_EQ(LastError(), kErrorFileExists);
  EXPECT_STREQ(name, "untouched");

  // The sentinel behind the links was never written, and VM_0003.tmp is still empty, so no taken
  // name was opened.
  EXPECT_EQ(testutil::ReadFile(dir / "sentinel"), "sentinel");
  EXPECT_EQ(StatOf(dir / "VM_0003.tmp").st_size, 0);
  // 65535 temp names plus the sentinel make 0x10000 entries.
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
    // A nonzero unique is returned as given, but only its low 16 bits build the name, so 0x1ABCD
    // gives VM_ABCD.tmp. No file is created.
    EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", c.unique, name, sizeof name), c.unique);
    EXPECT_EQ(std::string(name), dir / c.tail);
  }
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
}

TEST(TempFile, ANameThatDoesNotFitCreatesNothing) {
  testutil::TempDir dir;
  // exact counts the full path plus its terminating NUL, so a buffer one byte shorter must fail.
  const uint32_t exact = static_cast<uint32_t>((dir / "VM_0000.tmp").size() + 1);
  char name[512];
  std::strcpy(name, "untouched");
  // On a name that does not fit, nothing is created and the buffer is left as it was.
  EXPECT_EQ(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, name, exact - 1), 0u);
  EXPECT_EQ(LastError(), kErrorFilenameTooLong);
  EXPECT_STREQ(name, "untouched");
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
  EXPECT_NE(MakeTempFileUnique(dir.path().c_str(), "VM_", 0, name, exact), 0u);
  EXPECT_EQ(std::strlen(name) + 1, exact);

  // A null folder, a null prefix or a null buffer each makes the call return 0.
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
    // The folder alternates with and without a trailing slash, and the name must still hold
    // exactly one slash before the prefix.
    const std::string folder = i % 2 ? dir.path() : dir.path() + "/";
    char name[512];
    // The random form returns 1 on success rather than a number.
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
  // All 200 names are distinct, and each produced its own file.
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
  // The main thread's id must equal the process id, and a second thread must get a different id.
  const uint32_t mine = CurrentThreadId();
  uint32_t other = mine;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, static_cast<uint32_t>(::getpid()));  // the main thread's id is the process id
}

// Sets the last write of path (never through a link) that many seconds back.
void AgeBy(const std::string& path, int seconds) {
  // Both the access time and the modification time are set to the same past second.
  // AT_SYMLINK_NOFOLLOW ages a link itself and leaves its target alone.
  const timespec back{std::time(nullptr) - seconds, 0};
  const timespec times[2] = {back, back};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(TempFile, AHeldRandomFileIsLockedUntilItsDescriptorCloses) {
  testutil::TempDir dir;
  char name[512];
  int held = -1;
  // The extra argument returns a descriptor on the new file, marked close-on-exec.
  ASSERT_EQ(MakeTempFileRandom(dir.path().c_str(), "VM_", name, sizeof name, &held), 1);
  ASSERT_GE(held, 0);
  EXPECT_NE(::fcntl(held, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 1u);
  const int other = ::open(name, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A second descriptor cannot take an exclusive flock while the held descriptor is open. Closing
  // the held descriptor releases the lock.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(held);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// Only what a killed process left is swept: a file of exactly the random form, of this account,
// last written more than the given age ago, that nobody holds.
TEST(TempFile, TheSweepRemovesOnlyAbandonedFilesOfTheRandomForm) {
  testutil::TempDir dir;
  testutil::TempDir elsewhere;
  const std::string target = elsewhere / "VM_0123456789ABCDEF.tmp";
  testutil::WriteFile(target, "not in the folder");
  // Aged, and of the random form, but in another folder: the sweep must not reach it through the
  // link below.
  AgeBy(target, 3600);
  char heldName[512];
  int held = -1;
  ASSERT_EQ(MakeTempFileRandom(dir.path().c_str(), "VM_", heldName, sizeof heldName, &held), 1);
  // The held file is old enough to be swept, so only its lock can keep it.
  AgeBy(heldName, 3600);
  struct Case {
    std::string name;
    std::string kind;  // file, link, folder, fifo
    int age;
    bool removed;
  };
  // With a limit of 60 seconds, the files aged 3600 and 120 seconds are removed and the one aged 0
  // stays. Every other file breaks the exact form: lower-case digits, 4 or 15 or 17 digits, a G,
  // another prefix or suffix, or a different letter case. The link, the folder and the fifo are
  // not regular files.
  const Case cases[] = {
      {"VM_0123456789ABCDEF.tmp", "file", 3600, true},
      {"VM_FEDCBA9876543210.tmp", "file", 120, true},
      {"VM_00000000000000AA.tmp", "file", 0, false},   // young: a request may be making it
      {"VM_0123456789abcdef.tmp", "file", 3600, false},  // not the form: lower-case digits
      {"VM_0001.tmp", "file", 3600, false},
      {"VM_0123456789ABCDEF0.tmp", "file", 3600, false},
      {"VM_0123456789ABCDE.tmp", "file", 3600, false},
      {"VM_0123456789ABCDEF.tmpx", "file", 3600, false},
      {"VM_0123456789ABCDEF.TMP", "file", 3600, false},
      {"VX_0123456789ABCDEF.tmp", "file", 3600, false},
      {"xVM_0123456789ABCDEF.tmp", "file", 3600, false},
      {"VM_0123456789ABCDEG.tmp", "file", 3600, false},
      {"VM_1111111111111111.tmp", "link", 3600, false},
      {"VM_2222222222222222.tmp", "folder", 3600, false},
      {"VM_3333333333333333.tmp", "fifo", 3600, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    if (c.kind == "file") testutil::WriteFile(path, "left");
    if (c.kind == "link") {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else if (c.kind == "folder") {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else if (c.kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    AgeBy(path, c.age);
  }
  // The return value counts removed files: the two aged files of the right form.
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().c_str(), "VM_", 60), 2);
  for (const Case& c : cases) EXPECT_EQ(testutil::Exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(testutil::Exists(heldName));  // held by a living process
  EXPECT_EQ(testutil::ReadFile(target), "not in the folder");
  ::close(held);
  // After the descriptor closes, the same sweep removes the formerly held file and returns 1.
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().c_str(), "VM_", 60), 1);
  EXPECT_FALSE(testutil::Exists(heldName));  // once nobody holds it
  // A missing folder, a null folder or a null prefix makes the sweep return 0.
  EXPECT_EQ(RemoveAbandonedTempFiles((dir / "missing").c_str(), "VM_", 60), 0);
  EXPECT_EQ(RemoveAbandonedTempFiles(nullptr, "VM_", 60), 0);
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().c_str(), nullptr, 60), 0);
}

// A shared temporary folder holds other accounts' files of the same form: they stay.
TEST(TempFile, TheSweepLeavesOtherAccountsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  testutil::TempDir dir;
  const std::string theirs = dir / "VM_0123456789ABCDEF.tmp";
  const std::string ours = dir / "VM_FEDCBA9876543210.tmp";
  testutil::WriteFile(theirs, "theirs");
  testutil::WriteFile(ours, "ours");
  // Gives the file to uid 65534 so that it belongs to another account. Only files of this account
  // may be swept.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  AgeBy(theirs, 3600);
  AgeBy(ours, 3600);
  // Both files are old and of the right form, so ownership alone decides which one is removed.
  EXPECT_EQ(RemoveAbandonedTempFiles(dir.path().c_str(), "VM_", 60), 1);
  EXPECT_TRUE(testutil::Exists(theirs));
  EXPECT_FALSE(testutil::Exists(ours));
}

// In a child: the file made and armed, then the signal. The child's exit code, 128 + signal when
// the signal ended it.
int SignalArmedChild(const std::string& path, int sig, bool arm, bool ignored) {
  int ready[2];
  // The pipe makes the parent wait until the child has made and armed the file, so the signal
  // never arrives before the file is armed.
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = testutil::ForkChild([&] {
    ::close(ready[0]);
    // A test runner may have been started with the signal ignored.
    ::signal(sig, ignored ? SIG_IGN : SIG_DFL);
    testutil::WriteFile(path, "partial");
    RemovalOnSignal removal;
    if (arm && !removal.Arm(path.c_str())) return 1;
    if (::write(ready[1], "r", 1) != 1) return 2;
    ::pause();
    // The child reaches this line only if pause returns, which means the signal was caught and did
    // not end the process.
    return 3;  // the signal was ignored
  });
  ::close(ready[1]);
  char c;
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  // If the child ended before reporting ready (for example Arm failed and it returned 1), its own
  // exit code is returned.
  if (!started) return testutil::WaitChild(pid);
  ::kill(pid, sig);
  // An ignored signal leaves the child paused. After 100 ms, SIGKILL ends it, so the exit code is
  // 128 + SIGKILL.
  if (ignored) {
    // The ignored signal changed nothing; another one ends the child.
    ::usleep(100000);
    ::kill(pid, SIGKILL);
  }
  return testutil::WaitChild(pid);
}

TEST(TempFile, TerminatingSignalsRemoveTheArmedNameAndEndTheProcess) {
  testutil::TempDir dir;
  struct Case {
    int sig;
    bool arm, ignored;
    int exitCode;
    bool left;
  };
  // An armed name disappears when SIGTERM, SIGHUP or SIGINT ends the child. Without arming, the
  // file stays. When the signal is ignored, Arm keeps it ignored, so the file is left in place.
  const Case cases[] = {
      {SIGTERM, true, false, 128 + SIGTERM, false},
      {SIGHUP, true, false, 128 + SIGHUP, false},
      {SIGINT, true, false, 128 + SIGINT, false},
      {SIGTERM, false, false, 128 + SIGTERM, true},  // nothing armed: nothing removed
      {SIGHUP, true, true, 128 + SIGKILL, true},     // an ignored signal stays ignored
  };
  for (const Case& c : cases) {
    const std::string path = dir / "VM_0123456789ABCDEF.tmp";
    ::unlink(path.c_str());
    EXPECT_EQ(SignalArmedChild(path, c.sig, c.arm, c.ignored), c.exitCode) << c.sig;
    EXPECT_EQ(testutil::Exists(path), c.left) << c.sig;
  }
}

// Between the file's creation and its arming no signal can end the process: one that comes
// meanwhile waits, and then removes the file.
TEST(TempFile, SignalsHeldWhileAFileIsMadeAndArmed) {
  testutil::TempDir dir;
  const std::string path = dir / "VM_0123456789ABCDEF.tmp";
  const std::string survived = dir / "survived";
  const pid_t pid = testutil::ForkChild([&] {
    ::signal(SIGTERM, SIG_DFL);
    RemovalOnSignal removal;
    {
      // While this guard lives, the raised SIGTERM stays pending: survived is still written and
      // the file is armed. When the guard leaves scope, the signal arrives, removes the armed file
      // and ends the child with 128 + SIGTERM instead of 2.
      const TerminationSignalsHeld held;
      ::raise(SIGTERM);
      testutil::WriteFile(survived, "");
      testutil::WriteFile(path, "partial");
      if (!removal.Arm(path.c_str())) return 1;
    }
    return 2;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 128 + SIGTERM);
  EXPECT_TRUE(testutil::Exists(survived));
  EXPECT_FALSE(testutil::Exists(path));
}

// A disarmed name stays; a name re-armed replaces the one before; names that do not fit are not
// armed.
TEST(TempFile, ArmingAndDisarming) {
  testutil::TempDir dir;
  const pid_t pid = testutil::ForkChild([&] {
    ::signal(SIGTERM, SIG_DFL);
    for (const char* name : {"a", "b", "c", "d"}) testutil::WriteFile(dir / name, "x");
    RemovalOnSignal a, b, c;
    // Each object holds one name at a time. a, b and c arm a, b and d.
    if (!a.Arm((dir / "a").c_str()) || !b.Arm((dir / "b").c_str()) || !c.Arm((dir / "d").c_str()))
      return 1;
    // After Disarm, b stays on disk when the signal comes.
    b.Disarm();
    // Arming c again replaces d, so d is no longer removed.
    if (!c.Arm((dir / "c").c_str())) return 2;  // d is no longer armed
    RemovalOnSignal unfit;
    // An empty name and a name of PATH_MAX characters, PATH_MAX + 1 bytes with the NUL, are both
    // refused.
    if (unfit.Arm("") || unfit.Arm(std::string(PATH_MAX, 'x').c_str())) return 3;
    ::raise(SIGTERM);
    return 4;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 128 + SIGTERM);
  // a and c were removed by SIGTERM, so b and d are the two entries left.
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 2u);
  EXPECT_TRUE(testutil::Exists(dir / "b"));
  EXPECT_TRUE(testutil::Exists(dir / "d"));
}

}  // namespace
