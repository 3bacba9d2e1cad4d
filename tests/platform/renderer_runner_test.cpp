// The renderer runner: what a child gets (argument vector, environment, folder, descriptors), where
// its output goes, and that neither it nor anything it leaves running survives the run.
#include "platform/renderer_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include <unistd.h>

#include "proc_report.h"
#include "testutil.h"

namespace {

using platform::RendererFolder;
using platform::RendererOutcome;
using platform::RunRenderer;
using testutil::LimitsLine;
using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

// Each test runs with TMPDIR pointed at dir_/tmp, so every RendererFolder the test makes lands
// inside the test's own temporary directory; the TMPDIR that was there before is put back
// afterwards.
class RendererRunnerTest : public ::testing::Test {
 protected:
  // The tmp folder is made before TMPDIR names it, because folders are created under it as soon as
  // a test builds one.
  void SetUp() override {
    Shell("mkdir -p " + Quote(dir_ / "tmp"));
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    // The flag is kept apart from the string so that an unset TMPDIR is unset again in TearDown,
    // rather than being set to an empty value.
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Writes body behind a /bin/sh line to dir_/renderer and makes it executable. Each call rewrites
  // the same path, so a test that needs two scripts runs the first before making the second.
  std::string Script(const std::string& body) {
    const std::string path = dir_ / "renderer";
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Whether pid is gone, or at most a zombie on its way out.
  static bool Gone(const std::string& pid) {
    // With stat= ps prints no header, so output is empty when no such process exists; a leading Z
    // means a zombie.
    const auto state = Shell("ps -o stat= -p " + pid);
    return state.out.empty() || state.out[0] == 'Z';
  }

  TempDir dir_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

// The script records its arguments, sorted environment, working folder, open descriptors, process
// group and pid in seen, then writes one line to stdout and one to stderr.
TEST_F(RendererRunnerTest, TheChildGetsItsArgumentsEnvironmentAndFolderAndNothingElse) {
  RendererFolder folder("runner");
  ASSERT_FALSE(folder.path().empty());
  EXPECT_EQ(folder.path().rfind(dir_ / "tmp/runner-", 0), 0u) << folder.path();
  const std::string seen = dir_ / "seen";
  const std::string renderer =
      Script("{ for a; do echo \"arg:$a\"; done; env | sort; pwd; ls /proc/$$/fd; ps -o pgid= -p $$;"
             " echo $$; } >" + Quote(seen) + "\necho out; echo err >&2\n");
  // Arguments with shell syntax arrive as they are: no shell reads them.
  const auto r = RunRenderer({renderer, "-a b", "$(touch x)", "'q'"}, folder.Environment(),
                             folder.Under("log"), folder.path(), 10000);
  ASSERT_EQ(r.outcome, RendererOutcome::kExited);
  EXPECT_TRUE(r.Succeeded());
  // The last two lines of seen are the pgid printed by ps and the pid from echo $$.
  const auto lines = testutil::SplitLines(ReadFile(seen));
  const std::string text = ReadFile(seen);
  EXPECT_NE(text.find("arg:-a b\narg:$(touch x)\narg:'q'\n"), std::string::npos) << text;
  // Had a shell expanded "$(touch x)" in the child's folder, x would exist there.
  EXPECT_FALSE(testutil::Exists(folder.Under("x")));
  EXPECT_NE(text.find("HOME=" + folder.Under("home") + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TMPDIR=" + folder.Under("tmp") + "\n"), std::string::npos);
  EXPECT_NE(text.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  // The TMPDIR that SetUp gave the test process must not reach the child; the child's TMPDIR is
  // the folder's own tmp.
  EXPECT_EQ(text.find("TMPDIR=" + dir_.path() + "/tmp\n"), std::string::npos);  // not ours
  EXPECT_NE(text.find("\n" + folder.path() + "\n"), std::string::npos);         // its folder
  // ls lists the descriptor numbers one per line, so a line holding only 3 would mean the child
  // inherited descriptor 3.
  EXPECT_EQ(text.find("\n3\n"), std::string::npos);                             // no fd 3
  // Its own process group: the group id is its pid.
  ASSERT_GE(lines.size(), 2u);
  // ps right-aligns the pgid column with leading spaces, which have to go before it can be
  // compared with the pid.
  const auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    return s;
  };
  // A process group id equal to the pid means the script leads its own group.
  EXPECT_EQ(trim(lines[lines.size() - 2]), lines.back());
  // stdout and stderr share the one log, in the order they were written.
  EXPECT_EQ(ReadFile(folder.Under("log")), "out\nerr\n");
}

// status holds the raw wait status, so the WIF macros decode it. A missing program gives
// kNotStarted, with its errno in error.
TEST_F(RendererRunnerTest, EndsAreReportedAsTheyHappened) {
  RendererFolder folder("runner");
  const auto fails = RunRenderer({Script("exit 3\n")}, {}, folder.Under("log"), "", 10000);
  EXPECT_EQ(fails.outcome, RendererOutcome::kExited);
  EXPECT_FALSE(fails.Succeeded());
  EXPECT_TRUE(WIFEXITED(fails.status) && WEXITSTATUS(fails.status) == 3);
  // The shell sends SIGSEGV to itself, so the runner sees a death by signal.
  const auto crashes = RunRenderer({Script("kill -SEGV $$\n")}, {}, folder.Under("log"), "", 10000);
  EXPECT_TRUE(WIFSIGNALED(crashes.status) && WTERMSIG(crashes.status) == SIGSEGV);
  const auto missing = RunRenderer({dir_ / "no-such"}, {}, folder.Under("log"), "", 10000);
  EXPECT_EQ(missing.outcome, RendererOutcome::kNotStarted);
  EXPECT_EQ(missing.error, ENOENT);
  // A bare name is never looked up in PATH.
  EXPECT_EQ(RunRenderer({"sh", "-c", "exit 0"}, {}, folder.Under("log"), "", 10000).outcome,
            RendererOutcome::kNotStarted);
}

// Both runs leave a background sleep 300 as a helper, which writes its pid to pidFile.
TEST_F(RendererRunnerTest, NothingItStartedOutlivesTheRun) {
  RendererFolder folder("runner");
  const std::string pidFile = dir_ / "helper.pid";
  // A renderer that ends at once but leaves a helper behind, as LibreOffice's starter does.
  const auto ended = RunRenderer({Script("sleep 300 & echo $! >" + Quote(pidFile) + "\n")}, {},
                                 folder.Under("log"), "", 10000);
  EXPECT_TRUE(ended.Succeeded());
  // The pid file is written before the script ends; an empty one would make Gone run ps with no
  // pid at all.
  ASSERT_FALSE(ReadFile(pidFile).empty());
  // The check runs at once, without polling, so the helper must already be stopped by the time
  // RunRenderer returns.
  EXPECT_TRUE(Gone(ReadFile(pidFile)));
  // One that hangs, with its helper, is stopped at the limit.
  const auto hangs =
      RunRenderer({Script("sleep 300 & echo $! >" + Quote(pidFile) + "\nsleep 300\n")}, {},
                  folder.Under("log"), "", 300);
  // A limit of 300, against 10000 elsewhere, ends the run long before sleep 300 would.
  EXPECT_EQ(hangs.outcome, RendererOutcome::kTimedOut);
  EXPECT_TRUE(Gone(ReadFile(pidFile)));
}

// The folder is removed when folder leaves the block.
TEST_F(RendererRunnerTest, TheFolderGoesWithEverythingInItButNothingOutside) {
  const std::string outside = dir_ / "outside";
  WriteFile(outside, "keep");
  std::string path;
  {
    RendererFolder folder("runner");
    path = folder.path();
    // The link points at dir_ itself, which holds outside; following the link during removal would
    // delete that file.
    Shell("mkdir -p " + Quote(folder.Under("a/b")) + " && echo x >" + Quote(folder.Under("a/b/c")) +
          " && ln -s " + Quote(dir_.path()) + " " + Quote(folder.Under("link")));
  }
  EXPECT_FALSE(testutil::Exists(path));
  EXPECT_EQ(ReadFile(outside), "keep");
}

// dir_ is made traversable (0711) and dir_/tmp writable by all, so that the nobody account can
// reach seen when the test runs as root.
TEST_F(RendererRunnerTest, TheLimitsAndTheAccountReachTheChild) {
  RendererFolder folder("runner");
  const std::string seen = dir_ / "tmp/seen";
  Shell("chmod 0711 " + Quote(dir_.path()) + " && chmod 0777 " + Quote(dir_ / "tmp"));
  const std::string renderer = Script(testutil::CopyIdentityAndLimits(seen));
  platform::RendererOptions options;
  // 300 << 20 is 314572800 bytes, the value expected in the "Max data size" line.
  options.memoryBytes = 300ull << 20;
  options.cpuSeconds = 77;
  options.fileBytes = 5ull << 20;
  platform::RendererAccount nobody;
  const bool root = ::geteuid() == 0;
  // Only root can switch to another account. Otherwise the renderer keeps the test's uid, which is
  // checked below.
  if (root) {
    ASSERT_TRUE(platform::LookUpRendererAccount("nobody", &nobody));
    options.account = &nobody;
  }
  // A root caller may carry supplementary groups (given here, since the test's root may have
  // none): its renderer keeps none of them, nor root's uid or gid in any slot.
  const pid_t caller = testutil::ForkChild([&] {
    const gid_t groups[] = {0, 4, 27};
    if (root && ::setgroups(3, groups) != 0) return 2;
    return RunRenderer({renderer}, {}, folder.LogPath(), "", 10000, options).Succeeded() ? 0 : 1;
  });
  ASSERT_EQ(testutil::WaitChild(caller), 0) << ReadFile(folder.LogPath());
  const std::string text = ReadFile(seen);
  const std::string data = std::to_string(300ull << 20), file = std::to_string(5ull << 20);
  // The CPU line expects a hard limit one second above the soft 77. The data and file lines expect
  // equal soft and hard values.
  for (const std::string& line :
       {LimitsLine("Max cpu time", "77", "78", "seconds"),
        LimitsLine("Max data size", data, data, "bytes"),
        LimitsLine("Max file size", file, file, "bytes")})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  if (root) {
    EXPECT_TRUE(testutil::HasIdentity(text, nobody.uid, nobody.gid));
  } else {
    EXPECT_NE(text.find("Uid:\t" + std::to_string(::geteuid()) + "\t"), std::string::npos)
        << text;
  }
  // An account that doesn't exist makes the lookup return false.
  EXPECT_FALSE(platform::LookUpRendererAccount("no-such-account-here", &nobody));
}

// RLIMIT_FSIZE holds: a file up to the limit is written whole, a write past it ends the renderer.
TEST_F(RendererRunnerTest, ARendererCannotWriteAFilePastItsLimit) {
  RendererFolder folder("runner");
  ASSERT_FALSE(folder.path().empty());
  platform::RendererOptions options;
  // 64 << 10 is 65536 bytes. The cases write exactly that many, then one byte more.
  options.fileBytes = 64 << 10;
  const struct {
    uint64_t bytes;
    bool ends;
  } cases[] = {{64 << 10, false}, {(64 << 10) + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case rewrites the same file; the > redirect truncates it first.
    const std::string out = folder.Under("big");
    // exec replaces the shell with head, so SIGXFSZ ends the renderer process itself and shows in
    // its status.
    const auto r = RunRenderer({Script("exec head -c " + std::to_string(c.bytes) + " /dev/zero >" +
                                       Quote(out) + "\n")},
                               {}, folder.LogPath(), "", 10000, options);
    // A death by signal still counts as kExited here; only the status tells the two apart.
    ASSERT_EQ(r.outcome, RendererOutcome::kExited);
    if (c.ends) {
      EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGXFSZ) << r.status;
    } else {
      EXPECT_TRUE(r.Succeeded()) << ReadFile(folder.LogPath());
    }
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Both cases leave exactly 64 KiB: the write that would pass the limit adds nothing.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64u << 10);
  }
}

TEST_F(RendererRunnerTest, AKilledCallerTakesItsRendererAlong) {
  const std::string pidFile = dir_ / "renderer.pid";
  // Because of exec, the pid written through $$ is still the pid of the sleep that follows.
  const std::string renderer = Script("echo $$ >" + Quote(pidFile) + "\nexec sleep 300\n");
  // The caller runs the renderer with a limit of 300000, so only the caller's death can end it
  // within the test.
  const pid_t caller = testutil::ForkChild([&] {
    RendererFolder folder("runner");
    RunRenderer({renderer}, {}, folder.LogPath(), "", 300000);
    return 0;
  });
  ASSERT_GT(caller, 0);
  std::string pid;
  // Polls up to 1200 times at 50 ms, about 60 s, for the renderer to report its pid.
  for (int i = 0; i < 1200 && pid.empty(); ++i) {
    pid = ReadFile(pidFile);
    if (pid.empty()) ::usleep(50000);
  }
  ASSERT_FALSE(pid.empty());
  ::kill(caller, SIGKILL);
  testutil::WaitChild(caller);
  bool gone = false;
  // The condition assigns gone, so the loop stops as soon as the process is gone and the last
  // result stays in gone.
  for (int i = 0; i < 1200 && !(gone = Gone(pid)); ++i) ::usleep(50000);
  EXPECT_TRUE(gone) << "the renderer outlived its caller";
}

// SIGKILL stops the child before RendererFolder's destructor can run, which leaves a folder behind
// on disk.
TEST_F(RendererRunnerTest, AFolderOfARunThatIsGoneIsRemovedByTheNextOneALiveOneIsKept) {
  const std::string pathFile = dir_ / "stale.path";
  // A run killed before it could remove its folder.
  const pid_t killed = testutil::ForkChild([&] {
    RendererFolder folder("runner");
    WriteFile(pathFile, folder.path());
    WriteFile(folder.Under("left"), "x");
    ::kill(::getpid(), SIGKILL);
    return 0;
  });
  testutil::WaitChild(killed);
  const std::string stale = ReadFile(pathFile);
  ASSERT_FALSE(stale.empty());
  ASSERT_TRUE(testutil::Exists(stale));
  // This name has the prefix but not the form a run gives its folders, so the sweep keeps it.
  const std::string unlike = dir_ / "tmp/runner-not-made-by-a-run";
  Shell("mkdir " + Quote(unlike));
  RendererFolder live("runner");
  EXPECT_FALSE(testutil::Exists(stale));
  EXPECT_TRUE(testutil::Exists(unlike));  // not a name such a folder has
  // A folder whose run still holds it stays, and so does another prefix's.
  RendererFolder other("other");
  // Making next sweeps again while live and other are held; neither may be taken, and next must
  // get a fresh name.
  RendererFolder next("runner");
  EXPECT_TRUE(testutil::Exists(live.path()));
  EXPECT_TRUE(testutil::Exists(other.path()));
  EXPECT_NE(next.path(), live.path());
}

TEST_F(RendererRunnerTest, TakenOutputsAreRegularFilesOutOfTheRenderersReach) {
  WriteFile(dir_ / "private", "secret");
  platform::RendererAccount nobody;
  // Short-circuit: the lookup is tried only as root, and root is false if it fails.
  const bool root = ::geteuid() == 0 && platform::LookUpRendererAccount("nobody", &nobody);
  RendererFolder folder("runner", root ? &nobody : nullptr);
  ASSERT_FALSE(folder.path().empty());
  WriteFile(folder.Under("mine"), "x");
  // After HandOver, the folder and its files belong to the renderers' account, and the folder has
  // mode 0700.
  ASSERT_TRUE(folder.HandOver());
  struct stat st;
  ASSERT_EQ(::stat(folder.Under("mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, root ? nobody.uid : ::geteuid());
  ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, root ? nobody.uid : ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // What a renderer may leave at an output's name: a link to a file of ours, a folder.
  Shell("ln -s " + Quote(dir_ / "private") + " " + Quote(folder.Under("link.tif")) + " && mkdir " +
        Quote(folder.Under("folder.tif")));
  // An empty string means the output was refused: a link, a folder, a missing name, and a path out
  // through .. are all refused.
  EXPECT_EQ(folder.Take("link.tif"), "");
  EXPECT_EQ(folder.Take("folder.tif"), "");
  EXPECT_EQ(folder.Take("missing.tif"), "");
  EXPECT_EQ(folder.Take("../mine"), "");
  const std::string taken = folder.Take("mine");
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(ReadFile(taken), "x");
  // rfind with position 0 checks for a prefix, so the taken file must lie outside the job folder.
  EXPECT_EQ(taken.rfind(folder.path(), 0), std::string::npos) << taken;  // not in the job folder
  EXPECT_EQ(ReadFile(dir_ / "private"), "secret");
}

// The folders of a root caller that hands its renderers to nobody (tests that skip without root).
class RendererFolderAccountTest : public RendererRunnerTest {
 protected:
  // The skip comes before the base SetUp, so a skipped test never changes TMPDIR.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: only a root caller hands its folders over";
    RendererRunnerTest::SetUp();
    ASSERT_TRUE(platform::LookUpRendererAccount("nobody", &nobody_));
    // A nonzero uid makes the ownership checks tell root and nobody apart.
    ASSERT_NE(nobody_.uid, 0u);
  }

  // Runs fn as nobody in a child process; its result.
  int AsNobody(const std::function<int()>& fn) {
    // Groups go first, then gid, then uid: once the uid has been dropped, the process can no
    // longer change its groups. Any failure returns 100.
    return testutil::WaitChild(testutil::ForkChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_.gid) != 0 ||
          ::setuid(nobody_.uid) != 0)
        return 100;
      return fn();
    }));
  }

  static bool OwnedBy(const std::string& path, uid_t uid) {
    struct stat st;
    // lstat checks the owner of a link itself, not of what it points to.
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == uid;
  }

  platform::RendererAccount nobody_;
};

TEST_F(RendererFolderAccountTest, TheRenderersPassThroughTheHolderToTheirFolderButCannotListIt) {
  RendererFolder folder("runner", &nobody_);
  ASSERT_FALSE(folder.path().empty());
  ASSERT_TRUE(folder.HandOver());
  // The renderers' output log, as a run leaves it.
  ASSERT_TRUE(RunRenderer({"/bin/true"}, {}, folder.LogPath(), "", 10000).Succeeded());
  // The holder is the folder's parent, found by cutting the path at its last slash.
  const std::string holder = folder.path().substr(0, folder.path().rfind('/'));
  struct stat st;
  ASSERT_EQ(::stat(holder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(AsNobody([&] {
              // Each failed check returns its own number, so a nonzero result shows which access
              // was wrong.
              if (::opendir(holder.c_str()) != nullptr || errno != EACCES) return 1;
              if (::open(folder.LogPath().c_str(), O_RDONLY) >= 0) return 2;
              DIR* own = ::opendir(folder.path().c_str());  // their own folder, through it
              if (own == nullptr) return 3;
              ::closedir(own);
              return 0;
            }),
            0);
}

TEST_F(RendererFolderAccountTest, TheSweepTakesOnlyTheCallersOwnFolders) {
  // Unlocked folders of the prefix's form: one of another account's, one of the caller's.
  const std::string theirs = dir_ / "tmp/runner-Theirs", ours = dir_ / "tmp/runner-OursXX";
  Shell("mkdir " + Quote(theirs) + " " + Quote(ours) + " && echo x >" + Quote(theirs + "/left") +
        " && echo x >" + Quote(ours + "/left") + " && chown -R nobody " + Quote(theirs));
  ASSERT_TRUE(OwnedBy(theirs + "/left", nobody_.uid));
  RendererFolder next("runner");
  ASSERT_FALSE(next.path().empty());
  // ours being gone shows the sweep ran, so theirs surviving comes from its owner and not from a
  // skipped sweep.
  EXPECT_FALSE(testutil::Exists(ours));  // the sweep ran
  EXPECT_EQ(ReadFile(theirs + "/left"), "x\n");
}

TEST_F(RendererFolderAccountTest, HandOverGivesLinksInTheFolderNeverWhatTheyLeadTo) {
  const std::string file = dir_ / "outside", folderOut = dir_ / "outside.d";
  WriteFile(file, "keep");
  Shell("mkdir " + Quote(folderOut) + " && echo x >" + Quote(folderOut + "/inner"));
  RendererFolder folder("runner", &nobody_);
  ASSERT_FALSE(folder.path().empty());
  const std::vector<std::string> links = {"file.link", "folder.link", "sub/file.link",
                                          "sub/folder.link"};
  Shell("mkdir " + Quote(folder.Under("sub")));
  for (const std::string& link : links) {
    // Links named with "file" point at the outside file, the others at the outside folder.
    const std::string target = link.find("file") != std::string::npos ? file : folderOut;
    ASSERT_EQ(::symlink(target.c_str(), folder.Under(link).c_str()), 0) << link;
  }
  ASSERT_TRUE(folder.HandOver());
  // The targets, including a file inside the linked folder, must still belong to root after
  // HandOver.
  for (const std::string& outside : {file, folderOut, folderOut + "/inner"})
    EXPECT_TRUE(OwnedBy(outside, 0)) << outside;
  for (const std::string& link : links)
    EXPECT_TRUE(OwnedBy(folder.Under(link), nobody_.uid)) << link;
  EXPECT_TRUE(OwnedBy(folder.Under("sub"), nobody_.uid));
}

}  // namespace
