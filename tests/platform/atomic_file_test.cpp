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
    // Created, then replaced (through the hidden name, as the target exists).
    for (const std::string content : {"ok", "again"}) {
      platform::AtomicFile f;
      ASSERT_TRUE(f.Open(target.c_str())) << length;
      f.Write(content.data(), content.size());
      ASSERT_TRUE(f.Commit()) << length;
      EXPECT_EQ(ReadFile(target), content) << length;
    }
  }
  EXPECT_EQ(ListDir(dir.path()).size(), 4u);
}

}  // namespace

// ---- destination rules ------------------------------------------------------------------------

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

// The durable commit's syncs, seen through the link seam below: every fsync of this program
// comes here and is recorded (what kind of file, which inode) before it is done.
struct SyncCall {
  bool folder;
  ino_t inode;
  ino_t targetInodeThen;  // the inode the watched name had at that moment (0: none)
};
std::vector<SyncCall> g_syncs;
std::string g_watched;

extern "C" int fsync(int fd) {
  struct stat st;
  if (!g_watched.empty() && ::fstat(fd, &st) == 0) {
    struct stat then;
    const ino_t at = ::lstat(g_watched.c_str(), &then) == 0 ? then.st_ino : 0;
    g_syncs.push_back({S_ISDIR(st.st_mode), st.st_ino, at});
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// The modes a file had when fchmod was about to change them (the seam works like the fsync one).
std::vector<mode_t> g_modesBeforeChmod;

extern "C" int fchmod(int fd, mode_t mode) {
  struct stat st;
  if (::fstat(fd, &st) == 0) g_modesBeforeChmod.push_back(st.st_mode & 07777);
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

using platform::AtomicFile;

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs fn as the unprivileged user nobody (from root, which CI runs as).
int AsNobody(const std::function<int()>& fn) {
  const pid_t pid = testutil::ForkChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    return fn();
  });
  return testutil::WaitChild(pid);
}

// A socket bound at path (the descriptor stays open for the test's duration).
int BindSocket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? s : -1;
}

TEST(AtomicFile, SpecialFilesAndFoldersAreNeverReplaced) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  const int sock = BindSocket(dir / "sock");
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0777), 0);
  std::vector<std::string> names = {"fifo", "sock", "folder"};
  // A node like /dev/null (character device 1,3) where the system lets us make one.
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back("null");
  for (const AtomicFile::Kind kind : {AtomicFile::kOutput, AtomicFile::kConfigStore}) {
    for (const std::string& name : names) {
      const ino_t before = InodeOf(dir / name);
      AtomicFile f;
      EXPECT_FALSE(f.Open((dir / name).c_str(), kind)) << name;
      EXPECT_FALSE(f.Commit()) << name;
      EXPECT_EQ(InodeOf(dir / name), before) << name;
      // A link to the node: an output replaces the link itself, a store refuses what it names.
      ASSERT_EQ(::symlink(name.c_str(), (dir / "link").c_str()), 0);
      AtomicFile g;
      EXPECT_EQ(g.Open((dir / "link").c_str(), kind), kind == AtomicFile::kOutput) << name;
      g.Write("x", 1);
      EXPECT_EQ(g.Commit(), kind == AtomicFile::kOutput) << name;
      EXPECT_EQ(InodeOf(dir / name), before) << name;
      ::unlink((dir / "link").c_str());
    }
  }
  ::close(sock);
  std::vector<std::string> left = ListDir(dir.path());
  std::sort(left.begin(), left.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(left, names);  // nothing hidden left behind
}

TEST(AtomicFile, AReadOnlyFileOfAnotherUserInAStickyFolderStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir / "shared";  // like /tmp: anyone may create, sticky
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string path = folder + "/readonly.wav";
  WriteFile(path, "precious");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const int rc = AsNobody([&] {
    int refused = 0;
    for (const AtomicFile::Kind kind : {AtomicFile::kOutput, AtomicFile::kConfigStore}) {
      AtomicFile f;
      if (!f.Open(path.c_str(), kind) && errno == EACCES) ++refused;
    }
    return refused == 2 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "precious");
  EXPECT_EQ(ListDir(folder).size(), 1u);
}

// A conversion may take long: a read-only file of another user that appears at the destination
// between Open and Commit is refused like one that was there at Open.
TEST(AtomicFile, AReadOnlyFileThatAppearsBeforeCommitStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir / "late.wav";
  int opened[2], placed[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(placed), 0);
  const pid_t pid = testutil::ForkChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    AtomicFile f;
    if (!f.Open(path.c_str()) || !f.Write("new", 3)) return 1;
    char c;
    if (::write(opened[1], "o", 1) != 1 || ::read(placed[0], &c, 1) != 1) return 2;
    return !f.Commit() && errno == EACCES ? 0 : 3;
  });
  char c;
  ASSERT_EQ(::read(opened[0], &c, 1), 1);
  WriteFile(path, "precious");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::write(placed[1], "p", 1), 1);
  EXPECT_EQ(testutil::WaitChild(pid), 0);
  for (const int fd : {opened[0], opened[1], placed[0], placed[1]}) ::close(fd);
  EXPECT_EQ(ReadFile(path), "precious");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"late.wav"});
}

TEST(AtomicFile, ALinkToASetuidFile) {
  TempDir dir;
  const std::string victim = dir / "tool";
  WriteFile(victim, "original");
  ASSERT_EQ(::chmod(victim.c_str(), 04755), 0);
  ASSERT_EQ(::symlink("tool", (dir / "out.wav").c_str()), 0);
  // An output replaces the link with a plain new file; the linked file stays as it was.
  const mode_t old = ::umask(022);
  AtomicFile f;
  ASSERT_TRUE(f.Open((dir / "out.wav").c_str(), AtomicFile::kOutput));
  f.Write("upload", 6);
  ASSERT_TRUE(f.Commit());
  struct stat st;
  ASSERT_EQ(::lstat((dir / "out.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(dir / "out.wav"), "upload");
  EXPECT_EQ(ReadFile(victim), "original");
  EXPECT_EQ(ModeOf(victim), 04755u);
  // A store follows the link and writes the file, which loses setuid, setgid and sticky.
  ASSERT_EQ(::symlink("tool", (dir / "store").c_str()), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 07775), 0);
  AtomicFile g;
  ASSERT_TRUE(g.Open((dir / "store").c_str(), AtomicFile::kConfigStore));
  EXPECT_EQ(g.target(), dir / "tool");
  g.Write("config", 6);
  ASSERT_TRUE(g.Commit());
  ::umask(old);
  ASSERT_EQ(::lstat((dir / "store").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(victim), "config");
  EXPECT_EQ(ModeOf(victim), 0775u);
}

TEST(AtomicFile, AStoreFollowsChainsAndCreatesWhatADanglingLinkNames) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "conf").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("conf/second", (dir / "first").c_str()), 0);
  ASSERT_EQ(::symlink("real.ini", (dir / "conf/second").c_str()), 0);  // relative to conf/
  AtomicFile f;
  ASSERT_TRUE(f.Open((dir / "first").c_str(), AtomicFile::kConfigStore));
  f.Write("[main]\n", 7);
  ASSERT_TRUE(f.Commit());
  EXPECT_EQ(ReadFile(dir / "conf/real.ini"), "[main]\n");
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  AtomicFile g;
  EXPECT_FALSE(g.Open((dir / "loop").c_str(), AtomicFile::kConfigStore));
  EXPECT_EQ(errno, ELOOP);
}

TEST(AtomicFile, KeepsTheGroupWhereItMayBeSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string shared = dir / "shared.raw";
  WriteFile(shared, "old");
  ASSERT_EQ(::chown(shared.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0660), 0);
  {
    AtomicFile f;
    ASSERT_TRUE(f.Open(shared.c_str()));
    ASSERT_TRUE(f.Commit());
    struct stat st;
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
  // A user outside the group keeps its own group: the write still succeeds.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 100), 0);
  EXPECT_EQ(AsNobody([&] {
              AtomicFile f;
              return f.Open(shared.c_str()) && f.Write("new", 3) && f.Commit() ? 0 : 1;
            }),
            0);
  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(ReadFile(shared), "new");
}

// In a setgid folder a new file takes the folder's group: the old file's group, even when it is
// the caller's own, must still be set, or the old mode bits would open it to the folder's group.
TEST(AtomicFile, ASetgidFolderDoesNotGiveItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders other groups";
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
  const std::string target = dir / "private.raw";
  WriteFile(target, "old");
  ASSERT_EQ(::chown(target.c_str(), 0, ::getegid()), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  for (const AtomicFile::Kind kind : {AtomicFile::kOutput, AtomicFile::kConfigStore}) {
    AtomicFile f;
    ASSERT_TRUE(f.Open(target.c_str(), kind));
    ASSERT_TRUE(f.Commit());
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, ::getegid()) << kind;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << kind;
  }
}

TEST(AtomicFile, AStoreInAFolderThatCannotBeWrittenIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir / "etc";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string store = folder + "/zarn.kdp";
  WriteFile(store, "[main]\nold=a much longer value than the new one\n");
  ASSERT_EQ(::chmod(store.c_str(), 0666), 0);
  const ino_t inode = InodeOf(store);
  EXPECT_EQ(AsNobody([&] {
              AtomicFile out;  // an output needs the folder
              if (out.Open(store.c_str(), AtomicFile::kOutput) || errno != EACCES) return 1;
              AtomicFile f;
              if (!f.Open(store.c_str(), AtomicFile::kConfigStore) || !f.in_place()) return 2;
              if (f.Descriptor() != -1) return 3;
              f.Write("[main]\n", 7);
              f.Write("new=1\n", 6);
              return f.Commit(true) ? 0 : 4;
            }),
            0);
  EXPECT_EQ(ReadFile(store), "[main]\nnew=1\n");
  EXPECT_EQ(InodeOf(store), inode);
  EXPECT_EQ(ListDir(folder).size(), 1u);
}

TEST(AtomicFile, TheUnpublishedDescriptorReadsAndWrites) {
  TempDir dir;
  const std::string target = dir / "page.tif";
  WriteFile(target, "old");
  AtomicFile f;
  ASSERT_TRUE(f.Open(target.c_str()));
  ASSERT_TRUE(f.Write("header", 6));
  const int fd = f.Descriptor();
  ASSERT_GE(fd, 0);
  char back[6];
  ASSERT_EQ(::pread(fd, back, 6, 0), 6);  // the buffered bytes went out first
  EXPECT_EQ(std::string(back, 6), "header");
  ASSERT_EQ(::pwrite(fd, "H", 1, 0), 1);  // a library may seek and patch
  ASSERT_TRUE(f.Write("+body", 5));
  EXPECT_EQ(ReadFile(target), "old");
  ASSERT_TRUE(f.Commit());
  EXPECT_EQ(ReadFile(target), "Header+body");
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
}

TEST(AtomicFile, TheDurableCommitSyncsTheFileBeforeAndTheFolderAfter) {
  TempDir dir;
  const std::string target = dir / "zarn.kdp";
  WriteFile(target, "old");
  g_watched = target;
  g_syncs.clear();
  {
    AtomicFile f;
    ASSERT_TRUE(f.Open(target.c_str()));
    f.Write("quick", 5);
    ASSERT_TRUE(f.Commit());
  }
  EXPECT_TRUE(g_syncs.empty());
  const ino_t old = InodeOf(target);
  AtomicFile f;
  ASSERT_TRUE(f.Open(target.c_str(), AtomicFile::kConfigStore));
  f.Write("durable", 7);
  ASSERT_TRUE(f.Commit(true));
  g_watched.clear();
  const ino_t now = InodeOf(target);
  ASSERT_EQ(g_syncs.size(), 2u);
  EXPECT_FALSE(g_syncs[0].folder);  // the new content, while the old file still had the name
  EXPECT_EQ(g_syncs[0].inode, now);
  EXPECT_EQ(g_syncs[0].targetInodeThen, old);
  EXPECT_TRUE(g_syncs[1].folder);  // the folder, once the new file has the name
  EXPECT_EQ(g_syncs[1].inode, InodeOf(dir.path()));
  EXPECT_EQ(g_syncs[1].targetInodeThen, now);
  EXPECT_EQ(ReadFile(target), "durable");
}

// Without /proc an unnamed file could not be linked: the writer takes the named hidden sibling,
// which a commit renames and a discard removes. Run in a mount namespace of its own with a
// tmpfs over /proc.
TEST(AtomicFile, WithoutProcTheHiddenSiblingServes) {
  TempDir dir;
  const std::string target = dir / "voice.wav";
  WriteFile(target, "old");
  const pid_t pid = testutil::ForkChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return 77;
    {
      AtomicFile f;
      if (!f.Open(target.c_str())) return 1;
      f.Write("discarded", 9);
      const auto names = ListDir(dir.path());
      if (names.size() != 2) return 2;
      for (const std::string& n : names)
        if (n != "voice.wav" && n.rfind(".voice.wav.", 0) != 0) return 3;
    }
    if (ListDir(dir.path()).size() != 1 || ReadFile(target) != "old") return 4;
    AtomicFile g;
    if (!g.Open(target.c_str()) || !g.Write("new", 3) || !g.Commit()) return 5;
    return ListDir(dir.path()).size() == 1 && ReadFile(target) == "new" ? 0 : 6;
  });
  const int rc = testutil::WaitChild(pid);
  if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(target), "new");
}

// Where the content goes to a named hidden sibling, SIGTERM, SIGHUP and SIGINT (what a web server
// sends a request it gives up on) remove it as they end the writer: no partial file stays.
TEST(AtomicFile, ATerminatingSignalTakesTheHiddenSiblingWithIt) {
  TempDir dir;
  const std::string target = dir / "voice.wav";
  WriteFile(target, "old");
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = testutil::ForkChild([&] {
      ::close(ready[0]);
      ::signal(sig, SIG_DFL);  // a test runner may have been started with it ignored
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        return 77;
      AtomicFile f;
      if (!f.Open(target.c_str()) || !f.Write("partial", 7) || f.Descriptor() < 0) return 1;
      if (ListDir(dir.path()).size() != 2) return 2;
      if (::write(ready[1], "r", 1) != 1) return 3;
      ::pause();
      return 4;
    });
    ::close(ready[1]);
    char c;
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (started) ::kill(pid, sig);
    const int rc = testutil::WaitChild(pid);
    if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(rc, 128 + sig) << sig;
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"voice.wav"}) << sig;
    EXPECT_EQ(ReadFile(target), "old");
  }
}

// The named hidden sibling can be opened by others from the moment it exists: until it has the
// old file's mode and group it must be the owner's alone, or a reader who opened it early keeps
// reading the private content written afterwards.
TEST(AtomicFile, TheHiddenSiblingOfAPrivateFileIsNeverOpenToOthers) {
  TempDir dir;
  const std::string target = dir / "private.raw";
  WriteFile(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const pid_t pid = testutil::ForkChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return 77;
    ::umask(0);
    g_modesBeforeChmod.clear();
    AtomicFile f;
    if (!f.Open(target.c_str()) || !f.Write("secret", 6)) return 1;
    if (g_modesBeforeChmod.size() != 1) return 2;
    if (g_modesBeforeChmod[0] & 077) return 3;
    return f.Commit() && ModeOf(target) == 0600u ? 0 : 4;
  });
  const int rc = testutil::WaitChild(pid);
  if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(target), "secret");
}

// A writer killed at any point before its commit leaves no file behind where the file system has
// unnamed files.
TEST(AtomicFile, AKilledWriterLeavesNothingBehind) {
  TempDir ext;
  std::vector<std::string> folders = {ext.path()};
  std::string shm;
  struct statfs fs;
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994 /* tmpfs */ &&
      ::access("/dev/shm", W_OK) == 0) {
    char tmpl[] = "/dev/shm/atomic-XXXXXX";
    if (::mkdtemp(tmpl)) folders.push_back(shm = tmpl);
  }
  for (const std::string& folder : folders) {
    const std::string target = folder + "/voice.wav";
    WriteFile(target, "old");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = testutil::ForkChild([&] {
      AtomicFile f;
      if (!f.Open(target.c_str())) return 1;
      const std::string block(1 << 20, 'w');
      for (int i = 0; i < 8; ++i) f.Write(block.data(), block.size());
      if (::write(ready[1], "r", 1) != 1) return 2;
      ::pause();
      return 3;
    });
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(testutil::WaitChild(pid), 128 + SIGKILL);
    EXPECT_EQ(ListDir(folder), std::vector<std::string>{"voice.wav"}) << folder;
    EXPECT_EQ(ReadFile(target), "old");
  }
  if (!shm.empty()) {
    ::unlink((shm + "/voice.wav").c_str());
    ::rmdir(shm.c_str());
  }
}

}  // namespace
