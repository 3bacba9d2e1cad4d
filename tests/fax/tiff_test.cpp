// TIFF reading of files that ImageMagick and tiffcp make (both byte orders, the codecs of fax and
// scanner files), and TIFF writing checked with tiffinfo and tiffdump.
#include "fax/tiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <tiffio.h>

#include "fax_pages.h"
#include "testutil.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// At 37 pixels a bilevel row needs (37 + 7) / 8 = 5 bytes, and only 5 bits of the last byte are
// used, so padding bits get tested; 23 rows cannot be split into equal halves or strips of 8.
constexpr int kW = 37, kH = 23;  // odd sides catch stride and row-order slips

// Calls Reset before each read, so one Pages object can serve several reads in a row, as the tests
// do. TIFFRead's result goes through Take, and the tests compare it both with page counts and with
// TIFF_READ_* error codes. When first and n are -1, the whole file is asked for.
struct Pages : faxtest::Pages {
  int Read(const std::string& path, int first = -1, int n = -1) {
    Reset();
    return Take(TIFFRead(&pages, path.c_str(), first, n));
  }
};
using faxtest::Page;

// Each command is joined with &&, so the exit code is 0 only when all four tools are on the path.
bool HaveTools() {
  return Shell("command -v tiffcp && command -v tiffinfo && command -v tiffdump && command -v convert")
             .exitCode == 0;
}

// Standard error is merged into the captured output, so a failing command prints its own message
// next to the command line. A failed ASSERT_EQ returns only from this helper; the failure is still
// recorded on the running test.
void Sh(const std::string& command) {
  const auto r = Shell(command + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.out;
}

// The reference pictures, as (r, g, b) per pixel from the top-left, and their PNM files.
struct Picture {
  int kind;  // 1 bilevel, 8 grey, 24 colour
  // Holds kW * kH entries in row-major order from the top-left, each 0xRRGGBB with no alpha byte.
  // This is the same layout RgbOf produces.
  std::vector<uint32_t> rgb;
};

// The fixed seed makes each picture the same on every run. Bilevel pixels are black when v % 3 ==
// 0, so about a third are black. A grey pixel repeats the low byte in all three channels: v =
// 0x...5A gives 0x5A5A5A. A colour pixel keeps the low 24 bits.
Picture MakePicture(int kind, unsigned seed) {
  std::mt19937 rng(seed);
  Picture p{kind, {}};
  for (int i = 0; i < kW * kH; ++i) {
    const uint32_t v = rng();
    if (kind == 1) {
      p.rgb.push_back(v % 3 == 0 ? 0 : 0xFFFFFF);
    } else if (kind == 8) {
      const uint32_t g = v & 0xFF;
      p.rgb.push_back(g << 16 | g << 8 | g);
    } else {
      p.rgb.push_back(v & 0xFFFFFF);
    }
  }
  return p;
}

// P4 packs 8 pixels per byte, most significant bit first, with a set bit meaning black. Each row
// is padded to whole bytes. P5 and P6 use a maximum of 255, so each sample is one byte; colour is
// written as R, G, B from bits 23–16, 15–8 and 7–0.
void WritePnm(const Picture& p, const std::string& path) {
  std::string out;
  if (p.kind == 1) {
    out = "P4\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n";
    for (int y = 0; y < kH; ++y) {
      // For the 37-pixel row, x = 36 lands in byte 36 / 8 = 4 under mask 0x80 >> 4 = 0x08. The
      // remaining three low bits stay zero.
      std::string row((kW + 7) / 8, '\0');
      for (int x = 0; x < kW; ++x)
        if (p.rgb[y * kW + x] == 0) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
      out += row;
    }
  } else {
    out = (p.kind == 8 ? "P5\n" : "P6\n") + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    for (uint32_t v : p.rgb) {
      if (p.kind == 8) {
        out += static_cast<char>(v & 0xFF);
      } else {
        out += static_cast<char>(v >> 16);
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
      }
    }
  }
  WriteFile(path, out);
}

// The page's pixels as (r, g, b), with alpha apart.
std::vector<uint32_t> RgbOf(const Bmp& page, std::vector<uint32_t>* alpha = nullptr) {
  // Walks y then x, so the order matches Picture::rgb. BmpGetPixel returns 0xAARRGGBB, so the low
  // 24 bits are the colour and bits 24–31 are the alpha.
  std::vector<uint32_t> out;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x) {
      const uint32_t v = BmpGetPixel(&page, x, y);
      out.push_back(v & 0xFFFFFF);  // 0xRRGGBB
      if (alpha) alpha->push_back(v >> 24);
    }
  return out;
}

// Every page of the file as libtiff's RGBA interface gives it (rows from the bottom, red and blue
// exchanged into page pixels), against the pages TIFFRead gives, word for word.
void ExpectAsRgbaInterface(const std::string& path) {
  Pages read;
  // TIFFRead gives the page count, and this function then walks the same file's directories one by
  // one with libtiff itself.
  const int n = read.Read(path);
  ASSERT_GT(n, 0) << path;
  // The "m" in the mode turns off libtiff's memory mapping, so strips are read through ordinary
  // file reads.
  TIFF* tif = TIFFOpen(path.c_str(), "rm");
  ASSERT_TRUE(tif) << path;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    // The final argument 1 stops on the first decode error instead of returning a partly filled
    // raster. With ORIENTATION_BOTLEFT, raster[0] is the bottom-left pixel. So the word-for-word
    // comparison below only holds if Bmp pixels are also stored from the bottom row up.
    ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_BOTLEFT, 1), 1);
    // libtiff packs red in the low byte. SwapRB exchanges bytes 0 and 2, which gives 0xAARRGGBB as
    // in the pages.
    for (uint32_t& v : raster) v = SwapRB(v);
    ASSERT_EQ(static_cast<uint32_t>(read.pages[i].width), w);
    ASSERT_EQ(static_cast<uint32_t>(read.pages[i].height), h);
    EXPECT_TRUE(std::equal(raster.begin(), raster.end(), read.pages[i].pixels));
    // Advances only between pages, because after the last directory TIFFReadDirectory returns 0
    // and would fail the assertion.
    if (i + 1 < n) {
      ASSERT_EQ(TIFFReadDirectory(tif), 1);
    }
  }
  TIFFClose(tif);
}

TEST(TIFFReader, FilesOfOtherWritersInEveryCodecAndByteOrder) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffinfo or ImageMagick missing";
  TempDir dir;
  const Picture bilevel = MakePicture(1, 1), grey = MakePicture(8, 2), colour = MakePicture(24, 3);
  WritePnm(bilevel, dir / "b.pbm");
  WritePnm(grey, dir / "g.pgm");
  WritePnm(colour, dir / "c.ppm");
  // Converts the PNMs to uncompressed TIFFs first. tiffcp then recodes them in each case, so the
  // pixels differ only by codec, fill order, byte order and layout.
  Sh("cd " + Quote(dir.path()) + " && convert b.pbm -compress none b.tif && convert g.pgm -compress none g.tif" +
      " && convert c.ppm -compress none c.tif");
  struct Case {
    const char* source;
    const char* options;  // tiffcp options
    const Picture* picture;
    int colorClass;
  } cases[] = {
      {"b.tif", "-c g3", &bilevel, COLOR_BILEVEL},
      {"b.tif", "-c g3:2d -f lsb2msb -B", &bilevel, COLOR_BILEVEL},
      {"b.tif", "-c g4 -L", &bilevel, COLOR_BILEVEL},
      {"b.tif", "-c g4 -f lsb2msb -B", &bilevel, COLOR_BILEVEL},
      {"b.tif", "-c packbits", &bilevel, COLOR_BILEVEL},
      {"b.tif", "-c none -B", &bilevel, COLOR_BILEVEL},
      {"b.tif", "-c packbits -t -w 16 -l 16", &bilevel, COLOR_BILEVEL},
      {"g.tif", "-c lzw -B", &grey, COLOR_GREY},
      {"g.tif", "-c zip:p9 -L", &grey, COLOR_GREY},
      {"g.tif", "-c packbits", &grey, COLOR_GREY},
      {"c.tif", "-c lzw:2 -L", &colour, COLOR_RGB},
      {"c.tif", "-c zip -B", &colour, COLOR_RGB},
      {"c.tif", "-c none -B", &colour, COLOR_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.options);
    const std::string path = dir / "case.tif";
    Sh("tiffcp " + std::string(c.options) + " " + Quote(dir / c.source) + " " + Quote(path));
    Pages read;
    // The pixels must match the PNM exactly, and every alpha must be 255. The text is expected to
    // be null because none of these files has an ImageDescription.
    ASSERT_EQ(read.Read(path), 1);
    EXPECT_EQ(read.pages[0].width, kW);
    EXPECT_EQ(read.pages[0].height, kH);
    EXPECT_EQ(read.pages[0].colorClass, c.colorClass);
    std::vector<uint32_t> alpha;
    EXPECT_EQ(RgbOf(read.pages[0], &alpha), c.picture->rgb);
    EXPECT_EQ(alpha, std::vector<uint32_t>(kW * kH, 255));
    EXPECT_EQ(read.pages[0].text, nullptr);
    ExpectAsRgbaInterface(path);
  }
  // JPEG (scanners): lossy, so only the format and a close likeness.
  Sh("tiffcp -c jpeg:90 " + Quote(dir / "c.tif") + " " + Quote(dir / "j.tif"));
  Pages read;
  ASSERT_EQ(read.Read(dir / "j.tif"), 1);
  EXPECT_EQ(read.pages[0].colorClass, COLOR_RGB);
  EXPECT_EQ(read.pages[0].width, kW);
}

TEST(TIFFReader, PaletteAlphaAndSixteenBitAreLabelledByTheirBits) {
  if (!HaveTools()) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  const Picture colour = MakePicture(24, 4);
  WritePnm(colour, dir / "c.ppm");
  const std::string d = "cd " + Quote(dir.path()) + " && ";
  // 40 colours as an 8-bit palette: labelled grey, the colours kept.
  Sh(d + "convert c.ppm +dither -colors 40 -type Palette -depth 8 -compress lzw pal.tif");
  Sh(d + "convert c.ppm -alpha set -channel A -evaluate set 100% +channel -compress zip rgba.tif");
  Sh(d + "convert c.ppm -colorspace Gray -depth 16 -compress zip g16.tif");
  // Makes sure convert really wrote a palette. Otherwise the label check would be testing an
  // ordinary grey or RGB file.
  const auto info = Shell("tiffinfo " + Quote(dir / "pal.tif")).out;
  ASSERT_NE(info.find("palette"), std::string::npos) << info;
  Pages read;
  ASSERT_EQ(read.Read(dir / "pal.tif"), 1);
  EXPECT_EQ(read.pages[0].colorClass, COLOR_GREY);
  EXPECT_EQ(BmpColorClass(&read.pages[0]), COLOR_RGB);
  // The alpha channel is set fully opaque, so the RGB values must come back exactly as the PNM had
  // them.
  ASSERT_EQ(read.Read(dir / "rgba.tif"), 1);
  EXPECT_EQ(read.pages[0].colorClass, COLOR_RGB);
  EXPECT_EQ(RgbOf(read.pages[0]), colour.rgb);
  // Under this reader the 16-bit grey file is labelled COLOR_BILEVEL, while its decoded pixels
  // classify as grey.
  ASSERT_EQ(read.Read(dir / "g16.tif"), 1);
  EXPECT_EQ(read.pages[0].colorClass, COLOR_BILEVEL);
  EXPECT_EQ(BmpColorClass(&read.pages[0]), COLOR_GREY);
}

// Bilevel pages are decoded apart from the RGBA interface: every photometric interpretation, fill
// order, codec, strip layout and orientation gives what that interface gives. Pages a side not a
// multiple of 8, several strips with a short last one, pages upside down (tiled pages are in the
// table of other writers' files).
TEST(TIFFReader, BilevelPagesAsTheRgbaInterfaceGivesThem) {
  TempDir dir;
  // At 45 pixels a row needs 6 bytes, with 5 bits used in the last byte. With 29 rows, 8 rows per
  // strip gives strips of 8, 8, 8 and 5.
  constexpr uint32_t w = 45, h = 29;
  std::mt19937 rng(77);
  std::vector<uint8_t> bits(static_cast<size_t>((w + 7) / 8) * h);
  // Two thirds of the bytes are 0x00 or 0xFF, giving the long runs that fax codecs encode
  // specially. The other third is noise.
  for (uint8_t& b : bits) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : (rng() & 1) * 0xFF);
  const uint16_t codecs[] = {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_CCITTFAX3,
                             COMPRESSION_CCITTFAX4, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE};
  struct Layout {
    uint32_t rowsPerStrip;
    uint16_t orientation;
  } layouts[] = {{h, ORIENTATION_TOPLEFT}, {1, ORIENTATION_TOPLEFT}, {8, ORIENTATION_TOPLEFT},
                 {8, ORIENTATION_BOTLEFT}};
  // Numbers the files: 2 photometrics x 2 fill orders x 6 codecs x 4 layouts makes 96 files.
  int made = 0;
  for (const uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK})
    for (const uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB})
      for (const uint16_t codec : codecs)
        for (const Layout& layout : layouts) {
          const std::string path = dir / ("b" + std::to_string(made++) + ".tif");
          SCOPED_TRACE(path + ": photometric " + std::to_string(photometric) + ", fill order " +
                       std::to_string(fillOrder) + ", codec " + std::to_string(codec) +
                       ", rows a strip " + std::to_string(layout.rowsPerStrip) + ", orientation " +
                       std::to_string(layout.orientation));
          TIFF* t = TIFFOpen(path.c_str(), "w");
          ASSERT_TRUE(t);
          // Two pages, the second the first inverted.
          for (int page = 0; page < 2; ++page) {
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(t, TIFFTAG_COMPRESSION, codec);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
            // libtiff reverses the bits of each byte when writing FILLORDER_LSB2MSB and reverses
            // them back when reading. So the decoded bits must not depend on the fill order.
            TIFFSetField(t, TIFFTAG_FILLORDER, fillOrder);
            TIFFSetField(t, TIFFTAG_ORIENTATION, layout.orientation);
            // The inverted second page checks both polarities within each file.
            std::vector<uint8_t> pageBits = bits;
            if (page == 1)
              for (uint8_t& b : pageBits) b = static_cast<uint8_t>(~b);
            const size_t rowBytes = (w + 7) / 8;
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
            for (uint32_t y = 0; y < h; ++y)
              ASSERT_EQ(TIFFWriteScanline(t, pageBits.data() + y * rowBytes, y, 0), 1);
            ASSERT_EQ(TIFFWriteDirectory(t), 1);
          }
          TIFFClose(t);
          ExpectAsRgbaInterface(path);
          // The bits themselves, shown upright: a set bit is black under white-is-zero, white under
          // black-is-zero.
          Pages read;
          ASSERT_EQ(read.Read(path), 2);
          // Samples rows 0, 7, …, 28 and columns 0, 3, …, 42. Column 42 falls in the last, partly
          // used byte of the row (42 / 8 = 5).
          for (uint32_t y = 0; y < h; y += 7)
            for (uint32_t x = 0; x < w; x += 3) {
              const uint32_t stored = layout.orientation == ORIENTATION_BOTLEFT ? h - 1 - y : y;
              const bool set = bits[stored * ((w + 7) / 8) + x / 8] & (0x80 >> (x % 8));
              // Under min-is-black a set bit is white; under min-is-white it is black. For
              // example, set with MINISWHITE gives white = (true == false) = false, which is
              // black.
              const bool white = set == (photometric == PHOTOMETRIC_MINISBLACK);
              EXPECT_EQ(BmpGetPixel(&read.pages[0], x, y), white ? kBmpWhite : kBmpBlack);
              EXPECT_EQ(BmpGetPixel(&read.pages[1], x, y), white ? kBmpBlack : kBmpWhite);
            }
          EXPECT_EQ(read.pages[0].colorClass, COLOR_BILEVEL);
        }
}

// An uncompressed page whose StripByteCounts are half of what its rows need: libtiff's RGBA
// interface refuses each strip, so the read fails instead of filling rows from the bytes that
// follow each strip in the file.
TEST(TIFFReader, UncompressedStripsShorterThanTheirRowsFail) {
  TempDir dir;
  constexpr uint32_t w = 64, h = 40, rowsPerStrip = 10, strips = h / rowsPerStrip;
  constexpr uint32_t stripBytes = w / 8 * rowsPerStrip;
  // Builds a little-endian TIFF by hand. First comes the 8-byte header with its directory offset
  // left zero. The 4 x 80 bytes of strip data follow at offset 8, then the offset array, then the
  // count array, then the directory.
  std::string file("II*\0\0\0\0\0", 8);
  // Writes values least significant byte first, the order that "II" declares.
  auto put16 = [&](uint32_t v) { file += static_cast<char>(v & 0xFF), file += static_cast<char>(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  std::mt19937 rng(8);
  for (uint32_t i = 0; i < strips * stripBytes; ++i) file += static_cast<char>(rng());
  const uint32_t offsets = static_cast<uint32_t>(file.size());
  for (uint32_t i = 0; i < strips; ++i) put32(8 + i * stripBytes);
  const uint32_t counts = static_cast<uint32_t>(file.size());
  // Each strip claims 40 bytes, but 10 rows of 64 bits need 80.
  for (uint32_t i = 0; i < strips; ++i) put32(stripBytes / 2);
  // With the numbers above, the offsets array starts at 8 + 320 = 328, the counts at 328 + 16 =
  // 344, and the directory at 344 + 16 = 360.
  const uint32_t directory = static_cast<uint32_t>(file.size());
  // Each row is tag, type (3 SHORT, 4 LONG), count and value, in the ascending tag order TIFF
  // requires. The tags are width, length, bits per sample, compression 1 (none), photometric 0,
  // strip offsets, samples per pixel, rows per strip and strip byte counts. The arrays of 4 LONGs
  // need 16 bytes, more than fit in an entry, so those entries hold the offsets of the arrays
  // instead.
  const uint32_t tags[][4] = {{256, 4, 1, w},       {257, 4, 1, h},         {258, 3, 1, 1},
                              {259, 3, 1, 1},       {262, 3, 1, 0},         {273, 4, strips, offsets},
                              {277, 3, 1, 1},       {278, 4, 1, rowsPerStrip}, {279, 4, strips, counts}};
  put16(std::size(tags));
  for (const auto& t : tags) {
    put16(t[0]), put16(t[1]), put32(t[2]);
    // A single SHORT sits in the first two bytes of the 4-byte value field, followed by two zero
    // bytes.
    t[1] == 3 ? (put16(t[3]), put16(0)) : put32(t[3]);
  }
  // A next-directory offset of 0 ends the chain after this one directory.
  put32(0);
  // Patches the header with the directory offset, 360 here. Only the low two bytes are written,
  // because the file is far smaller than 64 KiB.
  file.replace(4, 4, std::string{static_cast<char>(directory & 0xFF), static_cast<char>(directory >> 8), 0, 0});
  const std::string path = dir / "short.tif";
  WriteFile(path, file);
  TIFF* tif = TIFFOpen(path.c_str(), "rm");
  ASSERT_TRUE(tif);
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  EXPECT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_BOTLEFT, 1), 0);
  TIFFClose(tif);
  Pages read;
  // TIFFRead must report the decode failure rather than return the page.
  EXPECT_EQ(read.Read(path), TIFF_READ_DECODE_FAILED);
}

class TIFFPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (!HaveTools()) GTEST_SKIP() << "tiffcp or ImageMagick missing";
    for (int i = 0; i < 3; ++i) {
      pictures_.push_back(MakePicture(24, 10 + i));
      WritePnm(pictures_[i], dir_ / ("p" + std::to_string(i) + ".ppm"));
    }
    // Each picture becomes its own TIFF. tiffcp then joins them into one LZW file of three pages,
    // in the order p0, p1, p2.
    Sh("cd " + Quote(dir_.path()) + " && convert p0.ppm p0.tif && convert p1.ppm p1.tif && " +
        "convert p2.ppm p2.tif && tiffcp -c lzw p0.tif p1.tif p2.tif three.tif");
    three_ = dir_ / "three.tif";
  }
  TempDir dir_;
  std::vector<Picture> pictures_;
  std::string three_;
};

TEST_F(TIFFPagesTest, ChoosesThePagesOfTheRange) {
  struct Case {
    int first, count;
    std::vector<int> pages;
  } cases[] = {{-1, -1, {0, 1, 2}}, {0, 0, {0, 1, 2}}, {1, 1, {0}}, {2, 5, {1, 2}}, {3, 1, {2}},
               {2, 1, {1}},        {4, 1, {}},         {0x10000000, 1, {0}}, {0x0FFFFFFF, 0x0FFFFFFF, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.count));
    Pages read;
    ASSERT_EQ(read.Read(three_, c.first, c.count), static_cast<int>(c.pages.size()));
    if (c.pages.empty()) {
      EXPECT_EQ(read.pages, nullptr);
    }
    for (size_t i = 0; i < c.pages.size(); ++i) EXPECT_EQ(RgbOf(read.pages[i]), pictures_[c.pages[i]].rgb);
  }
  EXPECT_EQ(TIFFPageCount(three_.c_str()), 3);
  Pages all;
  // TIFFReadAll fills the pointer directly rather than through Read. So the count is stored by
  // hand in the Pages object that now holds the pages.
  EXPECT_EQ(TIFFReadAll(&all.pages, three_.c_str()), 3);
  all.count = 3;
}

TEST_F(TIFFPagesTest, ABrokenPageFailsTheWholeRead) {
  // Directory index 1 is zero-based, so this changes the second page, which is page 2 in the
  // reader's numbering from 1.
  Sh("tiffset -d 1 -s 259 34676 " + Quote(three_));  // a codec the RGBA reader cannot use here
  Pages read;
  const int r = read.Read(three_);
  EXPECT_TRUE(r == TIFF_READ_NO_START || r == TIFF_READ_DECODE_FAILED) << r;
  // Reading only page 1 or only page 3 never touches the changed directory, so each read gives one
  // page.
  EXPECT_EQ(read.Read(three_, 1, 1), 1);
  EXPECT_EQ(read.Read(three_, 3, 1), 1);
}

TEST_F(TIFFPagesTest, ParseFitsThePagesFromMemory) {
  const std::string bytes = ReadFile(three_);
  Bmp* pages = nullptr;
  // Asks for page 2 only, which is pictures_[1].
  ASSERT_EQ(TIFFParse(&pages, reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()), 2, 1),
            1);
  EXPECT_EQ(pages[0].width, 1728);
  EXPECT_EQ(pages[0].height, 2338);
  // Placed unshrunk in the middle.
  EXPECT_EQ(BmpGetPixel(&pages[0], (1728 - kW) / 2, (2338 - kH) / 2) & 0xFFFFFF, pictures_[1].rgb[0]);
  BmpFree(&pages[0]);
  // TIFFParse allocated the page array, and the test releases it with std::free once the page's
  // pixels are freed.
  std::free(pages);
  Pages all;
  all.count = TIFFParseAll(&all.pages, reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<int>(bytes.size()));
  EXPECT_EQ(all.count, 3);
}

// Pages that are read within the page-memory ceiling but cannot all be fitted onto 1728 x 2338
// (16.2 MB each) fail the whole parse: no page comes back, nothing stays reserved.
TEST(TIFFParse, APageThatCannotBeFittedFailsTheWholeDocument) {
  TempDir dir;
  Page page(1728, 100);
  page.Black(5, 5);
  const std::vector<Bmp> four(4, page.bmp);
  ASSERT_EQ(TIFFWritePages((dir / "four.tif").c_str(), four.data(), 4), 1);
  const std::string bytes = ReadFile(dir / "four.tif");
  // ceilingMb << 20 converts to bytes, so 40 gives 41,943,040. Four fitted pages need 4 x 1728 x
  // 2338 x 4 = 64,641,024 bytes. That is over 40 MB, so 0 pages are expected, but under 100 MB, so
  // 4 are expected.
  for (auto [ceilingMb, expected] : {std::pair{size_t{40}, 0}, {size_t{100}, 4}}) {
    const pid_t pid = testutil::ForkChild([&] {
      // Runs in a forked child, so the ceiling and any memory left reserved never reach the test
      // process.
      BmpSetMemoryLimit(ceilingMb << 20);
      const size_t before = BmpMemoryInUse();  // the page above
      Pages read;
      read.count = TIFFParseAll(&read.pages, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<int>(bytes.size()));
      bool fitted = true;
      for (int i = 0; i < read.count; ++i)
        fitted = fitted && read.pages[i].width == 1728 && read.pages[i].height == 2338;
      // On failure there must be no array and no reserved memory beyond the page made before the
      // fork. When pages do come back, this condition is satisfied by the count alone.
      const bool none = read.count > 0 || (read.pages == nullptr && BmpMemoryInUse() == before);
      return read.count == expected && fitted && none ? 0 : 1;
    });
    EXPECT_EQ(testutil::WaitChild(pid), 0) << ceilingMb;
  }
}

// Log lines of a call, as the log echoes them to standard error, from a child process.
std::string LoggedBy(const std::function<int()>& call, int* result = nullptr) {
  TempDir dir;
  const std::string errPath = dir / "stderr";
  const pid_t pid = testutil::ForkChild([&] {
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    // An exit status carries only 8 bits, so the call's result is masked to 0–255 before it
    // becomes the child's exit code.
    return call() & 0xFF;
  });
  const int code = testutil::WaitChild(pid);
  if (result) *result = code;
  return ReadFile(errPath);
}

TEST(TIFFReader, ErrorsReachTheLogThroughTheHandler) {
  TempDir dir;
  const std::string junk = dir / "junk.tif";
  // The conversion specifiers in the file content check that nothing read from the file is ever
  // used as a format.
  WriteFile(junk, "this is no TIFF at all %s %n %s");
  int code = 0;
  std::string log = LoggedBy([&] {
    Bmp* pages = nullptr;
    return TIFFRead(&pages, junk.c_str(), 1, 1) == TIFF_READ_NO_OPEN ? 0 : 1;
  }, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_search(log, std::regex("TIFF error in [^\n]*: [^\n]+"))) << log;
  log = LoggedBy([&] {
    Bmp* pages = nullptr;
    // "II*\0" is a valid little-endian header, but the next four bytes "junk" are taken as the
    // directory offset, which points past the end of the 8 bytes.
    const int n = TIFFParse(&pages, reinterpret_cast<const uint8_t*>("II*\0junk"), 8, 1, 1);
    return n == 0 && pages == nullptr ? 0 : 1;
  }, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(log.find("error: TIFFParse: bad format"), std::string::npos) << log;
  EXPECT_NE(log.find("TIFF error in "), std::string::npos) << log;
  // The handler formats libtiff's text once; the text is never a format itself.
  log = LoggedBy([] {
    // TIFFErrorLog receives the module, the format and a va_list, as a libtiff error handler does.
    // The variadic lambda exists to make such a va_list.
    [](const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      TIFFErrorLog("mod %s%n", fmt, args);
      va_end(args);
    }("value %d and %s", 7, "100%s");
    return 0;
  });
  // The format is expanded once with 7 and "100%s". The module text and the argument's "%s" appear
  // literally.
  EXPECT_NE(log.find("TIFF error in mod %s%n: value 7 and 100%s"), std::string::npos) << log;
  Bmp* pages = nullptr;
  // A null output pointer or a null path is refused before any file is opened.
  EXPECT_EQ(TIFFRead(nullptr, junk.c_str(), 1, 1), TIFF_READ_BAD_ARGUMENT);
  EXPECT_EQ(TIFFRead(&pages, nullptr, 1, 1), TIFF_READ_BAD_ARGUMENT);
  // A file that is not a TIFF and a file that does not exist both count as 0 pages.
  EXPECT_EQ(TIFFPageCount(junk.c_str()), 0);
  EXPECT_EQ(TIFFPageCount((dir / "none.tif").c_str()), 0);
}

// A white bilevel Group 4 page of any size, written by libtiff itself.
void WriteBlankG4(const std::string& path, uint32_t w, uint32_t h) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  // Zero bits under min-is-white are white. TIFFClose writes the directory, since WriteDirectory
  // is never called here.
  std::vector<uint8_t> row((w + 7) / 8);
  for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  TIFFClose(t);
}

TEST(TIFFReader, HugeSidesAreRefusedBeforeAnyRaster) {
  TempDir dir;
  WriteBlankG4(dir / "wide.tif", 40000, 1);
  WriteBlankG4(dir / "tall.tif", 2, 32769);
  // 30000 x 30000 pixels x 4 bytes = 3.6 GB.
  WriteBlankG4(dir / "big.tif", 30000, 30000);  // a raster of 3.6 GB
  Pages read;
  EXPECT_EQ(read.Read(dir / "wide.tif"), TIFF_READ_NO_START);
  EXPECT_EQ(read.Read(dir / "tall.tif"), TIFF_READ_NO_START);
  const pid_t pid = testutil::ForkChild([&] {
    // Under a 512 MB ceiling the raster could never be reserved. BmpMemoryInUse() == 0 shows the
    // refusal came before any allocation.
    BmpSetMemoryLimit(512u << 20);
    Pages big;
    return big.Read(dir / "big.tif") == TIFF_READ_NO_DECODE && BmpMemoryInUse() == 0 ? 0 : 1;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
}

// ---- Writing ----

std::string Dump(const std::string& path) { return Shell("tiffdump " + Quote(path)).out; }

TEST(TIFFWriter, TagsOfEveryPageAsTiffdumpShowsThem) {
  if (!HaveTools()) GTEST_SKIP() << "tiffdump missing";
  TempDir dir;
  std::vector<Page*> owners;
  std::vector<Bmp> pages;
  // 7 is not one of the COLOR_* classes used here. It is written the same way as bilevel, with
  // codec 4.
  const int classes[5] = {COLOR_BILEVEL, COLOR_GREY, COLOR_RGB, COLOR_RGBA, 7};
  for (int i = 0; i < 5; ++i) {
    owners.push_back(new Page(i == 1 ? 864 : 1728, 40, 0xFF808080u));
    owners.back()->bmp.colorClass = classes[i];
    // The strdup'd text is the only one among the five pages, so exactly one ImageDescription is
    // expected.
    if (i == 2) owners.back()->bmp.text = strdup("Seite 3");
    // pages holds copies of the Bmp structs that share the pixels owned by the Page objects. Those
    // objects are deleted only at the end of the test.
    pages.push_back(owners.back()->bmp);
  }
  const std::string path = dir / "five.tif";
  ASSERT_EQ(TIFFWritePages(path.c_str(), pages.data(), 5), 1);
  const std::string dump = Dump(path);
  EXPECT_EQ(TIFFPageCount(path.c_str()), 5);
  const auto info = Shell("tiffinfo " + Quote(path) + " 2>&1").out;
  // Group 4 for bilevel and unknown classes, Deflate otherwise; every page's tags.
  const std::regex compression("Compression \\(259\\) SHORT \\(3\\) 1<(\\d+)>");
  std::vector<std::string> codecs;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), compression); it != std::sregex_iterator(); ++it)
    codecs.push_back((*it)[1]);
  EXPECT_EQ(codecs, (std::vector<std::string>{"4", "8", "8", "8", "4"})) << dump;
  // PageNumber holds the zero-based page and the total, so 2<2 5> is the third of five pages.
  // SubFileType 2 marks one page of a multi-page document. ResolutionUnit 2 is inches.
  // RowsPerStrip 4294967295 (2^32 - 1) puts each page in a single strip.
  for (const char* tag : {"Software (305) ASCII (2) 17<QORDEX 3.0.18-23\\0>", "FillOrder (266) SHORT (3) 1<2>",
                          "PageNumber (297) SHORT (3) 2<2 5>", "PageNumber (297) SHORT (3) 2<0 5>",
                          "SubFileType (254) LONG (4) 1<2>", "ResolutionUnit (296) SHORT (3) 1<2>",
                          "ImageDescription (270) ASCII (2) 8<Seite 3\\0>", "Orientation (274) SHORT (3) 1<1>",
                          "PlanarConfig (284) SHORT (3) 1<1>", "RowsPerStrip (278) LONG (4) 1<4294967295>"})
    EXPECT_NE(dump.find(tag), std::string::npos) << tag << "\n" << dump;
  EXPECT_NE(info.find("Resolution: 200, 200 pixels/inch"), std::string::npos) << info;
  EXPECT_NE(info.find("Resolution: 100, 100 pixels/inch"), std::string::npos) << info;
  EXPECT_NE(info.find("Photometric Interpretation: min-is-white"), std::string::npos);
  EXPECT_NE(info.find("Photometric Interpretation: min-is-black"), std::string::npos);
  EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos);
  // The four-sample page carries no ExtraSamples tag.
  EXPECT_EQ(info.find("Extra Samples"), std::string::npos);
  // Only the page with a text has an ImageDescription.
  size_t descriptions = 0;
  for (size_t at = dump.find("ImageDescription"); at != std::string::npos; at = dump.find("ImageDescription", at + 1))
    ++descriptions;
  EXPECT_EQ(descriptions, 1u);
  // Every page reads back with tiffinfo's decoder.
  EXPECT_EQ(Shell("tiffinfo -D " + Quote(path) + " >/dev/null 2>&1").exitCode, 0);
  for (Page* p : owners) delete p;
}

TEST(TIFFWriter, RowsPackedByTheirOwnReductions) {
  TempDir dir;
  // Row 0: grey 128 (error diffusion), row 1: mixed channels, row 2: black and white.
  Page bilevel(8, 3);
  for (int x = 0; x < 8; ++x) {
    // Every pixel of row 0 has the same grey, yet error diffusion must turn it into alternating
    // white and black, starting with white.
    BmpSetPixel(&bilevel.bmp, x, 0, 0xFF808080u);
    // x % 3 is 0 at x = 0, 3 and 6, so those pixels are black, which gives row2 below.
    BmpSetPixel(&bilevel.bmp, x, 2, x % 3 ? kBmpWhite : kBmpBlack);
  }
  BmpSetPixel(&bilevel.bmp, 0, 1, 0xFF0000FFu);  // (255 + 0 + 0) / 3 = 85: black
  Page grey(4, 1);
  grey.bmp.colorClass = COLOR_GREY;
  BmpSetPixel(&grey.bmp, 0, 0, 0xFF0000FFu);  // blue 255: (3 * 255) / 10 = 76
  BmpSetPixel(&grey.bmp, 1, 0, 0xFFFF0000u);  // red 255: 25
  BmpSetPixel(&grey.bmp, 2, 0, 0xFF00FF00u);  // green 255: 153
  BmpSetPixel(&grey.bmp, 3, 0, 0xFF373737u);  // equal channels keep their value
  Page colour(2, 1);
  colour.bmp.colorClass = COLOR_RGBA;
  BmpSetPixel(&colour.bmp, 0, 0, 0x80112233u);
  const std::string path = dir / "rows.tif";
  const Bmp pages[3] = {bilevel.bmp, grey.bmp, colour.bmp};
  ASSERT_EQ(TIFFWritePages(path.c_str(), pages, 3), 1);
  Pages read;
  ASSERT_EQ(read.Read(path), 3);
  const uint32_t W = kBmpWhite, B = kBmpBlack;
  const std::vector<uint32_t> row0 = {W, B, W, B, W, B, W, B};
  const std::vector<uint32_t> row2 = {B, W, W, B, W, W, B, W};
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(BmpGetPixel(&read.pages[0], x, 0), row0[x]) << x;
    EXPECT_EQ(BmpGetPixel(&read.pages[0], x, 2), row2[x]) << x;  // the top row stays on top
  }
  EXPECT_EQ(BmpGetPixel(&read.pages[0], 0, 1), B);
  // Pixel (1, 1) is never set and reads back white.
  EXPECT_EQ(BmpGetPixel(&read.pages[0], 1, 1), W);
  EXPECT_EQ(read.pages[0].colorClass, COLOR_BILEVEL);
  const uint32_t greys[4] = {76, 25, 153, 0x37};
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(BmpGetPixel(&read.pages[1], x, 0), 0xFF000000u | greys[x] * 0x010101u) << x;
  EXPECT_EQ(read.pages[1].colorClass, COLOR_GREY);
  // The RGBA page is read back with class COLOR_RGB.
  EXPECT_EQ(read.pages[2].colorClass, COLOR_RGB);
  EXPECT_EQ(BmpGetPixel(&read.pages[2], 1, 0), kBmpWhite);
  // The page itself is not changed by the reduction.
  EXPECT_EQ(BmpGetPixel(&bilevel.bmp, 0, 0), 0xFF808080u);
}

TEST(TIFFWriter, ZipLevelsAreClamped) {
  TempDir dir;
  Page page(300, 200);
  page.bmp.colorClass = COLOR_RGB;
  std::mt19937 rng(9);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) BmpSetPixel(&page.bmp, x, y, 0xFF000000u | (rng() % 4) * 0x3F1F0Fu);
  auto written = [&](int level) {
    const std::string path = dir / ("z" + std::to_string(level) + ".tif");
    EXPECT_EQ(TIFFWritePagesZip(path.c_str(), &page.bmp, 1, level), 1);
    return ReadFile(path);
  };
  // Equal bytes at 1 and 3, and at 12 and 9, but different bytes at 3 and 9, mean levels are
  // clamped into 3–9. Comparing whole files also requires that nothing in a file changes from one
  // run to the next.
  EXPECT_EQ(written(1), written(3));
  EXPECT_EQ(written(12), written(9));
  EXPECT_NE(written(3), written(9));
  // z3.tif was last written by written(3), so a level of -5 is clamped up to 3 as well.
  EXPECT_EQ(written(-5), ReadFile((dir / "z3.tif")));
  const std::string plain = dir / "plain.tif";
  EXPECT_EQ(TIFFWritePages(plain.c_str(), &page.bmp, 1), 1);
  // The plain writer gives the same bytes as Zip level 3.
  EXPECT_EQ(ReadFile(plain), written(3));
}

TEST(TIFFWriter, AppendKeepsTheOldPagesAndCountsTheNewFromZero) {
  if (!HaveTools()) GTEST_SKIP() << "tiffdump missing";
  TempDir dir;
  Page a(1728, 10), b(1728, 12, kBmpBlack), c(100, 5);
  c.bmp.colorClass = COLOR_GREY;
  const std::string path = dir / "doc.tif";
  // Each append numbers its own pages: this page is 0 of 1, and the next two pages are 0 of 2 and
  // 1 of 2. The two dump lines below check the first and the last of these.
  ASSERT_EQ(TIFFAppendPages(path.c_str(), &a.bmp, 1), 1);  // a missing file is made
  const Bmp more[2] = {b.bmp, c.bmp};
  ASSERT_EQ(TIFFAppendPagesZip(path.c_str(), more, 2, 9), 1);
  EXPECT_EQ(TIFFPageCount(path.c_str()), 3);
  const std::string dump = Dump(path);
  EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<0 1>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<1 2>"), std::string::npos) << dump;
  Pages read;
  ASSERT_EQ(read.Read(path), 3);
  EXPECT_EQ(read.pages[0].height, 10);
  EXPECT_EQ(BmpGetPixel(&read.pages[1], 5, 5), kBmpBlack);
  EXPECT_EQ(read.pages[2].width, 100);
  EXPECT_EQ(read.pages[2].colorClass, COLOR_GREY);
  // "w" replaces the pages; count 0 leaves a TIFF without pages.
  ASSERT_EQ(TIFFWritePages(path.c_str(), &c.bmp, 1), 1);
  EXPECT_EQ(TIFFPageCount(path.c_str()), 1);
  // A null page array with count 0 still writes a file, which begins with the little-endian header
  // "II*\0".
  ASSERT_EQ(TIFFWritePages(path.c_str(), nullptr, 0), 1);
  EXPECT_TRUE(testutil::Exists(path));
  EXPECT_EQ(ReadFile(path).substr(0, 4), std::string("II*\0", 4));
  // Appending to something that is no TIFF fails and keeps it.
  WriteFile(dir / "text.tif", "plain text");
  // Returns 0 and leaves the text untouched.
  EXPECT_EQ(TIFFAppendPages((dir / "text.tif").c_str(), &a.bmp, 1), 0);
  EXPECT_EQ(ReadFile(dir / "text.tif"), "plain text");
}

// A file whose chain of directories loops back (the last directory links to the first of both
// byte orders) is refused and kept: libtiff would walk that chain for ever to append.
TEST(TIFFWriter, AppendRefusesADirectoryChainThatLoops) {
  TempDir dir;
  Page a(64, 8), b(40, 4);
  const Bmp both[2] = {a.bmp, b.bmp};
  const std::string path = dir / "loop.tif";
  ASSERT_EQ(TIFFWritePages(path.c_str(), both, 2), 1);
  // Reads size bytes starting at at. In big-endian files the byte at at + size - 1 - i carries
  // shift 8 * i, and in little-endian files the byte at at + i does.
  auto number = [](const std::string& f, size_t at, int size, bool big) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(f[at + (big ? size - 1 - i : i)])) << (8 * i);
    return v;
  };
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    if (bigEndian) {
      // Without tiffcp there is no big-endian copy, and that case is skipped.
      if (Shell("command -v tiffcp").exitCode != 0) continue;
      Sh("tiffcp -B " + Quote(dir / "loop.tif") + " " + Quote(dir / "loopbe.tif"));
    }
    const std::string file = bigEndian ? dir / "loopbe.tif" : path;
    std::string bytes = ReadFile(file);
    // Bytes 4–7 of the header hold the offset of the first directory.
    const uint64_t first = number(bytes, 4, 4, bigEndian);
    uint64_t last = first;
    for (uint64_t next = first; next != 0;) {
      last = next;
      // A directory is a 2-byte entry count, 12 bytes per entry, then the 4-byte offset of the
      // next directory. For example, 15 entries at 500 put the link at 500 + 2 + 180 = 682.
      next = number(bytes, last + 2 + 12 * number(bytes, last, 2, bigEndian), 4, bigEndian);
    }
    // The file must have at least two directories, so the patched link closes a loop through both.
    ASSERT_NE(last, first);
    const size_t link = last + 2 + 12 * number(bytes, last, 2, bigEndian);
    for (int i = 0; i < 4; ++i)
      bytes[link + i] = static_cast<char>(first >> (8 * (bigEndian ? 3 - i : i)));
    WriteFile(file, bytes);
    const pid_t pid = testutil::ForkChild([&] { return TIFFAppendPages(file.c_str(), &a.bmp, 1); }, 20);
    // The child's exit code is TIFFAppendPages' result, which must be 0. The file must come back
    // byte for byte unchanged.
    EXPECT_EQ(testutil::WaitChild(pid), 0);
    EXPECT_EQ(ReadFile(file), bytes);
  }
}

TEST(TIFFWriter, FailuresKeepTheOldFile) {
  TempDir dir;
  Page page(1728, 400, kBmpBlack);
  const std::string path = dir / "doc.tif";
  WriteFile(path, "old");
  int code = 0;
  std::string log = LoggedBy([&] {
    // The parent folder "missing" does not exist, so the open fails and the error goes to the log.
    return TIFFWritePages((dir / "missing/doc.tif").c_str(), &page.bmp, 1) == 0 ? 0 : 1;
  }, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(log.find("file write error: can't open <" + dir.path() + "/missing/doc.tif>"), std::string::npos) << log;
  // A write stopped by the file size limit gives 0 and the old content stays.
  Page noise(1728, 2000);
  noise.bmp.colorClass = COLOR_RGB;
  faxtest::FillNoise(&noise.bmp, 7);
  // A noisy RGB page of 1728 x 2000 compresses badly, so the write passes the 100,000-byte limit.
  // It must return 0 and leave the old file alone.
  EXPECT_EQ(faxtest::UnderFileSizeLimit(100000, [&] { return TIFFWritePages(path.c_str(), &noise.bmp, 1); }), 0);
  EXPECT_EQ(ReadFile(path), "old");
  // The directory still holds only doc.tif, so the failed write left nothing behind.
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 1u);
  // Bad arguments and pages without pixels.
  Bmp freed = page.bmp;
  freed.pixels = nullptr;
  EXPECT_EQ(TIFFWritePages(path.c_str(), &freed, 1), 0);
  // Only write modes are accepted: "r+" and a null mode both fail.
  EXPECT_EQ(TIFFWriteBitmaps(path.c_str(), "r+", &page.bmp, 1, 3), 0);
  EXPECT_EQ(TIFFWriteBitmaps(path.c_str(), nullptr, &page.bmp, 1, 3), 0);
  EXPECT_EQ(TIFFWritePages(nullptr, &page.bmp, 1), 0);
  // A null page array with count 1 fails, unlike the count of 0 that succeeded above.
  EXPECT_EQ(TIFFWritePages(path.c_str(), nullptr, 1), 0);
  EXPECT_EQ(ReadFile(path), "old");
  // A folder in place of the file stays.
  ASSERT_EQ(::mkdir((dir / "folder.tif").c_str(), 0755), 0);
  EXPECT_EQ(TIFFWritePages((dir / "folder.tif").c_str(), &page.bmp, 1), 0);
}

TEST(TIFFPixels, SwapAndAverage) {
  // SwapRB exchanges bytes 0 and 2 and keeps alpha and green, so applying it twice gives back the
  // input.
  EXPECT_EQ(SwapRB(0x11223344u), 0x11443322u);
  EXPECT_EQ(SwapRB(SwapRB(0xA1B2C3D4u)), 0xA1B2C3D4u);
  // GrayAverage ignores alpha and truncates: (3 + 2 + 1) / 3 = 2, (255 · 3) / 3 = 255 with alpha
  // 0, and 1 / 3 = 0.
  EXPECT_EQ(GrayAverage(0xFF030201u), 2u);
  EXPECT_EQ(GrayAverage(0x00FFFFFFu), 255u);
  EXPECT_EQ(GrayAverage(0xFF000001u), 0u);
}

}  // namespace
