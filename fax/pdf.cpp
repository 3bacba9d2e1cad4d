// PDF 1.2 writer: a fixed object order (information, catalog, page tree, pages, contents, images),
// every line ended by CR LF, the offsets collected in a List for the cross-reference table.
#include "fax/pdf.h"

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/list.h"
#include "base/log.h"
#include "platform/atomic_file.h"

namespace {

constexpr int kZipLevel = 6;
constexpr char kHeader[] = "%PDF-1.2\r\n";
// A comment of bytes above 127 right after the header, so that tools treat the file as binary.
constexpr char kBinaryComment[] = "%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n";

// Names of the image colour spaces and sample sizes by colour class.
struct ImageFormat {
  const char* colorSpace;
  int bitsPerComponent;
};
constexpr ImageFormat kImageFormats[] = {
    {"/DeviceGray", 1},  // COLOR_BILEVEL
    {"/DeviceGray", 8},  // COLOR_GREY
    {"/DeviceRGB", 8},   // COLOR_RGB
};

// The published file as a stdio stream, so that the writer's lines go through PDFPrintf. A
// failure is 0 bytes written (stdio's contract: never negative), which sets the stream's error.
ssize_t CookieWrite(void* cookie, const char* data, size_t size) {
  return static_cast<platform::AtomicFile*>(cookie)->Write(data, size) ? static_cast<ssize_t>(size) : 0;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Counts what is written, for the offsets of the objects and of the cross-reference table.
class PdfOut {
 public:
  explicit PdfOut(std::FILE* f) : f_(f) {}
  template <typename... Args>
  void Line(const char* format, Args... args) {
    const int n = PDFPrintf(f_, format, args...);
    if (n > 0) at_ += n;
  }
  void Bytes(const void* data, size_t size) {
    if (size) at_ += std::fwrite(data, 1, size, f_);
  }
  long at() const { return at_; }

 private:
  std::FILE* f_;
  long at_ = 0;
};

void CreationDate(char* out, size_t size) {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff / 60;  // minutes, daylight saving included
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(out, size, "D:%04d%02d%02d%02d%02d%02d%s%02ld'%02ld'", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                offset > 0 ? "+" : "-", magnitude / 60, magnitude % 60);
}

// The bits of a byte in reverse order.
constexpr std::array<uint8_t, 256> BuildReverse() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) t[i] |= static_cast<uint8_t>(0x80 >> b);
  return t;
}
constexpr std::array<uint8_t, 256> kReverse = BuildReverse();

// The page's colour class as BmpColorClass gives it, found while its rows are packed as bilevel
// samples into out (rowBytes a row, cleared): most significant bit first, a set bit white in
// DeviceGray, a pixel of green 128 or more. One pass over the pixels for a black and white page;
// for another class the packed rows are of no use.
int ClassifyPackingBits(const Bmp* page, size_t rowBytes, uint8_t* out) {
  const size_t w = static_cast<size_t>(page->width);
  bool grey = false;
  for (int y = 0; y < page->height; ++y) {
    const uint32_t* row = BmpRow(page, y);
    uint8_t* bits = out + rowBytes * static_cast<size_t>(y);
    size_t x = 0;
#if defined(__SSE2__)
    // Colour: blue, green and red not all equal, so that pixel ^ (pixel >> 8) has a bit set in its
    // low 16; grey: blue within 5 .. 250.
    const __m128i lowWord = _mm_set1_epi32(0xFFFF);
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    const __m128i below = _mm_set1_epi32(5 - 1);
    const __m128i above = _mm_set1_epi32(250 + 1);
    __m128i colour = _mm_setzero_si128();
    __m128i middle = _mm_setzero_si128();
    for (; x + 8 <= w; x += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 4));
      colour = _mm_or_si128(colour, _mm_and_si128(_mm_xor_si128(a, _mm_srli_epi32(a, 8)), lowWord));
      colour = _mm_or_si128(colour, _mm_and_si128(_mm_xor_si128(b, _mm_srli_epi32(b, 8)), lowWord));
      const __m128i blueA = _mm_and_si128(a, lowByte);
      const __m128i blueB = _mm_and_si128(b, lowByte);
      middle = _mm_or_si128(middle, _mm_and_si128(_mm_cmpgt_epi32(blueA, below), _mm_cmplt_epi32(blueA, above)));
      middle = _mm_or_si128(middle, _mm_and_si128(_mm_cmpgt_epi32(blueB, below), _mm_cmplt_epi32(blueB, above)));
      // The green byte's top bit becomes each pixel's sign bit; eight signs make a byte, least
      // significant bit first, which the table turns round.
      const unsigned signs =
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(a, 16)))) |
          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(b, 16)))) << 4;
      bits[x >> 3] = kReverse[signs];
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(colour, _mm_setzero_si128())) != 0xFFFF) return COLOR_RGB;
    if (_mm_movemask_epi8(middle) != 0) grey = true;
#endif
    for (; x < w; ++x) {
      const uint32_t v = row[x];
      const uint32_t blue = v & 0xFF;
      if (blue != ((v >> 8) & 0xFF) || blue != ((v >> 16) & 0xFF)) return COLOR_RGB;
      if (blue >= 5 && blue <= 250) grey = true;
      if (v & 0x8000u) bits[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
    }
  }
  return grey ? COLOR_GREY : COLOR_BILEVEL;
}

}  // namespace

int PDFPrintf(std::FILE* file, const char* format, ...) {
  if (!file || !format) return 0;
  char line[1023];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return 0;
  const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  return static_cast<int>(std::fwrite(line, 1, length, file));
}

size_t PDFPackImage(PDFImage* image, const Bmp* page, int* colorClassOut) {
  if (!image) return 0;
  image->data = nullptr;
  image->length = 0;
  if (!page || !page->pixels || page->width < 1 || page->height < 1) return 0;
  const size_t w = static_cast<size_t>(page->width);
  // Packed as bilevel while the class is found; packed again for grey or colour.
  size_t rowBytes = (w + 7) / 8;
  size_t packedSize = rowBytes * static_cast<size_t>(page->height);
  std::unique_ptr<uint8_t, decltype(&std::free)> packed(
      static_cast<uint8_t*>(std::calloc(packedSize, 1)), &std::free);
  if (!packed) return 0;
  const int colorClass = ClassifyPackingBits(page, rowBytes, packed.get());
  if (colorClassOut) *colorClassOut = colorClass;
  if (colorClass != COLOR_BILEVEL) {
    rowBytes = colorClass == COLOR_GREY ? w : 3 * w;
    packedSize = rowBytes * static_cast<size_t>(page->height);
    packed.reset(static_cast<uint8_t*>(std::calloc(packedSize, 1)));
    if (!packed) return 0;
  }
  for (int y = 0; colorClass != COLOR_BILEVEL && y < page->height; ++y) {
    const uint32_t* row = BmpRow(page, y);
    uint8_t* out = packed.get() + rowBytes * static_cast<size_t>(y);
    if (colorClass == COLOR_GREY) {
      for (size_t x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(row[x] >> 8);
    } else {
      for (size_t x = 0; x < w; ++x) {
        out[3 * x] = static_cast<uint8_t>(row[x] >> 16);
        out[3 * x + 1] = static_cast<uint8_t>(row[x] >> 8);
        out[3 * x + 2] = static_cast<uint8_t>(row[x]);
      }
    }
  }
  uLongf length = compressBound(static_cast<uLong>(packedSize));
  std::unique_ptr<uint8_t, decltype(&std::free)> compressed(static_cast<uint8_t*>(std::malloc(length)),
                                                           &std::free);
  if (!compressed ||
      compress2(compressed.get(), &length, packed.get(), static_cast<uLong>(packedSize), kZipLevel) != Z_OK ||
      length == 0)
    return 0;
  image->data = compressed.release();
  image->length = length;
  return length;
}

int PDFWrite(const char* path, const Bmp* pages, int n) {
  if (!pages || n <= 0) return 0;
  for (int i = 0; i < n; ++i)
    if (!pages[i].pixels || pages[i].width < 1 || pages[i].height < 1) return 0;
  platform::AtomicFile file;
  std::unique_ptr<std::FILE, FileCloser> f;
  if (path && file.Open(path))
    f.reset(fopencookie(&file, "wb", cookie_io_functions_t{nullptr, CookieWrite, nullptr, nullptr}));
  if (!f) {
    LogWrite("file write error: can't open <%s>", path ? path : "");
    return 0;
  }
  char date[64];  // 23 characters for any year of four digits
  CreationDate(date, sizeof date);
  List offsets;
  ListInit(&offsets, LIST_MODE_VALUES, 0);
  struct ListOwner {
    List* list;
    ~ListOwner() { ListFree(list); }
  } owner{&offsets};

  PdfOut out(f.get());
  bool ok = true;
  auto open = [&](int object) {
    ok = ListAdd(&offsets, out.at()) && ok;
    out.Line("%d 0 obj\r\n", object);
  };
  out.Bytes(kHeader, sizeof kHeader - 1);
  out.Bytes(kBinaryComment, sizeof kBinaryComment - 1);

  open(1);
  out.Line(" << /Producer (QORDEX %d.%d.%d.%d)\r\n", 3, 0, 18, 23);
  out.Line("    /CreationDate (%s)\r\n", date);
  out.Line(" >>\r\n");
  out.Line("endobj\r\n");

  open(2);
  out.Line(" << /Type /Catalog\r\n");
  out.Line("    /Pages 3 0 R\r\n");
  if (n > 1) {
    out.Line("    /PageLayout /OneColumn\r\n");
    out.Line("    /PageMode /UseThumbs\r\n");
  }
  out.Line(" >>\r\n");
  out.Line("endobj\r\n");

  open(3);
  out.Line(" << /Type /Pages\r\n");
  out.Line("    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n");
  out.Line("    /Count %d\r\n", n);
  out.Line("    /Kids [\r\n");
  for (int i = 0; i < n; ++i) out.Line("     %d 0 R\r\n", 4 + i);
  out.Line("      ]\r\n");
  out.Line(" >>\r\n");
  out.Line("endobj\r\n");

  for (int i = 0; i < n; ++i) {
    open(4 + i);
    out.Line(" << /Type /Page\r\n");
    out.Line("    /Parent 3 0 R\r\n");
    out.Line("    /Resources << /XObject << /Im%d %d 0 R >> >>\r\n", i, 2 * n + 4 + i);
    out.Line("    /MediaBox [0 0 595.3 841.9]\r\n");
    out.Line("    /Contents %d 0 R\r\n", n + 4 + i);
    out.Line(" >>\r\n");
    out.Line("endobj\r\n");
  }

  for (int j = 0; j < n; ++j) {
    char content[128];
    const int length =
        std::snprintf(content, sizeof content, "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im%d Do Q", j);
    open(n + 4 + j);
    out.Line(" <<\r\n");
    out.Line("    /Length %d\r\n", length);
    out.Line(" >>\r\n");
    out.Line("stream\r\n");
    out.Line("%s\r\n", content);
    out.Line("endstream\r\n");
    out.Line("endobj\r\n");
  }

  for (int i = 0; ok && i < n; ++i) {
    PDFImage image{};
    int colorClass = COLOR_BILEVEL;
    const size_t length = PDFPackImage(&image, &pages[i], &colorClass);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(image.data, &std::free);
    if (length == 0) {
      ok = false;
      break;
    }
    const ImageFormat& format = kImageFormats[colorClass == COLOR_GREY ? 1 : colorClass == COLOR_RGB ? 2 : 0];
    open(2 * n + 4 + i);
    out.Line(" << /Type /XObject\r\n");
    out.Line("    /Subtype /Image\r\n");
    out.Line("    /Width %u\r\n", static_cast<unsigned>(pages[i].width));
    out.Line("    /Height %u\r\n", static_cast<unsigned>(pages[i].height));
    out.Line("    /ColorSpace %s\r\n", format.colorSpace);
    out.Line("    /BitsPerComponent %d\r\n", format.bitsPerComponent);
    out.Line("    /Filter /FlateDecode\r\n");
    out.Line("    /Length %zu\r\n", length);
    out.Line(" >>\r\n");
    out.Line("stream\r\n");
    out.Bytes(image.data, length);
    out.Line("\r\n");
    out.Line("endstream\r\n");
    out.Line("endobj\r\n");
  }
  if (!ok) return 0;

  const long xref = out.at();
  out.Line("xref\r\n");
  out.Line("0 %d\r\n", ListCount(&offsets) + 1);
  out.Line("0000000000 65535 f\r\n");
  for (int k = 0; k < ListCount(&offsets); ++k)
    out.Line("%010ld 00000 n\r\n", static_cast<long>(ListGet(&offsets, k)));
  out.Line("trailer\r\n");
  out.Line(" << /Size %d\r\n", ListCount(&offsets) + 1);
  out.Line("    /Info 1 0 R\r\n");
  out.Line("    /Root 2 0 R\r\n");
  out.Line(" >>\r\n");
  out.Line("startxref\r\n");
  out.Line("%ld\r\n", xref);
  out.Line("%%%%EOF\r\n");

  ok = std::fflush(f.get()) == 0 && !std::ferror(f.get()) && ok;
  ok = std::fclose(f.release()) == 0 && ok;
  return ok && file.Commit() ? 1 : 0;
}
