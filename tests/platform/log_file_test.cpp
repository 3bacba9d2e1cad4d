// The shared log file: the archiver's move-aside waits for writers, later writers find the new
// file, putting a file back never drops what was written meanwhile, and the lock that orders them
// is one that an account that may only read the log cannot take.
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/lasterror.h"
#include "lock_holder.h"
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
  EXPECT_EQ(testutil::ListDir(dir.path()), (std::vector<std::string>{"app.log", "app.log.lock"}));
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
  EXPECT_EQ(testutil::ListDir(dir.path()), (std::vector<std::string>{"app.log", "app.log.lock"}));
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
  std::filesystem::create_directory(dir / "app.log");
  platform::SharedAppendFile file;
  EXPECT_FALSE(file.Open((dir / "app.log").c_str(), nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
}

// An account that may only read the log holds flock on the log file itself, shared or exclusive:
// neither a writer nor the archiver waits for it. Each runs in a child that a hang would not
// outlive.
TEST(LogFileTest, AReadersFlockOnTheLogStallsNeitherWritersNorTheArchiver) {
  for (const testutil::ReaderLock how :
       {testutil::ReaderLock::kFlockShared, testutil::ReaderLock::kFlockExclusive}) {
    SCOPED_TRACE(testutil::ReaderLockName(how));
    testutil::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the reader may reach the log
    const std::string path = dir / "app.log";
    Append(path, "old\n");
    const testutil::ReaderLockHolder reader(path, how);
    ASSERT_EQ(reader.error(), "");
    const pid_t child = testutil::ForkChild(
        [&] {
          platform::SharedAppendFile file;
          if (!file.Open(path.c_str(), nullptr) || !file.Append("new\n", 4)) return 1;
          file.Close();
          platform::MovedAside aside;
          if (!platform::MoveAsideForArchive(path.c_str(), &aside)) return 2;
          platform::DiscardMovedAside(aside);
          return 0;
        },
        30);
    ASSERT_EQ(testutil::WaitChild(child), 0);  // 142: it waited for the reader
    EXPECT_FALSE(testutil::Exists(path));      // archived
  }
}

// The lock file grants read and write to the classes that may write the log and to no one else:
// made along with a new log, it follows the log's creation mode; beside a log that exists, that
// log's own mode.
TEST(LogFileTest, TheLockFileGrantsAccessOnlyToTheLogsWriters) {
  const struct {
    const char* name;
    bool groupFolder;  // a setgid group folder
    int logMode;       // the log's mode when it exists before the first line, else -1
    bool othersLog;    // the log belongs to another account (nobody), which root gives the lock
    mode_t lock;
  } cases[] = {
      {"new log", false, -1, false, 0600},
      {"new log in a group folder", true, -1, false, 0660},
      {"log 0664", false, 0664, false, 0660},
      {"log 0600", false, 0600, false, 0600},
      {"log 0644 in a group folder", true, 0644, false, 0600},
      {"log 0644 of another account", false, 0644, true, 0600},
  };
  const mode_t umask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.othersLog && ::geteuid() != 0) continue;  // only root can make a file another's
    testutil::TempDir dir;
    if (c.groupFolder) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    }
    const std::string path = dir / "app.log";
    if (c.logMode >= 0) {
      testutil::WriteFile(path, "");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.logMode)), 0);
      if (c.othersLog) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
    Append(path, "line\n");
    struct stat log {}, st {};
    ASSERT_EQ(::lstat(path.c_str(), &log), 0);
    ASSERT_EQ(::lstat((path + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.lock);
    EXPECT_EQ(st.st_uid, log.st_uid);
    EXPECT_EQ(st.st_gid, log.st_gid);
  }
  ::umask(umask);
}

// A lock file that was there before the first writer serves only when no reader can have made or
// opened it: one that grants more than the log's writers, or that another account owns, is
// refused at once (error 33), even while a reader holds it, and never waited for.
TEST(LogFileTest, ALockFilePlantedByAReaderIsRefusedAtOnce) {
  const struct {
    const char* name;
    mode_t mode;
    bool others;  // owned by another account (nobody): needs root to plant
  } cases[] = {
      {"readable by all", 0644, false},
      {"writable by its group", 0660, false},
      {"another account's", 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others && ::geteuid() != 0) continue;
    testutil::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the reader may reach the log
    const std::string path = dir / "app.log";
    const std::string lock = path + ".lock";
    testutil::WriteFile(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    testutil::WriteFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    if (c.others) {
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    // The reader (nobody, under root) holds it where its mode lets it open it.
    const testutil::ReaderLockHolder reader(lock, testutil::ReaderLock::kFlockExclusive);
    if ((c.mode & S_IROTH) || c.others || ::geteuid() != 0) {
      ASSERT_EQ(reader.error(), "");
    }
    const pid_t child = testutil::ForkChild(
        [&] {
          platform::SharedAppendFile file;
          if (file.Open(path.c_str(), nullptr)) return 1;
          return platform::LastError() == platform::kErrorLockViolation ? 0 : 2;
        },
        30);
    EXPECT_EQ(testutil::WaitChild(child), 0);  // 142: it waited for the reader
    EXPECT_EQ(ReadFile(path), "old\n");
  }
}

// The lock file has a fixed name: a link planted at it is never followed (the file it names, which
// others might read and lock, is not taken for the lock), and a FIFO there is refused without
// waiting for a writer. The log is not written then.
TEST(LogFileTest, ALinkOrFifoAtTheLockFilesNameIsRefused) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    testutil::TempDir dir;
    const std::string path = dir / "app.log";
    const std::string lock = path + ".lock";
    testutil::WriteFile(dir / "elsewhere", "x");
    if (fifo) {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(dir / "elsewhere", lock);
    }
    const pid_t child = testutil::ForkChild(
        [&] {
          platform::SharedAppendFile file;
          if (file.Open(path.c_str(), nullptr)) return 1;
          const uint32_t expected =
              fifo ? platform::kErrorAccessDenied : platform::kErrorCantResolveFilename;
          return platform::LastError() == expected ? 0 : 2;
        },
        30);
    EXPECT_EQ(testutil::WaitChild(child), 0);
    EXPECT_FALSE(testutil::Exists(path));
  }
}

}  // namespace
