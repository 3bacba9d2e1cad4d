#include "platform/library.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
