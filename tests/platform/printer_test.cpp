// The printer stand-in against a private CUPS scheduler: queue lookup by name and description,
// documents received as PDF with their titles, aborted jobs that print nothing, no print service.
#include "platform/printer.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/lasterror.h"
#include "private_cups.h"
#include "testutil.h"

using namespace testutil;

namespace {

class PrinterTest : public PrivateCupsTest<PrinterTest> {
 public:
  static std::vector<PrivateCups::Queue> Queues() {
    return {{"faxprn", "B\xC3\xBCro Drucker", ""},
            {"second", "Second printer", ""},
            {"margins", "With margins", std::string(KALDERO_SOURCE_DIR) + "/tests/fax/margins.ppd"}};
  }
};

// A white picture with a black bar, 100 x 60 pixels, rows bottom-up.
std::vector<uint8_t> Picture() {
  std::vector<uint8_t> px(100 * 60 * 4, 0xFF);
  for (int x = 10; x < 90; ++x) {
    for (int c = 0; c < 3; ++c) px[(30 * 100 + x) * 4 + c] = 0;
  }
  return px;
}

// The page count pdfinfo reads from the file, -1 when it reads none.
int PdfPages(const std::string& path) {
  RunResult r = Shell("pdfinfo " + Quote(path) + " | sed -n 's/^Pages: *//p'");
  return r.exitCode == 0 && !r.out.empty() ? std::atoi(r.out.c_str()) : -1;
}

TEST_F(PrinterTest, UnknownNameGivesInvalidPrinterName) {
  platform::Printer p;
  EXPECT_FALSE(p.Open("no such printer"));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidPrinterName);
  EXPECT_FALSE(p.Open(nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);
}

TEST_F(PrinterTest, FindsQueueByNameOrDescription) {
  struct Case {
    const char* name;
    const char* queue;
  } cases[] = {{"faxprn", "faxprn"},
               {"B\xC3\xBCro Drucker", "faxprn"},
               {"Second printer", "second"},
               {"second", "second"}};
  for (const Case& c : cases) {
    platform::Printer p;
    ASSERT_TRUE(p.Open(c.name)) << c.name;
    EXPECT_EQ(p.queueName(), c.queue) << c.name;
    EXPECT_GT(p.paper().width, 500);
    EXPECT_GT(p.paper().height, 700);
  }
  platform::Printer p;
  EXPECT_FALSE(p.Open("b\xC3\xBCro drucker"));  // descriptions compare exactly
}

// The queue's media and margins: A4 with 36 points left and right, 18 at top and bottom.
TEST_F(PrinterTest, PaperAndMarginsFromTheQueue) {
  platform::Printer p;
  ASSERT_TRUE(p.Open("margins"));
  EXPECT_NEAR(p.paper().width, 595, 1);
  EXPECT_NEAR(p.paper().height, 842, 1);
  EXPECT_NEAR(p.paper().left, 36, 0.5);
  EXPECT_NEAR(p.paper().right, 36, 0.5);
  EXPECT_NEAR(p.paper().top, 18, 0.5);
  EXPECT_NEAR(p.paper().bottom, 18, 0.5);
  EXPECT_NEAR(p.paper().PrintableWidth(), 523, 1);
}

TEST_F(PrinterTest, PrintsPagesAsOnePdfWithTitle) {
  platform::Printer p;
  ASSERT_TRUE(p.Open("second"));
  int job = p.StartDoc("Fax von M\xC3\xBCller");
  ASSERT_GT(job, 0);
  std::vector<uint8_t> px = Picture();
  for (int page = 0; page < 2; ++page) {
    ASSERT_TRUE(p.StartPage());
    ASSERT_TRUE(p.DrawPicture(px.data(), 100, 60, 400, true, 20, 30, 2.5));
    ASSERT_TRUE(p.EndPage());
  }
  ASSERT_TRUE(p.EndDoc());
  PrivateCups::Job got;
  ASSERT_TRUE(cups_->WaitForJob(job, &got));
  EXPECT_EQ(got.title, "Fax von M\xC3\xBCller");
  EXPECT_EQ(PdfPages(got.document), 2);
  EXPECT_EQ(Shell("qpdf --check " + Quote(got.document)).exitCode, 0);
}

// A title longer than IPP's 255 bytes arrives cut to them, at the start of a character, instead of
// being replaced by the scheduler's "Untitled".
TEST_F(PrinterTest, LongTitleArrivesCut) {
  // 150 two-byte characters: a cut after byte 255 would split the 128th.
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xC3\xBC";
  struct Case {
    std::string title, expected;
  } cases[] = {
      {std::string(300, 'T'), std::string(255, 'T')},
      {umlauts, umlauts.substr(0, 254)},
      {std::string(255, 'T'), std::string(255, 'T')},
  };
  for (const Case& c : cases) {
    platform::Printer p;
    ASSERT_TRUE(p.Open("second"));
    int job = p.StartDoc(c.title.c_str());
    ASSERT_GT(job, 0);
    ASSERT_TRUE(p.StartPage() && p.EndPage() && p.EndDoc());
    PrivateCups::Job got;
    ASSERT_TRUE(cups_->WaitForJob(job, &got));
    EXPECT_EQ(got.title, c.expected);
  }
}

TEST_F(PrinterTest, AbortedJobPrintsNothing) {
  int aborted;
  {
    platform::Printer p;
    ASSERT_TRUE(p.Open("faxprn"));
    aborted = p.StartDoc("aborted");
    ASSERT_GT(aborted, 0);
    ASSERT_TRUE(p.StartPage());
    p.AbortDoc();
    EXPECT_FALSE(p.EndDoc());
  }
  int dropped;
  {
    platform::Printer p;  // ends without EndDoc: the job is cancelled as well
    ASSERT_TRUE(p.Open("faxprn"));
    dropped = p.StartDoc("dropped");
    ASSERT_GT(dropped, 0);
  }
  platform::Printer p;
  ASSERT_TRUE(p.Open("faxprn"));
  int later = p.StartDoc("later");
  ASSERT_GT(later, 0);
  ASSERT_TRUE(p.StartPage() && p.EndPage() && p.EndDoc());
  ASSERT_TRUE(cups_->WaitForJob(later, nullptr));
  for (const PrivateCups::Job& j : cups_->Jobs()) {
    EXPECT_NE(j.id, aborted);
    EXPECT_NE(j.id, dropped);
  }
}

TEST_F(PrinterTest, DrawingNeedsAPage) {
  platform::Printer p;
  ASSERT_TRUE(p.Open("faxprn"));
  std::vector<uint8_t> px = Picture();
  EXPECT_FALSE(p.DrawPicture(px.data(), 100, 60, 400, true, 0, 0, 1));
  ASSERT_GT(p.StartDoc("x"), 0);
  EXPECT_FALSE(p.EndPage());
  ASSERT_TRUE(p.StartPage());
  EXPECT_FALSE(p.DrawPicture(px.data(), 100, 60, 399, true, 0, 0, 1));
  EXPECT_FALSE(p.DrawPicture(px.data(), 100, 60, 400, true, 0, 0, 0));
  p.AbortDoc();
}

}  // namespace

// No scheduler at all: the lookup fails at once with a connection error instead of waiting.
TEST(PrinterNoService, OpenFailsWithoutScheduler) {
  TempDir dir;
  cupsSetServer((dir / "none.sock").c_str());
  platform::Printer p;
  EXPECT_FALSE(p.Open("anything"));
  EXPECT_EQ(platform::LastError(), platform::kErrorConnectionRefused);
  cupsSetServer(nullptr);
}

// A service that takes the connection and closes it unanswered is unreachable, not a service
// without that printer; a reachable one without any queue still gives the unknown name.
TEST(PrinterNoService, ServiceThatHangsUpIsUnreachable) {
  // A short folder of its own: a socket's name must fit into its address.
  char folder[] = "/tmp/khangup.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/hangup.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      (void)!read(c, buf, sizeof buf);
      close(c);
    }
  });
  cupsSetServer(path.c_str());
  platform::Printer p;
  EXPECT_FALSE(p.Open("anything"));
  EXPECT_EQ(platform::LastError(), platform::kErrorConnectionRefused);
  cupsSetServer(nullptr);
  stop = true;
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
  unlink(path.c_str());
  rmdir(folder);

  if (!PrivateCups::Unavailable().empty()) return;
  std::unique_ptr<PrivateCups> empty = PrivateCups::StartWith({});
  ASSERT_NE(empty, nullptr);
  platform::Printer q;
  EXPECT_FALSE(q.Open("anything"));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidPrinterName);
}

// The private scheduler also starts when TMPDIR is so long that a socket's name in it would not
// fit into a socket address.
TEST(PrivateCupsHarness, StartsUnderALongTmpdir) {
  std::string why = PrivateCups::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir base;
  std::string longDir = base / std::string(100, 'x');
  ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", longDir.c_str(), 1);
  std::unique_ptr<PrivateCups> cups = PrivateCups::StartWith({{"longq", "Long", ""}});
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_NE(cups, nullptr);
  platform::Printer p;
  EXPECT_TRUE(p.Open("longq"));
}
