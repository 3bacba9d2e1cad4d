// PNG reading into a page and writing of the preview, through libpng. Every libpng call that can
// fail runs in a small function of its own that holds the error return point and nothing with a
// destructor; the owners of the file, the libpng structures and the buffers live in the caller,
// so the error jump never skips a destructor.
#include "fax/png.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/version_note.h"

namespace {

// --- What this module knows of the format ---

constexpr int kSignatureBytes = 8;
constexpr char kSoftwareKeyword[] = "Software";
constexpr char kSoftwareFormat[] = "QORDEX %d.%d.%d-%d";
constexpr int kSoftwareSize = 64;
// Strip 16-bit samples to 8, unpack 1, 2 and 4-bit samples, expand palettes, low grey depths
// and transparency chunks, colour bytes in the order blue, green, red.
constexpr int kReadTransforms =
    PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_BGR;
static_assert(kReadTransforms == 0x95);
constexpr png_uint_32 kMaxSide = kBmpMaxSide;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// --- libpng's memory, counted against the page-memory ceiling ---
//
// The reader's rows are the decoded picture held beside the new page, so every allocation of
// the reader is reserved first; a size prefix tells the free function what to give back.

struct alignas(16) AllocationHeader {
  size_t bytes;
};

png_voidp CountedMalloc(png_structp, png_alloc_size_t size) {
  if (size > SIZE_MAX - sizeof(AllocationHeader)) return nullptr;
  const size_t bytes = sizeof(AllocationHeader) + size;
  if (!BmpMemoryReserve(bytes)) return nullptr;
  auto* header = static_cast<AllocationHeader*>(std::malloc(bytes));
  if (!header) {
    BmpMemoryRelease(bytes);
    return nullptr;
  }
  header->bytes = bytes;
  return header + 1;
}

void CountedFree(png_structp, png_voidp p) {
  if (!p) return;
  AllocationHeader* header = static_cast<AllocationHeader*>(p) - 1;
  const size_t bytes = header->bytes;
  std::free(header);
  BmpMemoryRelease(bytes);
}

// --- Reading ---

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStruct() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// The libpng part of the read: false after a libpng error.
bool DecodeRows(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_sig_bytes(png, kSignatureBytes);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_read_user_chunk_fn(png, nullptr, PNGReadUserChunk);
  png_set_read_status_fn(png, PNGReadRowDone);
  png_read_png(png, info, kReadTransforms, nullptr);
  return true;
}

// The page pixel of one source pixel, by colour type after the transforms.
void CopyRow(uint32_t* out, const png_byte* in, png_uint_32 width, int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB_ALPHA:
      std::memcpy(out, in, static_cast<size_t>(width) * 4);
      break;
    case PNG_COLOR_TYPE_RGB:
      for (png_uint_32 x = 0; x < width; ++x, in += 3) {
        out[x] = 0xFF000000u | uint32_t{in[2]} << 16 | uint32_t{in[1]} << 8 | in[0];
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      for (png_uint_32 x = 0; x < width; ++x, in += 2) {
        out[x] = uint32_t{in[1]} << 24 | uint32_t{in[0]} * 0x010101u;
      }
      break;
    default:  // grey
      for (png_uint_32 x = 0; x < width; ++x) out[x] = 0xFF000000u | uint32_t{in[x]} * 0x010101u;
      break;
  }
}

size_t BytesPerPixel(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_GRAY: return 1;
    default: return 0;
  }
}

int Read(Bmp** pageOut, const char* path) {
  platform::UniqueFd fd = platform::OpenRegularForRead(path);
  if (!fd) return -1;
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd.get(), "rb"));
  if (!file) return -1;
  fd.release();  // the stream owns it now

  png_byte signature[kSignatureBytes];
  if (std::fread(signature, 1, kSignatureBytes, file.get()) != kSignatureBytes ||
      png_sig_cmp(signature, 0, kSignatureBytes) != 0) {
    return -1;
  }

  ReadStruct reader;
  reader.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, PNGReadError,
                                        PNGReadWarning, nullptr, CountedMalloc, CountedFree);
  if (!reader.png) return -1;
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return -1;
  if (!DecodeRows(reader.png, reader.info, file.get())) return -1;

  png_bytepp rows = png_get_rows(reader.png, reader.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0;
  if (!rows || !png_get_IHDR(reader.png, reader.info, &width, &height, &depth, &colorType,
                             nullptr, nullptr, nullptr)) {
    return -1;
  }
  const size_t bytesPerPixel = BytesPerPixel(colorType);
  if (depth != 8 || (colorType & PNG_COLOR_MASK_PALETTE) || bytesPerPixel == 0) return -1;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return -1;
  // Never read past a row: the rows must hold what the colour type says.
  if (png_get_rowbytes(reader.png, reader.info) < width * bytesPerPixel) return -1;

  std::unique_ptr<Bmp, void (*)(Bmp*)> page(
      BmpNew(static_cast<int>(width), static_cast<int>(height), 0), BmpDelete);
  if (!page) return -1;
  for (png_uint_32 y = 0; y < height; ++y) {
    CopyRow(BmpRow(page.get(), static_cast<int>(y)), rows[y], width, colorType);
  }
  *pageOut = page.release();
  return 1;
}

// --- Writing ---

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void WriteToFile(png_structp png, png_bytep data, png_size_t length) {
  auto* file = static_cast<platform::AtomicFile*>(png_get_io_ptr(png));
  if (!file->Write(data, length)) png_error(png, std::strerror(file->error()));
}

void FlushNothing(png_structp) {}  // the whole-file writer flushes when it publishes

struct Shrink {
  int factor;
  png_uint_32 width, height;  // of the written image
  uint32_t* sums;             // 4 per source column, for factor > 1
  png_bytep row;              // one output row, for factor > 1
};

// The libpng part of the write: false after a libpng error (already logged by PNGErrorLog).
bool EncodeImage(png_structp png, png_infop info, platform::AtomicFile* file, const Bmp* page,
                 const Shrink& shrink, char* software) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, file, WriteToFile, FlushNothing);
  png_set_write_status_fn(png, PNGWriteRowDone);
  png_set_IHDR(png, info, shrink.width, shrink.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<png_charp>(kSoftwareKeyword);
  text.text = software;
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  png_set_bgr(png);  // the page's bytes B, G, R, A go out as red, green, blue, alpha

  const unsigned f = static_cast<unsigned>(shrink.factor);
  if (f == 1) {
    for (png_uint_32 y = 0; y < shrink.height; ++y) {
      png_write_row(png, reinterpret_cast<png_const_bytep>(BmpRow(page, static_cast<int>(y))));
    }
  } else {
    const size_t usedColumns = static_cast<size_t>(shrink.width) * f;
    const uint64_t divisor = uint64_t{f} * f;
    for (png_uint_32 y = 0; y < shrink.height; ++y) {
      std::memset(shrink.sums, 0, usedColumns * 4 * sizeof(uint32_t));
      for (unsigned k = 0; k < f; ++k) {
        const auto* in = reinterpret_cast<const png_byte*>(
            BmpRow(page, static_cast<int>(y * f + k)));
        for (size_t i = 0; i < usedColumns * 4; ++i) shrink.sums[i] += in[i];
      }
      for (png_uint_32 x = 0; x < shrink.width; ++x) {
        // A block's total is kept in 64 bits: 255 f^2 passes 32 bits for a factor above 4104.
        uint64_t total[4] = {0, 0, 0, 0};
        const uint32_t* column = shrink.sums + static_cast<size_t>(x) * f * 4;
        for (unsigned c = 0; c < f; ++c, column += 4) {
          for (int ch = 0; ch < 4; ++ch) total[ch] += column[ch];
        }
        for (int ch = 0; ch < 4; ++ch) {
          shrink.row[static_cast<size_t>(x) * 4 + ch] = static_cast<png_byte>(total[ch] / divisor);
        }
      }
      png_write_row(png, shrink.row);
    }
  }
  png_write_end(png, info);
  return true;
}

int Write(const char* path, const Bmp* pages, int maxWidth, int maxHeight) {
  if (!pages || !pages[0].pixels || pages[0].width < 1 || pages[0].height < 1) return 0;
  const Bmp* page = &pages[0];
  const int w = page->width, h = page->height;
  int f = 1;
  while ((maxWidth > 0 && w / f > maxWidth) || (maxHeight > 0 && h / f > maxHeight)) ++f;
  char software[kSoftwareSize];
  std::snprintf(software, sizeof software, kSoftwareFormat, platform::kProductVersion[0],
                platform::kProductVersion[1], platform::kProductVersion[2],
                platform::kProductVersion[3]);

  if (!path) {
    LogWrite("file write error: can't open <%s>", "(null)");
    return 0;
  }
  platform::AtomicFile file;
  if (!file.Open(path, platform::AtomicFile::kOutput)) {
    LogWrite("file write error: can't open <%s>", path);
    return 0;
  }

  Shrink shrink{f, static_cast<png_uint_32>(w / f), static_cast<png_uint_32>(h / f), nullptr,
                nullptr};
  std::unique_ptr<uint32_t, FreeDeleter> sums;
  std::unique_ptr<png_byte, FreeDeleter> row;
  if (f > 1) {
    sums.reset(static_cast<uint32_t*>(std::malloc(static_cast<size_t>(w) * 4 * sizeof(uint32_t))));
    row.reset(static_cast<png_bytep>(std::malloc(static_cast<size_t>(w / f) * 4 + 1)));
    if (!sums || !row) {
      LogWrite("PNG file write error: %s", "out of memory");
      return 0;
    }
    shrink.sums = sums.get();
    shrink.row = row.get();
  }

  WriteStruct writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGErrorLog,
                                       PNGWriteWarning);
  if (!writer.png) return 0;
  writer.info = png_create_info_struct(writer.png);
  if (!writer.info) return 0;
  if (!EncodeImage(writer.png, writer.info, &file, page, shrink, software)) return 0;
  if (!file.Commit()) {
    LogWrite("PNG file write error: %s", std::strerror(file.error() ? file.error() : errno));
    return 0;
  }
  return 1;
}

}  // namespace

int PNGRead(Bmp** pageOut, const char* path) {
  if (!pageOut) return -1;
  *pageOut = nullptr;
  if (!path) return -1;
  return Read(pageOut, path);
}

int PNGWrite(const char* path, const Bmp* pages, int maxWidth, int maxHeight) {
  return Write(path, pages, maxWidth, maxHeight);
}

// libpng goes on to its default handler, which prints to standard error, when an error callback
// returns; these callbacks therefore end the call themselves with libpng's jump.
void PNGReadError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void PNGReadWarning(png_structp, png_const_charp) {}

void PNGReadRowDone(png_structp, png_uint_32, int) {}

int PNGReadUserChunk(png_structp, png_unknown_chunkp) { return 0; }

void PNGErrorLog(png_structp png, png_const_charp message) {
  LogWrite("PNG file write error: %s", message ? message : "");
  png_longjmp(png, 1);
}

void PNGWriteWarning(png_structp, png_const_charp) {}

void PNGWriteRowDone(png_structp, png_uint_32, int) {}
