// The drawing context over page memory: fonts and their faces, text positions and cells pinned
// with a small tolerance (not glyph pixels), bilevel and antialiased text, rectangles and copies
// pixel-exact.
#include "platform/draw_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "fax_fonts.h"

namespace {

using platform::DrawContext;
using platform::Rect;

// Pixels are 32-bit values that the tests read as alpha in the top byte and colour in the low 24
// bits, as the masks in Ink and the alpha checks below show; both constants have full alpha.
constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;

// A surface of its own memory with a context selected onto it.
class Canvas {
 public:
  // The vector's memory is handed to CreateDibSection and the tests read and write the drawn
  // pixels through at(), so bits_ is never resized after construction; w is widened to size_t
  // before multiplying so the pixel count is not an int product.
  Canvas(int w, int h, uint32_t fill = kWhite) : w_(w), h_(h), bits_(size_t(w) * h, fill) {
    dib_ = platform::CreateDibSection(bits_.data(), w, h);
    dc_ = platform::CreateMemoryContext();
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a constructor; a failed selection
    // is still reported and the destructor still frees both objects.
    EXPECT_TRUE(platform::SelectSurface(dc_, dib_));
  }
  // Frees in the reverse order of creation: the context first, then the section it had selected.
  ~Canvas() {
    platform::DeleteContext(dc_);
    platform::DeleteDibSection(dib_);
  }
  DrawContext* dc() const { return dc_; }
  // The pixel at x of row y from the top.
  uint32_t& at(int x, int y) { return bits_[size_t(h_ - 1 - y) * w_ + x]; }
  int w() const { return w_; }
  int h() const { return h_; }

  // The box of pixels whose colour is not fill's: left, top, right, bottom inclusive; right < 0
  // when there are none.
  Rect Ink(uint32_t fill = kWhite) {
    // Starts inverted so the first differing pixel sets all four edges through min and max; a
    // single ink pixel at (3,4) gives {3,4,3,4}, and a page with no ink keeps right at -1.
    Rect r{w_, h_, -1, -1};
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        // Only the colour bits are compared, so a pixel that differs from fill only in alpha
        // counts as fill.
        if ((at(x, y) & 0xFFFFFF) != (fill & 0xFFFFFF)) {
          r.left = std::min(r.left, x);
          r.top = std::min(r.top, y);
          r.right = std::max(r.right, x);
          r.bottom = std::max(r.bottom, y);
        }
      }
    }
    return r;
  }
  void Select(const platform::FontSpec& spec) {
    // DeleteFont runs when Select returns, even on an early ASSERT, so every later drawing uses a
    // font whose handle has already been deleted after selection.
    std::unique_ptr<platform::Font, void (*)(platform::Font*)> font(platform::CreateFont(spec),
                                                                   platform::DeleteFont);
    // An ASSERT in a void member returns only from Select; the calling test goes on.
    ASSERT_TRUE(font);
    ASSERT_TRUE(platform::SelectFont(dc_, font.get()));
  }

 private:
  int w_, h_;
  std::vector<uint32_t> bits_;
  platform::DibSection* dib_ = nullptr;
  DrawContext* dc_ = nullptr;
};

using testutil::HeadlineFont;
using testutil::ReportFont;

// Returns the right edge that DT_CALCRECT sets as the text's width; the default DT_NOPREFIX
// measures '&' as an ordinary character, and passing 0 applies prefix handling.
int Width(DrawContext* dc, const char* text, unsigned flags = platform::DT_NOPREFIX) {
  Rect r;
  platform::DrawText(dc, text, &r, platform::DT_CALCRECT | flags);
  return r.right;
}

// Checks the family before any Select, which is the context's default font, and after each of the
// two testutil fonts.
TEST(DrawContext, FacesResolveToTheirStandIns) {
  Canvas c(10, 10);
  char family[64];
  ASSERT_TRUE(platform::ResolvedFamily(c.dc(), family, sizeof family));
  EXPECT_STREQ(family, "Liberation Sans");  // the default font
  c.Select(ReportFont());
  ASSERT_TRUE(platform::ResolvedFamily(c.dc(), family, sizeof family));
  EXPECT_STREQ(family, "Liberation Sans");
  c.Select(HeadlineFont());
  ASSERT_TRUE(platform::ResolvedFamily(c.dc(), family, sizeof family));
  EXPECT_STREQ(family, "Liberation Mono");
}

TEST(DrawContext, FontHeights) {
  Canvas c(10, 10);
  Rect r;
  c.Select(ReportFont());
  // A character height of 40: the line is the cell, ascent plus descent (1.117 em here).
  EXPECT_NEAR(platform::DrawText(c.dc(), "Hg", &r, platform::DT_CALCRECT), 45, 1);
  // DT_CALCRECT sets bottom to top plus the height it returns.
  EXPECT_EQ(r.bottom, r.top + platform::DrawText(c.dc(), "Hg", &r, platform::DT_CALCRECT));
  platform::FontSpec cell = ReportFont();
  cell.height = 40;  // a cell height
  c.Select(cell);
  EXPECT_NEAR(platform::DrawText(c.dc(), "Hg", &r, platform::DT_CALCRECT), 40, 1);
  // Lines stack.
  const int one = platform::DrawText(c.dc(), "A", &r, platform::DT_CALCRECT);
  EXPECT_EQ(platform::DrawText(c.dc(), "A\nB", &r, platform::DT_CALCRECT), 2 * one);
  EXPECT_EQ(platform::DrawText(c.dc(), "A\r\nB", &r, platform::DT_CALCRECT), 2 * one);
  // Bold is wider than regular.
  platform::FontSpec bold = ReportFont();
  bold.weight = 700;
  // The comma operator selects the regular font before measuring, so regular is taken before bold
  // is selected.
  const int regular = (c.Select(ReportFont()), Width(c.dc(), "Faxsendebericht"));
  c.Select(bold);
  EXPECT_GT(Width(c.dc(), "Faxsendebericht"), regular);
}

// Each font is measured and then drawn at the same corner; the opaque background fills the whole
// cell, so the ink box must end one pixel before calc's right and bottom, which are exclusive
// edges.
TEST(DrawContext, MeasuredWidthIsTheDrawnCell) {
  for (const platform::FontSpec& spec : {ReportFont(), HeadlineFont()}) {
    // On a black page the opaque background shows the cell exactly.
    Canvas c(600, 80, kBlack);
    c.Select(spec);
    const char* text = "Empf\xE4nger: 0711 123456";
    Rect calc{20, 10, 20, 10};
    const int height = platform::DrawText(c.dc(), text, &calc, platform::DT_CALCRECT);
    Rect draw{20, 10, 20, 10};
    EXPECT_EQ(platform::DrawText(c.dc(), text, &draw, platform::DT_NOCLIP | platform::DT_NOPREFIX),
              height);
    const Rect cell = c.Ink(kBlack);
    EXPECT_EQ(cell.left, 20);
    EXPECT_EQ(cell.top, 10);
    EXPECT_EQ(cell.right, calc.right - 1);
    EXPECT_EQ(cell.bottom, calc.bottom - 1);
  }
}

// The width comes from a separate probe canvas; the text goes into a zero-width rectangle at x
// 370, so a width of 200 puts the centred cell's left at 270 and the right-aligned one at 170,
// with a tolerance of 1 for halving an odd width.
TEST(DrawContext, AnchorsOfLeftCentreAndRight) {
  Canvas probe(10, 10);
  probe.Select(ReportFont());
  const int w = Width(probe.dc(), "Faxsendebericht");
  const struct {
    unsigned flags;
    int left;  // expected left edge of the cell for an empty rectangle at x 370
  } cases[] = {
      {platform::DT_LEFT, 370},
      {platform::DT_CENTER, 370 - w / 2},
      {platform::DT_RIGHT, 370 - w},
  };
  for (const auto& c : cases) {
    Canvas page(800, 100, kBlack);
    page.Select(ReportFont());
    Rect r{370, 20, 370, 20};
    platform::DrawText(page.dc(), "Faxsendebericht", &r,
                       c.flags | platform::DT_NOCLIP | platform::DT_NOPREFIX);
    const Rect cell = page.Ink(kBlack);
    EXPECT_NEAR(cell.left, c.left, 1) << c.flags;
    EXPECT_NEAR(cell.right, c.left + w - 1, 1) << c.flags;
    EXPECT_EQ(cell.top, 20);
  }
}

// On a white page Ink finds only glyph pixels; the bounds allow a left bearing of up to 4 pixels,
// a right edge up to 5 short of the cell, and a bottom within the 45-pixel line.
TEST(DrawContext, GlyphsStayInsideTheirCell) {
  Canvas c(600, 80);
  c.Select(ReportFont());
  Rect r{30, 5, 30, 5};
  platform::DrawText(c.dc(), "Faxsendebericht", &r, platform::DT_NOCLIP | platform::DT_NOPREFIX);
  const Rect ink = c.Ink();
  const int w = Width(c.dc(), "Faxsendebericht");
  EXPECT_GE(ink.left, 30);
  EXPECT_LE(ink.left, 34);
  EXPECT_LE(ink.right, 30 + w);
  EXPECT_GE(ink.right, 30 + w - 5);
  EXPECT_GE(ink.top, 5);
  EXPECT_LE(ink.bottom, 5 + 45);
}

// A page of white with alpha 0 makes every touched pixel visible by its alpha; the cell is
// measured from the same corner that is then drawn.
TEST(DrawContext, QualityChoosesBilevelOrGreyEdgesAndDrawnPixelsAreOpaque) {
  for (int quality : {platform::kQualityDefault, platform::kQualityDraft,
                      platform::kQualityNonAntialiased, platform::kQualityAntialiased}) {
    Canvas c(400, 60, 0x00FFFFFFu);  // white with alpha 0
    platform::FontSpec spec = ReportFont();
    spec.quality = quality;
    c.Select(spec);
    Rect r{5, 5, 5, 5};
    Rect cell = r;
    platform::DrawText(c.dc(), "Faxsendebericht", &cell, platform::DT_CALCRECT);
    platform::DrawText(c.dc(), "Faxsendebericht", &r, platform::DT_NOCLIP);
    int grey = 0, black = 0;
    for (int y = 0; y < c.h(); ++y) {
      for (int x = 0; x < c.w(); ++x) {
        const uint32_t p = c.at(x, y);
        const bool inCell = x >= cell.left && y >= cell.top && x < cell.right && y < cell.bottom;
        if ((p & 0xFFFFFF) == 0) {
          ++black;
        } else if ((p & 0xFFFFFF) != 0xFFFFFF) {
          ++grey;
        }
        if (inCell) {
          EXPECT_EQ(p >> 24, 0xFFu);  // drawn: opaque, the background cell included
        } else {
          // ASSERT stops at the first touched pixel outside the cell instead of failing once per
          // pixel.
          ASSERT_EQ(p, 0x00FFFFFFu) << x << "," << y;  // untouched outside
        }
      }
    }
    EXPECT_GT(black, 100) << quality;
    // Only the antialiased quality may produce grey; default, draft and non-antialiased must all
    // draw pure black on white.
    if (quality == platform::kQualityAntialiased) {
      EXPECT_GT(grey, 50);
    } else {
      EXPECT_EQ(grey, 0) << quality;
    }
  }
}

TEST(DrawContext, TextIsWindows1252) {
  Canvas c(10, 10);
  c.Select(ReportFont());
  // "\xE4" is a-umlaut: the advance of "a" with dots above.
  EXPECT_EQ(Width(c.dc(), "\xE4"), Width(c.dc(), "a"));
  EXPECT_GT(Width(c.dc(), "\x80"), 0);  // the euro sign
  Canvas a(100, 60), umlaut(100, 60);
  a.Select(ReportFont());
  umlaut.Select(ReportFont());
  Rect r{10, 5, 10, 5};
  platform::DrawText(a.dc(), "a", &r, platform::DT_NOCLIP);
  platform::DrawText(umlaut.dc(), "\xE4", &r, platform::DT_NOCLIP);
  // Same baseline side, but the umlaut's ink reaches more than 3 pixels higher than the plain
  // letter's.
  EXPECT_EQ(a.Ink().bottom, umlaut.Ink().bottom);
  EXPECT_LT(umlaut.Ink().top, a.Ink().top - 3);
}

TEST(DrawContext, PrefixUnderlinesUnlessNoPrefix) {
  Canvas c(10, 10);
  c.Select(ReportFont());
  // With flags 0 a doubled '&' measures as one and a single '&' takes no width, while under
  // DT_NOPREFIX "&AB" is wider than "AB".
  EXPECT_EQ(Width(c.dc(), "A&&B", 0), Width(c.dc(), "A&B"));
  EXPECT_EQ(Width(c.dc(), "&AB", 0), Width(c.dc(), "AB"));
  EXPECT_GT(Width(c.dc(), "&AB"), Width(c.dc(), "AB"));
  Canvas plain(200, 60), prefixed(200, 60);
  plain.Select(ReportFont());
  prefixed.Select(ReportFont());
  Rect r{10, 5, 10, 5};
  platform::DrawText(plain.dc(), "AB", &r, platform::DT_NOCLIP | platform::DT_NOPREFIX);
  platform::DrawText(prefixed.dc(), "&AB", &r, platform::DT_NOCLIP);
  EXPECT_GT(prefixed.Ink().bottom, plain.Ink().bottom);  // the underline below the baseline
}

// Without DT_NOCLIP all ink stays inside {10,5,60,30}, whose right and bottom edges are exclusive,
// hence 59 and 29.
TEST(DrawContext, ClipsToTheRectangleUnlessNoClip) {
  Canvas c(400, 60);
  c.Select(ReportFont());
  Rect r{10, 5, 60, 30};
  platform::DrawText(c.dc(), "Faxsendebericht", &r, platform::DT_NOPREFIX);
  const Rect ink = c.Ink();
  EXPECT_GE(ink.left, 10);
  EXPECT_LE(ink.right, 59);
  EXPECT_LE(ink.bottom, 29);
  // Past the surface's edges nothing breaks.
  Rect outside{-100, -20, -100, -20};
  // Starting off the surface's top-left and near its bottom-right still returns a positive height.
  EXPECT_GT(platform::DrawText(c.dc(), "Faxsendebericht", &outside, platform::DT_NOCLIP), 0);
  Rect far{390, 50, 390, 50};
  EXPECT_GT(platform::DrawText(c.dc(), "Faxsendebericht", &far, platform::DT_NOCLIP), 0);
}

// A null context draws nothing; a context without a surface can measure but cannot draw, outline a
// rectangle or serve as a copy source; a null pixel pointer or a zero width gives no section.
TEST(DrawContext, RefusesWhatItCannotDraw) {
  Rect r;
  EXPECT_EQ(platform::DrawText(nullptr, "x", &r, 0), 0);
  DrawContext* bare = platform::CreateMemoryContext();
  EXPECT_EQ(platform::DrawText(bare, "x", &r, platform::DT_NOCLIP), 0);  // no surface
  EXPECT_GT(platform::DrawText(bare, "x", &r, platform::DT_CALCRECT), 0);  // measuring works
  EXPECT_FALSE(platform::Rectangle(bare, 0, 0, 5, 5));
  Canvas c(4, 4);
  EXPECT_FALSE(platform::BitBlt(c.dc(), 0, 0, 2, 2, bare, 0, 0));
  platform::DeleteContext(bare);
  EXPECT_EQ(platform::CreateDibSection(nullptr, 4, 4), nullptr);
  uint32_t px = 0;
  EXPECT_EQ(platform::CreateDibSection(&px, 0, 4), nullptr);
  Rect empty{3, 3, 3, 3};
  // Measuring "" gives height 0 and leaves the right edge where it was.
  EXPECT_EQ(platform::DrawText(c.dc(), "", &empty, platform::DT_CALCRECT), 0);
  EXPECT_EQ(empty.right, 3);
}

// Adding the text's width and height to edges this close to INT_MAX would pass the int range;
// measuring stops right and bottom at INT_MAX and keeps left.
TEST(DrawContext, MeasuringNearTheEndOfTheCoordinateRangeStopsThere) {
  Canvas c(4, 4);
  Rect r{INT_MAX - 1, INT_MAX - 2, INT_MAX - 1, INT_MAX - 2};
  EXPECT_GT(platform::DrawText(c.dc(), "Faxsendebericht", &r, platform::DT_CALCRECT), 0);
  EXPECT_EQ(r.left, INT_MAX - 1);
  EXPECT_EQ(r.right, INT_MAX);
  EXPECT_EQ(r.bottom, INT_MAX);
}

// Corners (2,1) and (9,7) cover x 2..8 and y 1..6: a one-pixel black outline on those outer
// columns and rows, white inside, and column 9 and row 7 keep the fill.
TEST(DrawContext, RectangleLeavesOutItsRightAndBottomEdge) {
  Canvas c(12, 10, 0xFF123456);
  ASSERT_TRUE(platform::Rectangle(c.dc(), 2, 1, 9, 7));
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 12; ++x) {
      uint32_t expected = 0xFF123456;
      if (x >= 2 && x <= 8 && y >= 1 && y <= 6) {
        expected = (x == 2 || x == 8 || y == 1 || y == 6) ? kBlack : kWhite;
      }
      EXPECT_EQ(c.at(x, y), expected) << x << "," << y;
    }
  }
  // Swapped corners are normalised; a rectangle past the edges is clipped.
  Canvas d(6, 6, 0);
  ASSERT_TRUE(platform::Rectangle(d.dc(), 4, 4, -3, -3));
  EXPECT_EQ(d.at(3, 3), kBlack);
  EXPECT_EQ(d.at(2, 2), kWhite);
  EXPECT_EQ(d.at(4, 4), 0u);
}

// Every pixel holds its own coordinates, so after the copy each pixel shows where it came from:
// one inside the destination box with a source on the surface must hold value(fx,fy), any other
// keeps its own; in the down-by-5 case (0,7) must hold value(0,2), which works only if overlapping
// rows are read before they are overwritten.
TEST(DrawContext, CopiesAreRowMovesSafeWhenOverlapping) {
  const int w = 9, h = 12;
  // y shifted by 8 above x keeps all 9 by 12 values distinct, and the top byte sets alpha to 0x80.
  auto value = [](int x, int y) { return 0x80000000u | uint32_t(y << 8 | x); };
  struct Case {
    int dx, dy, sx, sy, cw, ch;
  } cases[] = {
      {0, 5, 0, 0, w, h},    // down by 5 (onto itself)
      {0, 0, 0, 4, w, h},    // up by 4
      {3, 2, 1, 1, 5, 6},    // right and down
      {-2, -1, 0, 0, w, h},  // off the top-left edge: clipped
      {1, 0, 0, 0, 100, 3},  // wider than the surface: clipped
  };
  for (const Case& k : cases) {
    Canvas c(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) c.at(x, y) = value(x, y);
    ASSERT_TRUE(platform::BitBlt(c.dc(), k.dx, k.dy, k.cw, k.ch, c.dc(), k.sx, k.sy));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int fx = x - k.dx + k.sx, fy = y - k.dy + k.sy;
        const bool copied = x >= k.dx && y >= k.dy && x < k.dx + k.cw && y < k.dy + k.ch &&
                            fx >= 0 && fy >= 0 && fx < w && fy < h;
        EXPECT_EQ(c.at(x, y), copied ? value(fx, fy) : value(x, y))
            << k.dx << "," << k.dy << " at " << x << "," << y;
      }
    }
  }
  // Between two surfaces, clipped to the smaller one.
  Canvas big(20, 20, kBlack), small(5, 3);
  // The destination box starts at (2,1) on a 5 by 3 surface, so only x 2..4 of rows 1 and 2 turn
  // black; column 1 and row 0 stay white.
  ASSERT_TRUE(platform::BitBlt(small.dc(), 2, 1, 20, 20, big.dc(), 0, 0));
  EXPECT_EQ(small.at(1, 1), kWhite);
  EXPECT_EQ(small.at(2, 1), kBlack);
  EXPECT_EQ(small.at(4, 2), kBlack);
  EXPECT_EQ(small.at(4, 0), kWhite);
}

}  // namespace
