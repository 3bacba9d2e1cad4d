// Printing fax pages on a private CUPS scheduler: the received document and its title, unknown
// printers, pages that cannot be drawn, empty documents and fax job slots.
#include "fax/print.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>
#include <vector>

#include "fax/jobs.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "private_cups.h"
#include "testutil.h"

using namespace testutil;

namespace {

class FaxPrint : public PrivateCupsTest<FaxPrint> {
 public:
  static std::vector<PrivateCups::Queue> Queues() {
    return {{"faxprn", "Fax Drucker B\xC3\xBCro", ""},
            {"xps", "Microsoft XPS Document Writer", ""},
            {"margins", "With margins", std::string(KALDERO_SOURCE_DIR) + "/tests/fax/margins.ppd"}};
  }

 protected:
  void TearDown() override {
    for (Bmp& p : pages_) BmpFree(&p);
  }
  // Fax pages of 1728 x 2338 with a black bar at a height of their own.
  Bmp* Pages(int count) {
    for (Bmp& p : pages_) BmpFree(&p);
    pages_.assign(static_cast<size_t>(count), Bmp{});
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(BmpInit(&pages_[i], 1728, 2338, kBmpWhite), 1);
      for (int y = 100 + 200 * i; y < 140 + 200 * i; ++y) {
        for (int x = 100; x < 1600; ++x) BmpSetPixel(&pages_[i], x, y, kBmpBlack);
      }
    }
    return pages_.data();
  }
  static int PdfPages(const std::string& path) {
    RunResult r = Shell("pdfinfo " + Quote(path) + " | sed -n 's/^Pages: *//p'");
    return r.exitCode == 0 && !r.out.empty() ? std::atoi(r.out.c_str()) : -1;
  }
  std::vector<Bmp> pages_;
};

TEST_F(FaxPrint, TwoPageFaxArrivesAsTwoPagePdfWithItsTitle) {
  size_t before = cups_->Jobs().size();
  ASSERT_EQ(PrintDoc(Pages(2), 2, "faxprn", "Fax von M\xFC" "ller"), 1);
  ASSERT_TRUE(cups_->WaitForJobCount(before + 1));
  PrivateCups::Job job = cups_->Jobs().back();
  EXPECT_EQ(job.title, "Fax von M\xC3\xBC" "ller");  // Windows-1252 went out as UTF-8
  EXPECT_EQ(PdfPages(job.document), 2);
  EXPECT_EQ(Shell("qpdf --check " + Quote(job.document)).exitCode, 0);
  // The page image spans the paper's width: 1728 pixels over 210 mm is about 209 dpi.
  RunResult list = Shell("pdfimages -list " + Quote(job.document) + " | sed -n 3p");
  EXPECT_NE(list.out.find(" 1728  2338 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" 209 "), std::string::npos) << list.out;
}

TEST_F(FaxPrint, PrinterFoundByItsWindows1252Description) {
  size_t before = cups_->Jobs().size();
  ASSERT_EQ(PrintDoc(Pages(1), 1, "Fax Drucker B\xFCro", nullptr), 1);
  ASSERT_TRUE(cups_->WaitForJobCount(before + 1));
  EXPECT_EQ(PdfPages(cups_->Jobs().back().document), 1);
}

TEST_F(FaxPrint, UnknownPrinterLogsCreateDcError) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PrintDoc(Pages(1), 1, "Kein Drucker", "x"), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("print error: CreateDC(): 1801 The printer name is invalid."),
            std::string::npos)
      << err;
}

TEST_F(FaxPrint, RefusedArgumentsAndEmptyDocument) {
  EXPECT_EQ(PrintDoc(nullptr, 1, "faxprn", "x"), 0);
  EXPECT_EQ(PrintDoc(Pages(1), 1, nullptr, "x"), 0);
  size_t before = cups_->Jobs().size();
  EXPECT_EQ(PrintDoc(Pages(1), 0, "faxprn", "empty"), 1);  // nothing submitted
  EXPECT_EQ(PrintDoc(Pages(1), 0, "Kein Drucker", "empty"), 0);
  // A later job is the next one captured: the empty document left none.
  ASSERT_EQ(PrintDoc(Pages(1), 1, "faxprn", "after"), 1);
  ASSERT_TRUE(cups_->WaitForJobCount(before + 1));
  EXPECT_EQ(cups_->Jobs().size(), before + 1);
  EXPECT_EQ(cups_->Jobs().back().title, "after");
}

TEST_F(FaxPrint, PageWithoutPixelsCancelsTheJob) {
  Bmp* pages = Pages(3);
  BmpFree(&pages[1]);
  size_t before = cups_->Jobs().size();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PrintDoc(pages, 3, "faxprn", "broken"), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("print error: 13 "), std::string::npos) << err;
  ASSERT_EQ(PrintDoc(Pages(1), 1, "faxprn", "next"), 1);
  ASSERT_TRUE(cups_->WaitForJobCount(before + 1));
  EXPECT_EQ(cups_->Jobs().size(), before + 1);
  EXPECT_EQ(cups_->Jobs().back().title, "next");
}

TEST_F(FaxPrint, InvalidOrEmptySlotsNeverReachThePrinter) {
  int slot = FaxAllocJob();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(FaxPrintJob(slot, "faxprn", "x"), 0);  // no bytes
  ASSERT_EQ(FaxAddJobData(slot, reinterpret_cast<const uint8_t*>("Sfff garbage"), 12), 1);
  EXPECT_EQ(FaxPrintJob(slot, "faxprn", "x"), 0);  // no page
  FaxFreeJob(slot);
  EXPECT_EQ(FaxPrintJob(slot, "faxprn", "x"), 0);
  EXPECT_EQ(FaxPrintJob(256, "faxprn", "x"), 0);
  EXPECT_EQ(FaxPrintJob(-1, "faxprn", "x"), 0);
}

TEST_F(FaxPrint, FaxJobSlotPrintsItsSffPages) {
  int size = 0;
  uint8_t* sff = SFFCreate(Pages(3), 3, &size);
  ASSERT_NE(sff, nullptr);
  int slot = FaxAllocJob();
  ASSERT_GE(slot, 0);
  // Noise ahead of the document, as a receiver may deliver it.
  ASSERT_EQ(FaxAddJobData(slot, reinterpret_cast<const uint8_t*>("\r\nCONNECT"), 9), 1);
  ASSERT_EQ(FaxAddJobData(slot, sff, size / 2), 1);
  ASSERT_EQ(FaxAddJobData(slot, sff + size / 2, size - size / 2), 1);
  std::free(sff);
  size_t before = cups_->Jobs().size();
  EXPECT_EQ(FaxPrintJob(slot, "faxprn", "Slot"), 1);
  FaxFreeJob(slot);
  ASSERT_TRUE(cups_->WaitForJobCount(before + 1));
  EXPECT_EQ(cups_->Jobs().back().title, "Slot");
  EXPECT_EQ(PdfPages(cups_->Jobs().back().document), 3);
}

TEST_F(FaxPrint, PrintTestPrintsTestTifOnTheXpsWriter) {
  TempDir cwd;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  ::testing::internal::CaptureStderr();
  PrintTest();  // no test.tif
  std::string missing = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(TIFFWritePages("test.tif", Pages(2), 2), 1);
  size_t before = cups_->Jobs().size();
  ::testing::internal::CaptureStderr();
  PrintTest();
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(old), 0);
  EXPECT_NE(missing.find("pic = -207"), std::string::npos) << missing;
  EXPECT_NE(printed.find("PrintDoc = 1"), std::string::npos) << printed;
  ASSERT_TRUE(cups_->WaitForJobCount(before + 1));
  EXPECT_EQ(cups_->Jobs().back().title, "test");
  EXPECT_EQ(PdfPages(cups_->Jobs().back().document), 2);
}

// The first dark column of the middle row and the first dark row of column x of the received
// document's first page rendered at 72 dpi (one pixel a point); -1 when there is none.
struct Placement {
  int column = -1;
  int row = -1;
};
Placement Rendered(const std::string& pdf, int x, const std::string& dir) {
  Placement at;
  if (Shell("pdftoppm -r 72 -gray -singlefile " + Quote(pdf) + " " + Quote(dir + "/page"))
          .exitCode != 0) {
    return at;
  }
  std::string pgm = ReadFile(dir + "/page.pgm");
  int w = 0, h = 0, max = 0, used = 0;
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &w, &h, &max, &used) != 3 || w <= x) return at;
  const unsigned char* px = reinterpret_cast<const unsigned char*>(pgm.data()) + used + 1;
  if (pgm.size() < static_cast<size_t>(used + 1) + static_cast<size_t>(w) * h) return at;
  for (int c = 0; c < w && at.column < 0; ++c) {
    if (px[(h / 2) * w + c] < 128) at.column = c;
  }
  for (int r = 0; r < h && at.row < 0; ++r) {
    if (px[r * w + x] < 128) at.row = r;
  }
  return at;
}

// "printmode" 1: the page spans the paper from its left edge (the margin cuts into it); any other
// value: the printable width from the left margin. The top sits at the top margin either way.
TEST_F(FaxPrint, PrintmodeChoosesPaperOrPrintableWidth) {
  struct Case {
    const char* profile;
    int column;  // where the black left edge of the page lands, in points
    int probe;   // a column inside that edge
  } cases[] = {{"[main]\nprintmode=1\n", 0, 2}, {"[main]\nprintmode=0\n", 36, 38},
               {"[main]\n", 36, 38}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string bin = dir / "bin";
    ASSERT_EQ(Shell("mkdir -p " + Quote(bin) + " " + Quote(dir / "data") + " " + Quote(dir / "tmp") +
                    " && cp " + Quote(Program("fax_driver")) + " " + Quote(bin))
                  .exitCode,
              0);
    WriteFile(bin + "/zarn.kdp", c.profile);
    RunOptions o;
    o.env = {{"CUPS_SERVER", cups_->socket()}, {"PROGRAMDATA", dir / "data"},
             {"TMPDIR", dir / "tmp"}, {"XDG_RUNTIME_DIR", dir / "tmp"}};
    size_t before = cups_->Jobs().size();
    RunResult r = testutil::Run({bin + "/fax_driver", "print", "margins"}, o);
    ASSERT_EQ(r.out, "print=1\n") << r.err;
    ASSERT_TRUE(cups_->WaitForJobCount(before + 1));
    Placement at = Rendered(cups_->Jobs().back().document, c.probe, dir.path());
    EXPECT_EQ(at.column, c.column) << c.profile;
    EXPECT_EQ(at.row, 18) << c.profile;
  }
}

}  // namespace

TEST(FaxPrintNoService, NoSchedulerFailsAtOnce) {
  TempDir dir;
  cupsSetServer((dir / "none.sock").c_str());
  Bmp page{};
  ASSERT_EQ(BmpInit(&page, 100, 100, kBmpWhite), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PrintDoc(&page, 1, "faxprn", "x"), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("print error: CreateDC(): 1225"), std::string::npos) << err;
  BmpFree(&page);
  cupsSetServer(nullptr);
}
