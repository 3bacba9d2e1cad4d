#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace {

using platform::NamedMutexCreate;
using platform::NamedMutexOpen;
using testutil::TempDir;

constexpr char kName[] = "MutexNoLog";

// Sets an environment variable for the scope of one test.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvScope() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets its own session folder.
class NamedMutex : public ::testing::Test {
 protected:
  TempDir runtime_;
  EnvScope env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
};

// The result of NamedMutexOpen in a fresh process: 0 when found, else its errno.
int OpenInOtherProcess(const char* name) {
  return testutil::WaitChild(testutil::ForkChild([name] {
    platform::UniqueFd fd = NamedMutexOpen(name);
    return fd ? 0 : errno;
  }));
}

// A pipe to tell a child process when to go on.
struct Signal {
  int fds[2] = {-1, -1};
  Signal() { EXPECT_EQ(pipe(fds), 0); }
  ~Signal() {
    close(fds[0]);
    close(fds[1]);
  }
  void Send() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  bool Wait() {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

TEST_F(NamedMutex, MissingUntilCreatedAndGoneWithItsHolder) {
  EXPECT_EQ(OpenInOtherProcess(kName), ENOENT);
  {
    platform::UniqueFd held = NamedMutexCreate(kName);
    ASSERT_TRUE(held);
    EXPECT_EQ(OpenInOtherProcess(kName), 0);
    EXPECT_EQ(OpenInOtherProcess("OtherMutex"), ENOENT);
  }
  EXPECT_EQ(OpenInOtherProcess(kName), ENOENT);
}

TEST_F(NamedMutex, AProcessThatFoundItKeepsItAlive) {
  Signal created, endCreator, opened, endOpener;
  const pid_t creator = testutil::ForkChild([&] {
    platform::UniqueFd fd = NamedMutexCreate(kName);
    if (!fd) return 1;
    created.Send();
    return endCreator.Wait() ? 0 : 2;
  });
  ASSERT_TRUE(created.Wait());
  const pid_t opener = testutil::ForkChild([&] {
    platform::UniqueFd fd = NamedMutexOpen(kName);
    if (!fd) return 1;
    opened.Send();
    return endOpener.Wait() ? 0 : 2;
  });
  ASSERT_TRUE(opened.Wait());
  endCreator.Send();
  EXPECT_EQ(testutil::WaitChild(creator), 0);
  EXPECT_EQ(OpenInOtherProcess(kName), 0);  // only the opener holds it now
  endOpener.Send();
  EXPECT_EQ(testutil::WaitChild(opener), 0);
  EXPECT_EQ(OpenInOtherProcess(kName), ENOENT);
}

// Processes that look for the mutex at the same moment must not mistake each other's look for a
// holder.
TEST_F(NamedMutex, ConcurrentLooksFindNothing) {
  ASSERT_TRUE(NamedMutexCreate(kName));  // the lock file exists, nobody holds it
  constexpr int kProcesses = 6;
  constexpr int kLooks = 300;
  pid_t children[kProcesses];
  for (pid_t& child : children) {
    child = testutil::ForkChild([] {
      int found = 0;
      for (int i = 0; i < kLooks; ++i) {
        platform::UniqueFd fd = NamedMutexOpen(kName);
        if (fd) ++found;
        else if (errno != ENOENT) return 100;
      }
      return found > 99 ? 99 : found;
    });
  }
  for (pid_t child : children) EXPECT_EQ(testutil::WaitChild(child), 0);
}

TEST_F(NamedMutex, LockFileInThePrivateRuntimeFolder) {
  platform::UniqueFd held = NamedMutexCreate(kName);
  ASSERT_TRUE(held);
  struct stat st;
  ASSERT_EQ(lstat((runtime_ / "KALDERO").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((runtime_ / "KALDERO/MutexNoLog.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(NamedMutexFolder, TemporaryFolderWithoutRuntimeFolder) {
  TempDir temp;
  EnvScope noRuntime("XDG_RUNTIME_DIR", nullptr);
  EnvScope tmpdir("TMPDIR", temp.path().c_str());
  platform::UniqueFd held = NamedMutexCreate(kName);
  ASSERT_TRUE(held);
  EXPECT_TRUE(testutil::Exists(temp / "MutexNoLog.lock"));
  EXPECT_EQ(OpenInOtherProcess(kName), 0);
}

// A lock file has a fixed name: a $TMPDIR that others may write never holds it (a planted file or
// link there would decide whether logging is on), the private folder does.
TEST(NamedMutexFolder, NeverInATemporaryFolderThatOthersMayWrite) {
  TempDir temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 01777), 0);
  EnvScope noRuntime("XDG_RUNTIME_DIR", nullptr);
  EnvScope tmpdir("TMPDIR", temp.path().c_str());
  // A name of its own: the private folder is shared with the other suites.
  const std::string name = "FixedNameProbe" + std::to_string(getpid());
  testutil::WriteFile(temp / (name + ".lock"), "");
  platform::UniqueFd held = NamedMutexCreate(name.c_str());
  ASSERT_TRUE(held);
  const std::string inPrivate = "/tmp/KALDERO-" + std::to_string(geteuid()) + "/" + name + ".lock";
  EXPECT_TRUE(testutil::Exists(inPrivate));
  // The planted file is not the mutex: nobody holds a flock on it.
  platform::UniqueFd planted(open((temp / (name + ".lock")).c_str(), O_RDONLY));
  ASSERT_TRUE(planted);
  EXPECT_EQ(flock(planted.get(), LOCK_EX | LOCK_NB), 0);
  held.reset();
  unlink(inPrivate.c_str());
}

TEST_F(NamedMutex, RefusesBadNames) {
  const std::string tooLong(201, 'a');
  for (const char* name : {"", ".", "..", "a/b", "/MutexNoLog", tooLong.c_str()}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_FALSE(NamedMutexCreate(name));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(NamedMutexOpen(name));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(NamedMutexCreate(std::string(200, 'a').c_str()));
}

TEST_F(NamedMutex, RefusesLinksAndForeignFiles) {
  ASSERT_EQ(mkdir((runtime_ / "KALDERO").c_str(), 0700), 0);
  const std::string target = runtime_ / "elsewhere";
  testutil::WriteFile(target, "");
  ASSERT_EQ(symlink(target.c_str(), (runtime_ / "KALDERO/MutexNoLog.lock").c_str()), 0);
  EXPECT_FALSE(NamedMutexCreate(kName));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(NamedMutexOpen(kName));
  EXPECT_EQ(errno, EACCES);

  if (geteuid() == 0) {
    const std::string foreign = runtime_ / "KALDERO/Foreign.lock";
    testutil::WriteFile(foreign, "");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(NamedMutexCreate("Foreign"));
    EXPECT_EQ(errno, EACCES);
  }

  TempDir other;
  EnvScope env("XDG_RUNTIME_DIR", other.path().c_str());
  ASSERT_EQ(symlink(runtime_.path().c_str(), (other / "KALDERO").c_str()), 0);
  EXPECT_FALSE(NamedMutexCreate("Another"));
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
