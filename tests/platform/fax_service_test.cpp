// The fax service's client calls, against fake job programs and the real one.
#include "platform/fax_service.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;
using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

// Points the service at a job program and a product folder of the test's own for its lifetime.
class FaxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("mkdir -p " + Quote(dir_ / "data/KALDERO"));
    ::setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PROGRAMDATA");
    ::unsetenv("KALDERO_FAX_JOB");
  }

  std::string FakeJob(const std::string& body) {
    const std::string path = dir_ / "job";
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    ::setenv("KALDERO_FAX_JOB", path.c_str(), 1);
    return path;
  }

  // Connect, parameters, send, free, close as a request does; the send's result and last error.
  std::pair<int, uint32_t> Send(const std::string& file, const std::string& dest) {
    FaxServer* server = nullptr;
    EXPECT_EQ(FaxConnectServer(nullptr, &server), 1);
    FaxJobParams* params = nullptr;
    FaxCoverPageInfo* cover = nullptr;
    EXPECT_EQ(FaxCompleteJobParams(&params, &cover), 1);
    params->recipientNumber = dest.c_str();
    const int sent = FaxSendDocument(server, file.c_str(), params, nullptr, nullptr);
    const uint32_t error = LastError();
    FaxFreeBuffer(params);
    FaxFreeBuffer(cover);
    FaxClose(server);
    return {sent, error};
  }

  TempDir dir_;
};

TEST_F(FaxServiceTest, ConnectNeedsARunnableJobProgram) {
  FaxServer* server = nullptr;
  ::setenv("KALDERO_FAX_JOB", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(FaxConnectServer(nullptr, &server), 0);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  WriteFile(dir_ / "plain", "#!/bin/sh\n");
  ::setenv("KALDERO_FAX_JOB", (dir_ / "plain").c_str(), 1);
  EXPECT_EQ(FaxConnectServer(nullptr, &server), 0);
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  ::setenv("KALDERO_FAX_JOB", dir_.path().c_str(), 1);
  EXPECT_EQ(FaxConnectServer(nullptr, &server), 0);
  ::setenv("KALDERO_FAX_JOB", "job", 1);  // never looked for through PATH
  EXPECT_EQ(FaxConnectServer(nullptr, &server), 0);
  FakeJob("exit 0\n");
  EXPECT_EQ(FaxConnectServer("otherhost", &server), 0);
  ASSERT_EQ(FaxConnectServer(nullptr, &server), 1);
  FaxClose(server);
}

TEST_F(FaxServiceTest, TheParameterQueryFailsOnABrokenConfiguration) {
  FaxJobParams* params = nullptr;
  FaxCoverPageInfo* cover = nullptr;
  ASSERT_EQ(FaxCompleteJobParams(&params, &cover), 1);
  EXPECT_EQ(params->timeLimitSeconds, 40u);
  EXPECT_EQ(params->scheduleAction, kFaxScheduleNow);
  FaxFreeBuffer(params);
  FaxFreeBuffer(cover);

  WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[job]\ntimelimit = 25\n");
  ASSERT_EQ(FaxCompleteJobParams(&params, &cover), 1);
  EXPECT_EQ(params->timeLimitSeconds, 25u);
  FaxFreeBuffer(params);
  FaxFreeBuffer(cover);

  WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[job]\ntimelimit = soon\n");
  params = nullptr;
  EXPECT_EQ(FaxCompleteJobParams(&params, &cover), 0);
  EXPECT_EQ(LastError(), kErrorInvalidData);
  EXPECT_EQ(params, nullptr);
}

TEST_F(FaxServiceTest, TheJobsReportDecidesTheSendsResult) {
  WriteFile(dir_ / "doc.pdf", "x");
  struct Case {
    const char* body;
    int sent;
    uint32_t error;
  };
  const Case cases[] = {
      {"echo 0 >&3\n", 1, 0},
      {"printf 0 >&3\n", 1, 0},  // closed without a line end
      {"echo 13 >&3\n", 0, kErrorInvalidData},
      {"echo 5 >&3\n", 0, kErrorAccessDenied},
      {"exit 0\n", 0, kErrorInvalidFunction},  // nothing reported
      {"echo ok >&3\n", 0, kErrorInvalidFunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeJob(c.body);
    SetLastError(0);
    const auto [sent, error] = Send(dir_ / "doc.pdf", dir_ / "out.tif");
    EXPECT_EQ(sent, c.sent);
    if (!sent) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(FaxServiceTest, TheJobGetsItsArgumentsAndNoneOfTheCallersDescriptors) {
  const std::string seen = dir_ / "seen";
  FakeJob("exec 9>" + Quote(seen) + "\nprintf '%s\\n' \"$@\" >&9\nls /proc/$$/fd >&9\n"
          "o=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\necho \"$o\" >&9\n"
          "ps -o sid= -o pgid= -p $$ >&9\necho 0 >&3\n");
  // A descriptor of the caller that is inherited by children: the job must not get it.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(leaked, 50);
  const auto [sent, error] = Send(dir_ / "my doc.pdf", dir_ / "-dest.tif");
  ::close(leaked);
  ASSERT_EQ(sent, 1) << error;
  for (int i = 0; i < 1200 && ReadFile(seen).find("\n/dev/null\n/dev/null\n") == std::string::npos; ++i)
    ::usleep(50000);
  const auto lines = testutil::SplitLines(ReadFile(seen));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], dir_ / "-dest.tif");
  EXPECT_EQ(lines[1], dir_ / "my doc.pdf");
  EXPECT_EQ(lines[2], "40");
  const std::string text = ReadFile(seen);
  EXPECT_EQ(text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/dev/null\n/dev/null\n/dev/null\n"), std::string::npos) << text;
  // Its own session: the session id is its own pid, not ours.
  EXPECT_EQ(text.find(" " + std::to_string(::getsid(0)) + " "), std::string::npos) << text;
}

TEST_F(FaxServiceTest, AJobThatNeverReportsIsStoppedAfterTheWait) {
  // Checked only as far as it goes quickly: a job that closes its report without a word.
  FakeJob("exec 3>&-\nsleep 1\n");
  WriteFile(dir_ / "doc.pdf", "x");
  const auto [sent, error] = Send(dir_ / "doc.pdf", dir_ / "out.tif");
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(error, kErrorInvalidFunction);
}

TEST_F(FaxServiceTest, TheRealJobRefusesAnUnknownTypeWith13) {
  ::setenv("KALDERO_FAX_JOB", testutil::Program("faxjob").c_str(), 1);
  WriteFile(dir_ / "doc.unknown", "x");
  const auto [sent, error] = Send(dir_ / "doc.unknown", dir_ / "out.tif");
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(error, kErrorInvalidData);
}

}  // namespace
