// PNG reading and writing: reader fixtures for every colour type and bit depth (made with
// libpng here), hostile and broken files, the writer's shrink factor and block means, its one
// text chunk, pngcheck on what it writes, and its failures (log line, old file kept).
#include "fax/png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "testutil.h"

using testutil::ReadFile;
using testutil::TempDir;

namespace {

// --- Fixtures ---

struct Fixture {
  int colorType;
  int depth;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
};

uint32_t Max(int depth) { return (1u << depth) - 1; }

// Sample c of pixel x, y of a fixture, in the fixture's depth.
uint32_t Sample(const Fixture& f, int x, int y, int c) {
  return (uint32_t(x) * 37 + uint32_t(y) * 101 + uint32_t(c) * 59 + 11) % (Max(f.depth) + 1);
}

int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette index
  }
}

// The palette of the fixtures: entry i has red i, green 255 - i, blue i / 2; alpha 3 i.
png_color PaletteEntry(int i) {
  return png_color{png_byte(i), png_byte(255 - i), png_byte(i / 2)};
}

void WritePng(const std::string& path, const Fixture& f, int w, int h) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this setjmp with a nonzero value, so any libpng
  // failure while writing fails the assertion and leaves the function.
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, file);
  png_set_IHDR(png, info, w, h, f.depth, f.colorType,
               f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  if (f.colorType == PNG_COLOR_TYPE_PALETTE) {
    // The palette has exactly Max(depth) + 1 entries, so every index Sample can yield is defined.
    // Alpha 3 i wraps in png_byte: entry 100 gets 300 - 256 = 44.
    for (uint32_t i = 0; i <= Max(f.depth); ++i) {
      palette.push_back(PaletteEntry(i));
      alphas.push_back(png_byte(3 * i));
    }
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
    if (f.transparency) png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
  } else if (f.transparency) {
    png_color_16 key{};
    key.gray = png_uint_16(Sample(f, 0, 0, 0));  // the top-left pixel's grey is transparent
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  if (f.depth == 16) png_set_swap(png);  // rows below hold host-order 16-bit samples
  const int channels = Channels(f.colorType);
  // png_set_interlace_handling returns 7 for Adam7 and 1 otherwise. With interlacing, libpng takes
  // each pass's pixels from full rows, so the same full rows are written once per pass.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < h; ++y) {
      // The row is sized for 16-bit samples plus slack, so one buffer fits every depth. It starts
      // zeroed because depths below 8 OR their bits in.
      std::vector<png_byte> row(size_t(w) * channels * 2 + 8, 0);
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < channels; ++c) {
          const uint32_t v = Sample(f, x, y, c);
          const size_t i = size_t(x) * channels + c;
          if (f.depth == 16) {
            // This copies two bytes of v in host byte order, the layout that the png_set_swap call
            // above tells libpng to expect.
            std::memcpy(&row[i * 2], &v, 2);
          } else if (f.depth == 8) {
            row[i] = png_byte(v);
          } else {
            // Samples below 8 bits pack from the most significant bit. For example, depth 2 with
            // sample index 5 gives bit 10, so it lands in byte 1, shifted left by 8 - 2 - 2 = 4.
            const size_t bit = i * f.depth;
            row[bit / 8] |= png_byte(v << (8 - f.depth - bit % 8));
          }
        }
      }
      png_write_row(png, row.data());
    }
  }
  // png_write_end writes the closing IEND chunk. Without it the file would be truncated.
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// What the reader makes of pixel x, y of a fixture.
uint32_t Expected(const Fixture& f, int x, int y) {
  // Samples are scaled to 8 bits. At depth 16 only the high byte is kept; lower depths scale by
  // 255 / Max, so depth 2 value 1 gives 85 and depth 4 value 7 gives 119.
  auto to8 = [&](uint32_t v) {
    return f.depth == 16 ? v >> 8 : v * 255 / Max(f.depth);
  };
  // Pixels are packed as alpha, red, green, blue from the top byte down, the layout the page
  // pixels are compared in.
  auto pixel = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return a << 24 | r << 16 | g << 8 | b;
  };
  switch (f.colorType) {
    case PNG_COLOR_TYPE_GRAY: {
      const uint32_t v = to8(Sample(f, x, y, 0));
      // The transparency test compares raw samples before scaling, the way the tRNS key at the
      // top-left pixel was written, so only pixels equal to that sample come out clear.
      const bool clear = f.transparency && Sample(f, x, y, 0) == Sample(f, 0, 0, 0);
      return pixel(v, v, v, clear ? 0 : 255);
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
      const uint32_t v = to8(Sample(f, x, y, 0));
      return pixel(v, v, v, to8(Sample(f, x, y, 1)));
    }
    case PNG_COLOR_TYPE_RGB:
      return pixel(to8(Sample(f, x, y, 0)), to8(Sample(f, x, y, 1)), to8(Sample(f, x, y, 2)), 255);
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return pixel(to8(Sample(f, x, y, 0)), to8(Sample(f, x, y, 1)), to8(Sample(f, x, y, 2)),
                   to8(Sample(f, x, y, 3)));
    default: {
      const int i = int(Sample(f, x, y, 0));
      const png_color c = PaletteEntry(i);
      // The mask to a byte repeats the png_byte wrap of the alpha table written above, e.g. index
      // 100 gives 44.
      return pixel(c.red, c.green, c.blue, f.transparency ? uint32_t(3 * i) & 0xFF : 255);
    }
  }
}

// The text names the fixture in SCOPED_TRACE, so a failing pixel shows which colour type, depth
// and options produced it.
std::string Describe(const Fixture& f) {
  return "type " + std::to_string(f.colorType) + " depth " + std::to_string(f.depth) +
         (f.interlaced ? " interlaced" : "") + (f.transparency ? " tRNS" : "");
}

// Checks with pngcheck are extra; the tests that use this helper only skip those checks when the
// tool is absent.
bool HavePngCheck() { return testutil::Shell("command -v pngcheck >/dev/null").exitCode == 0; }

// PageOwner hands the page PNGRead produced to BmpDelete at scope end, so a failed ASSERT inside a
// loop still releases it.
struct PageOwner {
  Bmp* page = nullptr;
  ~PageOwner() { BmpDelete(page); }
};

TEST(PNGRead, EveryColourTypeAndDepth) {
  // The list covers every colour type at each depth it allows, tRNS on grey and palette, and two
  // interlaced files.
  const Fixture fixtures[] = {
      {PNG_COLOR_TYPE_GRAY, 1},          {PNG_COLOR_TYPE_GRAY, 2},
      {PNG_COLOR_TYPE_GRAY, 4},          {PNG_COLOR_TYPE_GRAY, 8},
      {PNG_COLOR_TYPE_GRAY, 16},         {PNG_COLOR_TYPE_GRAY, 8, false, true},
      {PNG_COLOR_TYPE_GRAY, 2, false, true},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8},    {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {PNG_COLOR_TYPE_RGB, 8},           {PNG_COLOR_TYPE_RGB, 16},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8},     {PNG_COLOR_TYPE_RGB_ALPHA, 16},
      {PNG_COLOR_TYPE_PALETTE, 1},       {PNG_COLOR_TYPE_PALETTE, 2},
      {PNG_COLOR_TYPE_PALETTE, 4},       {PNG_COLOR_TYPE_PALETTE, 8},
      {PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {PNG_COLOR_TYPE_PALETTE, 2, false, true},
      {PNG_COLOR_TYPE_RGB, 8, true},     {PNG_COLOR_TYPE_GRAY, 1, true},
  };
  TempDir dir;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(Describe(f));
    const std::string path = dir / "in.png";
    const int w = 13, h = 7;  // odd sizes: rows end inside a byte at low depths
    WritePng(path, f, w, h);
    PageOwner out;
    // PNGRead returns 1 on success; the tests below expect -1 on every refusal.
    ASSERT_EQ(PNGRead(&out.page, path.c_str()), 1);
    ASSERT_NE(out.page, nullptr);
    EXPECT_EQ(out.page->width, w);
    EXPECT_EQ(out.page->height, h);
    EXPECT_EQ(out.page->colorClass, COLOR_BILEVEL);
    EXPECT_EQ(out.page->text, nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // ASSERT stops at the first wrong pixel of a fixture, so one bad file yields one message
        // rather than 91.
        ASSERT_EQ(BmpGetPixel(out.page, x, y), Expected(f, x, y)) << x << "," << y;
      }
    }
  }
}

TEST(PNGRead, FilesMadeByImageMagick) {
  // This test depends on the external convert tool and is skipped without it.
  if (testutil::Shell("command -v convert >/dev/null").exitCode != 0) GTEST_SKIP() << "no convert";
  const struct {
    const char* args;  // behind "convert -size 5x4"
    const char* kind;  // what pngcheck says of the file
    uint32_t pixel;
  } cases[] = {
      {"xc:'rgb(10,20,30)' PNG48:", "48-bit RGB", 0xFF0A141E},
      {"xc:'rgba(10,20,30,0.6)' PNG32:", "32-bit RGB+alpha", 0x990A141E},
      {"xc:'rgb(10,20,30)' PNG8:", "8-bit palette", 0xFF0A141E},
      {"xc:'rgb(100,100,100)' -define png:color-type=0 -define png:bit-depth=16 ",
       "16-bit grayscale", 0xFF646464},
      {"xc:black -define png:color-type=0 -define png:bit-depth=1 ", "1-bit grayscale", kBmpBlack},
      {"xc:'rgba(100,100,100,0.6)' -define png:color-type=4 ", "grayscale+alpha", 0x99646464},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "im.png";
    // Each args string ends with its output format prefix, such as PNG48:, which joins the quoted
    // path directly. The 6 cases give files of the kinds listed.
    ASSERT_EQ(testutil::Shell(std::string("convert -size 5x4 ") + c.args + testutil::Quote(path))
                  .exitCode,
              0)
        << c.args;
    if (HavePngCheck()) {
      EXPECT_NE(testutil::Shell("pngcheck " + testutil::Quote(path)).out.find(c.kind),
                std::string::npos)
          << c.args;
    }
    PageOwner out;
    ASSERT_EQ(PNGRead(&out.page, path.c_str()), 1) << c.args;
    ASSERT_EQ(out.page->width, 5);
    ASSERT_EQ(out.page->height, 4);
    // All 20 pixels (5 x 4) have the one colour of the case; for example alpha 0.6 is 0.6 x 255 =
    // 153 = 0x99.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out.page->pixels[i], c.pixel) << c.args << " " << i;
  }
}

TEST(PNGRead, OneBitGreyReadsAsBlackAndWhite) {
  TempDir dir;
  const Fixture f{PNG_COLOR_TYPE_GRAY, 1};
  WritePng(dir / "a.png", f, 9, 2);
  PageOwner out;
  ASSERT_EQ(PNGRead(&out.page, (dir / "a.png").c_str()), 1);
  for (int x = 0; x < 9; ++x) {
    const uint32_t p = BmpGetPixel(out.page, x, 0);
    EXPECT_TRUE(p == kBmpWhite || p == kBmpBlack) << std::hex << p;
  }
}

// A PNG file from its chunks (CRCs computed here).
std::string Chunk(const char* type, const std::string& data) {
  std::string out;
  const uint32_t n = uint32_t(data.size());
  for (int s = 24; s >= 0; s -= 8) out += char(n >> s);
  std::string body = std::string(type, 4) + data;
  out += body;
  // zlib's crc32 is started at 0, the PNG chunk CRC.
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  for (int s = 24; s >= 0; s -= 8) out += char(crc >> s);
  return out;
}

// IHDR holds 13 bytes: width and height big-endian, depth and colour type, then compression,
// filter and interlace method all 0.
std::string Ihdr(uint32_t w, uint32_t h, int depth, int type) {
  std::string d;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) d += char(v >> s);
  d += char(depth);
  d += char(type);
  d += std::string(3, '\0');
  return Chunk("IHDR", d);
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

TEST(PNGRead, RefusesBrokenAndHostileFiles) {
  TempDir dir;
  const Fixture f{PNG_COLOR_TYPE_RGB, 8};
  WritePng(dir / "good.png", f, 40, 30);
  const std::string good = ReadFile(dir / "good.png");
  // A tiny stored zlib stream of no data: the rows are missing.
  const std::string emptyIdat = Chunk("IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11));
  std::string badCrc = good;
  // Offsets 8 to 11 hold IHDR's length, 12 to 15 its type and 16 to 28 its data. Byte 30 therefore
  // falls inside IHDR's CRC, so the CRC check is what rejects the file.
  badCrc[30] ^= 0x55;  // inside IHDR
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a PNG", "GIF89a not a png at all"},
      {"signature only", kSignature},
      {"cut in the image data", good.substr(0, good.size() / 2)},
      {"broken header CRC", badCrc},
      {"too wide", kSignature + Ihdr(40000, 10, 8, 2) + emptyIdat + Chunk("IEND", "")},
      {"too high", kSignature + Ihdr(10, 32769, 8, 6) + emptyIdat + Chunk("IEND", "")},
      {"zero width", kSignature + Ihdr(0, 10, 8, 2) + emptyIdat + Chunk("IEND", "")},
      {"no image data", kSignature + Ihdr(10, 10, 8, 2) + emptyIdat + Chunk("IEND", "")},
      {"unknown critical chunk",
       kSignature + Ihdr(1, 1, 8, 0) + Chunk("QQQQ", "x") + emptyIdat + Chunk("IEND", "")},
  };
  // Memory in use is compared after all cases to show that every failure path returns what it
  // took, libpng's buffers included.
  const size_t before = BmpMemoryInUse();
  for (const auto& c : cases) {
    testutil::WriteFile(dir / "bad.png", c.bytes);
    // Starting from a non-null marker lets the test see that PNGRead sets the page to nullptr on
    // failure. The marker is never dereferenced by the test.
    Bmp* page = reinterpret_cast<Bmp*>(0x1);
    EXPECT_EQ(PNGRead(&page, (dir / "bad.png").c_str()), -1) << c.name;
    EXPECT_EQ(page, nullptr) << c.name;
  }
  EXPECT_EQ(BmpMemoryInUse(), before);  // libpng's memory all given back

  Bmp* page = nullptr;
  EXPECT_EQ(PNGRead(&page, (dir / "missing.png").c_str()), -1);
  EXPECT_EQ(PNGRead(&page, dir.path().c_str()), -1);  // a folder
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  // Opening a FIFO with no writer for reading would block; the test expects -1 instead of a hang.
  EXPECT_EQ(PNGRead(&page, (dir / "fifo.png").c_str()), -1);  // refused, not waited on
  EXPECT_EQ(PNGRead(&page, nullptr), -1);
  EXPECT_EQ(PNGRead(nullptr, (dir / "good.png").c_str()), -1);
}

// libpng's rows count against the page-memory ceiling: a few bytes that claim a large picture
// are refused before its rows are allocated. Runs in a fresh process with a ceiling of 64 MiB.
TEST(PNGReadChild, LargeClaimsStayWithinTheCeiling) {
  // This test runs only in the child started by PNGRead.LargeClaimsStayWithinTheCeiling, which
  // sets this variable and the ceiling.
  if (!std::getenv("KALDERO_PNG_CEILING_CHILD")) GTEST_SKIP() << "run by PNGRead.LargeClaims...";
  // 64 << 20 is 67,108,864 bytes, the "64" the parent puts in kBmpMemoryLimitVariable.
  ASSERT_EQ(BmpMemoryLimit(), size_t{64} << 20);
  TempDir dir;
  const std::string idat =
      Chunk("IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11));
  // 8000 x 8000 RGBA: 256 MB of rows from 70 bytes.
  testutil::WriteFile(dir / "big.png", kSignature + Ihdr(8000, 8000, 8, 6) + idat + Chunk("IEND", ""));
  Bmp* page = nullptr;
  EXPECT_EQ(PNGRead(&page, (dir / "big.png").c_str()), -1);
  EXPECT_EQ(BmpMemoryInUse(), 0u);
  // 3000 x 3000 RGBA fits (36 MB of rows), but not beside its page (36 MB more).
  WritePng(dir / "mid.png", Fixture{PNG_COLOR_TYPE_RGB_ALPHA, 8}, 3000, 3000);
  EXPECT_EQ(PNGRead(&page, (dir / "mid.png").c_str()), -1);
  EXPECT_EQ(BmpMemoryInUse(), 0u);
  // 2000 x 2000 x 4 = 16 MB, 32 MB with its page, so it fits under the ceiling.
  WritePng(dir / "small.png", Fixture{PNG_COLOR_TYPE_RGB_ALPHA, 8}, 2000, 2000);
  ASSERT_EQ(PNGRead(&page, (dir / "small.png").c_str()), 1);
  BmpDelete(page);
  EXPECT_EQ(BmpMemoryInUse(), 0u);
}

// The test reruns its own binary through /proc/self/exe, filtered to the child test, so the limit
// is in place for a fresh process.
TEST(PNGRead, LargeClaimsStayWithinTheCeiling) {
  TempDir data;  // the child's log goes into an application data folder of its own
  testutil::RunOptions options;
  options.env["PROGRAMDATA"] = data.path();
  options.env["TMPDIR"] = data.path();
  options.env["KALDERO_PNG_CEILING_CHILD"] = "1";
  options.env[kBmpMemoryLimitVariable] = "64";
  const testutil::RunResult r =
      testutil::Run({"/proc/self/exe", "--gtest_filter=PNGReadChild.*"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // A skipped child prints 0 passed tests, so finding "1 test" here proves the child really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(PNGRead, AncillaryChunksOfUnknownTypeAreSkipped) {
  TempDir dir;
  WritePng(dir / "g.png", Fixture{PNG_COLOR_TYPE_GRAY, 8}, 3, 3);
  std::string bytes = ReadFile(dir / "g.png");
  // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk (12 + 13). The lowercase first
  // letter marks the chunk ancillary.
  bytes.insert(33, Chunk("quUx", "private"));  // after IHDR
  testutil::WriteFile(dir / "g.png", bytes);
  PageOwner out;
  EXPECT_EQ(PNGRead(&out.page, (dir / "g.png").c_str()), 1);
}

// --- Writer ---

// The chunks of a PNG file: type and data, in order.
std::vector<std::pair<std::string, std::string>> Chunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t n = uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
                       uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
    // A chunk whose length runs past the end ends the walk instead of reading beyond the string.
    if (at + 12 + n > png.size()) break;
    out.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, n));
    at += 12 + n;
  }
  return out;
}

// PngCheck puts OK or FAIL on the first line so one string carries both the exit status and the
// output; stderr is merged in.
std::string PngCheck(const std::string& path) {
  const testutil::RunResult r = testutil::Shell("pngcheck -v " + testutil::Quote(path) + " 2>&1");
  return (r.exitCode == 0 ? "OK\n" : "FAIL\n") + r.out;
}


// Page is a stack page set up with BmpInit and released with BmpFree. An init failure is reported
// by EXPECT and does not stop the test.
struct Page {
  Bmp bmp{};
  Page(int w, int h, uint32_t fill = kBmpWhite) { EXPECT_EQ(BmpInit(&bmp, w, h, fill), 1); }
  ~Page() { BmpFree(&bmp); }
};

// The cases fit the smallest integer factor f with both sizes divided (rounded down) inside the
// box. For 1000 x 3000 in 216 x 292, f = 10 gives a height of 300, too tall, while f = 11 gives 90
// x 272. A limit of 0 or below sets no bound on that side.
TEST(PNGWrite, ShrinkFactorFitsTheBox) {
  const struct {
    int w, h, maxW, maxH, outW, outH;
  } cases[] = {
      {1728, 2338, 216, 292, 216, 292},  // f = 8
      {1000, 3000, 216, 292, 90, 272},   // f = 11
      {216, 292, 216, 292, 216, 292},    // f = 1
      {217, 10, 216, 292, 108, 5},       // f = 2
      {300, 200, 0, 0, 300, 200},        // no box
      {300, 200, -5, 100, 150, 100},     // only a height limit
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Page page(c.w, c.h);
    const std::string path = dir / "out.png";
    ASSERT_EQ(PNGWrite(path.c_str(), &page.bmp, c.maxW, c.maxH), 1);
    PageOwner back;
    ASSERT_EQ(PNGRead(&back.page, path.c_str()), 1);
    EXPECT_EQ(back.page->width, c.outW);
    EXPECT_EQ(back.page->height, c.outH);
    if (HavePngCheck()) {
      const std::string check = PngCheck(path);
      // rfind with position 0 tests whether the output starts with "OK\n".
      EXPECT_EQ(check.rfind("OK\n", 0), 0u) << check;
      EXPECT_NE(check.find(std::to_string(c.outW) + " x " + std::to_string(c.outH) +
                           " image, 32-bit RGB+alpha, non-interlaced"),
                std::string::npos)
          << check;
    }
  }
}

TEST(PNGWrite, FullSizeKeepsEveryPixel) {
  TempDir dir;
  Page page(37, 23);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) BmpSetPixel(&page.bmp, x, y, uint32_t(x * 0x01020304u + y * 0x0A0B0C0Du));
  ASSERT_EQ(PNGWrite((dir / "a.png").c_str(), &page.bmp, 0, 0), 1);
  PageOwner back;
  ASSERT_EQ(PNGRead(&back.page, (dir / "a.png").c_str()), 1);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x)
      ASSERT_EQ(BmpGetPixel(back.page, x, y), BmpGetPixel(&page.bmp, x, y)) << x << "," << y;
}

TEST(PNGWrite, BlocksAreAveragedWithTheRemainderDropped) {
  TempDir dir;
  Page page(5, 5);  // the odd last row and column are not used
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      BmpSetPixel(&page.bmp, x, y, (x + y) % 2 ? kBmpBlack : kBmpWhite);
  // A distinct block at the top right: (10, 20, 30, 40) and three of (11, 21, 31, 255).
  BmpSetPixel(&page.bmp, 2, 0, 0x280A141Eu);
  BmpSetPixel(&page.bmp, 3, 0, 0xFF0B151Fu);
  BmpSetPixel(&page.bmp, 2, 1, 0xFF0B151Fu);
  BmpSetPixel(&page.bmp, 3, 1, 0xFF0B151Fu);
  // A 5 x 5 page in a 2 x 2 box gets f = 2, because 5 / 2 = 2. The blocks cover columns and rows 0
  // to 3, and index 4 is dropped.
  ASSERT_EQ(PNGWrite((dir / "a.png").c_str(), &page.bmp, 2, 2), 1);
  PageOwner back;
  ASSERT_EQ(PNGRead(&back.page, (dir / "a.png").c_str()), 1);
  ASSERT_EQ(back.page->width, 2);
  ASSERT_EQ(back.page->height, 2);
  // Each checkerboard block holds two black and two white pixels: 2 x 255 / 4 = 127 = 0x7F, with
  // alpha staying 255.
  EXPECT_EQ(BmpGetPixel(back.page, 0, 0), 0xFF7F7F7Fu);  // 510 / 4
  EXPECT_EQ(BmpGetPixel(back.page, 0, 1), 0xFF7F7F7Fu);
  EXPECT_EQ(BmpGetPixel(back.page, 1, 1), 0xFF7F7F7Fu);
  // (40 + 3 * 255) / 4 = 201, (10 + 33) / 4 = 10, (20 + 63) / 4 = 20, (30 + 93) / 4 = 30.
  EXPECT_EQ(BmpGetPixel(back.page, 1, 0), 0xC90A141Eu);
}

TEST(PNGWrite, OneSoftwareTextAheadOfTheImage) {
  TempDir dir;
  Page page(20, 20);
  ASSERT_EQ(PNGWrite((dir / "a.png").c_str(), &page.bmp, 216, 292), 1);
  const std::string bytes = ReadFile(dir / "a.png");
  ASSERT_EQ(bytes.substr(0, 8), kSignature);
  const auto chunks = Chunks(bytes);
  int texts = 0;
  size_t textAt = 0, firstIdat = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // All three PNG text chunk types are counted, so a compressed or international text would
    // break the count of one.
    if (chunks[i].first == "tEXt" || chunks[i].first == "zTXt" || chunks[i].first == "iTXt") {
      ++texts;
      textAt = i;
      EXPECT_EQ(chunks[i].first, "tEXt");
      // The data is the keyword, a NUL separator and the value, so the length 25 is given
      // explicitly.
      EXPECT_EQ(chunks[i].second, std::string("Software\0QORDEX 3.0.18-23", 25));
    }
    // 0 can mean "not found yet" because chunk 0 is always IHDR, never IDAT.
    if (chunks[i].first == "IDAT" && !firstIdat) firstIdat = i;
  }
  EXPECT_EQ(texts, 1);
  EXPECT_LT(textAt, firstIdat);
  EXPECT_EQ(chunks.back().first, "IEND");
  if (HavePngCheck()) {
    const testutil::RunResult r =
        testutil::Shell("pngcheck -t " + testutil::Quote(dir / "a.png") + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Software:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("QORDEX 3.0.18-23"), std::string::npos) << r.out;
  }
}

TEST(PNGWrite, RefusesPagesWithoutPixels) {
  TempDir dir;
  EXPECT_EQ(PNGWrite((dir / "a.png").c_str(), nullptr, 0, 0), 0);
  Bmp freed{};
  EXPECT_EQ(PNGWrite((dir / "a.png").c_str(), &freed, 0, 0), 0);
  // A refused page leaves no file behind.
  EXPECT_FALSE(testutil::Exists(dir / "a.png"));
}

// What logs runs in a fresh process of this program with its own application data folder, so
// that its log lines (echoed to standard error) are seen and land nowhere else.
bool InLogChild() { return std::getenv("KALDERO_PNG_LOG_CHILD") != nullptr; }

TEST(PNGWriteChild, FailuresKeepTheOldFile) {
  // This test runs only in the child started by PNGWrite.FailuresAreLoggedAndKeepTheOldFile; the
  // variable carries its folder.
  if (!InLogChild()) GTEST_SKIP() << "run by PNGWrite.FailuresAreLoggedAndKeepTheOldFile";
  const std::string dir = std::getenv("KALDERO_PNG_LOG_CHILD");
  const std::string path = dir + "/preview.png";
  testutil::WriteFile(path, "old preview");
  // A width that the shrink factor brings to 0: libpng refuses the header.
  Page thin(1, 1000);
  EXPECT_EQ(PNGWrite(path.c_str(), &thin.bmp, 216, 292), 0);
  EXPECT_EQ(ReadFile(path), "old preview");
  // A folder where the file should be: it cannot be opened.
  ASSERT_EQ(::mkdir((dir + "/folder.png").c_str(), 0700), 0);
  Page page(10, 10);
  EXPECT_EQ(PNGWrite((dir + "/folder.png").c_str(), &page.bmp, 0, 0), 0);
  // A file that is not a PNG is refused without a word.
  Bmp* read = nullptr;
  // The old content is not a PNG. The parent's count of three messages shows this failure logs
  // nothing.
  EXPECT_EQ(PNGRead(&read, path.c_str()), -1);
  // A device is never written to.
  EXPECT_EQ(PNGWrite("/dev/full", &page.bmp, 0, 0), 0);
  std::vector<std::string> files = testutil::ListDir(dir);
  std::sort(files.begin(), files.end());
  // Only these four entries may remain: no temporary or partial file is left. The data and tmp
  // folders were made by the parent.
  EXPECT_EQ(files, (std::vector<std::string>{"data", "folder.png", "preview.png", "tmp"}));
}

// The child's standard error carries its log lines, and this parent parses and checks them.
TEST(PNGWrite, FailuresAreLoggedAndKeepTheOldFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
  testutil::RunOptions options;
  options.env["KALDERO_PNG_LOG_CHILD"] = dir.path();
  options.env["PROGRAMDATA"] = dir / "data";
  options.env["TMPDIR"] = dir / "tmp";
  const testutil::RunResult r =
      testutil::Run({"/proc/self/exe", "--gtest_filter=PNGWriteChild.*"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  std::vector<std::string> messages;
  for (const std::string& line : testutil::SplitLines(r.err)) {
    const size_t at = line.find("] ");
    // A log line starts with '[', has "] " at index 20, and its message begins at index 22.
    if (line.size() > 22 && line[0] == '[' && at == 20) {
      std::string m = line.substr(22);
      // A trailing carriage return is dropped so the messages compare exactly.
      if (!m.empty() && m.back() == '\r') m.pop_back();
      messages.push_back(m);
    }
  }
  // The three messages are libpng's refusal of the header, the folder that cannot be opened, and
  // /dev/full.
  ASSERT_EQ(messages.size(), 3u) << r.err;
  EXPECT_EQ(messages[0].rfind("PNG file write error: ", 0), 0u) << messages[0];
  // The message must go on past the prefix, so libpng's own error text follows it.
  EXPECT_GT(messages[0].size(), std::strlen("PNG file write error: "));  // libpng's own text
  EXPECT_EQ(messages[1], "file write error: can't open <" + (dir / "folder.png") + ">");
  EXPECT_EQ(messages[2], "file write error: can't open </dev/full>");
}

}  // namespace
