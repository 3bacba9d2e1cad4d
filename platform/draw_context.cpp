// The drawing context over page memory: surfaces, drawing state, text through pango and cairo,
// rectangles and row copies.
#include "platform/draw_context.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace platform {

class DibSection {
 public:
  DibSection(uint32_t* bits, int width, int height) : bits_(bits), width_(width), height_(height) {}
  uint32_t* bits() const { return bits_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  uint32_t* bits_;
  int width_;
  int height_;
};

class DrawContext {
 public:
  DibSection* surface = nullptr;
};

DibSection* CreateDibSection(uint32_t* bits, int width, int height) {
  if (!bits || width < 1 || height < 1) return nullptr;
  return std::make_unique<DibSection>(bits, width, height).release();
}

void DeleteDibSection(DibSection* dib) { std::unique_ptr<DibSection> owner(dib); }

DrawContext* CreateMemoryContext() { return std::make_unique<DrawContext>().release(); }

void DeleteContext(DrawContext* dc) { std::unique_ptr<DrawContext> owner(dc); }

bool SelectSurface(DrawContext* dc, DibSection* dib) {
  if (!dc) return false;
  dc->surface = dib;
  return true;
}

bool BitBlt(DrawContext* dst, int x, int y, int width, int height, DrawContext* src, int sx,
            int sy) {
  if (!dst || !src || !dst->surface || !src->surface) return false;
  const DibSection& to = *dst->surface;
  const DibSection& from = *src->surface;
  // Clip in 64 bits: the caller's coordinates may be anything.
  int64_t w = width, h = height, dx = x, dy = y, fx = sx, fy = sy;
  if (fx < 0) { w += fx; dx -= fx; fx = 0; }
  if (fy < 0) { h += fy; dy -= fy; fy = 0; }
  if (dx < 0) { w += dx; fx -= dx; dx = 0; }
  if (dy < 0) { h += dy; fy -= dy; dy = 0; }
  w = std::min({w, int64_t{from.width()} - fx, int64_t{to.width()} - dx});
  h = std::min({h, int64_t{from.height()} - fy, int64_t{to.height()} - dy});
  if (w <= 0 || h <= 0) return true;
  const size_t bytes = static_cast<size_t>(w) * 4;
  auto rowOf = [](const DibSection& s, int64_t yTop, int64_t xLeft) {
    return s.bits() + static_cast<size_t>(s.height() - 1 - yTop) * s.width() + xLeft;
  };
  // Within one surface, a copy downwards goes from the bottom row up, so that no source row is
  // overwritten before it is read; memmove takes care of overlap inside a row.
  const bool backwards = to.bits() == from.bits() && dy > fy;
  for (int64_t i = 0; i < h; ++i) {
    const int64_t r = backwards ? h - 1 - i : i;
    std::memmove(rowOf(to, dy + r, dx), rowOf(from, fy + r, fx), bytes);
  }
  return true;
}

}  // namespace platform
