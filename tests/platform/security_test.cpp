/*
 * Tests the POSIX side of the platform security layer. It covers how the inherit flag of
 * SecurityAttributes becomes the close-on-exec flag, which modes new files and folders get under
 * several umasks and inside a setgid folder, and how CheckAccess judges permissions for an
 * account. The access checks fork a child through ChildOutput, which switches its effective ids to
 * the SpareUid account while its real and saved ids stay root. The child prints "1" or "0" with
 * the last error, and the test compares that text with each case. The access checks are skipped
 * unless the test runs as root.
 */
#include "platform/security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "child_output.h"
#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;
using platformtest::ChildOutput;
using platformtest::SpareUid;

// The third field of SecurityAttributes is its inherit flag. A nonzero value gives no flags, so
// the handle survives exec; zero or a null pointer gives O_CLOEXEC.
TEST(Security, InheritanceDecidesTheCloseOnExecFlag) {
  SecurityDescriptor nullDacl{1, 1, 1};
  const SecurityAttributes inherited{sizeof(SecurityAttributes), &nullDacl, 1};
  const SecurityAttributes notInherited{sizeof(SecurityAttributes), &nullDacl, 0};
  EXPECT_EQ(HandleFlagsFor(nullptr), O_CLOEXEC);
  EXPECT_EQ(HandleFlagsFor(&notInherited), O_CLOEXEC);
  EXPECT_EQ(HandleFlagsFor(&inherited), 0);
}

// Outside the group folder a file comes out 0644 even under umask 000 or 002, so the requested
// mode itself lacks group and other write. Inside the setgid folder the request is 0664 (seen
// under umask 000), and umask 022 trims it to 0644. The new folder there also keeps the setgid
// bit, as in 02775.
TEST(Security, CreationModesAreNeverWritableForOthers) {
  testutil::TempDir dir;
  const std::string group = dir / "group";
  ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(group.c_str(), 02775), 0);  // a setgid group folder, as an installation makes
  const struct {
    const char* folder;
    mode_t umask;
    mode_t file;
    mode_t made;  // the new folder's mode; in a setgid folder it takes the setgid bit too
  } cases[] = {{"", 000, 0644, 0755},      {"", 022, 0644, 0755},      {"", 002, 0644, 0755},
               {"", 077, 0600, 0700},      {"group/", 000, 0664, 02775}, {"group/", 022, 0644, 02755},
               {"group/", 077, 0600, 02700}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string file = dir / (std::string(c.folder) + "f" + std::to_string(i));
    const std::string folder = dir / (std::string(c.folder) + "d" + std::to_string(i++));
    SCOPED_TRACE(file);
    // The umask covers only the two creations and is then restored, so later cases and tests see
    // the old mask.
    const mode_t old = ::umask(c.umask);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, FileCreateMode(file.c_str()));
    // The folder path is given with a trailing slash; the expected modes show that it still counts
    // as inside or outside the group folder.
    const int made = ::mkdir(folder.c_str(), FolderCreateMode((folder + "/").c_str()));
    ::umask(old);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(made, 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.made);
  }
  // Without a path there is no folder to share.
  EXPECT_EQ(FileCreateMode(nullptr), kFileCreateMode);
}

// Access checks run in a child whose real user stays root while its effective user is another
// account: the check must judge by the effective ids, as the account that would open the file.
class AccessCheck : public ::testing::Test {
 protected:
  // Mode 0755 on the temporary folder lets the other account reach the files made in it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    ::chmod(dir_.path().c_str(), 0755);
  }
  // Make creates a file holding "data", or a folder when folder is set, and then forces its mode
  // with chmod, so the umask cannot change what the case expects.
  std::string Make(const char* name, mode_t mode, bool folder = false) {
    const std::string path = dir_ / name;
    if (folder) ::mkdir(path.c_str(), mode);
    else testutil::WriteFile(path, "data");
    ::chmod(path.c_str(), mode);
    return path;
  }
  testutil::TempDir dir_;
};

TEST_F(AccessCheck, JudgesByTheEffectiveUser) {
  const std::string secret = Make("secret", 0600);
  const std::string readable = Make("readable", 0644);
  const std::string shared = Make("shared", 0666);
  const std::string program = Make("program", 0755);
  const std::string closed = Make("closed", 0700, true);
  const std::string open = Make("open", 0755, true);
  // expected is "1" when access is granted, otherwise "0" followed by the number LastError returns
  // in the child.
  const struct {
    std::string path;
    uint32_t access;
    const char* expected;
  } cases[] = {
      {secret, kAccessGenericRead, "0 5"},
      {secret, kAccessFileReadData, "0 5"},
      {secret, 0, "1"},  // nothing asked beyond existence
      {readable, kAccessGenericRead, "1"},
      {readable, kAccessGenericWrite, "0 5"},
      {readable, kAccessFileAppendData, "0 5"},
      {readable, kAccessGenericAll, "0 5"},
      {shared, kAccessGenericAll, "1"},
      {shared, kAccessGenericRead | kAccessGenericWrite, "1"},
      {shared, kAccessGenericExecute, "0 5"},
      {program, kAccessGenericExecute | kAccessGenericRead, "1"},
      {closed, kAccessGenericExecute, "0 5"},
      {open, kAccessGenericExecute, "1"},
      {dir_ / "missing", kAccessGenericRead, "0 2"},
      {dir_ / "missing/file", kAccessGenericRead, "0 3"},
      {closed + "/inside", kAccessGenericRead, "0 5"},
  };
  // The same spare account is used for every case, so the results depend only on each path's mode
  // and owner.
  const uid_t uid = SpareUid();
  for (const auto& c : cases) {
    const std::string got = ChildOutput([&] {
      // The group ids change first, because after the effective user stops being root the child
      // may no longer change its groups. Keeping the real and saved ids at 0 is what makes the
      // check judge by the effective ids.
      if (::setresgid(0, uid, 0) != 0 || ::setresuid(0, uid, 0) != 0) return std::string("setresuid");
      // Clears any earlier code, so that a failure's error comes from this CheckAccess call.
      SetLastError(0);
      const int granted = CheckAccess(c.path.c_str(), c.access);
      return granted ? std::string("1") : "0 " + std::to_string(LastError());
    });
    EXPECT_EQ(got, c.expected) << c.path << " access 0x" << std::hex << c.access;
  }
  // The same files as root: the checks are not simply refusing.
  EXPECT_EQ(CheckAccess(secret.c_str(), kAccessGenericAll), 1);
  // A null path is refused, and the refusal is reported as an invalid parameter.
  EXPECT_EQ(CheckAccess(nullptr, kAccessGenericRead), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

}  // namespace
