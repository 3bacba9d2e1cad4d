/*
 * Checks how the folder functions pick and create their folders: the application data folder from
 * the environment, the temporary folder from TMPDIR with a private per-account fallback under
 * /tmp, the fixed-name temporary folder, and MakeFolder. EnvGuard sets each case's variables only
 * for its scope. AppData, Temp and FixedNameTemp turn a failed or too-long result into "error N"
 * text, so a whole outcome compares as one string. Checks that touch the private folder run inside
 * ChildOutput, some as a spare uid or in a mount namespace, so the folder other suites share is
 * never changed.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_output.h"
#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;
using platformtest::ChildOutput;
using platformtest::SpareUid;

// Sets (or, for nullopt, removes) environment variables and puts the old values back at scope end.
class EnvGuard {
 public:
  // Each old value is saved before it is overwritten, so the destructor can put back exactly what
  // was there before, including a variable that was unset.
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Variables that were unset before are unset again rather than set to an empty value.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A return of 0 is failure, and one of at least the buffer size is the size still needed; both
// become "error N". On success the count must equal strlen, i.e. it excludes the terminating NUL.
std::string AppData(int scope) {
  char buf[4096];
  const uint32_t n = ApplicationDataFolder(scope, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return "error " + std::to_string(LastError());
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

std::string Temp() {
  char buf[4096];
  const uint32_t n = TemporaryFolder(buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return "error " + std::to_string(LastError());
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

// lstat does not follow a link, so a link's own mode is seen. 0xFFFF is no possible 07777 mode, so
// a missing path fails every mode check.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Each case's environment is restored at the end of its loop pass. After the call the expected
// folder must exist as a directory, including the /var/lib default.
TEST(Folders, ApplicationDataFolderFollowsTheEnvironment) {
  testutil::TempDir dir;
  const std::string home = dir / "home";
  ::mkdir(home.c_str(), 0755);
  const std::optional<std::string> unset;
  const struct {
    const char* what;
    int scope;
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;
  } cases[] = {
      {"common from PROGRAMDATA", kAppDataCommon, {{"PROGRAMDATA", dir / "pd"}}, dir / "pd"},
      {"trailing slashes dropped", kAppDataCommon, {{"PROGRAMDATA", dir / "pd2//"}}, dir / "pd2"},
      {"common default", kAppDataCommon, {{"PROGRAMDATA", unset}}, "/var/lib"},
      {"relative PROGRAMDATA ignored", kAppDataCommon, {{"PROGRAMDATA", "rel/pd"}}, "/var/lib"},
      {"unknown scope is common", 3, {{"PROGRAMDATA", dir / "pd"}}, dir / "pd"},
      {"user from APPDATA",
       kAppDataUser,
       {{"APPDATA", dir / "ad"}, {"XDG_DATA_HOME", dir / "xdg"}, {"HOME", home}},
       dir / "ad"},
      {"user from XDG_DATA_HOME",
       kAppDataUser,
       {{"APPDATA", unset}, {"XDG_DATA_HOME", dir / "xdg"}, {"HOME", home}},
       dir / "xdg"},
      {"user below HOME",
       kAppDataUser,
       {{"APPDATA", unset}, {"XDG_DATA_HOME", unset}, {"HOME", home}},
       home + "/.local/share"},
      {"relative XDG_DATA_HOME ignored",
       kAppDataUser,
       {{"APPDATA", "rel"}, {"XDG_DATA_HOME", "rel/xdg"}, {"HOME", home + "/"}},
       home + "/.local/share"},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.env);
    EXPECT_EQ(AppData(c.scope), c.expected) << c.what;
    struct stat st;
    EXPECT_TRUE(::stat(c.expected.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.what;
  }
}

TEST(Folders, MissingApplicationDataFoldersAreCreatedWithTheirParents) {
  testutil::TempDir dir;
  // A fixed umask of 022 makes the created modes predictable: common folders get 0755, while the
  // account's folders stay 0700 although the umask would allow 0755.
  const mode_t oldMask = ::umask(022);
  {
    EnvGuard env({{"PROGRAMDATA", dir / "a/b/c"}});
    EXPECT_EQ(AppData(kAppDataCommon), dir / "a/b/c");
    EXPECT_EQ(ModeOf(dir / "a"), 0755u);
    EXPECT_EQ(ModeOf(dir / "a/b/c"), 0755u);
  }
  {
    // The account's own data stays private to it.
    EnvGuard env({{"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", dir / "h"}});
    EXPECT_EQ(AppData(kAppDataUser), dir / "h/.local/share");
    // The parent HOME folder that was created on the way is 0700 as well, not only the leaf.
    EXPECT_EQ(ModeOf(dir / "h"), 0700u);
    EXPECT_EQ(ModeOf(dir / "h/.local/share"), 0700u);
  }
  ::umask(oldMask);
}

// A regular file where the folder should be is a failure, and the caller's buffer is left as it
// was.
TEST(Folders, ApplicationDataFolderThatIsAFileFails) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  EnvGuard env({{"PROGRAMDATA", dir / "file"}});
  char buf[256] = "untouched";
  EXPECT_EQ(ApplicationDataFolder(kAppDataCommon, buf, sizeof buf), 0u);
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  EXPECT_STREQ(buf, "untouched");
}

// Size protocol, shown with a text of 9 bytes: a buffer of 9 leaves no room for the NUL, so the
// call returns 10, sets insufficient-buffer and writes nothing. A null buffer of size 0 also
// returns 10. A buffer of 10 returns 9 and receives the text. The temporary folder's text ends in
// a slash and the application data folder's text does not.
TEST(Folders, ABufferTooSmallGetsTheSizeNeededAndStaysUntouched) {
  testutil::TempDir dir;
  EnvGuard env({{"PROGRAMDATA", dir / "pd"}, {"TMPDIR", dir.path()}});
  const std::string appData = dir / "pd";
  const std::string temp = dir.path() + "/";
  const struct {
    const char* what;
    uint32_t (*fill)(char*, uint32_t);
    std::string text;
  } cases[] = {
      {"application data", [](char* b, uint32_t s) { return ApplicationDataFolder(1, b, s); },
       appData},
      {"temporary", TemporaryFolder, temp},
  };
  for (const auto& c : cases) {
    const uint32_t len = static_cast<uint32_t>(c.text.size());
    char buf[4096];
    std::memset(buf, '#', sizeof buf);
    // Clearing the error first proves that kErrorInsufficientBuffer was set by this call.
    SetLastError(0);
    EXPECT_EQ(c.fill(buf, len), len + 1) << c.what;
    EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(c.fill(nullptr, 0), len + 1) << c.what;
    EXPECT_EQ(c.fill(buf, len + 1), len) << c.what;
    EXPECT_EQ(std::string(buf), c.text);
  }
}

TEST(Folders, TemporaryFolderFromTmpdir) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  // The fallback for every TMPDIR that is unusable here: relative, missing, a file, empty or
  // unset.
  const std::string privateFolder = "/tmp/KALDERO-" + std::to_string(::geteuid()) + "/";
  const struct {
    const char* what;
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {"absolute folder", dir.path(), dir.path() + "/"},
      {"trailing slashes", dir.path() + "//", dir.path() + "/"},
      {"relative", "relative/tmp", privateFolder},
      {"missing folder", dir / "missing", privateFolder},
      {"a file", dir / "file", privateFolder},
      {"empty", "", privateFolder},
      {"unset", std::nullopt, privateFolder},
  };
  for (const auto& c : cases) {
    // The private folder of the test's own account is shared with other suites: only a child
    // process looks at it, so that no check here can disturb them.
    const std::string got = ChildOutput([&] {
      EnvGuard env({{"TMPDIR", c.tmpdir}});
      return Temp();
    });
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// What TemporaryFolder gives to a child running as uid, with TMPDIR unset, and the mode of the
// private folder afterwards.
std::string PrivateFolderAs(uid_t uid) {
  // The group is changed first, because once the uid is no longer root, setresgid would not be
  // allowed. Either failure yields a text that matches no expected path.
  return ChildOutput([uid] {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return std::string("setresuid failed");
    }
    ::unsetenv("TMPDIR");
    return Temp();
  });
}

class PrivateTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leftovers of the spare uid's private folder are removed before and after each test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    uid_ = SpareUid();
    path_ = "/tmp/KALDERO-" + std::to_string(uid_);
    Clean();
  }
  void TearDown() override {
    // path_ is empty when SetUp skipped, so nothing is removed then.
    if (!path_.empty()) Clean();
  }
  void Clean() { testutil::Shell("rm -rf " + testutil::Quote(path_)); }

  uid_t uid_ = 0;
  std::string path_;
};

TEST_F(PrivateTempFolder, IsMadeForTheAccountWithMode0700) {
  // With umask 0, the 0700 result comes from the function itself and not from the umask.
  const mode_t oldMask = ::umask(0);
  EXPECT_EQ(PrivateFolderAs(uid_), path_ + "/");
  ::umask(oldMask);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A second process finds it and takes it as it is.
  EXPECT_EQ(PrivateFolderAs(uid_), path_ + "/");
}

// An existing folder owned by the account with mode 0777 is reused and tightened to 0700.
TEST_F(PrivateTempFolder, AnOwnFolderWithALooserModeIsSetBackTo0700) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(path_.c_str(), uid_, uid_), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  EXPECT_EQ(PrivateFolderAs(uid_), path_ + "/");
  EXPECT_EQ(ModeOf(path_), 0700u);
}

// Each case is planted as root. The child must fail with LastError 5, and only the root-owned 0777
// folder is a directory to lstat, so its owner and mode must be unchanged.
TEST_F(PrivateTempFolder, IsRefusedWhenItIsNotOurs) {
  testutil::TempDir target;
  ASSERT_EQ(::chown(target.path().c_str(), uid_, uid_), 0);
  const struct {
    const char* what;
    std::string setup;
  } cases[] = {
      {"a folder of another account", "mkdir -m 0777 " + testutil::Quote(path_)},
      {"a link to a folder of ours", "ln -s " + testutil::Quote(target.path()) + " " +
                                         testutil::Quote(path_)},
      {"a dangling link", "ln -s " + testutil::Quote(target / "none") + " " + testutil::Quote(path_)},
      {"a file of ours", "touch " + testutil::Quote(path_) + " && chown " +
                             std::to_string(uid_) + " " + testutil::Quote(path_)},
  };
  for (const auto& c : cases) {
    Clean();
    ASSERT_EQ(testutil::Shell(c.setup).exitCode, 0) << c.what;
    // The same error is expected for a foreign folder, a link to a folder, a dangling link and a
    // file.
    EXPECT_EQ(PrivateFolderAs(uid_), "error 5") << c.what;
    // Nothing was changed on the way.
    struct stat st;
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0777u) << c.what;
    }
  }
  EXPECT_EQ(ModeOf(target.path()), 0700u);  // mkdtemp's mode, not touched through the link
}

// Unlike Temp, this does not compare the returned length with strlen.
std::string FixedNameTemp() {
  char buf[4096];
  const uint32_t n = FixedNameTemporaryFolder(buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return "error " + std::to_string(LastError());
  return buf;
}

// Fixed names go to $TMPDIR only while nobody else may write there; exclusive temporary files
// still go there in every case.
TEST(Folders, FixedNamesNeverInATmpdirThatOthersMayWrite) {
  // Output is "fixed|temp". TMPDIR serves fixed names only when the test's account owns it and
  // neither group nor others may write it. The plain temporary folder is TMPDIR in every case.
  testutil::TempDir dir;
  const std::string privateFolder = "/tmp/KALDERO-" + std::to_string(::geteuid()) + "/";
  const uid_t other = SpareUid();
  const struct {
    const char* what;
    mode_t mode;
    bool foreignOwner;
    bool fixedHere;
  } cases[] = {
      {"own 0700", 0700, false, true},
      {"own 0755", 0755, false, true},
      {"group may write", 0770, false, false},
      {"others may write", 0707, false, false},
      {"sticky and world-writable, like /tmp", 01777, false, false},
      {"another account's 0755", 0755, true, false},
  };
  for (const auto& c : cases) {
    const std::string folder = dir / "t";
    testutil::Shell("rm -rf " + testutil::Quote(folder));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // The foreign-owner case runs only as root, and only when the chown succeeds; otherwise it is
    // skipped.
    if (c.foreignOwner && (::geteuid() != 0 || ::chown(folder.c_str(), other, other) != 0)) continue;
    const std::string got = ChildOutput([&] {
      EnvGuard env({{"TMPDIR", folder}});
      return FixedNameTemp() + "|" + Temp();
    });
    EXPECT_EQ(got, (c.fixedHere ? folder + "/" : privateFolder) + "|" + folder + "/") << c.what;
  }
}

// The owner check of the private folder also holds for root: a folder of another account at
// /tmp/KALDERO-0 is refused, never taken over. Runs in a child with a /tmp of its own (a mount
// namespace), so the private folder that other suites use stays untouched.
TEST(Folders, RootsPrivateFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t other = SpareUid();
  const std::string got = ChildOutput([other] {
    // The root mount is first made recursively private, so the new tmpfs on /tmp stays inside this
    // child's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      return std::string("no mount namespace");
    ::unsetenv("TMPDIR");
    const std::string path = "/tmp/KALDERO-0";
    std::string out;
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), other, other) != 0)
      return std::string("setup failed");
    // Both lookups must refuse the foreign-owned folder and leave its owner as it is.
    out += Temp() + "|" + FixedNameTemp() + "|";
    struct stat st;
    out += ::lstat(path.c_str(), &st) == 0 && st.st_uid == other ? "kept" : "changed";
    // Once it is root's own, it serves.
    if (::chown(path.c_str(), 0, 0) != 0) return out + " chown failed";
    out += "|" + Temp();
    return out;
  });
  // A missing namespace is a skip, not a failure.
  if (got == "no mount namespace") GTEST_SKIP() << got;
  EXPECT_EQ(got, "error 5|error 5|kept|/tmp/KALDERO-0/");
}

// A return of 1 is success. The slash at the end of "second/" is accepted. With umask 000, the
// 0755 result shows that write permission for group and others is never granted.
TEST(Folders, MakeFolder) {
  testutil::TempDir dir;
  const mode_t oldMask = ::umask(000);
  EXPECT_EQ(MakeFolder((dir / "new").c_str()), 1);
  EXPECT_EQ(ModeOf(dir / "new"), 0755u);  // never writable for others, whatever the umask
  ::umask(077);
  EXPECT_EQ(MakeFolder((dir / "second/").c_str()), 1);
  EXPECT_EQ(ModeOf(dir / "second"), 0700u);  // the umask may take more away
  ::umask(oldMask);

  testutil::WriteFile(dir / "file", "x");
  const struct {
    const char* path;
    uint32_t error;
  } failures[] = {
      {"new", kErrorAlreadyExists},
      {"file", kErrorAlreadyExists},
      {"missing/child", kErrorPathNotFound},
      {"file/child", kErrorPathNotFound},
  };
  // An existing folder or file gives already-exists. A missing parent, or a parent that is a file,
  // gives path-not-found.
  for (const auto& f : failures) {
    EXPECT_EQ(MakeFolder((dir / f.path).c_str()), 0) << f.path;
    EXPECT_EQ(LastError(), f.error) << f.path;
  }
  EXPECT_EQ(MakeFolder(nullptr), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  // For the empty path only the failure itself is checked, not the error code.
  EXPECT_EQ(MakeFolder(""), 0);
}

}  // namespace
