// The page bitmap: pixel memory counted against the process's page-memory ceiling, the page's
// drawing context, and the page algorithms of the conversion road.
#include "fax/bmp.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/log.h"
#include "platform/draw_context.h"
#include "platform/lasterror.h"

namespace {

// --- The memory ceiling ---

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kMinimumDefaultLimit = size_t{3} << 30;

std::atomic<size_t> g_inUse{0};
std::atomic<size_t> g_limit{0};  // 0 until first read

size_t DefaultLimit() {
  const char* value = std::getenv(kBmpMemoryLimitVariable);
  if (value && *value) {
    size_t mib = 0;
    bool valid = true;
    for (const char* p = value; *p; ++p) {
      if (*p < '0' || *p > '9' || mib > (SIZE_MAX / kMiB - 9) / 10) {
        valid = false;
        break;
      }
      mib = mib * 10 + static_cast<size_t>(*p - '0');
    }
    if (valid && mib > 0) return mib * kMiB;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  size_t half = 0;
  if (pages > 0 && pageSize > 0) {
    half = static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
  }
  return std::max(half, kMinimumDefaultLimit);
}

size_t Limit() {
  size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit == 0) {
    size_t expected = 0;
    const size_t fresh = DefaultLimit();
    // The first reader's value wins; a concurrent BmpSetMemoryLimit is not overwritten.
    if (!g_limit.compare_exchange_strong(expected, fresh)) return expected;
    limit = fresh;
  }
  return limit;
}

// --- Pixel blocks ---
//
// A page's pixels live behind a small header that records the bytes reserved for the block, so
// that BmpFree gives back exactly what BmpInit took whatever the record's fields say by then.

struct BlockHeader {
  size_t reserved;
  size_t capacity;  // bytes of the block, at least reserved; keeps the pixels 16-byte aligned
};
static_assert(sizeof(BlockHeader) == 16);

// Asks for huge pages under a large block (a fax page is 16 MB): one fault per 2 MiB instead of
// one per 4 KiB when the block is first written.
void AdviseHugePages(void* block, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHuge - 1);
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Large blocks of released pages, kept for the next pages: pages made after others were released
// (the conversion reads the fax, then decodes its SFF) reuse memory already in place instead of
// memory the kernel must clear and map again. A block serves a size up to an eighth below its
// own; at most 512 MiB are kept, and a failed allocation gives them all back first.
constexpr size_t kCachedMinimum = size_t{4} << 20;
constexpr size_t kCachedTotal = size_t{512} << 20;
constexpr int kCachedBlocks = 32;
struct CachedBlock {
  void* block;
  size_t capacity;
};
std::mutex g_cacheLock;
CachedBlock g_cache[kCachedBlocks];
int g_cachedCount = 0;
size_t g_cachedBytes = 0;

void* TakeCached(size_t bytes, size_t* capacity) {
  if (bytes < kCachedMinimum) return nullptr;
  std::lock_guard<std::mutex> lock(g_cacheLock);
  for (int i = 0; i < g_cachedCount; ++i) {
    if (g_cache[i].capacity >= bytes && g_cache[i].capacity - bytes <= bytes / 8) {
      void* block = g_cache[i].block;
      *capacity = g_cache[i].capacity;
      g_cachedBytes -= *capacity;
      g_cache[i] = g_cache[--g_cachedCount];
      return block;
    }
  }
  return nullptr;
}

bool KeepCached(void* block, size_t capacity) {
  if (capacity < kCachedMinimum) return false;
  std::lock_guard<std::mutex> lock(g_cacheLock);
  if (g_cachedCount == kCachedBlocks || capacity > kCachedTotal - g_cachedBytes) return false;
  g_cache[g_cachedCount++] = CachedBlock{block, capacity};
  g_cachedBytes += capacity;
  return true;
}

void DropCached() {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  for (int i = 0; i < g_cachedCount; ++i) std::free(g_cache[i].block);
  g_cachedCount = 0;
  g_cachedBytes = 0;
}

// zeroed: the pixels come cleared (calloc, which leaves fresh memory untouched).
uint32_t* AllocatePixels(size_t count, bool zeroed) {
  if (count > (SIZE_MAX - sizeof(BlockHeader)) / 4) return nullptr;
  const size_t bytes = sizeof(BlockHeader) + count * 4;
  if (!BmpMemoryReserve(bytes)) return nullptr;
  size_t capacity = bytes;
  void* block = TakeCached(bytes, &capacity);
  if (block) {
    if (zeroed) std::memset(block, 0, bytes);
  } else {
    block = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (!block) {
      DropCached();
      block = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    }
    if (!block) {
      BmpMemoryRelease(bytes);
      return nullptr;
    }
    AdviseHugePages(block, bytes);
  }
  auto* header = static_cast<BlockHeader*>(block);
  header->reserved = bytes;
  header->capacity = capacity;
  return reinterpret_cast<uint32_t*>(header + 1);
}

void FreePixels(uint32_t* pixels) {
  if (!pixels) return;
  BlockHeader* header = reinterpret_cast<BlockHeader*>(pixels) - 1;
  const size_t bytes = header->reserved;
  if (!KeepCached(header, header->capacity)) std::free(header);
  BmpMemoryRelease(bytes);
}

size_t PixelCount(const Bmp* page) {
  return static_cast<size_t>(page->width) * static_cast<size_t>(page->height);
}

bool HasPixels(const Bmp* page) {
  return page && page->pixels && page->width > 0 && page->height > 0;
}

constexpr uint32_t kColourMask = 0x00FFFFFFu;

inline uint32_t Blue(uint32_t p) { return p & 0xFF; }
inline uint32_t Green(uint32_t p) { return (p >> 8) & 0xFF; }
inline uint32_t Red(uint32_t p) { return (p >> 16) & 0xFF; }

// Replaces blue, green and red of *p, keeping its alpha byte.
inline void SetColour(uint32_t* p, uint32_t b, uint32_t g, uint32_t r) {
  *p = (*p & ~kColourMask) | (r << 16) | (g << 8) | b;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

// --- Ceiling API ---

int BmpMemoryReserve(size_t bytes) {
  const size_t limit = Limit();
  size_t used = g_inUse.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || used > limit - bytes) return 0;
  } while (!g_inUse.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return 1;
}

void BmpMemoryRelease(size_t bytes) { g_inUse.fetch_sub(bytes, std::memory_order_relaxed); }

size_t BmpMemoryInUse() { return g_inUse.load(std::memory_order_relaxed); }

size_t BmpMemoryLimit() { return Limit(); }

void BmpSetMemoryLimit(size_t bytes) {
  g_limit.store(bytes ? bytes : DefaultLimit(), std::memory_order_relaxed);
}

BmpMemoryLease& BmpMemoryLease::operator=(BmpMemoryLease&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BmpMemoryLease::Reserve(size_t bytes) {
  Release();
  if (bytes == 0) return true;
  if (!BmpMemoryReserve(bytes)) return false;
  bytes_ = bytes;
  return true;
}

void BmpMemoryLease::Release() {
  if (bytes_) BmpMemoryRelease(bytes_);
  bytes_ = 0;
}

// --- Life cycle ---

int BmpInit(Bmp* page, int width, int height, uint32_t fill) {
  if (!page) return 0;
  *page = Bmp{};
  if (width < 1 || height < 1) return 0;
  width = std::min(width, kBmpMaxSide);
  height = std::min(height, kBmpMaxSide);
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  uint32_t* pixels = AllocatePixels(count, fill == 0);
  if (!pixels) {
    LogWrite("BmpInit: out of memory error");
    return 0;
  }
  if (fill == 0) {
    // Cleared by the allocation.
  } else if ((fill & 0xFF) * 0x01010101u == fill) {
    std::memset(pixels, static_cast<int>(fill & 0xFF), count * 4);
  } else {
    std::fill_n(pixels, count, fill);
  }
  page->pixels = pixels;
  page->width = width;
  page->height = height;
  page->colorClass = COLOR_BILEVEL;
  return 1;
}

Bmp* BmpNew(int width, int height, uint32_t fill) {
  std::unique_ptr<Bmp, FreeDeleter> page(static_cast<Bmp*>(std::malloc(sizeof(Bmp))));
  if (!page || !BmpInit(page.get(), width, height, fill)) return nullptr;
  return page.release();
}

void BmpDelete(Bmp* page) {
  if (!page) return;
  BmpFree(page);
  std::free(page);
}

void BmpFree(Bmp* page) {
  if (!page) return;
  // The context goes first: it draws on the surface, which draws on the pixel block.
  if (page->dc) platform::DeleteContext(page->dc);
  if (page->dib) platform::DeleteDibSection(page->dib);
  FreePixels(page->pixels);
  std::free(page->text);
  page->dc = nullptr;
  page->dib = nullptr;
  page->pixels = nullptr;
  page->text = nullptr;
}

void BmpPages::Reset() {
  for (int i = 0; pages && i < count; ++i) BmpFree(&pages[i]);
  std::free(pages);
  pages = nullptr;
  count = 0;
}

// --- Pixels ---

int BmpFill(Bmp* page, uint32_t value) {
  if (!HasPixels(page)) return 0;
  std::fill_n(page->pixels, PixelCount(page), value);
  return 1;
}

uint32_t* BmpRow(Bmp* page, int y) {
  if (!HasPixels(page) || y < 0 || y >= page->height) return nullptr;
  return page->pixels + static_cast<size_t>(page->height - 1 - y) * page->width;
}

const uint32_t* BmpRow(const Bmp* page, int y) { return BmpRow(const_cast<Bmp*>(page), y); }

uint32_t BmpGetPixel(const Bmp* page, int x, int y) {
  const uint32_t* row = BmpRow(page, y);
  if (!row || x < 0 || x >= page->width) return 0;
  return row[x];
}

void BmpSetPixel(Bmp* page, int x, int y, uint32_t value) {
  uint32_t* row = BmpRow(page, y);
  if (row && x >= 0 && x < page->width) row[x] = value;
}

// --- Drawing context ---

int BmpCreateDC(Bmp* page) {
  if (!page) return 0;
  if (page->dc) return 1;
  if (!HasPixels(page)) return 0;
  platform::DrawContext* dc = platform::CreateMemoryContext();
  if (!dc) {
    LogWrite("BmpCreateDC: CreateCompatibleDC: error %u", platform::LastError());
    return 0;
  }
  // The surface draws on the page's own block: nothing is copied, and BmpFree releases both.
  platform::DibSection* dib = platform::CreateDibSection(page->pixels, page->width, page->height);
  if (!dib) {
    LogWrite("BmpCreateDC: CreateDIBSection: error %u", platform::LastError());
    platform::DeleteContext(dc);
    return 0;
  }
  if (!platform::SelectSurface(dc, dib)) {
    LogWrite("BmpCreateDC: SelectObject: error %u", platform::LastError());
    platform::DeleteContext(dc);
    platform::DeleteDibSection(dib);
    return 0;
  }
  page->dc = dc;
  page->dib = dib;
  return 1;
}

int BmpDraw(platform::DrawContext* target, int x, int y, Bmp* page) {
  return BmpDrawSize(target, x, y, -1, -1, page);
}

int BmpDrawSize(platform::DrawContext* target, int x, int y, int width, int height, Bmp* page) {
  if (!page) return 0;
  // The page's size is read before BmpCreateDC, which may fail and leave the page as it was.
  const int pageWidth = page->width;
  const int pageHeight = page->height;
  if (width < 0) width = pageWidth;
  if (height < 0) height = pageHeight;
  BmpCreateDC(page);
  if (!target) return 1;  // the screen: this system has none to draw on
  if (!page->dc) return 0;
  return platform::BitBlt(target, x, y, std::min(width, pageWidth), std::min(height, pageHeight),
                          page->dc, 0, 0)
             ? 1
             : 0;
}

// --- Page algorithms ---

void BmpDither(Bmp* page) {
  if (!HasPixels(page)) return;
  for (int r = 0; r < page->height; ++r) {
    uint32_t* p = page->pixels + static_cast<size_t>(r) * page->width;
    int e = 0;
    int x = 0;
    while (x < page->width) {
      int stop = page->width;
#if defined(__SSE2__)
      // The error stays within -127 .. 127, so a pure black or pure white pixel stays as it is and
      // leaves the error alone: a group of eight such pixels is passed over.
      if (x + 8 <= page->width) {
        const __m128i colour = _mm_set1_epi32(static_cast<int>(kColourMask));
        const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x)), colour);
        const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x + 4)), colour);
        const __m128i zero = _mm_setzero_si128();
        const __m128i pure = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi32(a, zero), _mm_cmpeq_epi32(a, colour)),
                                           _mm_or_si128(_mm_cmpeq_epi32(b, zero), _mm_cmpeq_epi32(b, colour)));
        if (_mm_movemask_epi8(pure) == 0xFFFF) {
          x += 8;
          continue;
        }
        stop = x + 8;
      }
#endif
      for (; x < stop; ++x) {
        const int y = static_cast<int>((26 * Blue(p[x]) + 153 * Green(p[x]) + 77 * Red(p[x])) >> 8);
        if (y - e < 128) {
          p[x] &= ~kColourMask;
          e -= y;
        } else {
          p[x] |= kColourMask;
          e += 255 - y;
        }
      }
    }
  }
}

int BmpColorClass(const Bmp* page) {
  if (!HasPixels(page)) return COLOR_BILEVEL;
  const uint32_t* p = page->pixels;
  const size_t count = PixelCount(page);
  bool grey = false;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = p[i];
    const uint32_t b = Blue(v);
    if (b != Green(v) || b != Red(v)) return COLOR_RGB;
    if (b >= 5 && b <= 250) grey = true;
  }
  return grey ? COLOR_GREY : COLOR_BILEVEL;
}

int BmpBitsPerPixel(int colorClass) {
  switch (colorClass) {
    case COLOR_GREY: return 8;
    case COLOR_RGB: return 24;
    case COLOR_RGBA: return 32;
    default: return 1;
  }
}

int BmpBlankRows(const Bmp* page) {
  if (!HasPixels(page)) return 0;
  constexpr uint32_t kNearWhite = 0x00F8F8F8u;
  for (int r = 0; r < page->height; ++r) {
    const uint32_t* p = page->pixels + static_cast<size_t>(r) * page->width;
    for (int x = 0; x < page->width; ++x) {
      if ((p[x] & kNearWhite) != kNearWhite) return r;
    }
  }
  return page->height;
}

int BmpScaleDown(Bmp* page, int newWidth, int newHeight) {
  if (!HasPixels(page)) return 0;
  const unsigned outW = static_cast<unsigned>(newWidth);
  const unsigned outH = static_cast<unsigned>(newHeight);
  const unsigned width = static_cast<unsigned>(page->width);
  const unsigned height = static_cast<unsigned>(page->height);
  if (outW == 0 || outH == 0 || outW > width || outH > height) return 0;
  std::unique_ptr<uint32_t, FreeDeleter> sums(
      static_cast<uint32_t*>(std::calloc(static_cast<size_t>(outW) * 3, sizeof(uint32_t))));
  if (!sums) return 0;
  // A source pixel is worth step / 1024 output pixels.
  const unsigned stepX = ((outW + 1) * 1024) / width;
  const unsigned stepY = ((outH + 1) * 1024) / height;

  if (width > 1) {
    for (unsigned r = 0; r < height; ++r) {
      uint32_t* row = page->pixels + static_cast<size_t>(r) * width;
      unsigned acc = 0, n = 0, out = 0;
      uint32_t b = 0, g = 0, rd = 0;
      for (unsigned x = 0; x + 1 < width; ++x) {
        acc += stepX;
        b += Blue(row[x]);
        g += Green(row[x]);
        rd += Red(row[x]);
        ++n;
        if (acc >= 1024) {
          SetColour(&row[out++], b / n, g / n, rd / n);
          b = g = rd = n = 0;
          acc -= 1024;
        }
      }
      // One more output: the pending means (without the last pixel), else the last pixel.
      const uint32_t last = row[width - 1];
      if (n > 0) {
        SetColour(&row[out], b / n, g / n, rd / n);
      } else {
        SetColour(&row[out], Blue(last), Green(last), Red(last));
      }
    }
  }

  uint32_t* acc3 = sums.get();
  unsigned acc = 0, m = 0, outRow = 0;
  for (unsigned r = 0; r < height; ++r) {
    const uint32_t* row = page->pixels + static_cast<size_t>(r) * width;
    for (unsigned x = 0; x < outW; ++x) {
      acc3[3 * x] += Blue(row[x]);
      acc3[3 * x + 1] += Green(row[x]);
      acc3[3 * x + 2] += Red(row[x]);
    }
    acc += stepY;
    ++m;
    if (acc >= 1024 || r + 1 == height) {
      uint32_t* out = page->pixels + static_cast<size_t>(outRow++) * width;
      for (unsigned x = 0; x < outW; ++x) {
        SetColour(&out[x], acc3[3 * x] / m, acc3[3 * x + 1] / m, acc3[3 * x + 2] / m);
      }
      std::fill_n(acc3, static_cast<size_t>(outW) * 3, 0u);
      m = 0;
      acc -= 1024;
    }
  }
  return 1;
}

int BmpFitPage(Bmp* page, int width, int height) {
  if (!HasPixels(page) || width < 1 || height < 1) return 0;
  // The new page is made at most 32768 on a side (as BmpInit does), and placed within that.
  width = std::min(width, kBmpMaxSide);
  height = std::min(height, kBmpMaxSide);
  if (page->width == width && page->height == height) return 1;

  unsigned placedW = static_cast<unsigned>(page->width);
  unsigned placedH = static_cast<unsigned>(page->height);
  bool shrink = false;
  int colorClass = page->colorClass;
  if (page->width <= width && page->height <= height) {
    // Fits as it is.
  } else if (page->width <= width && BmpBlankRows(page) >= page->height - height) {
    placedH = static_cast<unsigned>(height);  // only blank rows stick out: they are dropped
  } else {
    const double f = std::min(static_cast<double>(static_cast<unsigned>(width)) / page->width,
                              static_cast<double>(static_cast<unsigned>(height)) / page->height);
    placedW = std::min(static_cast<unsigned>(page->width * f), static_cast<unsigned>(width));
    placedH = std::min(static_cast<unsigned>(page->height * f), static_cast<unsigned>(height));
    shrink = true;
    colorClass = (colorClass == COLOR_BILEVEL || colorClass == COLOR_GREY) ? COLOR_GREY : COLOR_RGB;
  }

  Bmp fresh;
  if (!BmpInit(&fresh, width, height, kBmpWhite)) return 0;  // the page stays as it was
  fresh.colorClass = colorClass;

  const size_t stride = static_cast<size_t>(page->width);
  if (shrink) BmpScaleDown(page, static_cast<int>(placedW), static_cast<int>(placedH));
  const unsigned left = (static_cast<unsigned>(width) - placedW) / 2;
  const unsigned top = (static_cast<unsigned>(height) - placedH) / 2;
  for (unsigned i = 0; i < placedH; ++i) {
    // Shrunk: the image's top row is stored row placedH - 1; else page rows from the top.
    const uint32_t* from = shrink ? page->pixels + (placedH - 1 - i) * stride
                                  : BmpRow(page, static_cast<int>(i));
    std::memcpy(BmpRow(&fresh, static_cast<int>(top + i)) + left, from,
                static_cast<size_t>(placedW) * 4);
  }
  // The text moves to the new page rather than being copied: the same result, and no
  // allocation that could fail half-way.
  fresh.text = page->text;
  page->text = nullptr;
  BmpFree(page);
  *page = fresh;
  return 1;
}

// --- Text ---

int TextWidth(platform::DrawContext* dc, const char* text) {
  if (!dc || !text) return 0;
  // Measured as TextDraw draws it: "&" is a character of its own there.
  platform::Rect rect;
  platform::DrawText(dc, text, &rect, platform::DT_CALCRECT | platform::DT_NOPREFIX);
  return rect.right;
}

int TextDraw(platform::DrawContext* dc, int x, int y, const char* text, unsigned flags) {
  platform::Rect rect{x, y, x, y};
  return platform::DrawText(dc, text, &rect, flags | platform::DT_NOCLIP | platform::DT_NOPREFIX);
}
