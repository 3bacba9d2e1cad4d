// The drawing context over page memory: surfaces, drawing state, text through pango and cairo,
// rectangles and row copies. Text is rendered into a coverage mask of its own and blended into
// the page here, so that the page's bottom-up rows, its alpha bytes and bilevel text stay under
// our control rather than cairo's.
#include "platform/draw_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <strings.h>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/lasterror.h"

namespace platform {

namespace {

constexpr int kDefaultEmPixels = 13;
constexpr int kMaxEmPixels = 32768;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kOpaque = 0xFF000000u;

// Face names of the system that have a metric-compatible or stand-in face here.
struct FaceAlias {
  const char* name;
  const char* family;
};
constexpr FaceAlias kFaceAliases[] = {
    {"Arial", "Liberation Sans"},
    {"Terminal", "Liberation Mono"},
};

// Windows-1252 0x80-0x9F; the other bytes are the Latin-1 code points. The five bytes the code
// page leaves undefined map to the control characters of the same value, as the system does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char16_t FromCp1252(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

struct GObjectDeleter {
  void operator()(void* p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* p) const { pango_font_description_free(p); }
};
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>;

struct CairoDeleter {
  void operator()(cairo_t* p) const { cairo_destroy(p); }
  void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
  void operator()(cairo_font_options_t* p) const { cairo_font_options_destroy(p); }
};

struct AttrListDeleter {
  void operator()(PangoAttrList* p) const { pango_attr_list_unref(p); }
};

// A new object, or NULL (last error: not enough memory) when there is no memory for it: nothing
// here lets an exception out.
template <typename T, typename... Args>
T* NewOrNull(Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...).release();
  } catch (const std::bad_alloc&) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

bool Antialiased(int quality) {
  return quality == kQualityAntialiased || quality == kQualityClearType;
}

GPtr<PangoContext> NewPangoContext(int quality) {
  GPtr<PangoContext> context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  if (!context) return context;
  std::unique_ptr<cairo_font_options_t, CairoDeleter> options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), Antialiased(quality) ? CAIRO_ANTIALIAS_GRAY
                                                                      : CAIRO_ANTIALIAS_NONE);
  // Whole-pixel advances, as the system measures text: what is measured is what is drawn.
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_ON);
  pango_cairo_context_set_font_options(context.get(), options.get());
  return context;
}

const char* FamilyFor(const FontSpec& spec) {
  if (spec.face && *spec.face) {
    for (const FaceAlias& alias : kFaceAliases) {
      if (strcasecmp(spec.face, alias.name) == 0) return alias.family;
    }
    return spec.face;
  }
  const int family = spec.pitchAndFamily & 0xF0;
  if (family == kFamilyModern || (spec.pitchAndFamily & 0x03) == kFixedPitch) return "monospace";
  if (family == kFamilyRoman) return "serif";
  return "sans-serif";
}

}  // namespace

class DibSection {
 public:
  DibSection(uint32_t* bits, int width, int height) : bits_(bits), width_(width), height_(height) {}
  uint32_t* bits() const { return bits_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The pixel at x of row y counted from the top.
  uint32_t* At(int x, int y) const {
    return bits_ + static_cast<size_t>(height_ - 1 - y) * width_ + x;
  }

 private:
  uint32_t* bits_;
  int width_;
  int height_;
};

class Font {
 public:
  Font(FontDescriptionPtr description, int quality)
      : description_(std::move(description)), quality_(quality) {}
  const PangoFontDescription* description() const { return description_.get(); }
  int quality() const { return quality_; }

 private:
  FontDescriptionPtr description_;
  int quality_;
};

class DrawContext {
 public:
  DibSection* surface = nullptr;
  uint32_t textColour = kBlack;
  uint32_t backColour = kWhite;
  bool opaque = true;
  uint32_t penColour = kBlack;
  uint32_t brushColour = kWhite;
  std::unique_ptr<Font> font;  // NULL: the default font

  // The pango context for the selected font's quality, made when first needed.
  PangoContext* Pango() {
    const int quality = font ? font->quality() : kQualityDefault;
    if (!pango_ || pangoQuality_ != quality) {
      pango_ = NewPangoContext(quality);
      pangoQuality_ = quality;
    }
    return pango_.get();
  }
  int Quality() const { return font ? font->quality() : kQualityDefault; }

 private:
  GPtr<PangoContext> pango_;
  int pangoQuality_ = -1;
};

namespace {

FontDescriptionPtr DefaultDescription() {
  FontDescriptionPtr description(pango_font_description_new());
  pango_font_description_set_family(description.get(), "Liberation Sans");
  pango_font_description_set_absolute_size(description.get(), kDefaultEmPixels * PANGO_SCALE);
  return description;
}

const PangoFontDescription* DescriptionOf(DrawContext* dc) {
  static const PangoFontDescription* const kDefault = DefaultDescription().release();
  return dc->font ? dc->font->description() : kDefault;
}

// Clipping box in surface coordinates (from the top-left), half-open.
struct Box {
  int64_t left, top, right, bottom;
  bool empty() const { return left >= right || top >= bottom; }
  Box Intersect(const Box& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
            std::min(bottom, o.bottom)};
  }
};

void FillBox(const DibSection& s, Box box, uint32_t colour) {
  box = box.Intersect({0, 0, s.width(), s.height()});
  if (box.empty()) return;
  for (int64_t y = box.top; y < box.bottom; ++y) {
    std::fill_n(s.At(static_cast<int>(box.left), static_cast<int>(y)), box.right - box.left,
                kOpaque | colour);
  }
}

// The text in UTF-8 for pango, with the underline of each "&" prefix unless noPrefix.
std::string TextForPango(const char* text, bool noPrefix, PangoAttrList* underlines) {
  std::string utf8;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (!noPrefix && *p == '&') {
      ++p;
      if (!*p) break;  // a trailing '&' stands for nothing
      if (*p != '&') {
        const size_t start = utf8.size();
        AppendUtf8(utf8, FromCp1252(*p));
        PangoAttribute* underline = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        underline->start_index = static_cast<guint>(start);
        underline->end_index = static_cast<guint>(utf8.size());
        pango_attr_list_insert(underlines, underline);
        continue;
      }
    }
    AppendUtf8(utf8, FromCp1252(*p));
  }
  return utf8;
}

// a + b for an extent b >= 0, at most INT_MAX.
int SaturatedSum(int a, int b) {
  return static_cast<int>(std::min<int64_t>(int64_t{a} + b, std::numeric_limits<int>::max()));
}

// Blends the coverage mask (a8, top-left at ox, oy on the surface) in colour into the surface.
void BlendMask(const DibSection& s, cairo_surface_t* mask, int64_t ox, int64_t oy, uint32_t colour,
               bool bilevel) {
  cairo_surface_flush(mask);
  const unsigned char* data = cairo_image_surface_get_data(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  const int w = cairo_image_surface_get_width(mask);
  const int h = cairo_image_surface_get_height(mask);
  const uint32_t tb = colour & 0xFF, tg = (colour >> 8) & 0xFF, tr = (colour >> 16) & 0xFF;
  for (int y = 0; y < h; ++y) {
    const unsigned char* coverage = data + static_cast<size_t>(y) * stride;
    uint32_t* row = s.At(static_cast<int>(ox), static_cast<int>(oy + y));
    for (int x = 0; x < w; ++x) {
      uint32_t a = coverage[x];
      if (bilevel) a = a >= 128 ? 255 : 0;
      if (a == 0) continue;
      if (a == 255) {
        row[x] = kOpaque | colour;
        continue;
      }
      const uint32_t d = row[x];
      const uint32_t ia = 255 - a;
      const uint32_t b = (tb * a + (d & 0xFF) * ia + 127) / 255;
      const uint32_t g = (tg * a + ((d >> 8) & 0xFF) * ia + 127) / 255;
      const uint32_t r = (tr * a + ((d >> 16) & 0xFF) * ia + 127) / 255;
      row[x] = kOpaque | (r << 16) | (g << 8) | b;
    }
  }
}

}  // namespace

DibSection* CreateDibSection(uint32_t* bits, int width, int height) {
  if (!bits || width < 1 || height < 1) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return NewOrNull<DibSection>(bits, width, height);
}

void DeleteDibSection(DibSection* dib) { std::unique_ptr<DibSection> owner(dib); }

DrawContext* CreateMemoryContext() { return NewOrNull<DrawContext>(); }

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
  // Within one surface, a copy downwards goes from the bottom row up, so that no source row is
  // overwritten before it is read; memmove takes care of overlap inside a row.
  const bool backwards = to.bits() == from.bits() && dy > fy;
  for (int64_t i = 0; i < h; ++i) {
    const int64_t r = backwards ? h - 1 - i : i;
    std::memmove(to.At(static_cast<int>(dx), static_cast<int>(dy + r)),
                 from.At(static_cast<int>(fx), static_cast<int>(fy + r)), bytes);
  }
  return true;
}

Font* CreateFont(const FontSpec& spec) {
  FontDescriptionPtr description(pango_font_description_new());
  if (!description) return nullptr;
  pango_font_description_set_family(description.get(), FamilyFor(spec));
  const int weight = spec.weight <= 0 ? 400 : std::clamp(spec.weight, 100, 1000);
  pango_font_description_set_weight(description.get(), static_cast<PangoWeight>(weight));
  double em = kDefaultEmPixels;
  if (spec.height < 0) {
    em = -static_cast<double>(spec.height);
  } else if (spec.height > 0) {
    // A cell height: the em size whose ascent plus descent gives it.
    constexpr int kProbe = 1000;
    pango_font_description_set_absolute_size(description.get(), kProbe * PANGO_SCALE);
    GPtr<PangoContext> context = NewPangoContext(spec.quality);
    PangoFontMetrics* metrics =
        context ? pango_context_get_metrics(context.get(), description.get(), nullptr) : nullptr;
    if (metrics) {
      const int cell = pango_font_metrics_get_ascent(metrics) +
                       pango_font_metrics_get_descent(metrics);
      pango_font_metrics_unref(metrics);
      if (cell > 0) em = static_cast<double>(spec.height) * kProbe * PANGO_SCALE / cell;
    }
  }
  // No text is taller than a page can be (and pango's sizes are ints of 1/1024 pixel).
  em = std::clamp(em, 1.0, static_cast<double>(kMaxEmPixels));
  pango_font_description_set_absolute_size(description.get(), em * PANGO_SCALE);
  return NewOrNull<Font>(std::move(description), spec.quality);
}

void DeleteFont(Font* font) { std::unique_ptr<Font> owner(font); }

bool SelectFont(DrawContext* dc, const Font* font) {
  if (!dc) return false;
  if (!font) {
    dc->font.reset();
    return true;
  }
  FontDescriptionPtr copy(pango_font_description_copy(font->description()));
  if (!copy) return false;
  Font* selected = NewOrNull<Font>(std::move(copy), font->quality());
  if (!selected) return false;
  dc->font.reset(selected);
  return true;
}

bool ResolvedFamily(DrawContext* dc, char* out, int size) {
  if (!dc || !out || size < 1) return false;
  PangoContext* context = dc->Pango();
  if (!context) return false;
  GPtr<PangoFont> font(pango_context_load_font(context, DescriptionOf(dc)));
  if (!font) return false;
  FontDescriptionPtr described(pango_font_describe(font.get()));
  const char* family = described ? pango_font_description_get_family(described.get()) : nullptr;
  if (!family) return false;
  std::snprintf(out, static_cast<size_t>(size), "%s", family);
  return true;
}

namespace {

int DrawTextOrThrow(DrawContext* dc, const char* text, Rect* rect, unsigned flags) {
  const bool calcOnly = flags & DT_CALCRECT;
  if (!calcOnly && !dc->surface) return 0;
  if (!*text) {
    if (calcOnly) {
      rect->right = rect->left;
      rect->bottom = rect->top;
    }
    return 0;
  }
  PangoContext* context = dc->Pango();
  if (!context) return 0;
  GPtr<PangoLayout> layout(pango_layout_new(context));
  if (!layout) return 0;
  std::unique_ptr<PangoAttrList, AttrListDeleter> underlines(pango_attr_list_new());
  const std::string utf8 = TextForPango(text, flags & DT_NOPREFIX, underlines.get());
  pango_layout_set_font_description(layout.get(), DescriptionOf(dc));
  pango_layout_set_text(layout.get(), utf8.data(), static_cast<int>(utf8.size()));
  pango_layout_set_attributes(layout.get(), underlines.get());
  pango_layout_set_alignment(layout.get(), (flags & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                           : (flags & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                                : PANGO_ALIGN_LEFT);
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
  if (calcOnly) {
    // Edges near the end of the coordinate range stop at it rather than wrap.
    rect->right = SaturatedSum(rect->left, logical.width);
    rect->bottom = SaturatedSum(rect->top, logical.height);
    return logical.height;
  }

  // Where the layout's origin lands on the surface.
  int64_t left;
  if (flags & DT_CENTER) {
    left = rect->left + (int64_t{rect->right} - rect->left - logical.width) / 2;
  } else if (flags & DT_RIGHT) {
    left = int64_t{rect->right} - logical.width;
  } else {
    left = rect->left;
  }
  const int64_t ox = left - logical.x;
  const int64_t oy = int64_t{rect->top} - logical.y;

  const DibSection& s = *dc->surface;
  Box clip{0, 0, s.width(), s.height()};
  if (!(flags & DT_NOCLIP)) clip = clip.Intersect({rect->left, rect->top, rect->right, rect->bottom});

  if (dc->opaque) {
    // The system fills each line's cell with the background before it draws the glyphs.
    PangoLayoutIter* iter = pango_layout_get_iter(layout.get());
    do {
      PangoRectangle line;
      pango_layout_iter_get_line_extents(iter, nullptr, &line);
      pango_extents_to_pixels(&line, nullptr);
      FillBox(s, Box{ox + line.x, oy + line.y, ox + line.x + line.width, oy + line.y + line.height}
                     .Intersect(clip),
              dc->backColour);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
  }

  // The mask covers the glyphs' ink and the cell, as far as they lie inside the clip.
  const Box inkBox{ox + std::min(ink.x, logical.x), oy + std::min(ink.y, logical.y),
                   ox + std::max(ink.x + ink.width, logical.x + logical.width),
                   oy + std::max(ink.y + ink.height, logical.y + logical.height)};
  const Box area = inkBox.Intersect(clip);
  if (area.empty()) return logical.height;
  std::unique_ptr<cairo_surface_t, CairoDeleter> mask(cairo_image_surface_create(
      CAIRO_FORMAT_A8, static_cast<int>(area.right - area.left),
      static_cast<int>(area.bottom - area.top)));
  if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return 0;
  {
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(mask.get()));
    const bool bilevel = !Antialiased(dc->Quality());
    cairo_set_antialias(cr.get(), bilevel ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    cairo_move_to(cr.get(), static_cast<double>(ox - area.left),
                  static_cast<double>(oy - area.top));
    pango_cairo_show_layout(cr.get(), layout.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return 0;
  }
  BlendMask(s, mask.get(), area.left, area.top, dc->textColour, !Antialiased(dc->Quality()));
  return logical.height;
}

}  // namespace

int DrawText(DrawContext* dc, const char* text, Rect* rect, unsigned flags) {
  if (!dc || !text || !rect) return 0;
  try {
    return DrawTextOrThrow(dc, text, rect, flags);
  } catch (const std::bad_alloc&) {
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
}

bool Rectangle(DrawContext* dc, int left, int top, int right, int bottom) {
  if (!dc || !dc->surface) return false;
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  const DibSection& s = *dc->surface;
  const int64_t l = left, t = top, r = right, b = bottom;
  if (r - l < 1 || b - t < 1) return true;
  FillBox(s, {l + 1, t + 1, r - 1, b - 1}, dc->brushColour);
  FillBox(s, {l, t, r, t + 1}, dc->penColour);
  FillBox(s, {l, b - 1, r, b}, dc->penColour);
  FillBox(s, {l, t, l + 1, b}, dc->penColour);
  FillBox(s, {r - 1, t, r, b}, dc->penColour);
  return true;
}

}  // namespace platform
