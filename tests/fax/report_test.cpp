// The transmission report, read back from its PDF with pdfinfo, qpdf and pdfimages: the page
// moved down, the band, the frame's pixels, and each row's text against the same text drawn by
// the drawing context at the row's place.
#include "fax/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/time.h"
#include "fax/bmp.h"
#include "fax_fonts.h"
#include "fax/png.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "platform/draw_context.h"
#include "testutil.h"

using namespace testutil;

namespace {

constexpr int kW = 1728;

// Fax pages with a black bar in rows 10 to 29 from x 200 to 399 (page i's bar i * 40 pixels
// further right).
std::vector<Bmp> MakePages(int count, int height = 2200) {
  std::vector<Bmp> pages(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(BmpInit(&pages[i], kW, height, kBmpWhite), 1);
    for (int y = 10; y < 30; ++y) {
      for (int x = 200 + 40 * i; x < 400 + 40 * i; ++x) BmpSetPixel(&pages[i], x, y, kBmpBlack);
    }
  }
  return pages;
}

void FreeAll(std::vector<Bmp>& pages) {
  for (Bmp& p : pages) BmpFree(&p);
}

std::string Sff(int count) {
  std::vector<Bmp> pages = MakePages(count);
  int size = 0;
  uint8_t* data = SFFCreate(pages.data(), count, &size);
  FreeAll(pages);
  std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  std::free(data);
  return out;
}

FaxReportInfo Info() {
  FaxReportInfo info{};
  info.beginTime = 1781000000;
  info.endTime = 1781000090;
  std::strcpy(info.sender, "Zentrale M\xFCnchen");
  std::strcpy(info.remoteNumber, "+49 30 1234567");
  info.status = 0;
  info.bitRate = 9600;
  info.fineResolution = 1;
  info.pagesSent = 3;
  return info;
}

// The report's image, read back from the PDF through pdfimages; a page without pixels on failure.
struct Image {
  Bmp* page = nullptr;
  ~Image() { BmpDelete(page); }
  bool Dark(int x, int y) const { return (BmpGetPixel(page, x, y) & 0xFF) < 128; }
};

class FaxReport : public ::testing::Test {
 protected:
  std::string Write(const FaxReportInfo& info, const std::string& data,
                    const std::string& name = "123.sff") {
    std::string path = dir_ / name;
    int r = FaxWriteReport(&info, reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<int>(data.size()), path.c_str());
    EXPECT_EQ(r, 1);
    return dir_ / "123.report.pdf";
  }
  bool Extract(const std::string& pdf, Image* image) {
    std::string prefix = dir_ / "img";
    if (Shell("pdfimages -png " + Quote(pdf) + " " + Quote(prefix)).exitCode != 0) return false;
    return PNGRead(&image->page, (prefix + "-000.png").c_str()) == 1;
  }
  // The rows top .. top + 47 right of x 365 of the report against the same text drawn at
  // (370, top) over the frame on a white page: the number of pixels that differ.
  int RowDiff(const Image& image, int top, const char* value) {
    Bmp expect{};
    EXPECT_EQ(BmpInit(&expect, image.page->width, image.page->height, kBmpWhite), 1);
    EXPECT_EQ(BmpCreateDC(&expect), 1);
    platform::Rectangle(expect.dc, 100, 100, expect.width - 100, 550);
    platform::Font* font = platform::CreateFont(testutil::ReportFont());
    platform::SelectFont(expect.dc, font);
    platform::DeleteFont(font);
    TextDraw(expect.dc, 370, top, value, platform::DT_LEFT);
    int diff = 0;
    for (int y = top; y < top + 48; ++y) {
      for (int x = 365; x < expect.width; ++x) {
        bool want = (BmpGetPixel(&expect, x, y) & 0xFF) < 128;
        if (want != image.Dark(x, y)) ++diff;
      }
    }
    BmpFree(&expect);
    return diff;
  }
  TempDir dir_;
};

constexpr int kRowTop[7] = {184, 232, 280, 328, 376, 424, 472};

TEST_F(FaxReport, OnePagePdfWithPageMovedDownAndFrame) {
  std::string pdf = Write(Info(), Sff(3));
  ASSERT_TRUE(Exists(pdf));
  EXPECT_EQ(Shell("qpdf --check " + Quote(pdf)).exitCode, 0);
  EXPECT_EQ(Shell("pdfinfo " + Quote(pdf) + " | sed -n 's/^Pages: *//p'").out, "1\n");
  Image image;
  ASSERT_TRUE(Extract(pdf, &image));
  ASSERT_EQ(image.page->width, kW);
  // The first page's bar, 600 rows lower; nothing of it left in the band.
  EXPECT_TRUE(image.Dark(300, 615));
  EXPECT_TRUE(image.Dark(200, 610) && image.Dark(399, 629));
  EXPECT_FALSE(image.Dark(300, 631));
  EXPECT_FALSE(image.Dark(300, 15));
  // The frame: outline at x 100 and W - 101, y 100 and 549; the right and bottom edges excluded.
  for (int y = 100; y <= 549; y += 7) {
    EXPECT_TRUE(image.Dark(100, y)) << y;
    if (y < 180 || y > 530) {
      EXPECT_TRUE(image.Dark(kW - 101, y)) << y;
    }
    EXPECT_FALSE(image.Dark(kW - 100, y)) << y;
    EXPECT_FALSE(image.Dark(99, y)) << y;
  }
  for (int x = 100; x < kW - 100; x += 11) {
    EXPECT_TRUE(image.Dark(x, 100)) << x;
    EXPECT_TRUE(image.Dark(x, 549)) << x;
    EXPECT_FALSE(image.Dark(x, 550)) << x;
    EXPECT_FALSE(image.Dark(x, 99)) << x;
  }
  // The band below the frame is white.
  for (int x = 0; x < kW; x += 5) EXPECT_FALSE(image.Dark(x, 580)) << x;
}

TEST_F(FaxReport, RowsShowTheTransmission) {
  char begin[128], end[128];
  FormatDateTimeLong(1781000000, begin, sizeof begin);
  FormatDateTimeLong(1781000090, end, sizeof end);
  struct Case {
    const char* what;
    int pages;
    int sent;
    const char* remoteName;
    int status;
    int fine;
    int row;
    std::string expected;
  } cases[] = {
      {"all sent", 3, 3, "", 0, 1, 4, "3 Seiten"},
      {"fewer sent", 3, 2, "", 0, 1, 4, "3 Seiten (2 Seiten \xFC" "bertragen)"},
      {"one page", 1, 1, "", 0, 1, 4, "1 Seite"},
      {"none sent", 1, 0, "", 0, 1, 4, "1 Seite (0 Seiten \xFC" "bertragen)"},
      {"no name", 1, 1, "", 0, 1, 1, "+49 30 1234567"},
      {"name", 1, 1, "KALDERO", 0, 1, 1, "+49 30 1234567 ('KALDERO')"},
      {"fine", 1, 1, "", 0, 1, 5, "9600 bps, hohe Aufl\xF6sung"},
      {"normal", 1, 1, "", 0, 0, 5, "9600 bps, normale Aufl\xF6sung"},
      {"ok", 1, 1, "", 1, 1, 6, "OK"},
      {"hang-up", 1, 1, "", 0x3314, 1, 6,
       "3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch Gegenstelle)"},
      {"sender", 1, 1, "", 0, 1, 0, "Zentrale M\xFCnchen"},
      {"begin", 1, 1, "", 0, 1, 2, begin},
      {"end", 1, 1, "", 0, 1, 3, end},
  };
  for (const Case& c : cases) {
    FaxReportInfo info = Info();
    info.pagesSent = static_cast<uint16_t>(c.sent);
    std::strcpy(info.remoteName, c.remoteName);
    info.status = c.status;
    info.fineResolution = static_cast<uint16_t>(c.fine);
    std::string pdf = Write(info, Sff(c.pages));
    Image image;
    ASSERT_TRUE(Extract(pdf, &image)) << c.what;
    EXPECT_EQ(RowDiff(image, kRowTop[c.row], c.expected.c_str()), 0) << c.what;
    // The same row with another text differs: the comparison sees text.
    EXPECT_GT(RowDiff(image, kRowTop[c.row], "XXXXXXXX"), 100) << c.what;
  }
}

TEST_F(FaxReport, TiffCountsEveryPage) {
  std::vector<Bmp> pages = MakePages(3);
  std::string tif = dir_ / "fax.tif";
  ASSERT_EQ(TIFFWritePages(tif.c_str(), pages.data(), 3), 1);
  FreeAll(pages);
  FaxReportInfo info = Info();
  info.pagesSent = 3;
  std::string pdf = Write(info, ReadFile(tif));
  Image image;
  ASSERT_TRUE(Extract(pdf, &image));
  EXPECT_EQ(RowDiff(image, kRowTop[4], "3 Seiten"), 0);
  // The TIFF's first page was fitted to 1728 x 2338 and moved down.
  EXPECT_EQ(image.page->height, 2338);
}

TEST_F(FaxReport, FullTextFieldsAreReadBounded) {
  FaxReportInfo info = Info();
  std::memset(info.remoteName, 'N', sizeof info.remoteName);  // no terminator
  std::memset(info.sender, 'S', sizeof info.sender);
  std::string pdf = Write(info, Sff(1));
  Image image;
  ASSERT_TRUE(Extract(pdf, &image));
  std::string name(32, 'N');
  std::string an = std::string("+49 30 1234567 ('") + name + "')";
  EXPECT_EQ(RowDiff(image, kRowTop[1], an.c_str()), 0);
}

TEST_F(FaxReport, RefusedInput) {
  FaxReportInfo info = Info();
  std::string sff = Sff(1);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(sff.data());
  std::string path = dir_ / "x.sff";
  EXPECT_EQ(FaxWriteReport(nullptr, data, 10, path.c_str()), 0);
  EXPECT_EQ(FaxWriteReport(&info, nullptr, 10, path.c_str()), 0);
  EXPECT_EQ(FaxWriteReport(&info, data, 0, path.c_str()), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FaxWriteReport(&info, reinterpret_cast<const uint8_t*>("%PDF-1.4 x"), 10,
                           path.c_str()),
            0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error writing fax report: can't parse data"), std::string::npos) << err;
  EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(FaxReport, OutputNameReplacesTheExtension) {
  std::string sff = Sff(1);
  FaxReportInfo info = Info();
  for (const char* name : {"fax", "fax.tif", "fax.sff"}) {
    std::string path = dir_ / name;
    ASSERT_EQ(FaxWriteReport(&info, reinterpret_cast<const uint8_t*>(sff.data()),
                             static_cast<int>(sff.size()), path.c_str()),
              1);
    EXPECT_TRUE(Exists(dir_ / "fax.report.pdf")) << name;
    std::remove((dir_ / "fax.report.pdf").c_str());
  }
}

// A report name that would not fit into 260 characters is not cut to another file's name (cut
// inside a folder name, the report would land beside the folder): nothing is written.
TEST_F(FaxReport, NameTooLongWritesNothing) {
  std::string sff = Sff(1);
  FaxReportInfo info = Info();
  // A folder whose path is 219 characters long, with a dot in its name.
  if (dir_.path().size() > 150) GTEST_SKIP() << "the scratch folder's name is too long";
  std::string folder = dir_ / (std::string(219 - dir_.path().size() - 3, 'a') + ".b");
  ASSERT_EQ(folder.size(), 219u);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {folder + "/" + std::string(80, 'c') + ".sff", 0},  // the path itself is too long
      {folder + "/" + std::string(29, 'c') + ".sff", 0},  // its report's name has 260 characters
      {folder + "/" + std::string(28, 'c') + ".sff", 1},  // 259 characters: fits
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(FaxWriteReport(&info, reinterpret_cast<const uint8_t*>(sff.data()),
                             static_cast<int>(sff.size()), c.path.c_str()),
              c.result)
        << c.path.size();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.result == 0) {
      EXPECT_NE(err.find("error writing fax report: can't write pdf"), std::string::npos) << err;
      EXPECT_EQ(ListDir(dir_.path()).size(), 1u);  // the folder alone
      EXPECT_TRUE(ListDir(folder).empty());
    }
  }
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{std::string(28, 'c') + ".report.pdf"});
}

}  // namespace
