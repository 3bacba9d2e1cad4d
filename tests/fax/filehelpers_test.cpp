// The file-level fax helpers, their outputs read by real tools (tiffinfo, sfftobmp, pdfinfo,
// qpdf, pngcheck) and by our readers; the headline pinned against the drawing context's own text
// at the layout's places.
#include "fax/filehelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/time.h"
#include "fax/bmp.h"
#include "fax_pages.h"
#include "fax_fonts.h"
#include "fax/png.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "testutil.h"

using namespace testutil;

namespace {

// HeadlineDiff compares only rows 0 to 47, and CopyWithHeadlineStampsEveryPage requires every row
// from here down to match the source, so the helper's headline must fit inside these rows.
constexpr int kBand = 48;  // rows of the headline band checked

// Pages of width x height: white with a white headline band, a pattern below it that differs
// from page to page, and texts when given.
std::vector<Bmp> MakePages(int count, int width = 1728, int height = 1200,
                           const std::vector<const char*>& texts = {}) {
  // The vector is value-initialised and each page gets its own pixels from BmpInit; the caller
  // owns them and must release them with FreeAll.
  std::vector<Bmp> pages(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(BmpInit(&pages[i], width, height, kBmpWhite), 1);
    // Rows 0 to 59 stay white, so any ink in the band is headline ink. Row and column steps grow
    // with the page index (page 0: rows 60, 67, 74…; page 1: rows 60, 68, 76…), and the first
    // column of row 60 is 780 % 50 = 30.
    for (int y = 60; y < height; y += 7 + i) {
      for (int x = (y * 13) % 50; x < width; x += 17 + i) BmpSetPixel(&pages[i], x, y, kBmpBlack);
    }
    // Only pages that have a non-null entry in texts get a text; the others keep their text as
    // value-initialised.
    if (i < static_cast<int>(texts.size()) && texts[i]) pages[i].text = strdup(texts[i]);
  }
  return pages;
}

void FreeAll(std::vector<Bmp>& pages) {
  for (Bmp& p : pages) BmpFree(&p);
}

// Only the low byte is tested, and at the midpoint, so grey from smoothing or recoding is classed
// as dark or light instead of compared exactly.
bool Dark(const Bmp* page, int x, int y) { return (BmpGetPixel(page, x, y) & 0xFF) < 128; }

class FaxFileHelpers : public ::testing::Test {
 protected:
  // Writes count generated pages, 1200 rows high, into the scratch folder and frees them once the
  // writer has returned.
  std::string WriteTiff(const std::string& name, int count, int width = 1728,
                        const std::vector<const char*>& texts = {}) {
    std::vector<Bmp> pages = MakePages(count, width, 1200, texts);
    std::string path = dir_ / name;
    EXPECT_EQ(TIFFWritePages(path.c_str(), pages.data(), count), 1);
    FreeAll(pages);
    return path;
  }
  // Gives the minute-precise date and time as it appears in the headline's right text; tests call
  // it before and after the helper to notice a minute boundary.
  static std::string Stamp() {
    char stamp[64];
    FormatTimeCustom(0, stamp, sizeof stamp, "%d.%m.%Y %H:%M");
    return stamp;
  }
  // The headline as the layout places it, drawn by the drawing context on a white page of width
  // w and passed through the TIFF writer as the helper's output is: the number of band pixels in
  // which the page differs from it.
  int HeadlineDiff(const Bmp* page, int w, const char* left, const char* centre,
                          const std::string& right) {
    // The canvas takes the page's own width so that pixels line up one for one, while w alone
    // decides where the three texts go.
    Bmp expect{};
    EXPECT_EQ(BmpInit(&expect, page->width, kBand + 10, kBmpWhite), 1);
    EXPECT_EQ(BmpCreateDC(&expect), 1);
    platform::Font* font = platform::CreateFont(testutil::HeadlineFont());
    platform::SelectFont(expect.dc, font);
    platform::DeleteFont(font);
    int w1 = TextWidth(expect.dc, left), w2 = TextWidth(expect.dc, centre),
        w3 = TextWidth(expect.dc, right.c_str());
    EXPECT_GT(w1 + w2 + w3, 0);
    TextDraw(expect.dc, 100, 7, left, platform::DT_LEFT);
    // The centre text starts after the left text plus half the space left over between the
    // 100-pixel margins. With w = 1728, w1 = 100, w2 = 200, w3 = 300: 100 + 100 + (1728 − 200 −
    // 600) / 2 = 664. If the texts are wider than w − 200, the half is negative and the centre
    // text is drawn over the left one.
    TextDraw(expect.dc, 100 + w1 + (w - 200 - w1 - w2 - w3) / 2, 7, centre, platform::DT_LEFT);
    // Drawn with DT_RIGHT at x = w − 100, the mirror of the left text's 100-pixel margin.
    TextDraw(expect.dc, w - 100, 7, right.c_str(), platform::DT_RIGHT);
    std::string path = dir_ / "expect.tif";
    // The expectation goes through the same TIFF write and read as the helper's output, so both
    // carry the same coding losses before they are compared.
    EXPECT_EQ(TIFFWritePages(path.c_str(), &expect, 1), 1);
    BmpFree(&expect);
    faxtest::Pages written;
    written.Take(TIFFReadAll(&written.pages, path.c_str()));
    // −1 cannot be a pixel count, so a failed read fails every test that expects 0.
    if (written.count != 1) return -1;
    int diff = 0;
    for (int y = 0; y < kBand; ++y) {
      for (int x = 0; x < page->width; ++x) {
        diff += Dark(&written.pages[0], x, y) != Dark(page, x, y);
      }
    }
    return diff;
  }
  TempDir dir_;
};

TEST_F(FaxFileHelpers, CopyWithHeadlineStampsEveryPage) {
  std::string src = WriteTiff("src.tif", 3), dst = dir_ / "dst.tif";
  std::string before = Stamp();
  // The two stamps bracket the call: if the minute rolled over, the right text the helper drew is
  // uncertain, and the test skips instead of failing.
  ASSERT_EQ(CopyTIFFWithHeadline(dst.c_str(), src.c_str(), "Zentrale", "Rechnung M\xE4rz"), 1);
  std::string after = Stamp();
  if (before != after) GTEST_SKIP() << "the minute changed during the call";
  RunResult info = Shell("tiffinfo " + Quote(dst));
  EXPECT_EQ(info.exitCode, 0);
  // tiffinfo must list the writer's Software tag in the copied file.
  EXPECT_NE(info.out.find("Software: QORDEX 3.0.18-23"), std::string::npos) << info.out;
  faxtest::Pages in, out;
  in.Take(TIFFReadAll(&in.pages, src.c_str()));
  out.Take(TIFFReadAll(&out.pages, dst.c_str()));
  ASSERT_EQ(in.count, 3);
  ASSERT_EQ(out.count, 3);
  for (int i = 0; i < 3; ++i) {
    // The right text is the stamp, a blank, then page number over page count; for i = 0 this gives
    // "<stamp> 1/3".
    std::string right = before + " " + std::to_string(i + 1) + "/3";
    EXPECT_EQ(HeadlineDiff(&out.pages[i], 1728, "Zentrale", "Rechnung M\xE4rz", right), 0) << i;
    // A wrong page counter must give a nonzero difference, which shows that HeadlineDiff can tell
    // the counters apart.
    EXPECT_GT(HeadlineDiff(&out.pages[i], 1728, "Zentrale", "Rechnung M\xE4rz",
                           before + " 9/9"), 0);
    int differing = 0;
    // Below the band every pixel must equal the source's, so the helper touches only the top kBand
    // rows.
    for (int y = kBand; y < 1200; ++y) {
      for (int x = 0; x < 1728; ++x) {
        differing += BmpGetPixel(&in.pages[i], x, y) != BmpGetPixel(&out.pages[i], x, y);
      }
    }
    EXPECT_EQ(differing, 0) << "page " << i << ": the rows below the headline changed";
  }
}

TEST_F(FaxFileHelpers, LongTextsOverlapAndNarrowPagesTakeTheFirstWidth) {
  // A wide first page and a narrower second one: both take W from the first.
  std::vector<Bmp> pages = MakePages(1, 1728);
  std::vector<Bmp> narrow = MakePages(1, 1200);
  // Shallow copies of the two structs share pixels with the vectors, so the pixels are freed once,
  // through FreeAll, after the writer is done.
  Bmp both[2] = {pages[0], narrow[0]};
  std::string src = dir_ / "mixed.tif", dst = dir_ / "mixed-out.tif";
  ASSERT_EQ(TIFFWritePages(src.c_str(), both, 2), 1);
  FreeAll(pages);
  FreeAll(narrow);
  // HeadlineDiff centres these long texts with the same arithmetic as the layout, so any overlap
  // has to match pixel for pixel.
  const std::string left(40, 'L'), centre(30, 'C');
  std::string stamp = Stamp();
  ASSERT_EQ(CopyTIFFWithHeadline(dst.c_str(), src.c_str(), left.c_str(), centre.c_str()), 1);
  if (stamp != Stamp()) GTEST_SKIP() << "the minute changed during the call";
  faxtest::Pages out;
  out.Take(TIFFReadAll(&out.pages, dst.c_str()));
  ASSERT_EQ(out.count, 2);
  EXPECT_EQ(HeadlineDiff(&out.pages[0], 1728, left.c_str(), centre.c_str(), stamp + " 1/2"), 0);
  // The second page is also checked against the first page's width, 1728.
  EXPECT_EQ(HeadlineDiff(&out.pages[1], 1728, left.c_str(), centre.c_str(), stamp + " 2/2"), 0);
}

TEST_F(FaxFileHelpers, NullTextsAndMissingSource) {
  std::string src = WriteTiff("one.tif", 1), dst = dir_ / "one-out.tif";
  std::string stamp = Stamp();
  // Null texts are drawn as empty strings. The pixel check runs only if the minute held, so the
  // failure cases below still run either way.
  ASSERT_EQ(CopyTIFFWithHeadline(dst.c_str(), src.c_str(), nullptr, nullptr), 1);
  if (stamp == Stamp()) {
    faxtest::Pages out;
    out.Take(TIFFReadAll(&out.pages, dst.c_str()));
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(HeadlineDiff(&out.pages[0], 1728, "", "", stamp + " 1/1"), 0);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CopyTIFFWithHeadline(dst.c_str(), (dir_ / "none.tif").c_str(), "a", "b"), 0);
  int size = 0, pages = 42;
  EXPECT_EQ(TIFFToSFFWithHeadline((dir_ / "none.tif").c_str(), &size, &pages, "a", "b"),
            nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CopyTIFFWithHeadline: can't open <" + dir_ / "none.tif" + ">"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error: can't open <" + dir_ / "none.tif" + ">"), std::string::npos);
  EXPECT_EQ(pages, 42);
}

bool SfftobmpReads(const std::string& sff, const std::string& dir) {
  // Without sfftobmp installed, the check counts as passed.
  if (Shell("command -v sfftobmp").exitCode != 0) return true;
  // Running inside dir keeps check.tif in the scratch folder, where tiffinfo then reads it.
  RunResult r = Shell("cd " + Quote(dir) + " && sfftobmp -tif " + Quote(sff) + " -o check.tif");
  return r.exitCode == 0 && Shell("tiffinfo " + Quote(dir + "/check.tif")).exitCode == 0;
}

TEST_F(FaxFileHelpers, SffWithHeadlineAndFromMemory) {
  std::string src = WriteTiff("three.tif", 3);
  int size = 0, pages = 0;
  uint8_t* sff = TIFFToSFFWithHeadline(src.c_str(), &size, &pages, "Links", "Mitte");
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 3);
  std::string sffPath = dir_ / "stamped.sff";
  WriteFile(sffPath, std::string(reinterpret_cast<char*>(sff), static_cast<size_t>(size)));
  faxtest::Pages decoded;
  decoded.Take(SFFParse(&decoded.pages, sff, size));
  std::free(sff);
  ASSERT_EQ(decoded.count, 3);
  int inkInBand = 0;
  // The box starts at row 7 and lies between the 100-pixel margins, which is where HeadlineDiff
  // puts the texts.
  for (int y = 7; y < 40; ++y) {
    for (int x = 100; x < 1628; ++x) inkInBand += Dark(&decoded.pages[0], x, y);
  }
  EXPECT_GT(inkInBand, 100);  // the headline's black pixels survived the SFF coding
  EXPECT_TRUE(SfftobmpReads(sffPath, dir_.path()));

  std::string bytes = ReadFile(src);
  size = 0;
  pages = 0;
  uint8_t* fromMemory = TIFFBufferToSFF(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        static_cast<int>(bytes.size()), &size, &pages);
  ASSERT_NE(fromMemory, nullptr);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(std::memcmp(fromMemory, "Sfff", 4), 0);
  std::free(fromMemory);
  pages = 42;
  // A null buffer and a zero length both give null, and unlike TIFFToSFFWithHeadline they reset
  // pages to 0.
  EXPECT_EQ(TIFFBufferToSFF(nullptr, 10, &size, &pages), nullptr);
  EXPECT_EQ(pages, 0);
  pages = 42;
  EXPECT_EQ(TIFFBufferToSFF(reinterpret_cast<const uint8_t*>(bytes.data()), 0, &size, &pages),
            nullptr);
  EXPECT_EQ(pages, 0);
}

TEST_F(FaxFileHelpers, LoadFileChecksItsPages) {
  std::string src = WriteTiff("load.tif", 2);
  int size = 0, pages = 0;
  uint8_t* bytes = TIFFLoadFile(src.c_str(), &size, &pages);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(pages, 2);
  // TIFFLoadFile hands back the file's bytes unchanged, alongside the page count it found.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(size)),
            ReadFile(src));
  std::free(bytes);
  std::string junk = dir_ / "junk.tif";
  WriteFile(junk, "this is no tiff");
  pages = 0;
  EXPECT_EQ(TIFFLoadFile(junk.c_str(), &size, &pages), nullptr);
  // A file that is not a TIFF gives null and −207 as its page count, the same code that
  // PngPreviewAndPdf expects in the reader's log line.
  EXPECT_EQ(pages, -207);
  // Null size and page pointers are accepted when the file is missing.
  EXPECT_EQ(TIFFLoadFile((dir_ / "none.tif").c_str(), nullptr, nullptr), nullptr);
}

TEST_F(FaxFileHelpers, PngPreviewAndPdf) {
  std::string src = WriteTiff("conv.tif", 3);
  std::string png = dir_ / "conv.png", pdf = dir_ / "conv.pdf";
  ASSERT_EQ(TIFFToPNG(src.c_str(), png.c_str(), 216, 292), 1);
  if (Shell("command -v pngcheck").exitCode == 0) {
    EXPECT_EQ(Shell("pngcheck " + Quote(png)).exitCode, 0);
  }
  Bmp* preview = nullptr;
  ASSERT_EQ(PNGRead(&preview, png.c_str()), 1);
  // The preview must fit inside the 216 × 292 bound given to TIFFToPNG.
  EXPECT_LE(preview->width, 216);
  EXPECT_LE(preview->height, 292);
  BmpDelete(preview);
  ASSERT_EQ(TIFFToPDF(src.c_str(), pdf.c_str()), 1);
  EXPECT_EQ(Shell("qpdf --check " + Quote(pdf)).exitCode, 0);
  // sed keeps only the number after "Pages:", so the output must be exactly three pages.
  EXPECT_EQ(Shell("pdfinfo " + Quote(pdf) + " | sed -n 's/^Pages: *//p'").out, "3\n");

  std::string junk = dir_ / "junk.tif";
  WriteFile(junk, "this is no tiff");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(TIFFToPNG((dir_ / "none.tif").c_str(), png.c_str(), 216, 292), 0);
  EXPECT_EQ(TIFFToPNG(junk.c_str(), png.c_str(), 216, 292), 0);
  EXPECT_EQ(TIFFToPDF((dir_ / "none.tif").c_str(), pdf.c_str()), 0);
  EXPECT_EQ(TIFFToPDF(junk.c_str(), pdf.c_str()), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: can't open <" + dir_ / "none.tif" + ">"), std::string::npos) << err;
  EXPECT_NE(err.find("error: reading TIFF file <" + junk + ">: -207"), std::string::npos) << err;
}

TEST_F(FaxFileHelpers, FitToA4WritesBesideTheWholeName) {
  std::string src = WriteTiff("a.tif", 2, 1000);
  TIFFFitToA4(src.c_str());
  // grep -c counts the pages tiffinfo reports at 1728 × 2338. The outputs are named by appending
  // to the whole name, ".tif" included.
  RunResult info = Shell("tiffinfo " + Quote(src + ".fit.tif") + " | grep -c 'Image Width: 1728 Image Length: 2338'");
  EXPECT_EQ(info.out, "2\n");
  EXPECT_EQ(Shell("pdfinfo " + Quote(src + ".fit.pdf") + " | sed -n 's/^Pages: *//p'").out,
            "2\n");
  // A name whose outputs would be cut to 260 characters writes nothing.
  std::string deep = dir_.path();
  if (deep.size() >= 240) GTEST_SKIP() << "the scratch folder's name is too long";
  while (deep.size() < 240) {  // ends at 240 to 245 characters, whatever TMPDIR's length
    deep += "/" + std::string(std::min<size_t>(20, 245 - deep.size()), 'd');
    ASSERT_EQ(Shell("mkdir -p " + Quote(deep)).exitCode, 0);
  }
  // The x's make the whole path exactly 255 characters, since deep.size() + 1 + (254 −
  // deep.size()) = 255; appending ".fit.tif" would make it 263.
  std::string longName = deep + "/" + std::string(255 - deep.size() - 1, 'x');
  ASSERT_EQ(Shell("cp " + Quote(src) + " " + Quote(longName)).exitCode, 0);
  std::vector<std::string> before = ListDir(deep);
  TIFFFitToA4(longName.c_str());
  // Neither the folder's listing nor the source's bytes may change.
  EXPECT_EQ(ListDir(deep), before);
  EXPECT_EQ(ReadFile(longName), ReadFile(src));
  TIFFFitToA4((dir_ / "none.tif").c_str());  // nothing to fit, nothing reported
}

// Under a memory ceiling that holds only some of the fitted pages, a page that cannot be fitted
// stays small: no file of fitted pages is written then, rather than one with pages of both sizes.
// The ceiling is read once per process, so this runs in the fax driver.
TEST_F(FaxFileHelpers, FitToA4WritesNothingWhenAPageCannotBeFitted) {
  // Ten 8 × 8 pages are all white (the pattern starts at row 60), so the source costs almost no
  // memory and only the fitted pages count against the ceiling.
  std::vector<Bmp> pages = MakePages(10, 8, 8, {});
  std::string src = dir_ / "small.tif";
  ASSERT_EQ(TIFFWritePages(src.c_str(), pages.data(), 10), 1);
  FreeAll(pages);
  struct Case {
    const char* ceilingMb;
    bool written;
  } cases[] = {{"100", false}, {"400", true}};  // a fitted page takes about 16 MB
  for (const Case& c : cases) {
    RunOptions o;
    // Each case starts a fresh driver because the ceiling comes from this environment variable and
    // is read once per process.
    o.env = {{std::string(kBmpMemoryLimitVariable), std::string(c.ceilingMb)}};
    RunResult r = testutil::Run({Program("fax_driver"), "fit", src}, o);
    // The driver prints "fit" whatever the helper did, so this only shows that the driver reached
    // its end; the files tell the result.
    ASSERT_EQ(r.out, "fit\n") << r.err;
    EXPECT_EQ(Exists(src + ".fit.tif"), c.written) << c.ceilingMb;
    EXPECT_EQ(Exists(src + ".fit.pdf"), c.written) << c.ceilingMb;
    if (c.written) {
      EXPECT_EQ(Shell("tiffinfo " + Quote(src + ".fit.tif") +
                      " | grep -c 'Image Width: 1728 Image Length: 2338'")
                    .out,
                "10\n");
    }
  }
}

TEST_F(FaxFileHelpers, DescriptionsJoinedByBlanks) {
  struct Case {
    std::vector<const char*> texts;
    const char* expected;  // NULL: no text
  } cases[] = {
      {{"A", "B"}, "A B"},
      {{nullptr, "B", nullptr}, " B "},
      {{nullptr, nullptr}, nullptr},
      {{"Seite eins"}, "Seite eins"},
  };
  for (const Case& c : cases) {
    // Each case rewrites desc.tif with as many pages as it has texts.
    std::string path = WriteTiff("desc.tif", static_cast<int>(c.texts.size()), 1728, c.texts);
    std::string bytes = ReadFile(path);
    char* got = TIFFGetDescriptions(reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    if (!c.expected) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr) << c.expected;
      EXPECT_STREQ(got, c.expected);
    }
    std::free(got);
  }
  // A truncated TIFF header, SFF bytes and a null buffer each yield null.
  EXPECT_EQ(TIFFGetDescriptions(reinterpret_cast<const uint8_t*>("II*"), 3), nullptr);
  EXPECT_EQ(TIFFGetDescriptions(reinterpret_cast<const uint8_t*>("Sfff1234"), 8), nullptr);
  EXPECT_EQ(TIFFGetDescriptions(nullptr, 8), nullptr);
}

TEST_F(FaxFileHelpers, PngDrawnCentredInItsBox) {
  std::vector<Bmp> picture = MakePages(1, 100, 50);
  BmpFill(&picture[0], kBmpBlack);
  std::string png = dir_ / "pic.png";
  ASSERT_EQ(PNGWrite(png.c_str(), picture.data(), 0, 0), 1);
  FreeAll(picture);
  Bmp target{};
  ASSERT_EQ(BmpInit(&target, 600, 400, kBmpWhite), 1);
  ASSERT_EQ(BmpCreateDC(&target), 1);
  ASSERT_EQ(PNGDrawCentered(target.dc, 10, 20, 300, 200, png.c_str()), 1);
  // Drawn at (10 + 100, 20 + 75), 100 x 50.
  EXPECT_TRUE(Dark(&target, 110, 95) && Dark(&target, 209, 144));
  EXPECT_FALSE(Dark(&target, 109, 95) || Dark(&target, 110, 94));
  EXPECT_FALSE(Dark(&target, 210, 144) || Dark(&target, 209, 145));
  BmpFill(&target, kBmpWhite);
  // A box smaller than the picture shows its top-left part.
  ASSERT_EQ(PNGDrawCentered(target.dc, 0, 0, 30, 20, png.c_str()), 1);
  EXPECT_TRUE(Dark(&target, 29, 19));
  EXPECT_FALSE(Dark(&target, 30, 0) || Dark(&target, 0, 20));
  BmpFill(&target, kBmpWhite);
  // PNGDraw draws at full size with its top-left corner at the given point, covering columns 300
  // to 399 and rows 300 to 349.
  ASSERT_EQ(PNGDraw(target.dc, 300, 300, png.c_str()), 1);
  EXPECT_TRUE(Dark(&target, 300, 300) && Dark(&target, 399, 349));
  EXPECT_FALSE(Dark(&target, 400, 300) || Dark(&target, 300, 350));
  EXPECT_EQ(PNGDraw(nullptr, 0, 0, png.c_str()), 1);  // the screen: nothing drawn
  // A missing PNG is reported as 0.
  EXPECT_EQ(PNGDraw(target.dc, 0, 0, (dir_ / "none.png").c_str()), 0);
  BmpFree(&target);
}

TEST_F(FaxFileHelpers, ReadExPrintsTheTiming) {
  std::string src = WriteTiff("four.tif", 4);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(TIFFReadEx(src.c_str()), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "page count = 4");
  EXPECT_EQ(lines[1], "TIFFReadEx(): 0");
  // The prefix is 16 characters, so the rest is the seconds.
  ASSERT_EQ(lines[2].compare(0, 16, "TIFFRead(4x1) = "), 0) << lines[2];
  std::string seconds = lines[2].substr(16);
  ASSERT_GE(seconds.size(), 5u);
  EXPECT_EQ(seconds[seconds.size() - 4], '.') << seconds;  // three decimals
}

}  // namespace
