// What a fax job's renderers run as and under: the account of [job] user alone when the job runs
// as root, and the job's memory, CPU and file-size limits; told by a stand-in renderer that copies
// what /proc says about it.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "fax_job_fixture.h"
#include "platform/fax_renderers.h"
#include "platform/renderer_runner.h"
#include "proc_report.h"
#include "testutil.h"

namespace {

using testutil::Quote;
using testutil::Shell;

constexpr int kLimitSeconds = 50;

class RendererAccountTest : public testutil::FaxJobFixture {
 protected:
  void SetUp() override {
    FaxJobFixture::SetUp();
    // The stand-in and the folder of its report within reach of the renderers' account.
    Shell("chmod 0711 " + Quote(dir_.path()) + " " + Quote(dir_ / "tmp") + " && mkdir -m 0755 " +
          Quote(dir_ / "bin") + " && mkdir -m 0777 " + Quote(dir_ / "seen"));
    testutil::WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  }

  // The report of a stand-in Ghostscript run by a job with these [job] lines, the job itself
  // started with the supplementary groups (comma-separated gids; "" for the caller's own).
  std::string Report(const std::string& jobLines, const std::string& groups) {
    const std::string report = dir_ / "seen/report";
    ::unlink(report.c_str());
    Configure("[job]\nsandbox = off\n" + jobLines + "[programs]\nghostscript = " +
              Script("bin/gs", testutil::CopyIdentityAndLimits(report) + "exit 1\n") + "\n");
    const std::string withGroups = groups.empty() ? "" : "setpriv --groups=" + groups + " ";
    Shell(withGroups + "env " + JobCommand(dir_ / "out.tif", dir_ / "doc.pdf", kLimitSeconds) +
          " 3>/dev/null </dev/null >/dev/null 2>&1");
    return testutil::ReadFile(report);
  }
};

// A root job's renderers take the configured account's uid and gid in every slot and drop the
// job's supplementary groups, which root's job may carry (given here, since the test's root may
// have none). Two accounts, so that the setting, not a default, is what counts.
TEST_F(RendererAccountTest, ARootJobsRenderersRunAsTheConfiguredAccountAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: only a root job hands its renderers over";
  for (const std::string account : {"nobody", "daemon"}) {
    SCOPED_TRACE(account);
    platform::RendererAccount ids;
    if (!platform::LookUpRendererAccount(account, &ids)) continue;
    ASSERT_NE(ids.uid, 0u);
    const std::string report = Report("user = " + account + "\n", "0,4,27");
    EXPECT_TRUE(testutil::HasIdentity(report, ids.uid, ids.gid)) << JobLog();
  }
}

TEST_F(RendererAccountTest, TheRenderersRunUnderTheJobsLimits) {
  const std::string account = ::geteuid() == 0 ? "nobody" : testutil::OwnAccount();
  const std::string report = Report("user = " + account + "\nmemorylimit = 300\n", "");
  ASSERT_FALSE(report.empty()) << JobLog();
  const std::string data = std::to_string(300ull << 20);
  const std::string file = std::to_string(platform::kFaxRendererFileLimit);
  // CPU seconds twice the job's time limit, and a second more before SIGKILL.
  const std::string cpu = std::to_string(2 * kLimitSeconds);
  for (const std::string& line :
       {testutil::LimitsLine("Max data size", data, data, "bytes"),
        testutil::LimitsLine("Max file size", file, file, "bytes"),
        testutil::LimitsLine("Max cpu time", cpu, std::to_string(2 * kLimitSeconds + 1),
                             "seconds")})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
}

}  // namespace
