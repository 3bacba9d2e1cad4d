// The page bitmap: life cycle, the pixel layout, the page algorithms with their exact arithmetic,
// the drawing-context binding and the memory ceiling.
#include "fax/bmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fax_fonts.h"
#include "platform/draw_context.h"
#include "testutil.h"

namespace {

uint32_t Grey(uint32_t v) { return 0xFF000000u | (v << 16) | (v << 8) | v; }
uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | (r << 16) | (g << 8) | b; }

// A page record released at scope end.
struct Page {
  Bmp bmp{};
  Page() = default;
  Page(int w, int h, uint32_t fill = kBmpWhite) { EXPECT_EQ(BmpInit(&bmp, w, h, fill), 1); }
  ~Page() { BmpFree(&bmp); }
  Bmp* operator->() { return &bmp; }
  Bmp* get() { return &bmp; }
};

bool IsZeroed(const Bmp& b) {
  return !b.dc && !b.dib && !b.pixels && b.width == 0 && b.height == 0 && b.colorClass == 0 &&
         !b.text;
}

TEST(Bmp, InitRefusesEmptySidesAndClampsLargeOnes) {
  Bmp b;
  std::memset(&b, 0x5A, sizeof b);
  EXPECT_EQ(BmpInit(&b, 0, 10, kBmpWhite), 0);
  EXPECT_TRUE(IsZeroed(b));
  EXPECT_EQ(BmpInit(&b, 10, -1, kBmpWhite), 0);
  EXPECT_TRUE(IsZeroed(b));
  EXPECT_EQ(BmpInit(nullptr, 10, 10, 0), 0);

  Page wide(40000, 10, 0x12345678);
  EXPECT_EQ(wide->width, 32768);
  EXPECT_EQ(wide->height, 10);
  EXPECT_EQ(wide->colorClass, COLOR_BILEVEL);
  EXPECT_EQ(wide->text, nullptr);
  EXPECT_EQ(BmpGetPixel(wide.get(), 32767, 9), 0x12345678u);
}

TEST(Bmp, RowsAreStoredBottomUp) {
  Page p(3, 4);
  EXPECT_EQ(BmpRow(p.get(), 0), p->pixels + 3 * 3);  // the top row is the last in memory
  EXPECT_EQ(BmpRow(p.get(), 3), p->pixels);
  EXPECT_EQ(BmpRow(p.get(), 4), nullptr);
  EXPECT_EQ(BmpRow(p.get(), -1), nullptr);
  BmpSetPixel(p.get(), 0, 0, 0xFF010203);
  EXPECT_EQ(p->pixels[9], 0xFF010203u);
  EXPECT_EQ(BmpGetPixel(p.get(), 0, 0), 0xFF010203u);
  EXPECT_EQ(BmpGetPixel(p.get(), 3, 0), 0u);
  EXPECT_EQ(BmpGetPixel(p.get(), 0, -1), 0u);
  BmpSetPixel(p.get(), -1, 0, 0);  // outside: nothing
  BmpSetPixel(p.get(), 0, 4, 0);
  EXPECT_EQ(BmpFill(p.get(), 0xFF00FF00), 1);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(p->pixels[i], 0xFF00FF00u);
}

TEST(Bmp, FreedPageIsRefusedEverywhere) {
  Page p(8, 8);
  p->text = static_cast<char*>(std::malloc(4));
  std::strcpy(p->text, "abc");
  ASSERT_EQ(BmpCreateDC(p.get()), 1);
  BmpFree(p.get());
  EXPECT_EQ(p->pixels, nullptr);
  EXPECT_EQ(p->dc, nullptr);
  EXPECT_EQ(p->dib, nullptr);
  EXPECT_EQ(p->text, nullptr);
  EXPECT_EQ(p->width, 8);  // the size stays
  EXPECT_EQ(p->height, 8);
  EXPECT_EQ(BmpFill(p.get(), 0), 0);
  EXPECT_EQ(BmpRow(p.get(), 0), nullptr);
  EXPECT_EQ(BmpGetPixel(p.get(), 0, 0), 0u);
  BmpSetPixel(p.get(), 0, 0, 0);
  BmpDither(p.get());
  EXPECT_EQ(BmpColorClass(p.get()), COLOR_BILEVEL);
  EXPECT_EQ(BmpBlankRows(p.get()), 0);
  EXPECT_EQ(BmpScaleDown(p.get(), 4, 4), 0);
  BmpFitPage(p.get(), 16, 16);
  EXPECT_EQ(p->width, 8);
  EXPECT_EQ(BmpCreateDC(p.get()), 0);
  EXPECT_EQ(BmpDraw(nullptr, 0, 0, p.get()), 1);  // the screen
  BmpFree(p.get());                                // twice is harmless
  BmpFree(nullptr);
  BmpDelete(nullptr);
}

// A large page's block is kept for the next large page after it is released: that page still
// comes with its own fill, and the ceiling counts only the pages that live.
TEST(Bmp, ReleasedBlocksServeTheNextPagesWithTheirFill) {
  const size_t before = BmpMemoryInUse();
  {
    Page dirty(1200, 1000, 0xFFABCDEFu);
    EXPECT_GE(BmpMemoryInUse(), before + 1200u * 1000 * 4);
  }
  EXPECT_EQ(BmpMemoryInUse(), before);
  for (const uint32_t fill : {0u, kBmpWhite, 0x12345678u}) {
    Page next(1150, 1000, fill);  // a little smaller: served by the released block
    EXPECT_EQ(BmpMemoryInUse(), before + 16 + 1150u * 1000 * 4);
    const uint32_t* p = next->pixels;
    EXPECT_TRUE(std::all_of(p, p + 1150 * 1000, [&](uint32_t v) { return v == fill; })) << fill;
  }
  EXPECT_EQ(BmpMemoryInUse(), before);
}

TEST(Bmp, NewAndDelete) {
  Bmp* b = BmpNew(5, 6, kBmpBlack);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BmpGetPixel(b, 4, 5), kBmpBlack);
  BmpDelete(b);
  EXPECT_EQ(BmpNew(0, 6, 0), nullptr);
}

TEST(Bmp, BitsPerPixel) {
  const std::pair<int, int> cases[] = {{0, 1}, {1, 8}, {2, 24}, {3, 32}, {4, 1}, {-1, 1}};
  for (auto [cls, bits] : cases) EXPECT_EQ(BmpBitsPerPixel(cls), bits) << cls;
}

TEST(Bmp, DitherAlternatesOnMidGreyAndKeepsAlpha) {
  Page p(8, 2, 0x40808080);
  p->colorClass = COLOR_GREY;
  BmpDither(p.get());
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(BmpGetPixel(p.get(), x, y), x % 2 == 0 ? 0x40FFFFFFu : 0x40000000u) << x;
    }
  }
  EXPECT_EQ(p->colorClass, COLOR_GREY);
}

TEST(Bmp, DitherUsesTheLumaWeights) {
  // Pure red: Y = 77 * 255 >> 8 = 76, below 128: black, e = -76; pure green Y = 152: white
  // (152 + 76 >= 128), e = -76 + 103 = 27; blue Y = 25: 25 - 27 < 128, black.
  Page p(3, 1);
  BmpSetPixel(p.get(), 0, 0, Rgb(255, 0, 0));
  BmpSetPixel(p.get(), 1, 0, Rgb(0, 255, 0));
  BmpSetPixel(p.get(), 2, 0, Rgb(0, 0, 255));
  BmpDither(p.get());
  EXPECT_EQ(BmpGetPixel(p.get(), 0, 0), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(p.get(), 1, 0), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(p.get(), 2, 0), kBmpBlack);
}

// Pages of pure black and white with a few other pixels among them, in groups of eight and across
// them, against the error diffusion computed pixel by pixel.
TEST(Bmp, DitherOfMostlyPurePagesAsPixelByPixel) {
  constexpr int kWidth = 45, kHeight = 6;
  std::mt19937 rng(9);
  for (int round = 0; round < 20; ++round) {
    Page p(kWidth, kHeight);
    std::vector<uint32_t> want(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const uint32_t alpha = (rng() & 1) ? 0xFF000000u : 0x12000000u;
        const uint32_t kind = rng() % 10;
        const uint32_t v = kind < 4 ? alpha | 0xFFFFFFu : kind < 8 ? alpha : alpha | (rng() & 0xFFFFFFu);
        BmpSetPixel(p.get(), x, y, v);
      }
      int e = 0;
      for (int x = 0; x < kWidth; ++x) {
        const uint32_t v = BmpGetPixel(p.get(), x, y);
        const int luma = static_cast<int>((26 * (v & 0xFF) + 153 * ((v >> 8) & 0xFF) + 77 * ((v >> 16) & 0xFF)) >> 8);
        const bool black = luma - e < 128;
        e += black ? -luma : 255 - luma;
        want[y * kWidth + x] = (v & 0xFF000000u) | (black ? 0 : 0xFFFFFFu);
      }
    }
    BmpDither(p.get());
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(BmpGetPixel(p.get(), x, y), want[y * kWidth + x]) << round << " " << x << "," << y;
  }
}

TEST(Bmp, ColorClass) {
  struct Case {
    uint32_t pixel;
    int expected;
  } cases[] = {
      {kBmpBlack, COLOR_BILEVEL},           {Grey(200), COLOR_GREY},
      {Rgb(1, 0, 0), COLOR_RGB},            {Grey(4), COLOR_BILEVEL},
      {Grey(251), COLOR_BILEVEL},           {Grey(5), COLOR_GREY},
      {Grey(250), COLOR_GREY},              {0x00FFFFFFu, COLOR_BILEVEL},
      {Rgb(7, 7, 8), COLOR_RGB},
  };
  for (const Case& c : cases) {
    Page p(4, 3);
    BmpSetPixel(p.get(), 1, 1, kBmpBlack);
    BmpSetPixel(p.get(), 2, 2, c.pixel);
    EXPECT_EQ(BmpColorClass(p.get()), c.expected) << std::hex << c.pixel;
  }
}

TEST(Bmp, BlankRowsCountFromTheBottom) {
  Page p(10, 6);
  EXPECT_EQ(BmpBlankRows(p.get()), 6);
  BmpSetPixel(p.get(), 3, 5, Rgb(255, 247, 255));  // the bottom row
  EXPECT_EQ(BmpBlankRows(p.get()), 0);
  BmpSetPixel(p.get(), 3, 5, Grey(248));
  BmpSetPixel(p.get(), 9, 2, Rgb(247, 255, 255));
  EXPECT_EQ(BmpBlankRows(p.get()), 3);
}

TEST(Bmp, ScaleDownToOwnSizeChangesNothingAndRefusesLarger) {
  Page p(7, 5);
  for (int i = 0; i < 35; ++i) p->pixels[i] = 0xFF000000u | (i * 0x030507u);
  std::vector<uint32_t> before(p->pixels, p->pixels + 35);
  EXPECT_EQ(BmpScaleDown(p.get(), 7, 5), 1);
  EXPECT_EQ(std::vector<uint32_t>(p->pixels, p->pixels + 35), before);
  EXPECT_EQ(BmpScaleDown(p.get(), 8, 5), 0);
  EXPECT_EQ(BmpScaleDown(p.get(), 7, 6), 0);
  EXPECT_EQ(BmpScaleDown(p.get(), 0, 5), 0);
  EXPECT_EQ(BmpScaleDown(p.get(), -1, 5), 0);  // unsigned: huge
  EXPECT_EQ(std::vector<uint32_t>(p->pixels, p->pixels + 35), before);
}

TEST(Bmp, ScaleDownAveragesInFixedPoint) {
  // 4 x 2 onto 2 x 1: stepX = 3 * 1024 / 4 = 768, stepY = 2 * 1024 / 2 = 1024. Each row: acc
  // 768 after pixel 0, 1536 after pixel 1 -> output (p0 + p1) / 2, acc 512; 1280 after pixel 2
  // -> output p2, acc 256; the end writes a copy of p3. The rows then average pairwise... every
  // stored row is its own output vertically (stepY 1024), so rows stay rows.
  Page p(4, 2);
  uint32_t* bottom = p->pixels;
  uint32_t* top = p->pixels + 4;
  const uint32_t b[4] = {Grey(10), Grey(21), Grey(30), Grey(40)};
  const uint32_t t[4] = {Grey(100), Grey(110), Grey(120), Grey(130)};
  for (int i = 0; i < 4; ++i) bottom[i] = b[i] & 0x7FFFFFFF, top[i] = t[i];
  ASSERT_EQ(BmpScaleDown(p.get(), 2, 1), 1);
  EXPECT_EQ(bottom[0], 0x7F0F0F0Fu);  // (10 + 21) / 2 = 15, alpha kept
  EXPECT_EQ(bottom[1], 0x7F1E1E1Eu);  // 30
  EXPECT_EQ(bottom[2], 0x7F282828u);  // the copy of the last pixel: 40
  EXPECT_EQ(top[0], Grey(105));
  EXPECT_EQ(top[1], Grey(120));
  EXPECT_EQ(top[2], Grey(130));
  EXPECT_EQ(top[3], Grey(130));  // unreached position keeps what it held
}

TEST(Bmp, ScaleDownVerticalPassAveragesRows) {
  // 1 x 4 onto 1 x 2: stepY = 3 * 1024 / 4 = 768: rows 0+1 -> out 0, row 2 -> out 1, row 3 (the
  // last) -> out 2.
  Page p(1, 4);
  const uint32_t v[4] = {10, 20, 31, 41};
  for (int i = 0; i < 4; ++i) p->pixels[i] = Grey(v[i]);
  ASSERT_EQ(BmpScaleDown(p.get(), 1, 2), 1);
  EXPECT_EQ(p->pixels[0], Grey(15));
  EXPECT_EQ(p->pixels[1], Grey(31));
  EXPECT_EQ(p->pixels[2], Grey(41));
  EXPECT_EQ(p->pixels[3], Grey(41));
}

// A page whose top rows carry a pattern, for the fitting cases.
void Paint(Bmp* b, int blankBottomRows) {
  for (int y = 0; y < b->height - blankBottomRows; ++y) {
    BmpSetPixel(b, (y * 7) % b->width, y, kBmpBlack);
  }
}

TEST(Bmp, FitPageOfTheTargetSizeChangesNothing) {
  Page p(1728, 2338);
  Paint(p.get(), 0);
  p->colorClass = COLOR_RGB;
  uint32_t* pixels = p->pixels;
  BmpFitPage(p.get(), 1728, 2338);
  EXPECT_EQ(p->pixels, pixels);
  EXPECT_EQ(p->colorClass, COLOR_RGB);
}

TEST(Bmp, FitPageDropsBlankRowsThatStickOut) {
  Page p(1728, 2400);
  Paint(p.get(), 62);
  p->text = static_cast<char*>(std::malloc(6));
  std::strcpy(p->text, "descr");
  BmpFitPage(p.get(), 1728, 2338);
  EXPECT_EQ(p->width, 1728);
  EXPECT_EQ(p->height, 2338);
  EXPECT_EQ(p->colorClass, COLOR_BILEVEL);
  ASSERT_NE(p->text, nullptr);
  EXPECT_STREQ(p->text, "descr");
  for (int y = 0; y < 2338; ++y) {
    ASSERT_EQ(BmpGetPixel(p.get(), (y * 7) % 1728, y), kBmpBlack) << y;
  }
}

TEST(Bmp, FitPageShrinksWhenTooFewRowsAreBlank) {
  Page p(1728, 2400);
  Paint(p.get(), 61);
  // A black column at the right edge and a black top row show where the shrunk image lands.
  for (int y = 0; y < 2339; ++y) BmpSetPixel(p.get(), 1727, y, kBmpBlack);
  for (int x = 0; x < 1728; ++x) BmpSetPixel(p.get(), x, 0, kBmpBlack);
  BmpFitPage(p.get(), 1728, 2338);
  ASSERT_EQ(p->width, 1728);
  ASSERT_EQ(p->height, 2338);
  EXPECT_EQ(p->colorClass, COLOR_GREY);
  // Placed 1683 x 2338 at left 22: the columns outside stay white.
  for (int y = 0; y < 2338; y += 97) {
    EXPECT_EQ(BmpGetPixel(p.get(), 21, y), kBmpWhite) << y;
    EXPECT_EQ(BmpGetPixel(p.get(), 22 + 1683, y), kBmpWhite) << y;
  }
  // The horizontal pass gives 1682 outputs per row: the last one (column 1681) holds the copy
  // of the black edge pixel; placed column 1682 is averaged only vertically.
  EXPECT_EQ(BmpGetPixel(p.get(), 22 + 1681, 1000) & 0xFFFFFF, 0u);
  // The vertical pass gives 2336 rows: the two top placed rows are the old stored rows 2337 and
  // 2336, shrunk only horizontally (the old page's rows 62 and 63 from the top: white apart
  // from the edge).
  EXPECT_EQ(BmpGetPixel(p.get(), 22 + 100, 0), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(p.get(), 22 + 1681, 0) & 0xFFFFFF, 0u);
}

TEST(Bmp, FitPagePlacesSmallPagesCentred) {
  Page p(1000, 1000, kBmpBlack);
  BmpFitPage(p.get(), 1728, 2338);
  EXPECT_EQ(BmpGetPixel(p.get(), 363, 669), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(p.get(), 364, 668), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(p.get(), 364, 669), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(p.get(), 1363, 1668), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(p.get(), 1364, 1668), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(p.get(), 1363, 1669), kBmpWhite);
  EXPECT_EQ(p->colorClass, COLOR_BILEVEL);
}

TEST(Bmp, FitPageOfAThinPageGivesAWhitePage) {
  Page p(32768, 1, kBmpBlack);
  BmpFitPage(p.get(), 1728, 2338);
  ASSERT_EQ(p->width, 1728);
  ASSERT_EQ(p->height, 2338);
  EXPECT_EQ(BmpBlankRows(p.get()), 2338);
  EXPECT_EQ(p->colorClass, COLOR_GREY);
}

TEST(Bmp, CreateDCDrawsOnThePagesOwnPixels) {
  Page p(20, 10);
  uint32_t* pixels = p->pixels;
  ASSERT_EQ(BmpCreateDC(p.get()), 1);
  EXPECT_NE(p->dc, nullptr);
  EXPECT_NE(p->dib, nullptr);
  EXPECT_EQ(p->pixels, pixels);
  EXPECT_EQ(BmpCreateDC(p.get()), 1);  // already there: unchanged
  ASSERT_TRUE(platform::Rectangle(p->dc, 2, 3, 5, 6));
  EXPECT_EQ(BmpGetPixel(p.get(), 2, 3), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(p.get(), 4, 5), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(p.get(), 3, 4), kBmpWhite);
}

TEST(Bmp, DrawCopiesTheWholePageAndDrawSizeCrops) {
  Page target(10, 10);
  ASSERT_EQ(BmpCreateDC(target.get()), 1);
  Page source(4, 3, kBmpBlack);
  EXPECT_EQ(BmpDraw(target->dc, 8, 1, source.get()), 1);  // clipped at the right edge
  EXPECT_EQ(BmpGetPixel(target.get(), 7, 1), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(target.get(), 9, 1), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(target.get(), 9, 3), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(target.get(), 9, 4), kBmpWhite);

  BmpFill(target.get(), kBmpWhite);
  EXPECT_EQ(BmpDrawSize(target->dc, 0, 0, 100, 2, source.get()), 1);  // never stretched
  EXPECT_EQ(BmpGetPixel(target.get(), 3, 1), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(target.get(), 4, 1), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(target.get(), 3, 2), kBmpWhite);
  EXPECT_EQ(BmpDrawSize(nullptr, 0, 0, 2, 2, source.get()), 1);
}

TEST(Bmp, DrawOntoItselfMovesThePageDown) {
  // As the transmission report does: the page copied onto itself 600 rows lower.
  Page p(64, 1000);
  for (int y = 0; y < 1000; ++y) BmpSetPixel(p.get(), y % 64, y, 0xFF000000u | y);
  ASSERT_EQ(BmpCreateDC(p.get()), 1);
  EXPECT_EQ(BmpDraw(p->dc, 0, 600, p.get()), 1);
  for (int y = 600; y < 1000; ++y) {
    ASSERT_EQ(BmpGetPixel(p.get(), (y - 600) % 64, y), 0xFF000000u | (y - 600)) << y;
  }
}

TEST(Bmp, TextWidthMatchesTextDraw) {
  Page p(400, 60);
  ASSERT_EQ(BmpCreateDC(p.get()), 1);
  platform::Font* font = platform::CreateFont(testutil::ReportFont());
  ASSERT_NE(font, nullptr);
  ASSERT_TRUE(platform::SelectFont(p->dc, font));
  platform::DeleteFont(font);
  const int width = TextWidth(p->dc, "Faxsendebericht");
  EXPECT_GT(width, 200);
  EXPECT_LT(width, 380);
  EXPECT_GT(TextDraw(p->dc, 10, 5, "Faxsendebericht", 0), 40);
  int minX = 400, maxX = -1;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 400; ++x) {
      if ((BmpGetPixel(p.get(), x, y) & 0xFFFFFF) != 0xFFFFFF) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      }
    }
  }
  EXPECT_NEAR(minX, 10, 4);
  EXPECT_NEAR(maxX, 10 + width - 1, 4);
  EXPECT_EQ(TextWidth(nullptr, "x"), 0);
  EXPECT_EQ(TextWidth(p->dc, nullptr), 0);
  EXPECT_EQ(TextDraw(p->dc, 0, 0, nullptr, 0), 0);
}

// --- The memory ceiling ---

TEST(BmpMemory, PagesAndLeasesCountAgainstTheCeiling) {
  const size_t base = BmpMemoryInUse();
  {
    Page p(100, 100);
    EXPECT_GE(BmpMemoryInUse(), base + 40000);
    BmpMemoryLease lease(1000);
    EXPECT_TRUE(lease.held());
    EXPECT_GE(BmpMemoryInUse(), base + 41000);
    BmpMemoryLease moved = std::move(lease);
    EXPECT_FALSE(lease.held());
    EXPECT_EQ(moved.bytes(), 1000u);
  }
  EXPECT_EQ(BmpMemoryInUse(), base);
}

// The ceiling is read once per process: these run in a fresh process of this test program (the
// parent test starts it with the setting in its environment); they do nothing on their own.
bool InCeilingChild() { return std::getenv("KALDERO_BMP_CEILING_CHILD") != nullptr; }

TEST(BmpMemoryChild, CeilingFromTheEnvironment) {
  if (!InCeilingChild()) GTEST_SKIP() << "run by BmpMemory.CeilingFromTheEnvironment";
  ASSERT_EQ(BmpMemoryLimit(), size_t{64} << 20);
  Bmp a;
  ASSERT_EQ(BmpInit(&a, 4000, 4000, kBmpWhite), 1);  // 61 MiB
  Bmp b;
  EXPECT_EQ(BmpInit(&b, 1000, 1000, kBmpWhite), 0);  // would pass 64 MiB
  EXPECT_TRUE(IsZeroed(b));
  BmpMemoryLease lease;
  EXPECT_FALSE(lease.Reserve(size_t{8} << 20));
  EXPECT_FALSE(lease.held());
  // BmpFitPage makes its new page first: refused, the page stays whole.
  const uint32_t* before = a.pixels;
  BmpSetPixel(&a, 3999, 0, kBmpBlack);
  BmpFitPage(&a, 1728, 2338);
  EXPECT_EQ(a.pixels, before);
  EXPECT_EQ(a.width, 4000);
  EXPECT_EQ(BmpGetPixel(&a, 3999, 0), kBmpBlack);
  BmpFree(&a);
  EXPECT_EQ(BmpMemoryInUse(), 0u);
  EXPECT_EQ(BmpInit(&b, 1000, 1000, kBmpWhite), 1);
  BmpFree(&b);
}

TEST(BmpMemoryChild, DefaultCeiling) {
  if (!InCeilingChild()) GTEST_SKIP() << "run by BmpMemory.CeilingFromTheEnvironment";
  // Holds a 150-page fine fax as pages.
  EXPECT_GE(BmpMemoryLimit(), size_t{150} * 1728 * 2338 * 4);
}

testutil::RunResult RunChild(const char* test, std::optional<std::string> limit) {
  // The child's log lines go to standard error and into an application data folder of its own.
  testutil::TempDir data;
  testutil::RunOptions options;
  options.env["PROGRAMDATA"] = data.path();
  options.env["TMPDIR"] = data.path();
  options.env["KALDERO_BMP_CEILING_CHILD"] = "1";
  options.env[kBmpMemoryLimitVariable] = limit;
  return testutil::Run({"/proc/self/exe", std::string("--gtest_filter=BmpMemoryChild.") + test},
                       options);
}

TEST(BmpMemory, CeilingFromTheEnvironment) {
  const testutil::RunResult set = RunChild("CeilingFromTheEnvironment", "64");
  EXPECT_EQ(set.exitCode, 0) << set.out;
  EXPECT_NE(set.out.find("[  PASSED  ] 1 test"), std::string::npos) << set.out;
  // The refused page is logged as an allocation failure.
  EXPECT_NE(set.err.find("BmpInit: out of memory error"), std::string::npos) << set.err;
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("0"),
                                           std::optional<std::string>("12x")}) {
    const testutil::RunResult unset = RunChild("DefaultCeiling", value);
    EXPECT_EQ(unset.exitCode, 0) << unset.out;
    EXPECT_NE(unset.out.find("[  PASSED  ] 1 test"), std::string::npos) << unset.out;
  }
}

}  // namespace
