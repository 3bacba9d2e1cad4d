// A drawing context of our own over pixel memory: the stand-in for a memory device context with
// a 32-bit bottom-up DIB section selected into it, with the text, rectangle and copy calls that
// the fax pages are drawn with.
#pragma once

#include <cstdint>

namespace platform {

// A 32-bit surface over caller-owned pixel memory: width x height words 0xAARRGGBB, rows stored
// bottom-up (the first row in memory is the bottom row). The memory must outlive the surface.
class DibSection;

// A drawing context: the selected surface and the drawing state.
class DrawContext;

// A new surface over bits; NULL for a side below 1 or NULL bits.
DibSection* CreateDibSection(uint32_t* bits, int width, int height);
void DeleteDibSection(DibSection* dib);

// A new memory context with the default state and no surface (the stand-in for
// CreateCompatibleDC(NULL)).
DrawContext* CreateMemoryContext();
void DeleteContext(DrawContext* dc);

// Selects dib into dc (NULL: none). True on success.
bool SelectSurface(DrawContext* dc, DibSection* dib);

// Copies the width x height block at sx, sy of src's surface to x, y of dst's surface (points
// counted from the top-left corner), clipped to both surfaces; row moves, safe when the two
// overlap (also within one surface). False when either context has no surface.
bool BitBlt(DrawContext* dst, int x, int y, int width, int height, DrawContext* src, int sx,
            int sy);

}  // namespace platform
