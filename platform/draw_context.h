// A drawing context of our own over pixel memory: the stand-in for a memory device context with
// a 32-bit bottom-up DIB section selected into it, with the text, rectangle and copy calls that
// pages are drawn with. Text goes through pango and cairo with fontconfig.
//
// What drawing does to the pixels (words 0xAARRGGBB):
// - Drawn pixels (text, its background cell, rectangles) get blue, green and red of the colour
//   and an alpha byte of 255, so that a page stays opaque wherever something was drawn (GDI
//   would leave 0 there, which would make a PNG of the page transparent under its text).
// - Copies (BitBlt) move whole pixels, alpha included.
// - Fonts of quality kQualityAntialiased or kQualityClearType draw antialiased text: edge pixels
//   are blends of the text and the background (grey on a black-and-white page). Every other
//   quality (default, draft, proof, non-antialiased) draws bilevel text: each pixel is either the
//   text colour or left as it was, so a black-and-white page stays black and white.
// - A new context has the state a new device context has: black text on a white background in
//   opaque mode (the text's cell is filled white first), a black pen of one pixel and a white
//   brush, and a default font (Liberation Sans, character height 13 pixels).
#pragma once

#include <cstdint>

namespace platform {

// A 32-bit surface over caller-owned pixel memory: width x height words 0xAARRGGBB, rows stored
// bottom-up (the first row in memory is the bottom row). The memory must outlive the surface.
class DibSection;

// A drawing context: the selected surface and the drawing state.
class DrawContext;

// A logical font: what the context draws text with once it is selected.
class Font;

// A new surface over bits; NULL for a side below 1 or NULL bits.
DibSection* CreateDibSection(uint32_t* bits, int width, int height);
void DeleteDibSection(DibSection* dib);

// A new memory context with the default state and no surface (the stand-in for
// CreateCompatibleDC(NULL)). Belongs to the creating thread.
DrawContext* CreateMemoryContext();
void DeleteContext(DrawContext* dc);

// Selects dib into dc (NULL: none). True on success.
bool SelectSurface(DrawContext* dc, DibSection* dib);

// Copies the width x height block at sx, sy of src's surface to x, y of dst's surface (points
// counted from the top-left corner), clipped to both surfaces; row moves, safe when the two
// overlap (also within one surface). False when either context has no surface.
bool BitBlt(DrawContext* dst, int x, int y, int width, int height, DrawContext* src, int sx,
            int sy);

// --- Fonts ---

// Font qualities (the values of the system's logical font record).
inline constexpr int kQualityDefault = 0;
inline constexpr int kQualityDraft = 1;
inline constexpr int kQualityProof = 2;
inline constexpr int kQualityNonAntialiased = 3;
inline constexpr int kQualityAntialiased = 4;
inline constexpr int kQualityClearType = 5;

// Pitch and family bits of the logical font record.
inline constexpr int kFixedPitch = 0x01;
inline constexpr int kFamilyRoman = 0x10;
inline constexpr int kFamilySwiss = 0x20;
inline constexpr int kFamilyModern = 0x30;

struct FontSpec {
  // Negative: the character height (em size) in pixels; positive: the cell height (ascent plus
  // descent); 0: the default height.
  int height = 0;
  int weight = 0;  // 100 .. 900 (400 normal, 700 bold); 0: normal
  int quality = kQualityDefault;
  int pitchAndFamily = 0;
  // The face name; "Arial" draws with Liberation Sans, "Terminal" with Liberation Mono, other
  // names as fontconfig resolves them. Empty or NULL: a face of the family bits.
  const char* face = nullptr;
};

// A new font (release with DeleteFont); NULL without memory.
Font* CreateFont(const FontSpec& spec);
void DeleteFont(Font* font);

// Makes font the context's font. The context keeps its own copy, so the font may be deleted
// afterwards. NULL font: the default font again. False for a NULL context.
bool SelectFont(DrawContext* dc, const Font* font);

// The family that the context's font resolves to ("Liberation Sans"), for checks.
bool ResolvedFamily(DrawContext* dc, char* out, int size);

// --- Text and shapes ---

// The flags of DrawText that are built (the system's values).
inline constexpr unsigned DT_LEFT = 0x0000;
inline constexpr unsigned DT_CENTER = 0x0001;
inline constexpr unsigned DT_RIGHT = 0x0002;
inline constexpr unsigned DT_NOCLIP = 0x0100;
inline constexpr unsigned DT_CALCRECT = 0x0400;
inline constexpr unsigned DT_NOPREFIX = 0x0800;

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Draws text (Windows-1252, ended by its terminator) in the context's font into rect:
// DT_LEFT (0) from rect's left edge, DT_CENTER centred between its edges, DT_RIGHT ending at its
// right edge (in an empty rectangle the last two anchor on its left edge, which is its right);
// the top of the text at rect's top; each line break ("\n", "\r\n") starts a line. Clipped to
// rect unless DT_NOCLIP; always clipped to the surface. Without DT_NOPREFIX "&" underlines the
// next character and "&&" stands for "&". DT_CALCRECT draws nothing and sets rect's right to
// left + the text's width and its bottom to top + its height. Returns the text's height in pixels
// (line height times lines), 0 for a NULL context, rect or text, and without a surface unless
// DT_CALCRECT.
int DrawText(DrawContext* dc, const char* text, Rect* rect, unsigned flags);

// Draws the rectangle from left, top to right, bottom without its right column and bottom row:
// the outline in the pen (one black pixel), the inside filled with the brush (white). False
// without a surface.
bool Rectangle(DrawContext* dc, int left, int top, int right, int bottom);

}  // namespace platform
