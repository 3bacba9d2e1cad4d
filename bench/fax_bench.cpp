// Benchmark driver of the fax codecs (bench/fax_bench.sh runs it).
//   fax_bench mh FAX.tif [ROUNDS]   Modified Huffman coding of every row of every page, ours against
//                                   libtiff's CCITT RLE codec (FillOrder 2) in the same process:
//                                   median times of encoding and decoding and their ratios, after
//                                   checking that both give the same bytes and the same pixels.
//   fax_bench tiff FAX.tif OUT.tif  TIFFReadAll, then TIFFWritePages; prints the milliseconds of
//                                   each step (the whole process is timed outside).
//   fax_bench pdf FAX.tif OUT.pdf   TIFFReadAll, then PDFWrite; the same.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

#include "fax/bmp.h"
#include "fax/mh.h"
#include "fax/pdf.h"
#include "fax/tiff.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PageSet {
  Bmp* pages = nullptr;
  int count = 0;
  ~PageSet() {
    for (int i = 0; i < count; ++i) BmpFree(&pages[i]);
    std::free(pages);
  }
};

int Load(const char* path, PageSet* set) {
  set->count = TIFFReadAll(&set->pages, path);
  if (set->count <= 0) {
    std::fprintf(stderr, "cannot read %s (%d)\n", path, set->count);
    return 0;
  }
  for (int i = 0; i < set->count; ++i)
    if (set->pages[i].width != MH_LINE_PIXELS) {
      std::fprintf(stderr, "page %d is %d pixels wide, not 1728\n", i + 1, set->pages[i].width);
      return 0;
    }
  return 1;
}

void SetRleTags(TIFF* t, int height) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, MH_LINE_PIXELS);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
}

int RunMh(const char* path, int rounds) {
  PageSet set;
  if (!Load(path, &set)) return 1;
  const int n = set.count;
  constexpr int kRowBytes = MH_LINE_PIXELS / 8;
  // The pages as libtiff takes them: 1 bit per pixel, 1 for black.
  std::vector<std::vector<uint8_t>> packed(n);
  size_t rows = 0;
  for (int i = 0; i < n; ++i) {
    const Bmp& p = set.pages[i];
    packed[i].assign(static_cast<size_t>(kRowBytes) * p.height, 0);
    for (int y = 0; y < p.height; ++y) {
      const uint32_t* row = BmpRow(&p, y);
      for (int x = 0; x < MH_LINE_PIXELS; ++x)
        if ((row[x] & 0xFFFFFF) == 0) packed[i][y * kRowBytes + x / 8] |= 0x80 >> (x % 8);
    }
    rows += p.height;
  }
  // libtiff's strips go to a file: on tmpfs when there is one, so the disk stays out of it.
  const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string name = std::string(folder) + "/fax-bench-XXXXXX";
  char* scratch = name.data();
  const int fd = mkstemp(scratch);
  if (fd < 0) return 1;
  close(fd);

  // Ours: every row into one line buffer each, kept for the decoding.
  std::vector<std::vector<std::vector<uint8_t>>> lines(n);
  std::vector<double> oursEnc, oursDec, tiffEnc, tiffDec;
  uint8_t buffer[MH_LINE_PIXELS];
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      lines[i].resize(set.pages[i].height);
      for (int y = 0; y < set.pages[i].height; ++y) {
        const int len = MHEncodeLine(BmpRow(&set.pages[i], y), MH_LINE_PIXELS, buffer, sizeof buffer);
        lines[i][y].assign(buffer, buffer + len);
      }
    }
    auto t1 = Clock::now();
    oursEnc.push_back(Ms(t0, t1));
  }
  // libtiff: each page one strip, coded into a file on tmpfs.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    TIFF* t = TIFFOpen(scratch, "w");
    for (int i = 0; i < n; ++i) {
      SetRleTags(t, set.pages[i].height);
      if (TIFFWriteEncodedStrip(t, 0, packed[i].data(), static_cast<tmsize_t>(packed[i].size())) < 0) return 1;
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    auto t1 = Clock::now();
    tiffEnc.push_back(Ms(t0, t1));
  }
  // Same bytes: libtiff's strip is our lines one after the other, an all-white row coded as a
  // white run of 1728 where ours has no bytes.
  uint8_t white[8] = {};
  const int whiteBits = MHPutRun(white, 0, 0, MH_LINE_PIXELS);
  const std::vector<uint8_t> whiteLine(white, white + (whiteBits + 7) / 8);
  TIFF* t = TIFFOpen(scratch, "r");
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> expect;
    for (const auto& line : lines[i]) {
      const auto& l = line.empty() ? whiteLine : line;
      expect.insert(expect.end(), l.begin(), l.end());
    }
    std::vector<uint8_t> raw(TIFFRawStripSize(t, 0));
    TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    if (raw != expect) {
      std::fprintf(stderr, "page %d: our lines differ from libtiff's\n", i + 1);
      return 1;
    }
    if (i + 1 < n) TIFFReadDirectory(t);
  }
  TIFFClose(t);

  std::vector<uint8_t> decoded;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    t = TIFFOpen(scratch, "r");
    for (int i = 0; i < n; ++i) {
      decoded.resize(packed[i].size());
      if (TIFFReadEncodedStrip(t, 0, decoded.data(), static_cast<tmsize_t>(decoded.size())) < 0) return 1;
      if (i + 1 < n) TIFFReadDirectory(t);
    }
    TIFFClose(t);
    auto t1 = Clock::now();
    tiffDec.push_back(Ms(t0, t1));
    if (decoded != packed[n - 1]) {
      std::fprintf(stderr, "libtiff's decoding differs\n");
      return 1;
    }
  }
  // Ours decodes into white pages, as the SFF reader does.
  PageSet out;
  out.pages = static_cast<Bmp*>(std::calloc(n, sizeof(Bmp)));
  for (int i = 0; i < n; ++i) BmpInit(&out.pages[i], MH_LINE_PIXELS, set.pages[i].height, kBmpWhite);
  out.count = n;
  std::vector<double> oursFill;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) BmpFill(&out.pages[i], kBmpWhite);
    auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) {
      for (size_t y = 0; y < lines[i].size(); ++y)
        MHDecodeLine(&out.pages[i], static_cast<int>(y), lines[i][y].data(),
                     static_cast<int>(lines[i][y].size()), 0);
    }
    auto t2 = Clock::now();
    oursFill.push_back(Ms(t0, t1));
    oursDec.push_back(Ms(t1, t2));
  }
  for (int i = 0; i < n; ++i)
    if (std::memcmp(out.pages[i].pixels, set.pages[i].pixels,
                    sizeof(uint32_t) * MH_LINE_PIXELS * set.pages[i].height) != 0) {
      std::fprintf(stderr, "page %d decodes to other pixels\n", i + 1);
      return 1;
    }
  unlink(scratch);
  const double oe = Median(oursEnc), te = Median(tiffEnc), od = Median(oursDec), td = Median(tiffDec);
  std::printf("MH over %d pages, %zu rows (median of %d rounds)\n", n, rows, rounds);
  std::printf("%-8s %12s %12s %8s\n", "", "ours", "libtiff", "ratio");
  std::printf("%-8s %10.2fms %10.2fms %8.2f\n", "encode", oe, te, oe / te);
  const double of = Median(oursFill);
  std::printf("%-8s %10.2fms %10.2fms %8.2f   (the lines into white pages)\n", "decode", od, td, od / td);
  std::printf("%-8s %10.2fms %10.2fms %8.2f   (with the pages' white fill, %.2f ms)\n", "decode+", od + of,
              td, (od + of) / td, of);
  return 0;
}

// Prints the two steps' times: reading the pages, and writing them.
int RunWrite(const char* kind, const char* in, const char* out) {
  PageSet set;
  const auto t0 = Clock::now();
  if (!Load(in, &set)) return 1;
  const auto t1 = Clock::now();
  const int ok = std::strcmp(kind, "tiff") == 0 ? TIFFWritePages(out, set.pages, set.count)
                                                : PDFWrite(out, set.pages, set.count);
  const auto t2 = Clock::now();
  std::printf("%.1f %.1f\n", Ms(t0, t1), Ms(t1, t2));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "mh") == 0) return RunMh(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  if (argc == 4 && (std::strcmp(argv[1], "tiff") == 0 || std::strcmp(argv[1], "pdf") == 0))
    return RunWrite(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: fax_bench mh FAX.tif [ROUNDS] | tiff FAX.tif OUT.tif | pdf FAX.tif OUT.pdf\n");
  return 2;
}
