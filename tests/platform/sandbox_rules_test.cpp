// The room a sandboxed renderer gets, probed from inside by a stand-in renderer named as
// [programs] ghostscript (tests/platform/sandbox_probe.cpp): a read-only / and /dev, a small
// /dev/shm, no user namespace, the system call filter, the cap on its tasks and the bound on its
// job folder; as the test's own account and, for a root test, as the renderers' account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "fax_job_fixture.h"
#include "platform/fax_renderers.h"
#include "platform/fd.h"
#include "platform/renderer_runner.h"
#include "testutil.h"

namespace {

using testutil::Quote;
using testutil::ReadFile;
using testutil::SandboxError;
using testutil::Shell;
using testutil::WriteFile;

// The filter's descriptor reaches bubblewrap, which reads it by number; no other one does.
TEST(SandboxFilterDescriptorTest, OnlyTheKeptDescriptorReachesTheRenderer) {
  testutil::TempDir dir;
  // Inheritable descriptors (no close-on-exec) well above the standard ones.
  const auto inheritable = [](int from) {
    const platform::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return platform::UniqueFd(null ? ::fcntl(null.get(), F_DUPFD, from) : -1);
  };
  const platform::UniqueFd kept = inheritable(20);
  const platform::UniqueFd other = inheritable(30);
  ASSERT_TRUE(kept && other);
  const std::string log = dir / "log";
  for (const bool keep : {true, false}) {
    platform::RendererOptions options;
    if (keep) options.keepFd = kept.get();
    const platform::RendererResult r = platform::RunRenderer(
        {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done"},
        {"PATH=/usr/bin:/bin"}, log, dir.path(), 60000, options);
    ASSERT_TRUE(r.Succeeded());
    const std::string seen = "\n" + ReadFile(log);
    EXPECT_EQ(seen.find("\n" + std::to_string(kept.get()) + "\n") != std::string::npos, keep)
        << seen;
    EXPECT_EQ(seen.find("\n" + std::to_string(other.get()) + "\n"), std::string::npos) << seen;
  }
}

class SandboxRulesTest : public testutil::FaxJobFixture {
 protected:
  void SetUp() override {
    FaxJobFixture::SetUp();
    if (!SandboxError().empty()) GTEST_SKIP() << SandboxError();
    // The probe beside the stand-in, where the sandbox shows it, and both where the renderers'
    // account (nobody for a root test) reaches them.
    Shell("chmod 0711 " + Quote(dir_.path()) + " " + Quote(dir_ / "tmp") + " && mkdir -p " +
          Quote(dir_ / "bin") + " && cp " + Quote(testutil::Program("sandbox_probe")) + " " +
          Quote(dir_ / "bin") + " && chmod 0755 " + Quote(dir_ / "bin"));
    WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  }

  // The account the renderers run as.
  static std::string RenderersAccount() {
    return ::geteuid() == 0 ? "nobody" : testutil::OwnAccount();
  }

  // Runs a job whose renderer is the shell script body, with the [job] lines job; the line the
  // job logged for the renderer's failure (what the renderer reported first), or the whole log.
  std::string RunStandIn(const std::string& body, const std::string& job = std::string()) {
    const std::string gs = Script("bin/gs", body);
    Configure("[job]\nsandbox = on\n" + job + "[programs]\nghostscript = " + gs + "\n");
    RunJob(dir_ / "out.tif", dir_ / "doc.pdf");
    const std::string log = JobLog();
    const std::string mark = gs + " failed (exit code 1): ";
    const size_t at = log.rfind(mark);
    if (at == std::string::npos) return "no report in: " + log;
    const size_t from = at + mark.size();
    return log.substr(from, log.find_first_of("\r\n", from) - from);
  }

  // The probe in mode as the renderer.
  std::string Probe(const std::string& mode, const std::string& job = std::string()) {
    return RunStandIn("exec " + Quote(dir_ / "bin/sandbox_probe") + " " + mode + "\n", job);
  }
};

TEST_F(SandboxRulesTest, RootAndDevAreReadOnlyAndTheirOwnFoldersWork) {
  const std::string writable = " shm=ok job=ok tmp=ok null=ok urandom=ok";
  EXPECT_EQ(Probe("writes"), "writes: root=EROFS dev=EROFS usr=EROFS" + writable);
  if (::geteuid() != 0) return;
  // Root in the sandbox is held by the same mounts.
  EXPECT_EQ(Probe("writes", "user = root\n"), "writes: root=EROFS dev=EROFS usr=EROFS" + writable);
}

TEST_F(SandboxRulesTest, DevShmIsSmall) {
  const std::string line = Probe("shm 512");
  // As much as the tmpfs holds, less its own bookkeeping.
  const std::string mark = "shm: ENOSPC after ";
  ASSERT_EQ(line.rfind(mark, 0), 0u) << line;
  const long mib = std::stol(line.substr(mark.size()));
  EXPECT_LE(mib, static_cast<long>(platform::kFaxSandboxShmBytes >> 20)) << line;
  EXPECT_GT(mib, 0) << line;
}

TEST_F(SandboxRulesTest, NoUserNamespaceCanBeMadeInside) {
  EXPECT_EQ(RunStandIn("if unshare -U -r /bin/true 2>/dev/null; then echo 'userns: made' >&2; "
                       "else echo 'userns: refused' >&2; fi\nexit 1\n"),
            "userns: refused");
}

// The filter refuses unshare as well: the sandbox's own rule is tried without it.
TEST_F(SandboxRulesTest, TheSandboxAloneRefusesAUserNamespace) {
  platform::RendererAccount account;
  const bool other = ::geteuid() == 0;
  ASSERT_TRUE(!other || platform::LookUpRendererAccount("nobody", &account));
  platform::RendererFolder folder("sandboxrules", other ? &account : nullptr);
  ASSERT_FALSE(folder.path().empty());
  ASSERT_TRUE(folder.HandOver());
  platform::FaxServiceConfig config;
  ASSERT_TRUE(platform::LoadFaxServiceConfig(std::string(), &config));
  std::vector<std::string> args = platform::SandboxArgs(config, folder.path(), -1);
  for (const char* a : {"/usr/bin/unshare", "-U", "-r", "/bin/true"}) args.push_back(a);
  platform::RendererOptions options;
  options.account = other ? &account : nullptr;
  const platform::RendererResult r =
      platform::RunRenderer(args, folder.Environment(platform::kFaxSandboxJobFolder),
                            folder.LogPath(), folder.path(), 60000, options);
  EXPECT_EQ(r.outcome, platform::RendererOutcome::kExited);
  EXPECT_FALSE(r.Succeeded()) << "a user namespace was made in the sandbox";
  EXPECT_NE(ReadFile(folder.LogPath()).find("unshare failed"), std::string::npos)
      << ReadFile(folder.LogPath());
}

TEST_F(SandboxRulesTest, EveryFilteredCallIsRefused) {
  const std::string line = Probe("calls");
  EXPECT_EQ(line.rfind("calls: all ", 0), 0u) << line;
  EXPECT_NE(line.find("answered as filtered"), std::string::npos) << line;
}

TEST_F(SandboxRulesTest, AForkLoopStopsAtTheCapWhileOtherTasksOfTheAccountRun) {
  // Other tasks of the renderers' account: 200 threads of one process.
  constexpr int kOthers = 200;
  const std::string account = RenderersAccount();
  const std::string drop = ::geteuid() == 0 ? "setpriv --reuid=" + Quote(account) +
                                                  " --regid=$(id -g " + Quote(account) +
                                                  ") --clear-groups "
                                            : std::string();
  const std::string ready = dir_ / "tmp/ready";
  const std::string pid =
      Shell(drop + Quote(dir_ / "bin/sandbox_probe") + " threads " + std::to_string(kOthers) +
            " >" + Quote(ready) + " 2>&1 </dev/null & echo $!").out;
  for (int i = 0; i < 600 && ReadFile(ready).find("ready") == std::string::npos; ++i)
    ::usleep(50000);
  ASSERT_NE(ReadFile(ready).find("ready"), std::string::npos) << ReadFile(ready);

  const uint32_t allowance = platform::kFaxRendererTaskAllowance;
  const std::string line = Probe("fork " + std::to_string(allowance + kOthers));
  Shell("kill -KILL " + pid);
  // The renderer started, and its forks stopped at about the allowance: not short of it by the
  // other tasks, nor past it by them. (Bubblewrap and the probe take a few of it; the account's
  // tasks elsewhere may come and go meanwhile.)
  const std::string mark = "fork: EAGAIN after ";
  ASSERT_EQ(line.rfind(mark, 0), 0u) << line;
  const long forks = std::stol(line.substr(mark.size()));
  EXPECT_GT(forks, static_cast<long>(allowance) - kOthers / 2) << line;
  EXPECT_LT(forks, static_cast<long>(allowance) + kOthers / 2) << line;
}

TEST_F(SandboxRulesTest, ARendererThatFillsItsFolderIsStopped) {
  const std::string line = Probe("fill 64", "folderlimit = 8\n");
  EXPECT_EQ(line.rfind("no report in: ", 0), 0u) << "the renderer ran to its end: " << line;
  EXPECT_NE(JobLog().find("bin/gs wrote more than 8 MiB into the job's folder ([job] folderlimit) "
                          "and was stopped"),
            std::string::npos)
      << JobLog();
  EXPECT_FALSE(testutil::Exists(dir_ / "out.tif"));
  EXPECT_FALSE(HasJobFolder());
}

// Names count as well as bytes: a renderer making thousands of empty files, whose folder grows by
// a few hundred KB, passes 1 MiB all the same.
TEST_F(SandboxRulesTest, ARendererThatMakesManyEmptyFilesIsStopped) {
  RunStandIn("i=0; while [ $i -lt 5000 ]; do : >e$i; i=$((i+1)); done\nexit 1\n",
             "folderlimit = 1\n");
  EXPECT_NE(JobLog().find("bin/gs wrote more than 1 MiB into the job's folder ([job] folderlimit) "
                          "and was stopped"),
            std::string::npos)
      << JobLog();
  EXPECT_FALSE(HasJobFolder());
}

}  // namespace
