// The page bitmap: one fax or picture page in memory (32-bit pixels, rows bottom-up), its
// drawing context, the page algorithms of the conversion road (dithering, colour class,
// shrinking, fitting, blank rows), and the memory ceiling that every decoded page counts against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
class DrawContext;  // a drawing context over pixel memory (platform/draw_context.h)
class DibSection;   // the 32-bit bottom-up pixel surface selected into a drawing context
}  // namespace platform

// The page's colour class: the sample format a writer chooses for it.
enum ColorClass : int {
  COLOR_BILEVEL = 0,  // black and white
  COLOR_GREY = 1,     // grey: every pixel has equal blue, green and red
  COLOR_RGB = 2,      // colour, written with 24 bits per pixel
  COLOR_RGBA = 3,     // colour with alpha, written with 32 bits per pixel; no reader produces it
};

// A page. Pixels are 0xAARRGGBB words (bytes blue, green, red, alpha in memory); rows are stored
// bottom-up, so the row y counted from the top starts at pixels + (height - 1 - y) * width. Every
// interface that takes a row or a point counts from the top-left corner.
//
// The pixel block belongs to the page: it comes from BmpInit only and is released by BmpFree (it
// carries its own reservation against the memory ceiling). A page list is a heap array of Bmp
// records with a separate count; the receiver frees every page with BmpFree and then the array.
struct Bmp {
  platform::DrawContext* dc;  // the page's drawing context; NULL until BmpCreateDC
  platform::DibSection* dib;  // the surface selected into dc; NULL until BmpCreateDC
  uint32_t* pixels;           // width x height pixels; NULL for a page without pixels
  int width;                  // pixels per row, 1 to 32768
  int height;                 // rows, 1 to 32768
  int colorClass;             // ColorClass
  char* text;                 // owned heap text (malloc) or NULL: the page's image description
};

// Largest side of a page.
inline constexpr int kBmpMaxSide = 32768;
// White and black as the readers and writers use them.
inline constexpr uint32_t kBmpWhite = 0xFFFFFFFFu;
inline constexpr uint32_t kBmpBlack = 0xFF000000u;

// Every function refuses a NULL page (0, NULL or nothing done, as the result allows), and every
// function that reads or writes pixels refuses a page without pixels (after BmpFree) the same way.

// Zeroes all seven fields first (earlier content is not released: BmpFree before reusing a
// record). A side below 1 gives 0; a side above 32768 is taken as 32768. Allocates width x height
// pixels filled with fill; class COLOR_BILEVEL, no text. A failed allocation, or one that would
// pass the memory ceiling, logs "BmpInit: out of memory error" and gives 0 with the record zeroed.
int BmpInit(Bmp* page, int width, int height, uint32_t fill);

// A heap record (release with BmpDelete) initialised by BmpInit; NULL when that fails.
Bmp* BmpNew(int width, int height, uint32_t fill);

// BmpFree, then frees the record made by BmpNew.
void BmpDelete(Bmp* page);

// Releases the drawing context, the surface and the pixel memory (and its reservation) and the
// text; dc, dib, pixels and text become NULL; width, height and colorClass keep their values.
// Safe to call again.
void BmpFree(Bmp* page);

// Owns a page list as the readers hand it back (reader(&list.pages, ...), then Take(result)):
// Reset and the destructor free every one of the count pages with BmpFree, then the array.
struct BmpPages {
  Bmp* pages = nullptr;
  int count = 0;
  BmpPages() = default;
  BmpPages(const BmpPages&) = delete;
  BmpPages& operator=(const BmpPages&) = delete;
  ~BmpPages() { Reset(); }
  // Releases the list; pages and count become NULL and 0.
  void Reset();
  // Takes a reader's result: a page count (those pages are owned from now on) or a failure code,
  // which counts as no page. Gives the result back.
  int Take(int result) {
    count = result > 0 ? result : 0;
    return result;
  }
};

// Sets every pixel to value. 1, or 0 for a page without pixels.
int BmpFill(Bmp* page, uint32_t value);

// The first pixel of row y counted from the top; NULL without pixels or for y outside
// 0 .. height - 1.
uint32_t* BmpRow(Bmp* page, int y);
const uint32_t* BmpRow(const Bmp* page, int y);

// The pixel at column x of row y from the top; 0 outside the page.
uint32_t BmpGetPixel(const Bmp* page, int x, int y);

// Sets that pixel when it lies inside the page.
void BmpSetPixel(Bmp* page, int x, int y, uint32_t value);

// Gives the page its drawing context over its own pixel memory (rows stay bottom-up), so that
// drawing on page->dc and the pixel functions work on the same pixels. 1 when the page has a
// context (already or now); 0, with a log line, when it cannot be made: the page then keeps its
// pixels and has no context.
int BmpCreateDC(Bmp* page);

// BmpCreateDC, then a copy of the whole page (its size read before BmpCreateDC) to the target at
// x, y, clipped to both surfaces. A NULL target stands for the screen, which this system has not:
// nothing is drawn and the result is 1. Otherwise the result of the copy (0 when the page has no
// context).
int BmpDraw(platform::DrawContext* target, int x, int y, Bmp* page);

// BmpDraw of the top-left width x height part of the page (a negative side: the page's own). The
// part is cropped to the page, never stretched.
int BmpDrawSize(platform::DrawContext* target, int x, int y, int width, int height, Bmp* page);

// Reduces the page to black and white by error diffusion along each row:
// Y = (26 B + 153 G + 77 R) >> 8; black when Y - e < 128 (e -= Y), else white (e += 255 - Y).
// Alpha and colorClass stay.
void BmpDither(Bmp* page);

// COLOR_RGB when some pixel's blue, green and red differ; else COLOR_GREY when some value lies in
// 5 .. 250; else COLOR_BILEVEL (also for a page without pixels). Alpha is not looked at.
int BmpColorClass(const Bmp* page);

// Bits per pixel of a class: COLOR_GREY 8, COLOR_RGB 24, COLOR_RGBA 32, every other value 1.
int BmpBitsPerPixel(int colorClass);

// Shrinks the content in place to newWidth x newHeight by box averaging in 10-bit fixed point.
// width, height and the row stride stay; the shrunk image lies in the first newHeight stored rows
// (its bottom in the first stored row), each from its row's start; alpha bytes stay. 0 (nothing
// changed) for a side of 0, a side larger than the page's (unsigned comparison) or no memory for
// the accumulator row; else 1.
int BmpScaleDown(Bmp* page, int newWidth, int newHeight);

// Places the page onto a new white page of width x height and replaces the record's fields with
// it: unchanged when it fits, its top rows only when nothing but blank rows stick out, otherwise
// shrunk to fit (class then COLOR_GREY from COLOR_BILEVEL or COLOR_GREY, else COLOR_RGB); centred.
// The new page is made before anything is shrunk, so a failed allocation (logged by BmpInit)
// leaves the page as it was. 1 when the page now has that size (or had it already); 0 when it has
// no pixels, the size is not positive, or the new page found no memory.
int BmpFitPage(Bmp* page, int width, int height);

// Rows at the bottom of the page in which every pixel has blue, green and red of 248 or more,
// counted up to the first row that is not; the height for a blank page, 0 without pixels.
int BmpBlankRows(const Bmp* page);

// Width of text (Windows-1252) in the context's current font, as TextDraw draws it: the right
// edge that DrawText with DT_CALCRECT and DT_NOPREFIX gives for an empty rectangle at 0, 0. 0 for
// a NULL context or text.
int TextWidth(platform::DrawContext* dc, const char* text);

// Draws text (Windows-1252) into a rectangle of no size at x, y with flags (platform DT_* flags)
// plus DT_NOCLIP and DT_NOPREFIX. DrawTextA's result: the text's height, 0 on failure.
int TextDraw(platform::DrawContext* dc, int x, int y, const char* text, unsigned flags);

// --- The memory ceiling ---
//
// One process-wide count of the memory held by decoded pages and by the buffers that readers
// fill before they make pages (a TIFF reader's raster, a PNG reader's rows). A reservation that
// would pass the ceiling fails like a failed allocation, so that a few crafted bytes cannot ask
// for gigabytes. The ceiling is read once from the environment variable KALDERO_PAGE_MEMORY_MB
// (mebibytes, a positive decimal number); without it, half of the machine's memory, but at least
// 3 GiB, which holds a 150-page fine fax (2.4 GB) as pages.
inline constexpr char kBmpMemoryLimitVariable[] = "KALDERO_PAGE_MEMORY_MB";

// Reserves bytes against the ceiling: 1 when granted, 0 (nothing reserved) when the count would
// pass it. Thread-safe.
int BmpMemoryReserve(size_t bytes);

// Gives back bytes reserved by BmpMemoryReserve.
void BmpMemoryRelease(size_t bytes);

// Bytes reserved now, and the ceiling in force.
size_t BmpMemoryInUse();
size_t BmpMemoryLimit();

// Replaces the ceiling for the rest of the process (0: back to the default); for programs that
// take it from elsewhere, and for tests.
void BmpSetMemoryLimit(size_t bytes);

// A reservation owned by scope: for a reader's raster or row buffers that live for one call.
class BmpMemoryLease {
 public:
  BmpMemoryLease() = default;
  explicit BmpMemoryLease(size_t bytes) { Reserve(bytes); }
  BmpMemoryLease(BmpMemoryLease&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  BmpMemoryLease& operator=(BmpMemoryLease&& other) noexcept;
  BmpMemoryLease(const BmpMemoryLease&) = delete;
  BmpMemoryLease& operator=(const BmpMemoryLease&) = delete;
  ~BmpMemoryLease() { Release(); }

  // Releases what is held, then reserves bytes; false (nothing held) past the ceiling.
  bool Reserve(size_t bytes);
  void Release();
  bool held() const { return bytes_ != 0; }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};
