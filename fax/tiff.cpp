// TIFF reading into page arrays through libtiff's RGBA interface and writing of page arrays (Group
// 4 or Deflate), with libtiff's messages routed into the log while reading.
#include "fax/tiff.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include <tiffio.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/files.h"
#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"

namespace {

constexpr int kAllPages = 0x0FFFFFFF;
constexpr int kFitWidth = 1728;
constexpr int kFitHeight = 2338;
constexpr int kZipLevelMin = 3;
constexpr int kZipLevelMax = 9;

// The codec choice per bits per pixel of the stored colour class, and the tags that go with it.
struct PageFormat {
  int bits;
  uint16_t bitsPerSample;
  uint16_t samplesPerPixel;
  uint16_t compression;
  uint16_t photometric;
};
constexpr PageFormat kFormats[] = {
    {1, 1, 1, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE},
    {8, 8, 1, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK},
    {24, 8, 3, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB},
    {32, 8, 4, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB},
};

const PageFormat& FormatOf(int colorClass) {
  const int bits = BmpBitsPerPixel(colorClass);
  for (const PageFormat& f : kFormats)
    if (f.bits == bits) return f;
  return kFormats[0];
}

// Puts libtiff's two process-wide handlers back as they were when the scope ends.
class HandlerScope {
 public:
  HandlerScope(TIFFErrorHandler error, TIFFErrorHandler warning)
      : error_(TIFFSetErrorHandler(error)), warning_(TIFFSetWarningHandler(warning)) {}
  ~HandlerScope() {
    TIFFSetErrorHandler(error_);
    TIFFSetWarningHandler(warning_);
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  TIFFErrorHandler error_;
  TIFFErrorHandler warning_;
};

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct RgbaImage {
  TIFFRGBAImage img{};
  bool begun = false;
  ~RgbaImage() {
    if (begun) TIFFRGBAImageEnd(&img);
  }
};

// The page array being read: released as a whole unless handed to the caller.
struct PageArray {
  Bmp* pages = nullptr;
  int count = 0;
  ~PageArray() {
    for (int i = 0; i < count; ++i) BmpFree(&pages[i]);
    std::free(pages);
  }
  Bmp* Release() {
    Bmp* p = pages;
    pages = nullptr;
    count = 0;
    return p;
  }
};

inline uint32_t SwapRedBlue(uint32_t pixel) {
  return (pixel & 0xFF00FF00u) | ((pixel & 0xFFu) << 16) | ((pixel >> 16) & 0xFFu);
}

int ClassOfBits(int bitsPerPixel) {
  if (bitsPerPixel == 8) return COLOR_GREY;
  if (bitsPerPixel >= 24) return COLOR_RGB;
  return COLOR_BILEVEL;
}

// Pixels of the eight bits of a byte, most significant bit first: a set bit white, a clear one
// black, as libtiff's RGBA interface gives them for a black-is-zero page.
struct alignas(16) BitPixels {
  uint32_t pixel[256][8];
};
constexpr BitPixels BuildBitPixels() {
  BitPixels t{};
  for (int b = 0; b < 256; ++b)
    for (int i = 0; i < 8; ++i) t.pixel[b][i] = (b & (0x80 >> i)) ? kBmpWhite : kBmpBlack;
  return t;
}
constexpr BitPixels kBitPixels = BuildBitPixels();

// A page that libtiff's RGBA interface would turn into pure black and white pixels, one bit a
// pixel: one sample of one bit, black-is-zero or white-is-zero, in compressed strips, rows from
// the top. Such a page is decoded here directly, strip by strip exactly as that interface reads
// it. Uncompressed strips stay with that interface: for them TIFFReadEncodedStrip reads the rows
// straight from the file, past a StripByteCounts too small for them, where the interface's
// decoder refuses the strip.
bool IsPlainBilevel(TIFF* tif, const TIFFRGBAImage& img) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  return compression != COMPRESSION_NONE && img.bitspersample == 1 && img.samplesperpixel == 1 && img.alpha == 0 &&
         (img.photometric == PHOTOMETRIC_MINISWHITE || img.photometric == PHOTOMETRIC_MINISBLACK) &&
         img.orientation == ORIENTATION_TOPLEFT && img.isContig && !TIFFIsTiled(tif) &&
         img.row_offset == 0 && img.col_offset == 0 &&
         TIFFScanlineSize(tif) >= static_cast<tmsize_t>((img.width + 7) / 8);
}

// Decodes each strip (the same calls and sizes as the RGBA interface's strip reader) and expands
// its bits into the page's rows: what that interface gives after the red and blue exchange.
// false when a strip fails to decode.
bool DecodeBilevel(TIFF* tif, Bmp* page, bool whiteIsZero) {
  const uint32_t height = static_cast<uint32_t>(page->height);
  const size_t width = static_cast<size_t>(page->width);
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  const tmsize_t scanline = TIFFScanlineSize(tif);
  std::vector<uint8_t> strip;
  try {
    strip.resize(static_cast<size_t>(scanline) * rowsPerStrip);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const uint8_t invert = whiteIsZero ? 0xFF : 0x00;
  const size_t fullBytes = width / 8;
  const size_t restBits = width % 8;
  for (uint32_t row = 0; row < height; row += rowsPerStrip) {
    const uint32_t rows = std::min(rowsPerStrip, height - row);
    if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, 0), strip.data(),
                             static_cast<tmsize_t>(rows) * scanline) == static_cast<tmsize_t>(-1))
      return false;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* in = strip.data() + static_cast<size_t>(r) * scanline;
      uint32_t* out = BmpRow(page, static_cast<int>(row + r));
      size_t i = 0;
#if defined(__SSE2__)
      // Streamed past the cache: the page is read again only after the whole file.
      if ((reinterpret_cast<uintptr_t>(out) & 15) == 0)
        for (; i < fullBytes; ++i, out += 8) {
          const __m128i* from = reinterpret_cast<const __m128i*>(kBitPixels.pixel[in[i] ^ invert]);
          _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_load_si128(from));
          _mm_stream_si128(reinterpret_cast<__m128i*>(out) + 1, _mm_load_si128(from + 1));
        }
#endif
      for (; i < fullBytes; ++i, out += 8)
        std::memcpy(out, kBitPixels.pixel[in[i] ^ invert], sizeof kBitPixels.pixel[0]);
      if (restBits) std::memcpy(out, kBitPixels.pixel[in[fullBytes] ^ invert], restBits * 4);
    }
  }
#if defined(__SSE2__)
  _mm_sfence();
#endif
  return true;
}

int DecodePage(TIFF* tif, const char* path, PageArray* array) {
  RgbaImage rgba;
  char message[1024] = "";
  if (!TIFFRGBAImageBegin(&rgba.img, tif, 1, message)) {
    TIFFError(path, "%s", message);
    return TIFF_READ_NO_START;
  }
  rgba.begun = true;
  const uint32_t width = rgba.img.width;
  const uint32_t height = rgba.img.height;
  if (width < 1 || height < 1 || width > static_cast<uint32_t>(kBmpMaxSide) ||
      height > static_cast<uint32_t>(kBmpMaxSide)) {
    TIFFError(path, "page of %u x %u pixels: a side is 0 or larger than %d", width, height,
              kBmpMaxSide);
    return TIFF_READ_NO_START;
  }
  Bmp* grown = static_cast<Bmp*>(std::realloc(array->pages, sizeof(Bmp) * (array->count + 1)));
  if (!grown) return TIFF_READ_NO_DECODE;
  array->pages = grown;
  Bmp* page = &array->pages[array->count];
  // The page's own pixel block (within the page-memory ceiling) is the raster: libtiff's first
  // row is the bottom row of the image, the first row the page stores.
  if (!BmpInit(page, static_cast<int>(width), static_cast<int>(height), 0)) return TIFF_READ_NO_DECODE;
  ++array->count;
  const bool bilevel = IsPlainBilevel(tif, rgba.img);
  if (bilevel) {
    if (!DecodeBilevel(tif, page, rgba.img.photometric == PHOTOMETRIC_MINISWHITE))
      return TIFF_READ_DECODE_FAILED;
  } else if (!TIFFRGBAImageGet(&rgba.img, page->pixels, width, height)) {
    return TIFF_READ_DECODE_FAILED;
  }
  char* description = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description) {
    page->text = strdup(description);
    if (!page->text) return TIFF_READ_NO_DECODE;
  }
  if (!bilevel) {
    // Each raster value holds red in its lowest byte, a page pixel blue.
    uint32_t* pixels = page->pixels;
    const size_t count = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < count; ++i) pixels[i] = SwapRedBlue(pixels[i]);
  }
  uint16_t bitsPerSample = 1, samplesPerPixel = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  page->colorClass = ClassOfBits(bitsPerSample * samplesPerPixel);
  return 0;
}

// Packs row y of the page into the row buffer in the page's written format.
void PackRow(const Bmp* page, int y, int bits, uint8_t* out, size_t outSize) {
  const uint32_t* row = BmpRow(page, y);
  const int w = page->width;
  switch (bits) {
    case 1: {
      // Error diffusion along the row; a set bit is black under WhiteIsZero. The error stays
      // within -127..127, so a pure white pixel (255) is always white and a pure black one always
      // black, and neither changes it: eight such pixels make their byte at once.
      std::memset(out, 0, outSize);
      int e = 0;
      int x = 0;
      while (x < w) {
#if defined(__SSE2__)
        if ((x & 7) == 0 && x + 8 <= w) {
          const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
          const __m128i zero = _mm_setzero_si128();
          // The pixels in reverse order, so that the sign masks come out first pixel highest.
          const __m128i a = _mm_shuffle_epi32(
              _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), colour), 0x1B);
          const __m128i b = _mm_shuffle_epi32(
              _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 4)), colour), 0x1B);
          const __m128i blackA = _mm_cmpeq_epi32(a, zero), blackB = _mm_cmpeq_epi32(b, zero);
          const __m128i pure = _mm_and_si128(_mm_or_si128(blackA, _mm_cmpeq_epi32(a, colour)),
                                             _mm_or_si128(blackB, _mm_cmpeq_epi32(b, colour)));
          if (_mm_movemask_epi8(pure) == 0xFFFF) {
            out[x >> 3] = static_cast<uint8_t>(_mm_movemask_ps(_mm_castsi128_ps(blackA)) << 4 |
                                               _mm_movemask_ps(_mm_castsi128_ps(blackB)));
            x += 8;
            continue;
          }
        }
#endif
        if ((x & 7) == 0 && x + 8 <= w) {
          uint32_t all = 0xFFFFFFu, any = 0;
          for (int i = 0; i < 8; ++i) {
            all &= row[x + i];
            any |= row[x + i];
          }
          if ((all & 0xFFFFFFu) == 0xFFFFFFu || (any & 0xFFFFFFu) == 0) {
            out[x >> 3] = (any & 0xFFFFFFu) == 0 ? 0xFF : 0x00;
            x += 8;
            continue;
          }
        }
        const uint32_t p = row[x];
        e += static_cast<int>(((p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF)) / 3);
        if (e >= 128)
          e -= 255;
        else
          out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        ++x;
      }
      break;
    }
    case 8:
      for (int x = 0; x < w; ++x) {
        const uint32_t p = row[x];
        out[x] = static_cast<uint8_t>((3 * (p & 0xFF) + 6 * ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF)) / 10);
      }
      break;
    case 24:
      for (int x = 0; x < w; ++x) {
        const uint32_t p = row[x];
        out[3 * x] = static_cast<uint8_t>(p >> 16);
        out[3 * x + 1] = static_cast<uint8_t>(p >> 8);
        out[3 * x + 2] = static_cast<uint8_t>(p);
      }
      break;
    default:
      for (int x = 0; x < w; ++x) {
        const uint32_t p = row[x];
        out[4 * x] = static_cast<uint8_t>(p >> 16);
        out[4 * x + 1] = static_cast<uint8_t>(p >> 8);
        out[4 * x + 2] = static_cast<uint8_t>(p);
        out[4 * x + 3] = static_cast<uint8_t>(p >> 24);
      }
      break;
  }
}

bool WritePage(TIFF* tif, const Bmp* page, int index, int count, int zipLevel, const char* software) {
  const PageFormat& f = FormatOf(page->colorClass);
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page->width)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page->height)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bitsPerSample) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.samplesPerPixel) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
  if (f.compression == COMPRESSION_CCITTFAX4)
    ok = ok && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric) &&
         TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NORTC) &&
         TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0u);
  else
    ok = ok && TIFFSetField(tif, TIFFTAG_ZIPQUALITY, zipLevel) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric);
  const double resolution = page->width * 200.0 / kFitWidth;
  ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
       TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu) &&
       TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
       TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB) &&
       TIFFSetField(tif, TIFFTAG_SOFTWARE, software) &&
       TIFFSetField(tif, TIFFTAG_XRESOLUTION, resolution) &&
       TIFFSetField(tif, TIFFTAG_YRESOLUTION, resolution) &&
       TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
       TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
       TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index), static_cast<uint16_t>(count));
  if (page->text) ok = ok && TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, page->text);
  if (!ok) return false;
  const size_t rowBytes = (static_cast<size_t>(f.bits) * page->width + 7) / 8 + 1;
  std::vector<uint8_t> row;
  try {
    row.resize(rowBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int y = 0; y < page->height; ++y) {
    PackRow(page, y, f.bits, row.data(), row.size());
    if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) != 1) return false;
  }
  return TIFFWriteDirectory(tif) == 1;
}

// An unsigned number of size bytes at offset of the file, in the file's byte order.
bool ReadNumber(int fd, int64_t offset, int size, bool bigEndian, uint64_t* value) {
  uint8_t bytes[8];
  if (offset < 0 || platform::ReadAt(fd, bytes, static_cast<size_t>(size), offset) != size) return false;
  *value = 0;
  for (int i = 0; i < size; ++i)
    *value |= static_cast<uint64_t>(bytes[bigEndian ? size - 1 - i : i]) << (8 * i);
  return true;
}

// libtiff appends a directory behind the last one of the file's chain, which it walks without
// looking for a loop: a chain that comes back to a directory it passed never ends. false for such
// a chain and for one that links to bytes past the file; true when the chain ends, and for what
// libtiff does not take for a TIFF (it refuses that itself, or starts anew on fewer bytes than a
// header).
bool ChainEnds(int fd) {
  uint8_t header[4];
  if (platform::ReadAt(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return true;
  const uint16_t magic = static_cast<uint16_t>(header[0] | header[1] << 8);
  if (magic != TIFF_LITTLEENDIAN && magic != TIFF_BIGENDIAN) return true;
  const bool bigEndian = magic == TIFF_BIGENDIAN;
  const uint16_t version = bigEndian ? static_cast<uint16_t>(header[2] << 8 | header[3])
                                     : static_cast<uint16_t>(header[2] | header[3] << 8);
  if (version != TIFF_VERSION_CLASSIC && version != TIFF_VERSION_BIG) return true;
  const bool big = version == TIFF_VERSION_BIG;
  const int offsetSize = big ? 8 : 4, countSize = big ? 8 : 2, entrySize = big ? 20 : 12;
  uint64_t next = 0;
  if (!ReadNumber(fd, big ? 8 : 4, offsetSize, bigEndian, &next)) return true;
  std::unordered_set<uint64_t> seen;
  while (next != 0) {
    uint64_t entries = 0;
    if (next > static_cast<uint64_t>(INT64_MAX) || !seen.insert(next).second ||
        !ReadNumber(fd, static_cast<int64_t>(next), countSize, bigEndian, &entries) ||
        entries > static_cast<uint64_t>(INT64_MAX / 32))
      return false;
    const uint64_t link = next + countSize + entries * entrySize;
    if (link > static_cast<uint64_t>(INT64_MAX) ||
        !ReadNumber(fd, static_cast<int64_t>(link), offsetSize, bigEndian, &next))
      return false;
  }
  return true;
}

// Copies the existing file into the new one, so that libtiff appends to a copy; a missing file
// gives an empty start, a file whose chain of directories does not end is refused.
bool CopyOld(const char* path, platform::AtomicFile* file) {
  platform::UniqueFd old = platform::OpenRegularForRead(path);
  if (!old) return errno == ENOENT;
  return ChainEnds(old.get()) && file->WriteFrom(old.get());
}

}  // namespace

uint32_t SwapRB(uint32_t pixel) { return SwapRedBlue(pixel); }

uint32_t GrayAverage(uint32_t pixel) {
  return ((pixel & 0xFF) + ((pixel >> 8) & 0xFF) + ((pixel >> 16) & 0xFF)) / 3;
}

void TIFFErrorLog(const char* module, const char* format, va_list args) {
  char text[512] = "";
  if (format) std::vsnprintf(text, sizeof text, format, args);
  LogWrite("TIFF error in %s: %s", module ? module : "", text);
}

int TIFFRead(Bmp** pagesOut, const char* path, int first, int count) {
  if (!pagesOut || !path) return TIFF_READ_BAD_ARGUMENT;
  if (first <= 0 || first > kAllPages) first = 1;
  if (count <= 0) count = kAllPages;
  HandlerScope handlers(TIFFErrorLog, nullptr);
  // Read without memory mapping: libtiff 4.5 refuses the strip of a page that needs its bits
  // reversed (FillOrder 2, as this module writes them) after one that was read from the mapping.
  TiffPtr tif(TIFFOpen(path, "rm"));
  if (!tif) return TIFF_READ_NO_OPEN;
  *pagesOut = nullptr;
  PageArray array;
  const int64_t end = static_cast<int64_t>(first) + count;
  for (int64_t i = 1; i < end; ++i) {
    if (i >= first) {
      const int code = DecodePage(tif.get(), path, &array);
      if (code != 0) return code;
    }
    if (!TIFFReadDirectory(tif.get())) break;
  }
  const int n = array.count;
  *pagesOut = array.Release();
  return n;
}

int TIFFReadAll(Bmp** pagesOut, const char* path) { return TIFFRead(pagesOut, path, -1, -1); }

int TIFFParse(Bmp** pagesOut, const uint8_t* data, int length, int first, int count) {
  if (!pagesOut || (!data && length > 0) || length < 0) {
    LogWrite("error: TIFFParse: bad format");
    return 0;
  }
  *pagesOut = nullptr;
  char name[260];
  std::FILE* f = CreateTempFile(name, sizeof name, "tif");
  if (!f) {
    LogWrite("error: TIFFParse: can't create temporary file");
    return 0;
  }
  const bool written = (length == 0 || std::fwrite(data, 1, static_cast<size_t>(length), f) ==
                                           static_cast<size_t>(length));
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    ::unlink(name);
    LogWrite("error: TIFFParse: can't create temporary file");
    return 0;
  }
  Bmp* pages = nullptr;
  const int n = TIFFRead(&pages, name, first, count);
  ::unlink(name);
  if (n < 0) {
    LogWrite("error: TIFFParse: bad format");
    return 0;
  }
  if (n == 0) {
    LogWrite("error: TIFFParse: bad or no content");
    return 0;
  }
  // A page that cannot be fitted (no memory for its new page) fails the whole document.
  for (int i = 0; i < n; ++i) {
    if (!BmpFitPage(&pages[i], kFitWidth, kFitHeight)) {
      for (int j = 0; j < n; ++j) BmpFree(&pages[j]);
      std::free(pages);
      LogWrite("error: TIFFParse: can't fit page %d of %d", i + 1, n);
      return 0;
    }
  }
  *pagesOut = pages;
  return n;
}

int TIFFParseAll(Bmp** pagesOut, const uint8_t* data, int length) {
  return TIFFParse(pagesOut, data, length, -1, -1);
}

int TIFFPageCount(const char* path) {
  if (!path) return 0;
  TiffPtr tif(TIFFOpen(path, "r"));
  if (!tif) return 0;
  int n = 1;
  while (TIFFReadDirectory(tif.get())) ++n;
  return n;
}

int TIFFWriteBitmaps(const char* path, const char* mode, const Bmp* pages, int count, int zipLevel) {
  if (!path || !mode || (std::strcmp(mode, "w") != 0 && std::strcmp(mode, "a") != 0) ||
      (!pages && count > 0))
    return 0;
  for (int j = 0; j < count; ++j)
    if (!pages[j].pixels || pages[j].width < 1 || pages[j].height < 1) return 0;
  zipLevel = std::clamp(zipLevel, kZipLevelMin, kZipLevelMax);
  char software[64];
  std::snprintf(software, sizeof software, "QORDEX %d.%d.%d-%d", 3, 0, 18, 23);
  HandlerScope handlers(nullptr, nullptr);

  platform::AtomicFile file;
  const bool append = mode[0] == 'a';
  int fd = -1;
  if (file.Open(path) && (!append || CopyOld(path, &file)) && file.Descriptor() >= 0)
    fd = ::dup(file.Descriptor());
  if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {  // libtiff reads the old header from here
    ::close(fd);
    fd = -1;
  }
  TiffPtr tif(fd >= 0 ? TIFFFdOpen(fd, path, mode) : nullptr);
  if (!tif) {
    if (fd >= 0) ::close(fd);  // a failed TIFFFdOpen leaves the descriptor open
    LogWrite("file write error: can't open <%s>", path);
    return 0;
  }
  bool ok = true;
  for (int j = 0; ok && j < count; ++j) ok = WritePage(tif.get(), &pages[j], j, count, zipLevel, software);
  ok = ok && TIFFFlush(tif.get()) == 1;
  tif.reset();  // closes the duplicate descriptor
  return ok && file.Commit() ? 1 : 0;
}

int TIFFWritePages(const char* path, const Bmp* pages, int count) {
  return TIFFWriteBitmaps(path, "w", pages, count, kZipLevelMin);
}

int TIFFWritePagesZip(const char* path, const Bmp* pages, int count, int level) {
  return TIFFWriteBitmaps(path, "w", pages, count, std::clamp(level, kZipLevelMin, kZipLevelMax));
}

int TIFFAppendPages(const char* path, const Bmp* pages, int count) {
  return TIFFWriteBitmaps(path, "a", pages, count, kZipLevelMin);
}

int TIFFAppendPagesZip(const char* path, const Bmp* pages, int count, int level) {
  return TIFFWriteBitmaps(path, "a", pages, count, std::clamp(level, kZipLevelMin, kZipLevelMax));
}
