// Tests of the whole-file locks that tell a file's writers from its readers.
#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/lasterror.h"
#include "testutil.h"

namespace {

// The writer's lock needs a descriptor open for writing, so a reader cannot fake one; while a
// writer holds it, the file is not taken, and it goes with the writer's descriptor.
TEST(FileOps, OnlyADescriptorOpenForWritingMarksAFileAsWritten) {
  testutil::TempDir dir;
  const std::string path = dir / "fax.tif";
  testutil::WriteFile(path, std::string("II*\0", 4));
  const platform::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(platform::HoldWriterLock(reader.get()));
  EXPECT_EQ(errno, EBADF);
  struct stat st;
  EXPECT_TRUE(platform::OpenExclusive(path.c_str(), &st));
  {
    const platform::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(platform::HoldWriterLock(writer.get()));
    EXPECT_FALSE(platform::OpenExclusive(path.c_str(), &st));
    EXPECT_EQ(platform::LastError(), platform::kErrorSharingViolation);
    platform::FileTime time;
    EXPECT_EQ(platform::GetExclusiveWriteTime(path.c_str(), &time), 0);
    EXPECT_EQ(platform::LastError(), platform::kErrorSharingViolation);
  }
  EXPECT_TRUE(platform::OpenExclusive(path.c_str(), &st));
}

// A wait for a lock that another open file holds ends after its timeout (at once for 0), read
// locks share, and the lock is taken as soon as it is free.
TEST(FileOps, LockWholeFileWaitsAtMostItsTimeout) {
  testutil::TempDir dir;
  const std::string path = dir / "store";
  testutil::WriteFile(path, "x");
  const platform::UniqueFd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  const platform::UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder && other);
  ASSERT_EQ(platform::LockWholeFile(holder.get(), F_RDLCK, 0), 0);
  EXPECT_EQ(platform::LockWholeFile(other.get(), F_RDLCK, 0), 0);
  EXPECT_EQ(platform::LockWholeFile(other.get(), F_WRLCK, 0), ETIMEDOUT);
  EXPECT_EQ(platform::LockWholeFile(other.get(), F_WRLCK, 200), ETIMEDOUT);
  ASSERT_EQ(platform::LockWholeFile(holder.get(), F_UNLCK, 0), 0);
  EXPECT_EQ(platform::LockWholeFile(other.get(), F_WRLCK, 200), 0);
  EXPECT_EQ(platform::LockWholeFile(holder.get(), F_RDLCK, 0), ETIMEDOUT);
}

}  // namespace
