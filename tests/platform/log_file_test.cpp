// The shared log file: the archiver's move-aside waits for writers, later writers find the new
// file, and putting a file back never drops what was written meanwhile.
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using testutil::ReadFile;

void Append(const std::string& path, const std::string& text) {
  platform::SharedAppendFile file;
  ASSERT_TRUE(file.Open(path.c_str(), nullptr));
  ASSERT_TRUE(file.Append(text.data(), text.size()));
}

TEST(LogFileTest, MoveAsideWaitsForTheWriterThatHoldsTheFile) {
  testutil::TempDir dir;
  const std::string path = dir / "app.log";
  Append(path, "old\n");
  platform::SharedAppendFile writer;
  ASSERT_TRUE(writer.Open(path.c_str(), nullptr));

  std::atomic<bool> moved{false};
  platform::MovedAside aside;
  std::thread archiver([&] {
    EXPECT_TRUE(platform::MoveAsideForArchive(path.c_str(), &aside));
    moved = true;
  });
  ::usleep(100000);
  EXPECT_FALSE(moved.load());  // the writer still holds the file
  ASSERT_TRUE(writer.Append("late\n", 5));
  writer.Close();
  archiver.join();
  EXPECT_EQ(ReadFile(aside.file), "old\nlate\n");
  EXPECT_FALSE(testutil::Exists(path));

  Append(path, "new\n");  // the next writer starts a new file
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(ReadFile(aside.file), "old\nlate\n");
  platform::DiscardMovedAside(aside);
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"app.log"});
}

TEST(LogFileTest, RestorePutsTheFileBackAndKeepsLinesWrittenMeanwhile) {
  testutil::TempDir dir;
  const std::string path = dir / "app.log";
  Append(path, "old\n");
  platform::MovedAside aside;
  ASSERT_TRUE(platform::MoveAsideForArchive(path.c_str(), &aside));
  ASSERT_TRUE(platform::RestoreMovedAside(aside, path.c_str()));
  EXPECT_EQ(ReadFile(path), "old\n");

  ASSERT_TRUE(platform::MoveAsideForArchive(path.c_str(), &aside));
  Append(path, "meanwhile\n");
  ASSERT_TRUE(platform::RestoreMovedAside(aside, path.c_str()));
  EXPECT_EQ(ReadFile(path), "old\nmeanwhile\n");
  Append(path, "after\n");
  EXPECT_EQ(ReadFile(path), "old\nmeanwhile\nafter\n");
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"app.log"});
}

TEST(LogFileTest, MovingAMissingFileFailsAndLeavesNothing) {
  testutil::TempDir dir;
  platform::MovedAside aside;
  EXPECT_FALSE(platform::MoveAsideForArchive((dir / "none.log").c_str(), &aside));
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
}

TEST(LogFileTest, OnlyTheFirstClaimOfANameSucceeds) {
  testutil::TempDir dir;
  const std::string name = dir / "archive.zip";
  EXPECT_EQ(platform::ClaimNewFile(name.c_str()), 1);
  EXPECT_EQ(platform::ClaimNewFile(name.c_str()), 0);
  EXPECT_EQ(platform::LastError(), platform::kErrorAlreadyExists);
}

TEST(LogFileTest, FolderInPlaceOfTheFileIsRefused) {
  testutil::TempDir dir;
  platform::SharedAppendFile file;
  EXPECT_FALSE(file.Open(dir.path().c_str(), nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
}

}  // namespace
