// The Modified Huffman line codec against libtiff's CCITT RLE codec (FillOrder 2, one-row images),
// byte for byte in both directions, and the codec's own edge cases.
#include "fax/mh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "testutil.h"

using testutil::ReadFile;
using testutil::TempDir;

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;
constexpr int kW = MH_LINE_PIXELS;

using Row = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

Row RowOfRuns(const std::vector<int>& runs) {  // alternating from white
  Row row;
  int colour = 0;
  for (int r : runs) {
    row.insert(row.end(), r, colour ? kBlack : kWhite);
    colour ^= 1;
  }
  row.resize(kW, kWhite);
  return row;
}

Bytes Encode(const Row& row) {
  Bytes out(1728);
  const int n = MHEncodeLine(row.data(), static_cast<int>(row.size()), out.data(), 1728);
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : n);
  return out;
}

Row Decode(const Bytes& line, int width = kW) {
  Bmp page;
  EXPECT_EQ(BmpInit(&page, width, 1, kWhite), 1);
  EXPECT_EQ(MHDecodeLine(&page, 0, line.data(), static_cast<int>(line.size()), 0), 1);
  Row row(BmpRow(&page, 0), BmpRow(&page, 0) + width);
  BmpFree(&page);
  return row;
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

void SetRleTags(TIFF* t) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// libtiff's coding of each row: one single-row image per row, the raw strip read back.
std::vector<Bytes> LibtiffEncode(const std::vector<Row>& rows, const std::string& path) {
  {
    TiffPtr t(TIFFOpen(path.c_str(), "w"));
    EXPECT_TRUE(t);
    for (const Row& row : rows) {
      SetRleTags(t.get());
      uint8_t packed[kW / 8] = {};
      for (int x = 0; x < kW; ++x)
        if ((row[x] & 0xFFFFFF) == 0) packed[x / 8] |= 0x80 >> (x % 8);  // 1 is black
      EXPECT_EQ(TIFFWriteScanline(t.get(), packed, 0, 0), 1);
      EXPECT_EQ(TIFFWriteDirectory(t.get()), 1);
    }
  }
  std::vector<Bytes> out;
  TiffPtr t(TIFFOpen(path.c_str(), "r"));
  EXPECT_TRUE(t);
  do {
    uint64_t* sizes = nullptr;
    EXPECT_EQ(TIFFGetField(t.get(), TIFFTAG_STRIPBYTECOUNTS, &sizes), 1);
    Bytes raw(sizes[0]);
    EXPECT_EQ(TIFFReadRawStrip(t.get(), 0, raw.data(), raw.size()), static_cast<tmsize_t>(raw.size()));
    out.push_back(raw);
  } while (TIFFReadDirectory(t.get()));
  EXPECT_EQ(out.size(), rows.size());
  return out;
}

// libtiff's decoding of each coded line: the bytes as the raw strip of a single-row image.
std::vector<Row> LibtiffDecode(const std::vector<Bytes>& lines, const std::string& path) {
  {
    TiffPtr t(TIFFOpen(path.c_str(), "w"));
    EXPECT_TRUE(t);
    for (const Bytes& line : lines) {
      SetRleTags(t.get());
      EXPECT_EQ(TIFFWriteRawStrip(t.get(), 0, const_cast<uint8_t*>(line.data()), line.size()),
                static_cast<tmsize_t>(line.size()));
      EXPECT_EQ(TIFFWriteDirectory(t.get()), 1);
    }
  }
  std::vector<Row> out;
  TiffPtr t(TIFFOpen(path.c_str(), "r"));
  EXPECT_TRUE(t);
  do {
    uint8_t packed[kW / 8] = {};
    EXPECT_EQ(TIFFReadScanline(t.get(), packed, 0, 0), 1) << "line " << out.size();
    Row row(kW, kWhite);
    for (int x = 0; x < kW; ++x)
      if (packed[x / 8] & (0x80 >> (x % 8))) row[x] = kBlack;
    out.push_back(row);
  } while (TIFFReadDirectory(t.get()));
  EXPECT_EQ(out.size(), lines.size());
  return out;
}

bool SameInk(const Row& a, const Row& b) {
  for (int x = 0; x < kW; ++x)
    if (((a[x] & 0xFFFFFF) == 0) != ((b[x] & 0xFFFFFF) == 0)) return false;
  return true;
}

// Every run length 0 to 1728 of both colours in lines with black pixels, and random lines.
std::vector<Row> TableLines() {
  std::vector<Row> rows;
  for (int r = 0; r < kW; ++r) rows.push_back(RowOfRuns({r, kW - r}));      // white r, then black
  for (int r = 1; r <= kW; ++r) rows.push_back(RowOfRuns({0, r}));          // black r at the start
  for (int r = 1; r < kW - 1; r += 7) rows.push_back(RowOfRuns({1, r, 1}));  // black r inside
  std::mt19937 rng(8);
  for (int i = 0; i < 300; ++i) {
    std::vector<int> runs;
    const int scale = 1 << (i % 11);
    for (int total = 0; total < kW;) {
      const int r = static_cast<int>(rng() % scale) + (runs.empty() ? 0 : 1);
      runs.push_back(r);
      total += r;
    }
    rows.push_back(RowOfRuns(runs));
  }
  return rows;
}

TEST(MHCodec, EncodesAsLibtiffDoesByteForByte) {
  TempDir dir;
  const auto rows = TableLines();
  const auto theirs = LibtiffEncode(rows, dir / "rle.tif");
  ASSERT_EQ(theirs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Bytes ours = Encode(rows[i]);
    ASSERT_EQ(ours, theirs[i]) << "line " << i;
    EXPECT_TRUE(SameInk(Decode(theirs[i]), rows[i])) << "line " << i;
  }
}

TEST(MHCodec, LibtiffDecodesOurLines) {
  TempDir dir;
  // libtiff's decoder holds at most one run per pixel of the row: a line that alternates pixel by
  // pixel from black (1729 runs with the white 0 in front) is beyond it and is left out here.
  std::vector<Row> rows;
  for (const Row& row : TableLines()) {
    int runs = 1 + ((row[0] & 0xFFFFFF) == 0);
    for (int x = 1; x < kW; ++x) runs += ((row[x] ^ row[x - 1]) & 0xFFFFFF) != 0;
    if (runs <= kW) rows.push_back(row);
  }
  std::vector<Bytes> ours;
  for (const Row& row : rows) ours.push_back(Encode(row));
  const auto decoded = LibtiffDecode(ours, dir / "ours.tif");
  ASSERT_EQ(decoded.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(SameInk(decoded[i], rows[i])) << "line " << i;
}

TEST(MHCodec, AllWhiteLineIsNoBytesWhereLibtiffCodesARun) {
  TempDir dir;
  const Row white(kW, kWhite);
  const auto theirs = LibtiffEncode({white}, dir / "white.tif");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_FALSE(theirs[0].empty());  // libtiff: white make-up 1728, terminating 0
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  for (int count : {0, 1, 100, 1728, 2000}) {
    const Row row(std::max(count, 1), kWhite);
    EXPECT_EQ(MHEncodeLine(row.data(), count, out, 16), 0) << count;
  }
  EXPECT_EQ(MHEncodeLine(nullptr, 1728, nullptr, 0), 0);
  EXPECT_TRUE(SameInk(Decode(theirs[0]), white));
}

TEST(MHCodec, KnownLines) {
  EXPECT_EQ(Encode(Row(kW, kBlack)), (Bytes{0xAC, 0xC0, 0x14, 0x76}));
  Row first(kW, kWhite);
  first[0] = kBlack;
  EXPECT_EQ(Encode(first), (Bytes{0xAC, 0x32, 0x58, 0x00}));
  // 100 pixels: 100 black and 1628 white; 2000 pixels: only the first 1728 count.
  EXPECT_EQ(Encode(Row(100, kBlack)), Encode(RowOfRuns({0, 100})));
  Row wide(2000, kBlack);
  EXPECT_EQ(Encode(wide), Encode(Row(kW, kBlack)));
  // Black is blue, green and red 0 whatever the alpha; (1, 1, 1) is white.
  EXPECT_EQ(Encode(Row(kW, 0x00000000u)), Encode(Row(kW, kBlack)));
  EXPECT_EQ(Encode(Row(kW, 0x7F000000u)), Encode(Row(kW, kBlack)));
  EXPECT_TRUE(Encode(Row(kW, 0xFF010101u)).empty());
}

TEST(MHCodec, LongestLineFitsExactlyAndNeverOverruns) {
  Row alt(kW);
  for (int x = 0; x < kW; ++x) alt[x] = x % 2 ? kWhite : kBlack;
  std::vector<uint8_t> buf(1728 + 8, 0xEE);
  ASSERT_EQ(MHEncodeLine(alt.data(), kW, buf.data(), 1728), 973);
  const Bytes full(buf.begin(), buf.begin() + 973);
  for (int len : {973, 972, 500, 1}) {
    std::vector<uint8_t> small(len + 8, 0xEE);
    EXPECT_EQ(MHEncodeLine(alt.data(), kW, small.data(), len), len == 973 ? 973 : -1) << len;
    for (int i = len; i < len + 8; ++i) ASSERT_EQ(small[i], 0xEE) << len;  // nothing beyond
    if (len == 973) {
      EXPECT_EQ(Bytes(small.begin(), small.begin() + 973), full);
    }
  }
  EXPECT_EQ(MHEncodeLine(alt.data(), kW, nullptr, 0), -1);
  EXPECT_TRUE(SameInk(Decode(full), alt));
}

// The encoder clears the outLength bytes of its buffer first: behind the line, and for an
// all-white line everywhere, the buffer holds zeros, never an earlier line's bytes; beyond
// outLength nothing is touched.
TEST(MHCodec, EncoderClearsItsBufferFirst) {
  Row alt(kW);
  for (int x = 0; x < kW; ++x) alt[x] = x % 2 ? kWhite : kBlack;
  struct Case {
    const char* name;
    Row row;
    int used;
  } cases[] = {{"all black", Row(kW, kBlack), 4}, {"all white", Row(kW, kWhite), 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(1728 + 8, 0xEE);
    ASSERT_EQ(MHEncodeLine(alt.data(), kW, buf.data(), 1728), 973);  // an earlier, longer line
    ASSERT_EQ(MHEncodeLine(c.row.data(), kW, buf.data(), 1728), c.used) << c.name;
    EXPECT_EQ(std::count(buf.begin() + c.used, buf.begin() + 1728, 0), 1728 - c.used) << c.name;
    EXPECT_EQ(std::count(buf.begin() + 1728, buf.end(), 0xEE), 8) << c.name;
  }
}

TEST(MHCodec, RoundTripKeepsBytesAndInk) {
  for (const Row& row : TableLines()) {
    const Bytes once = Encode(row);
    const Row decoded = Decode(once);
    ASSERT_TRUE(SameInk(decoded, row));
    ASSERT_EQ(Encode(decoded), once);
  }
}

TEST(MHCodec, DoubledLinesAndRowsOutsideThePage) {
  const Bytes line = Encode(RowOfRuns({10, 20}));
  Bmp page;
  ASSERT_EQ(BmpInit(&page, kW, 10, kWhite), 1);
  MHDecodeLine(&page, 2, line.data(), static_cast<int>(line.size()), 1);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < kW; ++x)
      ASSERT_EQ(BmpRow(&page, y)[x], (y == 4 || y == 5) && x >= 10 && x < 30 ? kBlack : kWhite)
          << y << "," << x;
  Bmp copy;
  ASSERT_EQ(BmpInit(&copy, kW, 10, kWhite), 1);
  std::memcpy(copy.pixels, page.pixels, sizeof(uint32_t) * kW * 10);
  for (int outside : {5, -1, INT32_MAX, INT32_MIN})  // doubled: rows 10 and 11 are beyond a page of 10
    EXPECT_EQ(MHDecodeLine(&page, outside, line.data(), static_cast<int>(line.size()), 1), 1);
  for (int outside : {10, -1, INT32_MAX, INT32_MIN})
    EXPECT_EQ(MHDecodeLine(&page, outside, line.data(), static_cast<int>(line.size()), 0), 1);
  EXPECT_EQ(std::memcmp(copy.pixels, page.pixels, sizeof(uint32_t) * kW * 10), 0);
  EXPECT_EQ(MHDecodeLine(nullptr, 0, line.data(), static_cast<int>(line.size()), 0), 1);
  BmpFree(&copy);
  BmpFree(&page);
}

TEST(MHCodec, RunsPastTheWidthAreCut) {
  // A narrow page takes the start of a 1728-pixel line; the rest is not painted.
  const Bytes line = Encode(RowOfRuns({5, 1000}));
  const Row narrow = Decode(line, 20);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(narrow[x], x >= 5 ? kBlack : kWhite);
}

TEST(MHCodec, UnknownBitsAreReportedAndEndTheLine) {
  TempDir dir;
  const std::string report = dir / "report.txt";
  std::FILE* f = std::fopen(report.c_str(), "w");
  ASSERT_TRUE(f);
  MHSetReportStream(f);
  // White 0, black 5, then 16 zero bits where a white run is due.
  uint8_t bytes[8] = {};
  int bit = MHPutRun(bytes, 0, 0, 0);
  bit = MHPutRun(bytes, bit, 1, 5);
  ASSERT_EQ(bit, 12);
  bytes[5] = 0xFF;  // black ink that must not be reached
  const Row row = [&] {
    Bmp page;
    BmpInit(&page, kW, 1, kWhite);
    MHDecodeLine(&page, 0, bytes, 8, 0);
    Row r(BmpRow(&page, 0), BmpRow(&page, 0) + kW);
    BmpFree(&page);
    return r;
  }();
  // Fewer than 13 bits left without a code: the bytes are used up, nothing is reported.
  const uint8_t tail[2] = {0xAC, 0x00};
  Decode(Bytes(tail, tail + 2));
  MHSetReportStream(nullptr);
  std::fclose(f);
  EXPECT_EQ(ReadFile(report), "0000000000000, pixel=0, unknown code, break\n");
  for (int x = 0; x < kW; ++x) ASSERT_EQ(row[x], x < 5 ? kBlack : kWhite) << x;
}

TEST(MHCodec, EndOfLineEndsTheLine) {
  uint8_t bytes[8] = {};
  int bit = MHPutRun(bytes, 0, 0, 3);
  // EOL: eleven 0s then 1
  bytes[(bit + 11) / 8] |= static_cast<uint8_t>(1 << ((bit + 11) % 8));
  bit += 12;
  MHPutRun(bytes, bit, 1, 7);  // black ink behind the EOL is not drawn
  const Row row = Decode(Bytes(bytes, bytes + 8));
  for (int x = 0; x < kW; ++x) ASSERT_EQ(row[x], kWhite) << x;
}

TEST(MHCodec, TableLookupAndBits) {
  MHInitTables();
  EXPECT_EQ(MHLookup(0xAC, 0, 8), 0);       // white 0 is 00110101
  EXPECT_EQ(MHLookup(0xAC, 0, 7), -1);      // same value, other length
  EXPECT_EQ(MHLookup(0x3, 1, 2), 2);        // black 2 is 11
  EXPECT_EQ(MHLookup(1 << 11, 0, 12), MH_RUN_EOL);
  EXPECT_EQ(MHLookup(1 << 11, 1, 12), MH_RUN_EOL);
  EXPECT_EQ(MHLookup(0x09, 0, 5), 128);     // white make-up 128 is 10010
  for (auto [code, colour, length] : {std::tuple{-1, 0, 8}, {8192, 0, 8}, {0xAC, 2, 8}, {0xAC, -1, 8},
                                      {0xAC, 0, 0}, {0, 0, 13}})
    EXPECT_EQ(MHLookup(code, colour, length), -1) << code << "," << colour << "," << length;
  const uint8_t bytes[2] = {0x01, 0x80};
  EXPECT_EQ(MHGetBit(bytes, 0), 1);
  EXPECT_EQ(MHGetBit(bytes, 1), 0);
  EXPECT_EQ(MHGetBit(bytes, 15), 1);
  EXPECT_EQ(MHGetBit(bytes, 8), 0);
}

TEST(MHCodec, PutRunClampsAndChains) {
  uint8_t a[8] = {}, b[8] = {};
  // A run of 64 is make-up 64 and terminating 0; runs are clamped to the line.
  EXPECT_EQ(MHPutRun(a, 0, 0, 64), 5 + 8);
  std::memset(a, 0, 8);
  EXPECT_EQ(MHPutRun(a, 0, 1, 5000), MHPutRun(b, 0, 1, 1728));
  EXPECT_EQ(std::memcmp(a, b, 8), 0);
  std::memset(a, 0, 8);
  EXPECT_EQ(MHPutRun(a, 0, 0, -3), 8);  // white 0
  EXPECT_EQ(a[0], 0xAC);
  EXPECT_EQ(MHPutRun(a, -1, 0, 3), -1);
  EXPECT_EQ(MHPutRun(nullptr, 4, 0, 3), 4);
}

}  // namespace
