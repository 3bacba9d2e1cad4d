/*
 * Tests how the platform layer turns errno values into Windows-style numeric codes and stores them
 * as a per-thread last error. Errno values the table does not know become kErrorFromErrnoBase plus
 * the errno. SystemErrorText returns message text for known codes and null for the rest. The
 * path-aware variant tells a missing file from a missing folder. Each setter must both return the
 * code and store it, so every test reads LastError back after setting.
 */
#include "platform/lasterror.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "testutil.h"

namespace {

using namespace platform;

struct ErrnoCase {
  int err;
  uint32_t code;
};

TEST(LastError, ErrnoValuesMapToTheWindowsCodes) {
  const ErrnoCase cases[] = {
      {0, 0},       {ENOENT, 2},        {ENOTDIR, 3},  {EMFILE, 4},      {EACCES, 5},
      {EPERM, 5},   {EISDIR, 5},        {EBADF, 6},    {ENOMEM, 8},      {EAGAIN, 32},
      {ETXTBSY, 32}, {EINVAL, 87},      {ENOSPC, 112}, {ERANGE, 122},    {EEXIST, 183},
      {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EROFS, 19}, {ELOOP, 1921},
  };
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(ErrorFromErrno(c.err), c.code) << std::strerror(c.err);
    // Seeding 12345 first shows that SetLastErrorFromErrno overwrites the stored value instead of
    // keeping the previous case's code.
    SetLastError(12345);
    EXPECT_EQ(SetLastErrorFromErrno(c.err), c.code);
    EXPECT_EQ(LastError(), c.code) << std::strerror(c.err);
  }
}

TEST(LastError, AnUnknownErrnoKeepsItsNumberInTheApplicationRange) {
  EXPECT_EQ(ErrorFromErrno(ENOLINK), kErrorFromErrnoBase + ENOLINK);
  EXPECT_STREQ(SystemErrorText(kErrorFromErrnoBase + ENOLINK), strerrordesc_np(ENOLINK));
}

TEST(LastError, EveryCodeTheMappingGivesHasAText) {
  // Walks errno 1 to 133, skipping numbers for which strerrordesc_np has no description.
  for (int err = 1; err < 134; ++err) {
    if (!strerrordesc_np(err)) continue;
    const uint32_t code = ErrorFromErrno(err);
    const char* text = SystemErrorText(code);
    ASSERT_NE(text, nullptr) << "errno " << err << " code " << code;
    EXPECT_GT(std::strlen(text), 5u);
    // Only codes from the Windows table must end with a period; codes at kErrorFromErrnoBase and
    // above reuse the errno description, which has none.
    if (code < kErrorFromErrnoBase) {
      EXPECT_EQ(text[std::strlen(text) - 1], '.') << text;
    }
  }
}

TEST(LastError, SystemTexts) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {32, "The process cannot access the file because it is being used by another process."},
      {87, "The parameter is incorrect."},
      {122, "The data area passed to a system call is too small."},
      {183, "Cannot create a file when that file already exists."},
      {259, "No more data is available."},
      {1300, "Not all privileges or groups referenced are assigned to the caller."},
      {0x80070005, "Access is denied."},
      {0x80070002, "The system cannot find the file specified."},
  };
  // 0x80070005 wraps a Win32 code in its low 16 bits, so it reads as code 5 and gives the same
  // text.
  for (const auto& c : cases) {
    ASSERT_NE(SystemErrorText(c.code), nullptr) << c.code;
    EXPECT_STREQ(SystemErrorText(c.code), c.text) << c.code;
  }
  EXPECT_EQ(SystemErrorText(0xDEAD), nullptr);
  EXPECT_EQ(SystemErrorText(0x80040005), nullptr);  // another facility
  EXPECT_EQ(SystemErrorText(kErrorFromErrnoBase + 100000), nullptr);
}

TEST(LastError, FailingCallsGiveFileOrPathNotFound) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  const struct {
    std::string path;
    uint32_t code;
  } cases[] = {
      {dir / "missing", 2},
      {dir / "missing/deeper/file", 3},
      {dir / "missing/", 2},
      {dir / "file/below", 3},  // ENOTDIR
      {"relative-missing-name", 2},
  };
  for (const auto& c : cases) {
    // Clearing errno means a stale value cannot satisfy the case; open must fail and set it.
    errno = 0;
    ASSERT_LT(::open(c.path.c_str(), O_RDONLY), 0) << c.path;
    // The same ENOENT gives 2 or 3 depending on the path. "missing/deeper/file" has a missing
    // parent folder, so it gives 3, while "missing/" names only the missing entry, so it gives 2.
    EXPECT_EQ(SetLastErrorFromErrnoForPath(errno, c.path.c_str()), c.code) << c.path;
    EXPECT_EQ(LastError(), c.code);
  }
  // Creating the existing scratch folder fails with EEXIST, which maps to 183.
  ASSERT_NE(::mkdir(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(SetLastErrorFromErrnoForPath(errno, dir.path().c_str()), kErrorAlreadyExists);
}

TEST(LastError, EachThreadHasItsOwn) {
  SetLastError(5);
  uint32_t seenByOther = 99;
  std::thread other([&] {
    seenByOther = LastError();
    SetLastError(183);
  });
  other.join();
  // A new thread starts at 0, and its SetLastError(183) leaves the main thread's 5 untouched.
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(LastError(), 5u);
}

}  // namespace
