// Whole-file replacement: the target changes only through a complete new file; every failure
// keeps the old content and leaves no hidden file beside it.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

using testutil::ListDir;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AtomicFile, ReplacesOnlyOnCommit) {
  TempDir dir;
  const std::string target = dir / "voice.wav";
  WriteFile(target, "old");
  {
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open(target.c_str()));
    EXPECT_TRUE(f.Write("new ", 4));
    const std::string big(200000, 'b');  // past the buffer: written without a copy
    EXPECT_TRUE(f.Write(big.data(), big.size()));
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_TRUE(f.Commit());
  }
  EXPECT_EQ(ReadFile(target), "new " + std::string(200000, 'b'));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"voice.wav"});
  {
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open(target.c_str()));
    f.Write("abandoned", 9);
  }  // no Commit: discarded
  EXPECT_EQ(ReadFile(target), "new " + std::string(200000, 'b'));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"voice.wav"});
}

TEST(AtomicFile, KeepsTheModeOfTheTarget) {
  TempDir dir;
  const std::string target = dir / "kept.raw";
  WriteFile(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  platform::AtomicFile f;
  ASSERT_TRUE(f.Open(target.c_str()));
  ASSERT_TRUE(f.Commit());
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(ReadFile(target), "");
  const mode_t old = ::umask(022);
  platform::AtomicFile g;
  ASSERT_TRUE(g.Open((dir / "new.raw").c_str()));
  ASSERT_TRUE(g.Commit());
  ::umask(old);
  EXPECT_EQ(ModeOf(dir / "new.raw"), 0644u);
}

TEST(AtomicFile, FailuresKeepTheOldContentAndLeaveNothing) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  ASSERT_EQ(::mkdir((dir / "folder.wav").c_str(), 0755), 0);
  {
    platform::AtomicFile f;
    EXPECT_FALSE(f.Open((dir / "folder.wav").c_str()));
    EXPECT_FALSE(f.Write("x", 1));
    EXPECT_FALSE(f.Commit());
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"folder.wav"});
  platform::AtomicFile none;
  EXPECT_FALSE(none.Open((dir / "missing/x").c_str()));
  EXPECT_FALSE(none.Open(""));
  EXPECT_FALSE(none.Open((dir / "trailing/").c_str()));
  EXPECT_FALSE(none.Commit());

  // A write that the file system refuses (here the file size limit) fails the commit.
  const std::string target = dir / "limited.raw";
  WriteFile(target, "old");
  const pid_t pid = testutil::ForkChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    platform::AtomicFile f;
    if (!f.Open(target.c_str())) return 3;
    const std::string big(5000, 'b');
    f.Write(big.data(), 500);
    f.Write(big.data(), big.size());
    return f.Commit() ? 4 : 0;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
  EXPECT_EQ(ReadFile(target), "old");
  const auto left = ListDir(dir.path());
  EXPECT_EQ(left.size(), 2u);  // folder.wav and limited.raw
  for (const std::string& name : left) EXPECT_NE(name[0], '.') << name;
}

// The hidden name adds 14 characters to the target's; a target name near the file system's limit
// of 255 must still be writable.
TEST(AtomicFile, LongestFileNames) {
  TempDir dir;
  for (size_t length : {241u, 242u, 250u, 255u}) {
    const std::string target = dir / std::string(length, 'n');
    platform::AtomicFile f;
    ASSERT_TRUE(f.Open(target.c_str())) << length;
    f.Write("ok", 2);
    ASSERT_TRUE(f.Commit()) << length;
    EXPECT_EQ(ReadFile(target), "ok") << length;
  }
  EXPECT_EQ(ListDir(dir.path()).size(), 4u);
}

}  // namespace
