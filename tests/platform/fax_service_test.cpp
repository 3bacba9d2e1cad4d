// The fax service's client calls, against fake job programs and the real one.
#include "platform/fax_service.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fax_job_fixture.h"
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

  // A job may not outlive the request's wait.
  WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[job]\ntimelimit = 120\n");
  ASSERT_EQ(FaxCompleteJobParams(&params, &cover), 1);
  EXPECT_EQ(params->timeLimitSeconds, 60u);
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

// The send that keeps the job's final report, and the report's wait.
class FaxServiceReportTest : public FaxServiceTest {
 protected:
  // Sends doc.pdf to out.tif; the send's result, with the report in report_.
  int SendKeepingReport() {
    WriteFile(dir_ / "doc.pdf", "%PDF");
    FaxServer* server = nullptr;
    EXPECT_EQ(FaxConnectServer(nullptr, &server), 1);
    FaxJobParams* params = nullptr;
    FaxCoverPageInfo* cover = nullptr;
    EXPECT_EQ(FaxCompleteJobParams(&params, &cover), 1);
    const std::string dest = dir_ / "out.tif";
    params->recipientNumber = dest.c_str();
    const int sent =
        FaxSendDocument(server, (dir_ / "doc.pdf").c_str(), params, nullptr, nullptr, &report_);
    FaxFreeBuffer(params);
    FaxFreeBuffer(cover);
    FaxClose(server);  // the report outlives the connection
    return sent;
  }

  // The real job program, with a stand-in Ghostscript: body runs with $out the TIFF to write.
  void UseRealJob(const std::string& body) {
    const std::string renderer = dir_ / "gs";
    WriteFile(renderer, "#!/bin/sh\nfor a; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; "
                        "esac; done\n" + body);
    ::chmod(renderer.c_str(), 0755);
    WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[programs]\nghostscript = " + renderer +
                                                        "\n[job]\nsandbox = off\nuser = " +
                                                        testutil::OwnAccount() + "\n");
    ::setenv("KALDERO_FAX_JOB", testutil::Program("faxjob").c_str(), 1);
  }

  FaxJobReport report_;
};

TEST_F(FaxServiceReportTest, TheFinalReportTellsHowTheJobEnded) {
  const struct {
    const char* body;
    bool announced;
    FaxJobOutcome::State state;
    uint32_t code;
    const char* reason;
  } cases[] = {
      {"echo 0 >&3\n", false, FaxJobOutcome::kRunning, 0, ""},
      {"echo '0 report' >&3\necho 'failed 2 fax job: gone' >&3\n", true, FaxJobOutcome::kFailed, 2,
       "fax job: gone"},
      // Sent in one piece with the acceptance.
      {"printf '0 report\\nfailed 13 x\\n' >&3\n", true, FaxJobOutcome::kFailed, 13, "x"},
      {"echo '0 report' >&3\n", true, FaxJobOutcome::kFailed, 1, "fax job: ended without a report"},
      {"echo '0 report' >&3\nprintf 'failed 5 cut' >&3\n", true, FaxJobOutcome::kFailed, 1,
       "fax job: ended without a report"},
      {"echo '0 report' >&3\necho 'published 7 8' >&3\n", true, FaxJobOutcome::kFailed, 1,
       "fax job: the published file did not come with its report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeJob(c.body);
    report_ = FaxJobReport();
    ASSERT_EQ(SendKeepingReport(), 1);
    EXPECT_EQ(report_.announced(), c.announced);
    const FaxJobOutcome outcome = report_.Wait(15000);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_FALSE(report_.announced());  // used up
  }
  // Only "0" may announce a report.
  FakeJob("echo '13 report' >&3\n");
  EXPECT_EQ(SendKeepingReport(), 0);
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
}

TEST_F(FaxServiceReportTest, TheWaitEndsWhenTheReportComesNotBefore) {
  const std::string go = dir_ / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  FakeJob("echo '0 report' >&3\nread x <" + Quote(go) + "\necho \"failed 5 $x\" >&3\n");
  ASSERT_EQ(SendKeepingReport(), 1);
  EXPECT_EQ(report_.Wait(0).state, FaxJobOutcome::kRunning);
  EXPECT_EQ(report_.Wait(50).state, FaxJobOutcome::kRunning);
  EXPECT_TRUE(report_.announced());
  WriteFile(go, "now\n");
  const FaxJobOutcome outcome = report_.Wait(15000);
  EXPECT_EQ(outcome.state, FaxJobOutcome::kFailed);
  EXPECT_EQ(outcome.reason, "now");
}

TEST_F(FaxServiceReportTest, TheRealJobSendsThePublishedFileItself) {
  // A stand-in renderer that writes one fax page.
  ASSERT_TRUE(testutil::WriteTiff(dir_ / "rendered.tif", {testutil::TiffPage()}));
  UseRealJob("cp " + Quote(dir_ / "rendered.tif") + " \"$out\"\n");
  ASSERT_EQ(SendKeepingReport(), 1);
  ASSERT_TRUE(report_.announced());
  const FaxJobOutcome outcome = report_.Wait(30000);
  ASSERT_EQ(outcome.state, FaxJobOutcome::kPublished) << outcome.reason;
  struct stat got, published;
  ASSERT_EQ(::fstat(outcome.file.get(), &got), 0);
  ASSERT_EQ(::stat((dir_ / "out.tif").c_str(), &published), 0);
  EXPECT_EQ(got.st_dev, published.st_dev);
  EXPECT_EQ(got.st_ino, published.st_ino);
  EXPECT_EQ(::fcntl(outcome.file.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  char head[4];
  EXPECT_EQ(::pread(outcome.file.get(), head, 4, 0), 4);
  EXPECT_EQ(std::string(head, 4), std::string("II*\0", 4));
}

TEST_F(FaxServiceReportTest, APublishedReportMustNameTheFileThatCameWithIt) {
  // A job that sends a descriptor with a "published" line naming the identity it likes.
  WriteFile(dir_ / "sent.tif", std::string("II*\0", 4));
  struct stat sent;
  ASSERT_EQ(::stat((dir_ / "sent.tif").c_str(), &sent), 0);
  const struct {
    const char* name;
    const char* file;  // sent with the line
    int device, inode;  // added to its identity in the line
    FaxJobOutcome::State state;
  } cases[] = {
      {"its own identity", "sent.tif", 0, 0, FaxJobOutcome::kPublished},
      {"another inode", "sent.tif", 0, 1, FaxJobOutcome::kFailed},
      {"another device", "sent.tif", 1, 0, FaxJobOutcome::kFailed},
      {"a folder, named as itself", ".", 0, 0, FaxJobOutcome::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJob("exec python3 - <<'PY'\n"
            "import os, socket\n"
            "s = socket.socket(fileno=3)\n"
            "s.sendall(b'0 report\\n')\n"
            "fd = os.open(" + Quote(dir_ / c.file) + ", os.O_RDONLY)\n"
            "st = os.fstat(fd)\n"
            "line = 'published %d %d\\n' % (st.st_dev + " + std::to_string(c.device) +
            ", st.st_ino + " + std::to_string(c.inode) + ")\n"
            "socket.send_fds(s, [line.encode()], [fd])\n"
            "PY\n");
    report_ = FaxJobReport();
    ASSERT_EQ(SendKeepingReport(), 1);
    const FaxJobOutcome outcome = report_.Wait(15000);
    EXPECT_EQ(outcome.state, c.state) << outcome.reason;
    if (c.state == FaxJobOutcome::kPublished) {
      struct stat got;
      ASSERT_EQ(::fstat(outcome.file.get(), &got), 0);
      EXPECT_EQ(got.st_ino, sent.st_ino);
    } else {
      EXPECT_EQ(outcome.code, 1u);
      EXPECT_EQ(outcome.reason, "fax job: the published file did not come with its report");
      EXPECT_FALSE(outcome.file);
    }
  }
}

TEST_F(FaxServiceReportTest, TheJobsReasonIsInItsLogBeforeItsReportComes) {
  // The stand-in renderer says that it runs, waits for our word, and fails.
  const std::string ready = dir_ / "ready", go = dir_ / "go";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  UseRealJob("echo >" + Quote(ready) + "\nread x <" + Quote(go) +
             "\necho 'Error: /undefined in doc' >&2\nexit 1\n");
  const std::string log = dir_ / "data/KALDERO/log/faxjob.log";
  Shell("mkdir -p " + Quote(dir_ / "data/KALDERO/log"));
  WriteFile(log, "");
  ASSERT_EQ(SendKeepingReport(), 1);
  ReadFile(ready);
  // With the log locked against every writer (they lock the lock file beside it, which the
  // job's first line has made, or we make as the log's writers would), the job's failure must
  // stop at its log line and not get as far as its report.
  const std::string lockFile = log + ".lock";
  const int locked = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(locked, 0) << lockFile;
  ASSERT_EQ(::flock(locked, LOCK_EX), 0);
  WriteFile(go, "now\n");
  // Writers poll the lock (a bounded wait), so nothing shows them waiting: the failure, which
  // comes at once, is given a few seconds in which its report must not arrive.
  FaxJobOutcome early = report_.Wait(5000);
  EXPECT_EQ(early.state, FaxJobOutcome::kRunning) << "reported before logging: " << early.reason;
  ::close(locked);
  // The report, once it comes, finds its reason in the log already.
  const FaxJobOutcome outcome =
      early.state != FaxJobOutcome::kRunning ? std::move(early) : report_.Wait(30000);
  const std::string logged = ReadFile(log);
  ASSERT_EQ(outcome.state, FaxJobOutcome::kFailed);
  EXPECT_NE(outcome.reason.find("Error: /undefined in doc"), std::string::npos) << outcome.reason;
  EXPECT_NE(logged.find(outcome.reason), std::string::npos) << logged;
}

}  // namespace
