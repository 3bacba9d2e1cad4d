// PNG pictures: reading one into a page, and writing the first page of a list as an 8-bit RGBA
// PNG shrunk by a whole factor into a box (the fax preview), through libpng.
#pragma once

#include <png.h>

#include "fax/bmp.h"

// Reads the PNG at path into a new page: 1 and *pageOut set (release with BmpDelete, or BmpFree
// and free); -1 on any failure, with *pageOut NULL and nothing logged: NULL arguments, a file
// that cannot be opened or is no regular file, no PNG signature, a libpng error, a side above
// 32768, or memory past the page-memory ceiling (libpng's own allocations count against it).
// Pixels: colour with alpha as read; colour with alpha 255; grey with alpha as grey, grey, grey,
// alpha; grey with alpha 255. 16-bit samples are cut to 8, smaller ones widened, palettes
// expanded (a transparency chunk becomes the alpha). The page's class stays COLOR_BILEVEL.
int PNGRead(Bmp** pageOut, const char* path);

// Writes pages[0] as an 8-bit RGBA PNG with one "Software" text chunk ahead of the image data:
// shrunk by the smallest whole factor f for which width / f <= maxWidth and height / f <=
// maxHeight (a limit of 0 or less: none in that direction), each pixel the mean of its f x f
// block. The file is replaced as a whole, or not at all. 1 when written; 0 for NULL pages or a
// page without pixels (nothing logged), a file that cannot be opened ("file write error: can't
// open <path>"), a libpng error, a failed write or close, or no memory ("PNG file write error:
// %s"); the old file at path then stays as it was.
int PNGWrite(const char* path, const Bmp* pages, int maxWidth, int maxHeight);

// libpng callbacks of the reader: errors end the read without a word, warnings are dropped, the
// row callback does nothing, and unknown chunks are left to libpng's own rules (0).
void PNGReadError(png_structp png, png_const_charp message);
void PNGReadWarning(png_structp png, png_const_charp message);
void PNGReadRowDone(png_structp png, png_uint_32 row, int pass);
int PNGReadUserChunk(png_structp png, png_unknown_chunkp chunk);

// libpng callbacks of the writer: an error is logged ("PNG file write error: %s") and ends the
// write; warnings are dropped; the row callback does nothing.
void PNGErrorLog(png_structp png, png_const_charp message);
void PNGWriteWarning(png_structp png, png_const_charp message);
void PNGWriteRowDone(png_structp png, png_uint_32 row, int pass);
